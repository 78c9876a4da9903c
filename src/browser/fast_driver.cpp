// The manager's side of goal runs: the driver over its automation commands
// (and the edge scroll, which is the runs' own), the fast model it holds,
// and `Do`, which runs the loop of fastloop.cpp as one browser action.
#include <fmt/format.h>

#include "browser/fastloop.h"
#include "browser/manager.h"
#include "base/strings.h"
#include "browser/manager_impl.h"

namespace vesk::browser {
namespace {

struct Finally {
  std::function<void()> fn;
  ~Finally() {
    if (fn) fn();
  }
};

// Scrolls the window and the scrolling element to the top, or to the
// largest scroll height of body, document and scrolling element.
constexpr std::string_view kScrollTopScript =
    "(() => { window.scrollTo({top: 0, left: window.scrollX, behavior: 'instant'});"
    " const el = document.scrollingElement || document.documentElement || document.body;"
    " if (el) el.scrollTop = 0; return true; })()";
constexpr std::string_view kScrollBottomScript =
    "(() => { const se = document.scrollingElement;"
    " const h = Math.max(document.body ? document.body.scrollHeight : 0,"
    " document.documentElement ? document.documentElement.scrollHeight : 0, se ? se.scrollHeight : 0);"
    " window.scrollTo({top: h, left: window.scrollX, behavior: 'instant'});"
    " if (se) se.scrollTop = h; return true; })()";

// The operations forward to the automation commands unchanged, so an action
// whose command is not built yet answers as that command does; navigation
// and the edge scroll run on the tab session themselves.
class managerDoDriver final : public browserDoDriver {
 public:
  explicit managerDoDriver(Manager& m) : m_(m) {}

  Result<browserapi::ActionPointResult> Click(const Ctx& ctx, const ClickOptions& o) override {
    return m_.Automate().Click(ctx, o);
  }
  // The tab command's navigation without its waits for a reload or a step
  // past the history's end.
  vesk::Status NavigateTab(const Ctx& ctx, std::string_view tab, std::string_view action,
                           std::string_view url) override {
    Manager::Impl& impl = internals(m_);
    TabSession s = TRY(impl.targetSession(ctx, tab));
    Finally released{s.release};
    TRY(impl.navigateOnSession(ctx, s, action, url, Manager::Impl::NavWait::kSentStepOnly));
    return {};
  }
  vesk::Status Press(const Ctx& ctx, std::string_view tab, std::string_view key) override {
    return m_.Automate().Press(ctx, tab, key);
  }
  Result<browserapi::ActionPointResult> Scroll(const Ctx& ctx, std::string_view tab, std::string_view dir,
                                               double amount) override {
    return m_.Automate().Scroll(ctx, tab, dir, amount);
  }
  Result<browserapi::ActionPointResult> ScrollEdge(const Ctx& ctx, std::string_view tab, bool bottom) override {
    Manager::Impl& impl = internals(m_);
    TabSession s = TRY(impl.targetSession(ctx, tab));
    Finally released{s.release};
    // The evaluate command's own rules: a dialog on the tab refuses, a
    // throw is the expression's exception.
    if (auto ran = impl.evalOnSession(ctx, s, bottom ? kScrollBottomScript : kScrollTopScript); !ran)
      return Fail(wrap("滚动页面失败：", ran.error()));
    impl.notifyAgentKeepalive(s.targetID, agentSessionFromContext(ctx));
    impl.touchActivity();
    return browserapi::ActionPointResult{.targetId = s.targetID};
  }
  Result<browserapi::SnapshotResult> Snapshot(const Ctx& ctx, std::string_view tab, int limit) override {
    return m_.Automate().SnapshotWithOptions(ctx, tab, limit, "");
  }
  Result<browserapi::ActionPointResult> Type(const Ctx& ctx, const TypeOptions& o) override {
    return m_.Automate().Type(ctx, o);
  }
  std::optional<browserapi::DialogInfo> ActiveDialog(std::string_view targetID) override {
    Manager::Impl& impl = internals(m_);
    std::lock_guard lock(impl.mu);
    return impl.activeDialogForTargetLocked(targetID);
  }

 private:
  Manager& m_;
};

}  // namespace

std::unique_ptr<browserDoDriver> Manager::doDriver() { return std::make_unique<managerDoDriver>(*this); }

void Manager::SetFastBackend(std::shared_ptr<FastBackend> backend) {
  std::lock_guard lock(fastMu_);
  fastBackend_ = std::move(backend);
}

Result<browserapi::DoResult> Manager::Do(const Ctx& ctx, const DoRequest& req) {
  const std::string_view session = TrimSpace(req.SessionID);
  const Ctx c = !session.empty() && agentSessionFromContext(ctx).empty() ? WithAgentSession(ctx, session) : ctx;
  auto end = impl_->beginAction();
  Finally ended{end};
  std::shared_ptr<FastBackend> backend;
  {
    std::lock_guard lock(fastMu_);
    backend = fastBackend_;
  }
  auto driver = doDriver();
  return runDo(c, req, *driver, backend.get());
}

}  // namespace vesk::browser
