// The fast model's settings, its connection test and the desktop doctor.
#include "base/strings.h"
#include "computer/manager.h"
#include "server/computer/computer_api.h"
#include "server/computer/call.h"
#include "server/computer/part.h"

namespace vesk::server {
namespace {

// Answers the HTTP calls that read, change and test the fast model's settings, and the one that
// runs the desktop doctor. Each handler refuses with 503 while the manager pointer is null. The
// two that take a body pass it through `BodyOf` and the typed readers before they open a
// `CallScope` and call the manager. Bad input and a manager error both give 400, the latter with
// the manager's own message. The readers leave the optional of an absent member unset, so it stays
// distinct from one sent as false, zero or empty.
constexpr std::string_view kFastUnavailable = "快速模型暂时不可用，请稍后重试";


// Reads member `key` into `out` when it is there; false when it has another type.
bool Text(const jsx::Object& o, std::string_view key, std::optional<std::string>& out) {
  const jsx::Value& v = o.Get(key);
  if (v.IsAbsent()) return true;
  const std::string* s = v.AsString();
  if (!s) return false;
  out = *s;
  return true;
}
bool Flag(const jsx::Object& o, std::string_view key, std::optional<bool>& out) {
  const jsx::Value& v = o.Get(key);
  if (v.IsAbsent()) return true;
  const bool* b = v.AsBool();
  if (!b) return false;
  out = *b;
  return true;
}
// An integer is taken as it is, any other number only when it has no fraction: 30.0 gives 30,
// while 30.5 no longer equals itself after the cast and is refused.
bool Whole(const jsx::Object& o, std::string_view key, std::optional<int64_t>& out) {
  const jsx::Value& v = o.Get(key);
  if (v.IsAbsent()) return true;
  if (const int64_t* i = v.AsInt()) {
    out = *i;
    return true;
  }
  if (!jsx::IsNumber(v)) return false;
  const double d = jsx::Num(v);
  if (d != static_cast<double>(static_cast<int64_t>(d))) return false;
  out = static_cast<int64_t>(d);
  return true;
}

// The body as an object: empty for an empty body, null when it is no object.
const jsx::Object* BodyOf(const ReqCtx& c, bool& bad) {
  // Static because the caller goes on using the pointer after this returns.
  static const jsx::Object kEmpty;
  bad = false;
  if (TrimSpace(c.raw).empty()) return &kEmpty;
  // This decode only proves that the raw text holds an object; the members are then read from
  // `c.body`.
  auto v = jsx::Decode(c.raw);
  if (!v || !v->AsObject()) {
    bad = true;
    return nullptr;
  }
  return c.body.get();
}

void FastModelGetAPI(ComputerPart& s, ReqCtx& c) {
  if (!s.computer) return c.x.Fail(503, kFastUnavailable);
  CallScope scope(c, std::chrono::seconds(6));
  c.x.Send(200, jsx::Value(computerapi::ToJSON(s.computer->FastModelPublic(scope))));
}

void FastModelPostAPI(ComputerPart& s, ReqCtx& c) {
  if (!s.computer) return c.x.Fail(503, kFastUnavailable);
  bool bad = false;
  const jsx::Object* o = BodyOf(c, bad);
  computer::FastModelUpdate u;
  std::optional<std::string> provider;
  // `bad` has to be tested first: the pointer is null then, and the chain stops before
  // dereferencing it.
  if (bad || !Flag(*o, "enabled", u.enabled) || !Text(*o, "agent", u.agent) || !Text(*o, "provider", provider) ||
      !Text(*o, "model", u.model) || !Text(*o, "effort", u.effort) || !Flag(*o, "fast", u.fast) ||
      !Whole(*o, "maxSteps", u.maxSteps) || !Whole(*o, "timeoutSec", u.timeoutSec))
    return c.x.Fail(400, "快速模型配置参数无效");
  // `agent` wins when both are sent; {"provider": "codex"} alone acts like {"agent": "codex"}.
  if (!u.agent) u.agent = provider;
  CallScope scope(c, std::chrono::seconds(6));
  auto got = s.computer->UpdateFastModel(scope, u);
  if (!got) return c.x.Fail(400, got.error().message);
  c.x.Send(200, jsx::Value(computerapi::ToJSON(*got)));
}

void FastModelTestAPI(ComputerPart& s, ReqCtx& c) {
  if (!s.computer) return c.x.Fail(503, kNoComputer);
  bool bad = false;
  const jsx::Object* o = BodyOf(c, bad);
  std::optional<std::string> agent, model, effort;
  std::optional<bool> fast;
  if (bad || !Text(*o, "agent", agent) || !Text(*o, "model", model) || !Text(*o, "effort", effort) ||
      !Flag(*o, "fast", fast))
    return c.x.Fail(400, "测试请求参数无效");
  CallScope scope(c, std::chrono::seconds(25));
  // Absent texts go on as "", the same as empty ones, but `fast` stays optional, so leaving it out
  // still differs from false.
  auto got = s.computer->TestFastModel(scope, agent.value_or(""), model.value_or(""), effort.value_or(""), fast);
  if (!got) return c.x.Fail(400, got.error().message);
  c.x.Send(200, jsx::Value(computerapi::ToJSON(*got)));
}

void DoctorAPI(ComputerPart& s, ReqCtx& c) {
  if (!s.computer) return c.x.Fail(503, kNoComputer);
  CallScope scope(c, std::chrono::seconds(8));
  c.x.Send(200, jsx::Value(computerapi::ToJSON(s.computer->Doctor(scope))));
}

}  // namespace

void InstallFastModelRoutes(Routes& r) {
  r.SetHandler("GET", "/local/computer/doctor", DoctorAPI);
  r.SetHandler("GET", "/api/fast-model", FastModelGetAPI);
  r.SetHandler("GET", "/api/computer/fast-model", FastModelGetAPI);
  r.SetHandler("POST", "/api/fast-model", FastModelPostAPI);
  r.SetHandler("POST", "/api/computer/fast-model", FastModelPostAPI);
  r.SetHandler("POST", "/api/computer/fast-model/test", FastModelTestAPI);
}

}  // namespace vesk::server
