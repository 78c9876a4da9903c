// The check card of the CodeBuddy provider and its buttons: install, login,
// logout, refresh; and how models, quota and running processes follow a
// change of account.
#include <thread>

#include "clikit/agents.h"
#include "clikit/installer.h"
#include "codebuddy/auth.h"
#include "codebuddy/login.h"
#include "codebuddy/models.h"
#include "codebuddy/provider.h"

namespace vesk::codebuddy {

agent::CheckCard Provider::CheckCard(const agent::Ctx& ctx) {
  std::shared_ptr<clikit::Installer> inst = installer();
  clikit::InstallState st = inst ? inst->State() : clikit::InstallState{};
  const bool working = st.Phase == "working";
  const bool installed = !working && isInstalled();
  if (installed && st.Phase == "failed")
    st = clikit::InstallState{.Phase = "done", .Method = st.Method, .Progress = 1, .UpdatedAt = st.UpdatedAt};
  const bool in = installed && LoggedIn(ctx);

  agent::CheckCard c{.Kind = "codebuddy",
                     .Name = "WorkBuddy",
                     .Icon = std::string(kIcon),
                     .Summary = std::string(kSummary),
                     .Installed = installed,
                     .LoggedIn = in,
                     .InstallCmd = std::string(kInstallCmd)};
  const std::string installStatus = working ? "正在安装" : installed ? "已安装" : "未安装";
  c.Status = working ? "正在安装" : !installed ? "未安装" : in ? "已就绪" : "待登录";
  c.Steps = {{.ID = "install",
              .Title = std::string(kInstallStepTitle),
              .Level = installed ? "ok" : "bad",
              .Status = installStatus,
              .Note = std::string(kInstallStepNote)},
             {.ID = "login",
              .Title = "登录 WorkBuddy 账号",
              .Level = in ? "ok" : "bad",
              .Status = in ? "已登录" : "待登录",
              .Note = "在终端运行 codebuddy 按提示完成登录后点击刷新状态"}};
  c.Extra.Set("install", st.ToJSON());
  c.Extra.Set("installScript", "curl -fsSL " + std::string(clikit::kCodeBuddyInstallScript) + " | bash");
  c.Extra.Set("loginCmd", "codebuddy");
  if (installed) c.Extra.Set("canLogout", true);
  if (installed && !in)
    if (std::string url = ActiveLoginURL(); !url.empty()) {
      c.Extra.Set("loginUrl", url);
      c.Extra.Set("authUrl", url);
    }
  if (!installed) {
    c.Actions = {{.Label = "安装", .Action = "install"}};
  } else if (!in) {
    c.Actions = {{.Label = "登录", .Action = "login"}, {.Label = "刷新状态", .Action = "refresh"}};
  }
  return c;
}

agent::CheckCard Provider::PassiveCheckCard() {
  agent::CheckCard c = CheckCard(agent::Ctx::Background());
  c.Disabled = true;
  c.Status = "未接入";
  c.Extra.Set("disabled", true);
  return c;
}

agent::Outcome<agent::CheckCard> Provider::CheckActionWithMode(const agent::Ctx& ctx, std::string_view action,
                                                               std::string_view openMode) {
  if (action == "login") {
    std::weak_ptr<loginGuard> guard = login_;
    auto [url, fail] = StartLoginWithOptions(openMode, [guard](bool ok) {
      std::shared_ptr<loginGuard> g = guard.lock();
      if (!g) return;
      std::lock_guard lock(g->mu);
      if (g->fn) g->fn(ok);
    });
    if (fail) return agent::Unexpected(*fail);
    agent::CheckCard c = CheckCard(ctx);
    if (!url.empty() && !c.LoggedIn) {
      c.Extra.Set("loginUrl", url);
      c.Extra.Set("authUrl", url);
    }
    return c;
  }
  if (action == "logout") {
    if (agent::MaybeFail fail = Logout(ctx)) return agent::Unexpected(*fail);
    codebuddy::InvalidateModels();
    (void)cb_->Shared().RecycleAfterAuthChange();
    quota_->Reset();
    NotifyChange();
    return CheckCard(ctx);
  }
  if (action == "install") {
    if (auto inst = installer()) (void)inst->Start();  // the card reads the state again
    return CheckCard(ctx);
  }
  if (action == "refresh") {
    (void)ForceRefreshAuth(ctx);
    return CheckCard(ctx);
  }
  return agent::Unexpected(agent::NewFail(400, "不支持的操作"));
}

void Provider::onLoginDone(bool ok) {
  ForgetAuth();
  if (ok) {
    MarkAuth(true);
    (void)cb_->Shared().RecycleAfterAuthChange();
    refreshAfterLoginAsync();
  } else {
    auto [closed, marked] = cb_->Shared().RecycleIfAuthChanged();
    if (closed + marked > 0) {
      if (LoggedIn(agent::Ctx::Background())) {
        refreshAfterLoginAsync();
      } else {
        codebuddy::InvalidateModels();
        quota_->Reset();
      }
    }
  }
  NotifyChange();
}

void Provider::refreshAfterLoginAsync() {
  codebuddy::InvalidateModels();
  {
    std::lock_guard lock(tasksMu_);
    // The earlier reload is long done: it only reads the catalog.
    for (std::thread& t : tasks_) t.join();
    tasks_.clear();
    tasks_.emplace_back([] { (void)ModelsList(); });
  }
  quota_->RefreshNow();
}

bool Provider::ForceRefreshAuth(const agent::Ctx& ctx) {
  clikit::ResetAgentProgram("codebuddy");
  auto [known, before] = cachedAuthState();
  ForgetAuth();
  const bool now = LoggedIn(ctx);
  bool changed = known ? before != now : now;
  auto [closed, marked] = cb_->Shared().RecycleIfAuthChanged();
  if (closed + marked > 0) changed = true;
  if (changed) {
    if (now) {
      refreshAfterLoginAsync();
    } else {
      codebuddy::InvalidateModels();
      quota_->Reset();
    }
  } else if (now && quota_->NeedsImmediateRefresh()) {
    quota_->RefreshNow();
  }
  if (auto inst = installer(); inst && isInstalled()) inst->ResetInstalled();
  if (changed) NotifyChange();
  return changed;
}

}  // namespace vesk::codebuddy
