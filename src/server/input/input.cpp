// Remote input channels and the stream-input check.
#include "server/input/input.h"

#include <charconv>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "base/strings.h"
#include "browser/input.h"
#include "server/state/events.h"
#include "computer/manager.h"
#include "server/input/part.h"

namespace vesk::server {
namespace {

constexpr std::string_view kRefused = "无权发起远程输入";
constexpr std::string_view kDevicesOnly = "仅限已配对设备";
constexpr std::string_view kStreamGone = "画面订阅已失效";
constexpr std::string_view kStopped = "画面已停止";
constexpr std::string_view kBadBatch = "输入指令格式无效";
constexpr std::string_view kNoBrowserInput = "远程浏览器未初始化";
constexpr std::string_view kDisplaySwitched = "显示器已切换";
// The viewer's own limit too: a larger batch goes by POST.
constexpr std::size_t kMaxMessage = 16384;
constexpr auto kWriteDeadline = std::chrono::seconds(2);
constexpr auto kRecheck = std::chrono::milliseconds(500);
constexpr auto kBatchDeadline = std::chrono::seconds(5);

std::optional<uint64_t> Unsigned(const jsx::Value& v) {
  if (v.IsAbsent()) return 0;
  if (const int64_t* i = v.AsInt()) return *i < 0 ? std::nullopt : std::optional<uint64_t>(static_cast<uint64_t>(*i));
  if (const jsx::Number* n = v.AsNumber()) {
    const std::string& t = n->text;
    uint64_t out = 0;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    if (ec == std::errc() && end == t.data() + t.size()) return out;
  }
  return std::nullopt;
}

std::optional<std::string> Text(const jsx::Value& v) {
  if (v.IsAbsent()) return std::string();
  if (const std::string* s = v.AsString()) return *s;
  return std::nullopt;
}

}  // namespace

std::optional<InputBatch> DecodeInputBatch(std::string_view data) {
  auto v = jsx::Decode(data);
  if (!v) return std::nullopt;
  jsx::Object* o = v->AsObject();
  if (!o) return std::nullopt;
  InputBatch b;
  auto profile = Text(o->Get("profile"));
  auto stream = Text(o->Get("inputStream"));
  auto target = Text(o->Get("inputTarget"));
  auto seq = Unsigned(o->Get("inputSeq"));
  if (!profile || !stream || !target || !seq) return std::nullopt;
  b.profile = std::move(*profile);
  b.inputStream = std::move(*stream);
  b.inputTarget = std::move(*target);
  b.inputSeq = *seq;
  const jsx::Value& prev = o->Get("previousMove");
  if (!prev.IsAbsent()) {
    if (!prev.AsBool()) return std::nullopt;
    b.previousMove = *prev.AsBool();
  }
  const jsx::Value& events = o->Get("events");
  if (!events.IsAbsent()) {
    if (!events.AsList()) return std::nullopt;
    b.events = *events.AsList();
  }
  return b;
}

bool RemoteScreenLocked(InputPart& s) {
  if (s.input->computer) return s.input->computer->ScreenLocked();
  return s.input->browserScreenLocked && s.input->browserScreenLocked();
}

bool RemoteAuthorized(InputPart& s, const InputCaller& c) {
  if (!c.dev || c.admin || c.peerHost || RemoteScreenLocked(s)) return false;
  if (!s.devices.check) return false;
  std::optional<Device> now = s.devices.check(c.login);
  return now && now->id == c.dev->id && now->publicKey == c.dev->publicKey;
}

Status CheckComputerInputDisplay(const InputBatch& b) {
  if (b.inputStream.empty()) return {};
  for (const jsx::Value& v : b.events) {
    const std::string display = jsx::Str(jsx::Get(v, "displayId"));
    if (!display.empty() && display != b.inputTarget) return Fail(Code::kInvalid, std::string(kDisplaySwitched));
  }
  return {};
}

Status DispatchInput(const agent::Ctx& ctx, InputPart& s, const InputCaller& c, StreamInputSource& source,
                     const InputBatch& b, const std::function<Status(const jsx::List&)>& send) {
  if (!c.dev || c.admin || c.peerHost) return Fail(Code::kPermission, std::string(kDevicesOnly));
  if (b.inputStream.empty() && b.inputSeq == 0) {
    if (ctx.Done() || !RemoteAuthorized(s, c)) return Fail(Code::kUnavailable, std::string(kStopped));
    return send(b.events);
  }
  InputClaim claim = source.BeginStreamInput("dev:" + c.dev->id, b.inputStream, b.inputTarget, b.inputSeq);
  if (!claim.release) return Fail(Code::kNotFound, std::string(kStreamGone));
  if (ctx.Done() || !RemoteAuthorized(s, c)) {
    claim.release();
    return Fail(Code::kUnavailable, std::string(kStopped));
  }
  if (b.inputSeq <= claim.last) {
    // Seen already: a viewer that reconnected and sent it again.
    claim.release();
    return {};
  }
  Status out;
  if (b.previousMove && b.inputSeq == claim.last + 1 && b.events.size() > 1) {
    // The batch before carried that move and arrived.
    out = send(jsx::List(b.events.begin() + 1, b.events.end()));
  } else {
    out = send(b.events);
  }
  claim.release();
  return out;
}

std::optional<std::string> FastInput(const agent::Ctx& ctx, InputPart& s, const InputCaller& c, bool isBrowser,
                                     std::string_view data) {
  // The deadline, not the connection, bounds a batch: a closing channel
  // never cuts one in the middle.
  agent::Ctx work = agent::Ctx::Background().WithTimeout(kBatchDeadline);
  (void)ctx;
  auto ack = jsx::NewObject();
  if (isBrowser) {
    auto b = DecodeInputBatch(data);
    if (!b || b->inputStream.empty() || b->inputSeq == 0 || b->inputTarget.empty()) return std::nullopt;
    ack->Set("inputSeq", static_cast<int64_t>(b->inputSeq));
    auto manager = s.input->browser ? s.input->browser(b->profile)
                                    : Result<std::shared_ptr<BrowserInput>>(Fail(Code::kUnavailable, "浏览器未连接"));
    if (!manager || !*manager) {
      ack->Set("error", manager ? std::string("浏览器未连接") : manager.error().message);
    } else {
      std::optional<bool> editable;
      Status st = DispatchInput(work, s, c, **manager, *b, [&](const jsx::List& events) -> Status {
        auto got = (*manager)->SendInputToTarget(work, b->inputTarget, events);
        if (!got) return Fail(got.error());
        editable = *got;
        return {};
      });
      if (!st) ack->Set("error", st.error().message);
      else if (editable) ack->Set("editable", *editable);
    }
  } else {
    std::shared_ptr<ComputerInput> computer = s.input->computer;
    if (!computer) return std::nullopt;
    auto b = DecodeInputBatch(data);
    if (!b || b->inputStream.empty() || b->inputSeq == 0) return std::nullopt;
    ack->Set("inputSeq", static_cast<int64_t>(b->inputSeq));
    Status st = CheckComputerInputDisplay(*b);
    if (st) {
      st = DispatchInput(work, s, c, *computer, *b, [&](const jsx::List& events) {
        return computer->SendRemoteInput(work, b->inputTarget, events);
      });
    }
    if (!st) {
      ack->Set("error", st.error().message);
    } else if (std::string shape = computer->CursorShape(); !shape.empty()) {
      ack->Set("cursorShape", shape);
    }
  }
  auto text = jsx::Marshal(ack);
  if (!text) return std::nullopt;
  return *text;
}

RemoteLifetime::RemoteLifetime(InputPart& s, InputCaller caller, std::function<void()> onEnd)
    : s_(s), caller_(std::move(caller)), onEnd_(std::move(onEnd)) {
  sub_ = s_.restarting.Subscribe([this] { End(); });
  if (std::shared_ptr<computer::Manager> m = s_.computer) events_ = m->SubscribeEvents();
  if (s_.input->groupLife) {
    group_.emplace(s_.input->groupLife(), [this] { End(); });
  }
  stopped_.emplace(s_.tasksStop.get_token(), [this] { End(); });
  if (sub_.triggered) End();
  watch_ = std::jthread([this](std::stop_token st) { run(st); });
}

void RemoteLifetime::run(std::stop_token st) {
  auto next = std::chrono::steady_clock::now() + kRecheck;
  while (!st.stop_requested() && !Ended()) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= next) {
      next = now + kRecheck;
      if (!RemoteAuthorized(s_, caller_)) break;
      continue;
    }
    if (events_.queue) {
      computer::EventPtr e;
      const auto got = events_.queue->WaitPop(e, std::min<std::chrono::steady_clock::duration>(next - now, kRecheck));
      if (got == computer::EventQueue::Pop::kClosed) break;
      if (got == computer::EventQueue::Pop::kItem && e && e->Type == "status" && e->Status && e->Status->ScreenLocked)
        break;
      continue;
    }
    std::unique_lock lock(mu_);
    cv_.wait_until(lock, st, next, [&] { return ended_; });
  }
  End();
}

