// The check card of Claude Code and its login actions, which also keep the
// rest of the provider in step with a new login.
#include "agent/login.h"
#include "base/strings.h"
#include "claude/provider.h"

namespace vesk::claude {

namespace {

agent::CheckCard fixedCard() {
  return {.Kind = "claude",
          .Name = "Claude Code",
          .Icon = "logos/claude.svg",
          .Summary = "由 Vesk 直连 Claude Code 运行",
          .InstallCmd = Provider::InstallCmd()};
}

void baseExtra(agent::CheckCard& c, const Runtime::AuthState& a) {
  c.Extra.Set("installed", a.installed);
  c.Extra.Set("loggedIn", a.loggedIn);
  c.Extra.Set("authMethod", a.method);
  c.Extra.Set("mode", "direct");
  c.Extra.Set("command", Provider::InstallCmd());
}

}  // namespace

agent::CheckCard Provider::CheckCard(const agent::Ctx& ctx) {
  Runtime::AuthState a = rt_->AuthStatus(ctx);
  agent::CheckCard c = fixedCard();
  c.Installed = a.installed;
  c.LoggedIn = a.loggedIn;
  baseExtra(c, a);
  if (a.installed) c.Extra.Set("canLogout", true);
  if (a.installed && !a.loggedIn) {
    if (std::string url = rt_->ActiveLoginURL(); !url.empty()) {
      c.Extra.Set("loginUrl", url);
      c.Extra.Set("authUrl", url);
    }
  }
  agent::CheckStep install{.ID = "install", .Title = "Claude Code 命令行", .Level = "ok", .Status = "已安装"};
  if (!a.installed) {
    install.Level = "bad";
    install.Status = "未安装";
    install.Note = "请在电脑终端运行安装命令";
  }
  agent::CheckStep login{.ID = "login", .Title = "登录状态", .Level = "ok", .Status = "已登录"};
  if (!a.installed) {
    login.Level = "wait";
    login.Status = "待安装";
  } else if (!a.loggedIn) {
    login.Level = "bad";
    login.Status = "未登录";
    login.Note = "请在电脑终端运行 claude auth login 登录";
    c.Actions = {{.Label = "登录", .Action = "login"}, {.Label = "重新检查", .Action = "refresh"}};
  }
  c.Steps = {install, login};
  return c;
}

agent::CheckCard Provider::PassiveCheckCard() {
  Runtime::AuthState a = rt_->PassiveAuthStatus();
  agent::CheckCard c = fixedCard();
  c.Installed = a.installed;
  c.LoggedIn = a.loggedIn;
  c.Disabled = true;
  c.Status = "未接入";
  baseExtra(c, a);
  c.Extra.Set("disabled", true);
  return c;
}

agent::Outcome<agent::CheckCard> Provider::CheckAction(const agent::Ctx& ctx, std::string_view action) {
  return CheckActionWithMode(ctx, action, "system");
}

agent::Outcome<agent::CheckCard> Provider::CheckActionWithMode(const agent::Ctx& ctx, std::string_view action,
                                                               std::string_view mode) {
  if (action == "check" || action == "refresh") {
    ForceRefreshAuth(ctx);
    return CheckCard(ctx);
  }
  if (action == "login") {
    auto m = agent::NormalizeLoginOpenMode(mode);
    if (!m) return agent::Unexpected(agent::NewFail(400, m.error().message));
    Runtime* rt = rt_.get();
    auto done = [this, rt](bool ok) {
      rt->InvalidateAuthCache();
      if (ok) {
        rt->RecycleAfterAuthChange();
        rt->TriggerAuthRefresh();
        rt->RefreshUsageAndModelsNow();
      } else {
        rt->RecycleIfAuthChanged();
        rt->TriggerAuthRefresh();
      }
      notifyHost();
    };
    if (auto f = rt_->StartLoginWithOptions(*m, done)) return agent::Unexpected(*f);
    rt_->InvalidateAuthCache();
    notifyHost();
    return CheckCard(ctx);
  }
  if (action == "logout") {
    if (auto f = Logout(ctx, rt_.get())) return agent::Unexpected(*f);
    rt_->InvalidateAuthCache();
    rt_->ResetModelsAndQuota();
    rt_->RecycleAfterAuthChange();
    notifyHost();
    return CheckCard(ctx);
  }
  return agent::Unexpected(agent::NewFail(400, "不支持的操作"));
}

bool Provider::ForceRefreshAuth(const agent::Ctx& ctx) {
  if (Bin().empty()) return false;
  bool wasLogged = rt_->PassiveAuthStatus().loggedIn;
  std::string before = rt_->cachedAuthIdentity();
  rt_->invalidateAuthStatusOnly();
  Runtime::AuthState now = rt_->AuthStatus(ctx);
  std::string after = rt_->cachedAuthIdentity();
  bool identityChanged = !before.empty() && !after.empty() && before != after;
  Runtime::Recycled rc = rt_->RecycleIfAuthChanged();
  bool changed = rc.closed > 0 || rc.stale > 0 || identityChanged || wasLogged != now.loggedIn;
  if (now.loggedIn) {
    if (identityChanged) rt_->ResetModelsAndQuota();
    if (changed || !rt_->Limits()) rt_->RefreshUsageAndModelsNow();
  } else if (changed) {
    rt_->ResetModelsAndQuota();
  }
  if (changed) notifyHost();
  return changed;
}

}  // namespace vesk::claude
