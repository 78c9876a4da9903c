// POST /local/browser/do: a goal run in one profile's browser, and the fast
// model its loop uses: desktop control's fast-model settings and agent
// backend, so the browser and the desktop share one choice and one set of
// warm workers.
#include <algorithm>
#include <cmath>
#include <optional>

#include "base/strings.h"
#include "browser/fastloop.h"
#include "browser/manager.h"
#include "browserapi/records.h"
#include "computer/manager.h"
#include "server/browser/browser_api.h"

namespace vesk::server {

using namespace std::chrono_literals;

namespace {

constexpr std::string_view kBadDoBody = "网页执行请求参数无效";
constexpr std::string_view kNeedConfig = "请先在设置 → 偏好设置 → 快速模型中选择一个模型";

// A computer scope that ends with a browser context.
class ctxScope {
 public:
  explicit ctxScope(const browser::Ctx& ctx) : linked_(computer::Scope(), ctx.stop) {
    if (ctx.deadline != vesk::Ctx::Clock::time_point::max()) {
      const auto left = std::max(ctx.deadline - vesk::Ctx::Clock::now(), vesk::Ctx::Clock::duration::zero());
      timed_.emplace(linked_.scope(), left);
    }
  }
  const computer::Scope& scope() const { return timed_ ? timed_->scope() : linked_.scope(); }

 private:
  computer::LinkedScope linked_;
  std::optional<computer::TimedScope> timed_;
};

class browserFastAdapter final : public browser::FastBackend {
 public:
  explicit browserFastAdapter(BrowserPart* s) : s_(s) {}

  browser::FastModelState Resolve(const browser::Ctx& ctx) override {
    if (!s_ || !s_->computer) return {.Reason = std::string(kNeedConfig)};
    ctxScope scope(ctx);
    const computerapi::FastModelPublic pub = s_->computer->FastModelPublic(scope.scope());
    return {.Enabled = pub.Enabled,
            .Ready = pub.Ready,
            .Reason = pub.Reason,
            .Agent = pub.EffectiveAgent,
            .Model = pub.EffectiveModel,
            .Effort = pub.EffectiveEffort,
            .Fast = pub.EffectiveFast,
            .MaxSteps = static_cast<int>(pub.MaxSteps),
            .TimeoutSec = static_cast<int>(pub.TimeoutSec)};
  }

  Result<std::string> StreamTurn(const browser::Ctx& ctx, const LineFn& onLine,
                                 const browser::FastTurnRequest& req) override {
    if (!s_ || !s_->computer) return Fail(Code::kUnavailable, "快速模型服务未初始化");
    std::shared_ptr<computer::FastAgentBackend> backend = s_->computer->FastBackend();
    if (!backend) return Fail(Code::kUnavailable, "快速模型暂不可用，请稍后重试");
    ctxScope scope(ctx);
    if (s_->browserFastTurn) return s_->browserFastTurn(*backend, scope.scope(), req, onLine);
    return backend->StreamTurn(scope.scope(), req, onLine);
  }

 private:
  BrowserPart* s_;
};

// A text member (or null); none for any other kind.
std::optional<std::string> textOf(const jsx::Value& v) {
  if (v.IsAbsent()) return std::string();
  if (const std::string* s = v.AsString()) return *s;
  return std::nullopt;
}

// An integer member (or null) that fits an int; none otherwise.
std::optional<int> intOf(const jsx::Value& v) {
  if (v.IsAbsent()) return 0;
  const jsx::Number* n = v.AsNumber();
  if (!n || n->text.find_first_of(".eE") != std::string::npos) return std::nullopt;
  const double d = jsx::Num(v);
  if (!std::isfinite(d) || d < -2147483648.0 || d > 2147483647.0) return std::nullopt;
  return static_cast<int>(d);
}

void localBrowserDoAPI(BrowserPart& s, ReqCtx& c) {
  auto body = ParseDoBody(c.raw);
  if (!body) return c.x.Fail(400, std::string(kBadDoBody));
  Resolved r = ResolveBrowserManager(s, &c.x.r, TrimSpace(body->profile));
  if (!r.manager) return c.x.Fail(r.status, r.error);
  const std::string goal(TrimSpace(body->goal));
  if (goal.empty()) return c.x.Fail(400, "缺少网页子任务描述");

  browser::Ctx ctx(vesk::Ctx{.stop = c.x.r.gone});
  int configured = 0;
  if (body->timeoutSec <= 0) {
    browserFastAdapter adapter(&s);
    configured = adapter.Resolve(ctx).TimeoutSec;
  }
  ctx = ctx.WithTimeout(DoDeadline(body->timeoutSec, configured));
  const std::string session(TrimSpace(body->sessionId));
  ctx = browser::WithAgentSession(ctx, session);
  auto out = r.manager->Do(ctx, {.Goal = goal,
                                 .TabRef = std::string(TrimSpace(body->tab)),
                                 .SessionID = session,
                                 .MaxSteps = body->maxSteps,
                                 .TimeoutSec = body->timeoutSec});
  if (!out) return c.x.Fail(400, out.error());
  c.x.Send(200, browserapi::ToJSON(*out));
}

}  // namespace

Result<DoBody> ParseDoBody(std::string_view raw) {
  DoBody b;
  if (TrimSpace(raw).empty()) return b;
  auto v = jsx::Decode(raw);
  const jsx::Object* o = v ? v->AsObject() : nullptr;
  if (!o) return Fail(Code::kInvalid, std::string(kBadDoBody));
  for (const auto& [key, value] : o->entries()) {
    const std::string k = AsciiLower(key);
    std::string* text = k == "goal"        ? &b.goal
                        : k == "tab"       ? &b.tab
                        : k == "profile"   ? &b.profile
                        : k == "sessionid" ? &b.sessionId
                                           : nullptr;
    int* number = k == "maxsteps" ? &b.maxSteps : k == "timeoutsec" ? &b.timeoutSec : nullptr;
    if (text) {
      auto t = textOf(value);
      if (!t) return Fail(Code::kInvalid, std::string(kBadDoBody));
      *text = std::move(*t);
    } else if (number) {
      auto n = intOf(value);
      if (!n) return Fail(Code::kInvalid, std::string(kBadDoBody));
      *number = *n;
    }
  }
  return b;
}

std::chrono::seconds DoDeadline(int requestedSec, int configuredSec) {
  const int n = requestedSec > 0 ? requestedSec : configuredSec;
  return std::chrono::seconds(browser::doTimeLimitSec(n, 0)) + 20s;
}

std::shared_ptr<browser::FastBackend> NewBrowserFastAdapter(BrowserPart& s) {
  return std::make_shared<browserFastAdapter>(&s);
}

void InstallBrowserDoRoutes(Routes& r) { r.SetHandler("POST", "/local/browser/do", localBrowserDoAPI); }

}  // namespace vesk::server