RemoteLifetime::~RemoteLifetime() {
  End();
  watch_ = {};
  group_.reset();
  stopped_.reset();
  if (events_.unsubscribe) events_.unsubscribe();
  if (sub_.done) sub_.done();
}

void RemoteLifetime::End() {
  {
    std::lock_guard lock(mu_);
    if (ended_) return;
    ended_ = true;
  }
  cv_.notify_all();
  if (events_.queue) events_.queue->Close();
  if (onEnd_) onEnd_();
}

bool RemoteLifetime::Ended() {
  std::lock_guard lock(mu_);
  return ended_;
}

void InputWS(InputPart& s, ReqCtx& c) {
  const bool isBrowser = c.path == "/api/browser/input-ws";
  InputCaller caller = InputCaller::Of(c);
  if ((!isBrowser && !s.input->computer) || !InputOriginAllowed(c.x.r) || !RemoteAuthorized(s, caller))
    return c.x.Fail(403, kRefused);
  InputPart* sp = &s;
  // Both ways of the channel are view-and-control traffic; none for a local
  // caller.
  ByteCounter count = s.traffic.counter ? s.traffic.counter(c.x.r, 0) : ByteCounter();
  c.x.AcceptWebSocket(kMaxMessage, [sp, caller, isBrowser, count](std::shared_ptr<WebSocket> ws) {
    RemoteLifetime life(*sp, caller, [ws] { ws->Close(); });
    const agent::Ctx ctx = agent::Ctx::Background();
    for (;;) {
      auto msg = ws->Read();
      if (!msg || !msg->text || life.Ended() || !RemoteAuthorized(*sp, caller)) break;
      if (count) count(static_cast<int64_t>(msg->data.size()));
      auto reply = FastInput(ctx, *sp, caller, isBrowser, msg->data);
      if (!reply || life.Ended() || !RemoteAuthorized(*sp, caller)) break;
      if (!ws->Write(*reply, kWriteDeadline)) break;
      if (count) count(static_cast<int64_t>(reply->size()));
    }
  });
}

