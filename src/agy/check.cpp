// The Antigravity check card: install and login state, the card's actions
// and what follows a login or a logout.
#include <fmt/format.h>

#include "agent/login.h"
#include "agy/browser_login.h"
#include "agy/install.h"
#include "agy/login.h"
#include "agy/models.h"
#include "agy/paths.h"
#include "agy/provider.h"

namespace vesk::agy {
namespace {

agent::CheckCard fixedCard() {
  return {.Kind = "agy", .Name = "Antigravity", .Icon = "logos/antigravity.svg", .InstallCmd = installCommand()};
}

}  // namespace

jsx::ObjectPtr CheckInfo() {
  const bool installed = !Bin().empty();
  const bool in = installed && LoggedIn();
  auto o = jsx::Obj({{"installed", installed},
                     {"loggedIn", in},
                     {"install", ToJSON(InstallState())},
                     {"command", installCommand()}});
  if (installed) {
    o->Set("canLogout", true);
    if (std::string url = ActiveLoginURL(); !in && !url.empty()) {
      o->Set("loginUrl", url);
      o->Set("authUrl", url);
    }
  }
  return o;
}

agent::CheckCard Provider::PassiveCheckCard() {
  agent::CheckCard c = fixedCard();
  c.Installed = !Bin().empty();
  c.LoggedIn = c.Installed && PassiveLoggedIn();
  c.Disabled = true;
  c.Status = "未接入";
  c.Extra = jsx::Object();
  c.Extra.Set("installed", c.Installed);
  c.Extra.Set("loggedIn", c.LoggedIn);
  c.Extra.Set("install", ToJSON(InstallState()));
  c.Extra.Set("command", installCommand());
  c.Extra.Set("disabled", true);
  return c;
}

agent::CheckCard Provider::CheckCard(const agent::Ctx&) {
  agent::CheckCard c = fixedCard();
  c.Installed = !Bin().empty();
  c.LoggedIn = c.Installed && LoggedIn();
  c.Extra = std::move(*CheckInfo());
  if (!c.Installed) c.Actions = {{"安装", "install"}};
  else if (!c.LoggedIn) c.Actions = {{"登录", "login"}};
  return c;
}

agent::Outcome<agent::CheckCard> Provider::CheckAction(const agent::Ctx& ctx, std::string_view action) {
  return CheckActionWithMode(ctx, action, "system");
}

agent::Outcome<agent::CheckCard> Provider::CheckActionWithMode(const agent::Ctx& ctx, std::string_view action,
                                                               std::string_view mode) {
  if (action == "login") {
    Result<std::string> m = agent::NormalizeLoginOpenMode(mode);
    if (!m) return agent::Unexpected(agent::NewFail(400, m.error().message));
    if (Status st = StartLoginWithOptions(*m, [this](bool ok) { onLoginDone(ok); }); !st)
      return agent::Unexpected(agent::NewFail(409, st.error().message));
  } else if (action == "logout") {
    if (agent::MaybeFail f = Logout(ctx)) return agent::Unexpected(*f);
    agy::InvalidateModels();
    (void)agy_->Shared().RecycleAfterAuthChange();
    agy_->Quota()->Reset();
    NotifyChange();
  } else if (action == "install") {
    StartInstall([this] { NotifyChange(); });
  } else if (action == "refresh") {
    (void)ForceRefreshAuth(ctx);
  } else {
    return agent::Unexpected(agent::NewFail(400, "不支持的操作"));
  }
  return CheckCard(ctx);
}

void Provider::refreshAfterLoginAsync() {
  (void)triggerOrJoinLoginRefresh([this] { NotifyChange(); });
  RefreshModelsNow();
  agy_->Quota()->RefreshNow();
}

void Provider::onLoginDone(bool ok) {
  if (ok) {
    (void)agy_->Shared().RecycleAfterAuthChange();
    refreshAfterLoginAsync();
    NotifyChange();
    return;
  }
  // A login that did not succeed may still have changed the login files
  // (another terminal signed in meanwhile).
  auto [idle, busy] = agy_->Shared().RecycleIfAuthChanged();
  if (idle + busy > 0) {
    if (PassiveLoggedIn()) {
      refreshAfterLoginAsync();
    } else {
      agy::InvalidateModels();
      agy_->Quota()->Reset();
    }
    NotifyChange();
  }
  (void)triggerOrJoinLoginRefresh([this] { NotifyChange(); });
}

bool Provider::ForceRefreshAuth(const agent::Ctx&) {
  if (Bin().empty()) return false;
  const bool before = PassiveLoggedIn();
  const std::string idBefore = CachedIdentityHash();
  const bool after = ForceProbeLogin();
  const std::string idAfter = CachedIdentityHash();
  bool changed = before != after || (!idBefore.empty() && !idAfter.empty() && idBefore != idAfter);
  auto [idle, busy] = agy_->Shared().RecycleIfAuthChanged();
  if (idle + busy > 0) changed = true;
  if (changed) {
    if (after) {
      refreshAfterLoginAsync();
    } else {
      agy::InvalidateModels();
      agy_->Quota()->Reset();
    }
    NotifyChange();
  } else if (after && agy_->Quota()->NeedsImmediateRefresh()) {
    agy_->Quota()->RefreshNow();
  }
  return changed;
}

}  // namespace vesk::agy
