// The fast-model settings, their connection test and the computer doctor:
// GET and POST /api/fast-model (also under /api/computer/), POST
// /api/computer/fast-model/test and GET /local/computer/doctor.
#include <charconv>
#include <optional>

#include "base/strings.h"
#include "config/config.h"
#include "computer/manager.h"
#include "computerapi/fast_model.h"
#include "computerapi/status.h"
#include "server/computer/computer_api.h"
#include "server/computer/fast_backend.h"
#include "server/computer/part.h"
#include "server/core/routes.h"
#include "server/state/overview.h"
#include "server/state/registry.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kFastUnavailable = "快速模型暂时不可用，请稍后重试";
constexpr std::string_view kComputerUnavailable = "远程电脑未初始化";
constexpr std::string_view kBadUpdate = "快速模型配置参数无效";
constexpr std::string_view kBadTest = "测试请求参数无效";

// A member of a decoded body: absent (or null) is none; the wrong JSON type
// makes the whole body invalid.
struct reader {
  const jsx::Object* o = nullptr;
  bool bad = false;

  const jsx::Value* member(std::string_view key) {
    const jsx::Value& v = o->Get(key);
    if (v.IsAbsent()) return nullptr;
    return &v;
  }
  std::optional<bool> boolean(std::string_view key) {
    const jsx::Value* v = member(key);
    if (!v) return std::nullopt;
    if (const bool* b = v->AsBool()) return *b;
    bad = true;
    return std::nullopt;
  }
  std::optional<std::string> text(std::string_view key) {
    const jsx::Value* v = member(key);
    if (!v) return std::nullopt;
    if (const std::string* s = v->AsString()) return *s;
    bad = true;
    return std::nullopt;
  }
  std::optional<int64_t> integer(std::string_view key) {
    const jsx::Value* v = member(key);
    if (!v) return std::nullopt;
    if (const int64_t* i = v->AsInt()) return *i;
    if (const jsx::Number* n = v->AsNumber()) {
      int64_t out = 0;
      const std::string& t = n->text;
      auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
      if (ec == std::errc() && end == t.data() + t.size()) return out;
    }
    bad = true;
    return std::nullopt;
  }
};

// The body as an object; none for an empty body, `bad` for one that is
// not an object.
std::optional<jsx::Value> bodyOf(const ReqCtx& c, bool& bad) {
  if (TrimSpace(c.raw).empty()) return std::nullopt;
  auto v = jsx::Decode(c.raw);
  if (!v || !v->AsObject()) {
    bad = true;
    return std::nullopt;
  }
  return std::move(*v);
}

// The request's own scope (it ends when the client goes away) with a limit.
struct requestScope {
  computer::LinkedScope linked;
  computer::TimedScope timed;
  requestScope(const ReqCtx& c, std::chrono::seconds limit)
      : linked(computer::Scope(), c.x.r.gone), timed(linked, limit) {}
  const computer::Scope& scope() const { return timed.scope(); }
};

void fastModelGetAPI(ComputerPart& s, ReqCtx& c) {
  if (!s.computer) return c.x.Fail(503, kFastUnavailable);
  requestScope rs(c, 6s);
  c.x.Send(200, jsx::Value(computerapi::ToJSON(s.computer->FastModelPublic(rs.scope()))));
}

void fastModelPostAPI(ComputerPart& s, ReqCtx& c) {
  if (!s.computer) return c.x.Fail(503, kFastUnavailable);
  bool bad = false;
  std::optional<jsx::Value> body = bodyOf(c, bad);
  computer::FastModelUpdate u;
  if (body) {
    reader r{.o = body->AsObject()};
    u.enabled = r.boolean("enabled");
    std::optional<std::string> agent = r.text("agent"), provider = r.text("provider");
    u.agent = agent ? agent : provider;
    u.model = r.text("model");
    u.effort = r.text("effort");
    u.fast = r.boolean("fast");
    u.maxSteps = r.integer("maxSteps");
    u.timeoutSec = r.integer("timeoutSec");
    bad = bad || r.bad;
  }
  if (bad) return c.x.Fail(400, kBadUpdate);
  requestScope rs(c, 6s);
  auto view = s.computer->UpdateFastModel(rs.scope(), u);
  if (!view) return c.x.Fail(400, view.error());
  c.x.Send(200, jsx::Value(computerapi::ToJSON(*view)));
}

void computerFastModelTestAPI(ComputerPart& s, ReqCtx& c) {
  if (!s.computer) return c.x.Fail(503, kComputerUnavailable);
  bool bad = false;
  std::optional<jsx::Value> body = bodyOf(c, bad);
  std::string agent, model, effort;
  std::optional<bool> fast;
  if (body) {
    reader r{.o = body->AsObject()};
    agent = r.text("agent").value_or("");
    model = r.text("model").value_or("");
    effort = r.text("effort").value_or("");
    fast = r.boolean("fast");
    bad = bad || r.bad;
  }
  if (bad) return c.x.Fail(400, kBadTest);
  // A test queued behind a long goal turn answers its deadline error when
  // its 25 s are up, instead of waiting for the turn lock past them.
  requestScope rs(c, 25s);
  auto res = s.computer->TestFastModel(rs.scope(), agent, model, effort, fast);
  if (!res) return c.x.Fail(400, res.error());
  c.x.Send(200, jsx::Value(computerapi::ToJSON(*res)));
}

void localComputerDoctorAPI(ComputerPart& s, ReqCtx& c) {
  if (!s.computer) return c.x.Fail(503, kComputerUnavailable);
  requestScope rs(c, 8s);
  c.x.Send(200, jsx::Value(computerapi::ToJSON(s.computer->Doctor(rs.scope()))));
}

}  // namespace

void InstallFastModelRoutes(Routes& r) {
  for (std::string_view path : {"/api/fast-model", "/api/computer/fast-model"}) {
    r.SetHandler("GET", path, fastModelGetAPI);
    r.SetHandler("POST", path, fastModelPostAPI);
  }
  r.SetHandler("POST", "/api/computer/fast-model/test", computerFastModelTestAPI);
  r.SetHandler("GET", "/local/computer/doctor", localComputerDoctorAPI);
}

}  // namespace vesk::server