Error BrowserResolveError(int status, std::string message) {
  Code code = Code::kUnknown;
  switch (status) {
    case 400: code = Code::kInvalid; break;
    case 404: code = Code::kNotFound; break;
    case 409: code = Code::kExists; break;
    case 429: code = Code::kTooLarge; break;
    case 503: code = Code::kUnavailable; break;
  }
  return Error(code, std::move(message));
}

int BrowserResolveStatus(const Error& e) {
  switch (e.code) {
    case Code::kInvalid: return 400;
    case Code::kNotFound: return 404;
    case Code::kExists: return 409;
    case Code::kTooLarge: return 429;
    case Code::kUnavailable: return 503;
    default: return 500;
  }
}

void BrowserInputAPI(InputPart& s, ReqCtx& c) {
  CountInput(s.traffic, c.x, c.raw);
  std::string profile(TrimSpace(c.str("profile")));
  if (profile.empty())
    if (auto q = QueryParam(c.x.r, "profile")) profile = std::string(TrimSpace(*q));
  if (!s.input->browser) return c.x.Fail(503, kNoBrowserInput);
  auto manager = s.input->browser(profile);
  if (!manager) return c.x.Fail(BrowserResolveStatus(manager.error()), manager.error().message);
  if (!*manager) return c.x.Fail(503, kNoBrowserInput);
  std::optional<InputBatch> b = DecodeInputBatch(TrimSpace(c.raw).empty() ? std::string_view("{}") : c.raw);
  if (b) {
    for (const jsx::Value& v : b->events) {
      if (!browser::InputEventFromJSON(v)) {
        b.reset();
        break;
      }
    }
  }
  if (!b) return c.x.Fail(400, kBadBatch);
  const agent::Ctx ctx = c.ctx().WithTimeout(kBatchDeadline);
  std::optional<bool> editable;
  Status st = DispatchInput(ctx, s, InputCaller::Of(c), **manager, *b, [&](const jsx::List& events) -> Status {
    auto got = (*manager)->SendInputToTarget(ctx, b->inputTarget, events);
    if (!got) return Fail(got.error());
    editable = *got;
    return {};
  });
  if (!st) return c.x.Fail(409, st.error());
  auto reply = jsx::Obj({{"ok", true}});
  if (editable) reply->Set("editable", *editable);
  c.x.Send(200, jsx::Value(reply));
}

void InstallInputRoutes(Routes& r) {
  r.SetHandler("POST", "/api/browser/input", BrowserInputAPI);
  r.SetHandler("GET", "/api/computer/input-ws", InputWS);
  r.SetHandler("GET", "/api/browser/input-ws", InputWS);
}

}  // namespace vesk::server
