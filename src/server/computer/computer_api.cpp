// The desktop-control endpoints and the manager's wiring.
#include "server/computer/computer_api.h"

#include <cmath>

#include "base/strings.h"
#include "computer/manager.h"
#include "computerapi/parse.h"
#include "server/computer/call.h"
#include "server/computer/fast_backend.h"
#include "server/computer/part.h"
#include "server/computer/streams.h"
#include "server/input/input.h"
#include "server/media/media.h"
#include "server/state/events.h"
#include "server/state/overview.h"
#include "server/state/registry.h"

namespace vesk::server {
namespace {

// Turns HTTP requests into calls on one computer::Manager and wires that manager into the rest of
// the service. Each handler here starts with NeedComputer, so a part without a manager answers 503
// before the body is looked at. Calls that take a scope get a CallScope, which ends with the
// request or at the handler's own deadline. A person's input takes a longer path: InputAPI
// validates the batch, SendComputerInput passes it through DispatchInput, and ManagerInput hands
// it to the manager. NewComputerManager has to run first, since it fills the pointers and views
// that the others read.
constexpr std::string_view kDevicesOnly = "仅限已配对设备";
constexpr std::string_view kHumanOnly = "人工远控仅接受已配对设备签名请求";
constexpr std::string_view kBadInput = "触控输入格式无效";
constexpr std::string_view kPanelStop = "用户在远程电脑面板点击急停";

std::string Trim(std::string_view s) { return std::string(TrimSpace(s)); }

std::string Lower(std::string s) {
  // The cast to unsigned char matters: std::tolower is undefined for the negative values a plain
  // char can hold, such as a byte of UTF-8 text.
  for (char& ch : s) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

// A device alone is not enough: a request that also carries the admin mark or comes by way of a
// peer host does not count as a person at a paired device.
bool PairedDevice(const ReqCtx& c) { return c.dev && !c.admin && !c.peerHost; }


// The body as one JSON object (an empty body is an empty one); null when it
// is something else.
jsx::ObjectPtr BodyObject(const ReqCtx& c) {
  // Blank and malformed bodies part here: whitespace gives a fresh empty object, while [1] or
  // broken JSON gives null, which callers answer with 400.
  if (TrimSpace(c.raw).empty()) return jsx::NewObject();
  auto v = jsx::Decode(c.raw);
  if (!v || !v->AsObject()) return nullptr;
  // The decode above only decides validity. What is returned is the request's own object, so a
  // caller that edits it clones it first, as ActAPI and DisplayAPI do.
  return c.body;
}

// One event of a person's input as the helper may take it: a position or a
// wheel delta far out of range is refused before anything is sent.
bool DecodeRemoteInput(const jsx::Value& v, computerapi::RemoteInputEvent& e) {
  if (!computerapi::FromJSON(v, e)) return false;
  for (double d : {e.X, e.Y, e.DeltaX, e.DeltaY})
    if (!computerapi::PointerPixelsInRange(d)) return false;
  return true;
}

// The manager's word for the computer's input check.
class ManagerInput final : public ComputerInput {
 public:
  explicit ManagerInput(std::shared_ptr<computer::Manager> m) : m_(std::move(m)) {}
  InputClaim BeginStreamInput(std::string_view owner, std::string_view stream, std::string_view target,
                              uint64_t seq) override {
    computer::Manager* m = m_.get();
    std::string display(target);
    // The hub gets the display check as a callback. An empty target accepts whatever is streamed,
    // and so does a stream that reports no display; otherwise the two must match, so input aimed
    // at display 2 is turned down while display 1 is streamed.
    return m_->videoHub().BeginStreamInput(owner, stream, seq, [m, display] {
      if (display.empty()) return true;
      std::string streamed = m->streamDisplayID();
      return streamed.empty() || streamed == display;
    });
  }
  Status SendRemoteInput(const agent::Ctx& ctx, std::string_view display, const jsx::List& events) override {
    (void)display;
    std::vector<computerapi::RemoteInputEvent> list;
    // The whole list is decoded before anything is sent, so one bad event refuses the batch and no
    // half of a gesture reaches the screen.
    for (const jsx::Value& v : events) {
      computerapi::RemoteInputEvent e;
      if (!DecodeRemoteInput(v, e)) return Fail(Code::kInvalid, std::string(kBadInput));
      list.push_back(std::move(e));
    }
    // An empty batch succeeds without calling the manager.
    if (list.empty()) return {};
    computer::LinkedScope scope(computer::Scope(), ctx.stop);
    // time_point::max() stands for no deadline and gets 5 seconds; any other deadline gives the
    // time left until it. The scope also ends early when ctx.stop fires.
    computer::TimedScope timed(scope.scope(), ctx.deadline == agent::Ctx::Clock::time_point::max()
                                                  ? std::chrono::seconds(5)
                                                  : ctx.deadline - agent::Ctx::Clock::now());
    auto st = m_->ExecuteHumanInput(timed, list);
    if (!st) return Fail(st.error());
    return {};
  }
  std::string CursorShape() override { return m_->CursorShape(); }
  bool ScreenLocked() override { return m_->IsScreenLocked(); }

 private:
  std::shared_ptr<computer::Manager> m_;
};

// `resolveComputerSessionTitle`.
std::string ResolveTitle(ComputerPart& s, std::string_view id) {
  const std::string want = Trim(id);
  if (want.empty()) return "";
  // The overview is asked first and the session list second; an id known to neither gives an empty
  // title.
  if (DataRef d = CurrentOverview(s); d && d->ov) {
    for (const Row& row : d->ov->sessions) {
      if (row.session && *row.session == want) {
        if (std::string t = Trim(row.title); !t.empty()) return t;
        // A matching row with a blank title ends this search but not the lookup: the list below
        // may still have a title for the same session.
        break;
      }
    }
  }
  for (const sessions::Item& item : s.list->All())
    if (item.session == want) return Trim(item.title);
  return "";
}


void ReplyStatus(ReqCtx& c, const computerapi::Status& st) { c.x.Send(200, jsx::Value(computerapi::ToJSON(st))); }

void FailWith(ReqCtx& c, int status, const computer::HelperError& e) { c.x.Fail(status, e.Text()); }

// --- handlers -----------------------------------------------------------------

void LocalStatusAPI(ComputerPart& s, ReqCtx& c) {
  if (!NeedComputer(s, c)) return;
  CallScope scope(c, std::chrono::seconds(6));
  // Always probes, whereas StatusAPI probes only when the query says probe=1.
  ReplyStatus(c, s.computer->Status(scope, true));
}

void StatusAPI(ComputerPart& s, ReqCtx& c) {
  if (!NeedComputer(s, c)) return;
  CallScope scope(c, std::chrono::seconds(5));
  ReplyStatus(c, s.computer->Status(scope, QueryParam(c.x.r, "probe").value_or("") == "1"));
}

// Records the manager gives, which the reply carries under `result`; what
// the helper answered (and the manager's small maps) come back as they are.
// A snapshot is the filtered record (one the helper sent unreadable comes
// under `result` too).
bool IsRecordAction(std::string_view action) {
  // Expects the word already trimmed and lower-cased, as ActAPI passes it.
  return action == "status" || action == "doctor" || action == "do" || action == "display" || action == "batch" ||
         action == "snap" || action == "snapshot";
}

void ActAPI(ComputerPart& s, ReqCtx& c) {
  if (!NeedComputer(s, c)) return;
  jsx::ObjectPtr body = BodyObject(c);
  if (!body) return c.x.Fail(400, "请求参数格式无效");
  // Works on a copy, so removing members leaves the request's body as it was. The caller's own
  // actor and confirmed are dropped and never reach Execute.
  body = body->Clone();
  body->Delete("actor");
  body->Delete("confirmed");
  const std::string action = Lower(Trim(jsx::Str(body->Get("action"))));
  CallScope scope(c, ActDeadline(*body));
  auto got = s.computer->Execute(scope, body);
  if (!got) return FailWith(c, 400, got.error());
  // A click that answers an object is sent as that object. A status record, or any answer that is
  // not an object, is wrapped as {"result": ...}.
  if (got->AsObject() && !IsRecordAction(action)) return c.x.Send(200, *got);
  c.x.Send(200, jsx::Value(jsx::Obj({{"result", *got}})));
}

void InputAPI(ComputerPart& s, ReqCtx& c) {
  if (!NeedComputer(s, c)) return;
  // Counted ahead of the device check, so refused requests are part of the traffic too.
  CountInput(s.traffic, c.x, c.raw);
  if (!PairedDevice(c)) return c.x.Fail(403, kHumanOnly);
  std::optional<InputBatch> b = DecodeInputBatch(TrimSpace(c.raw).empty() ? std::string_view("{}") : c.raw);
  if (b) {
    // Every event is checked before the dispatch starts, so a malformed one gets the format error
    // without touching the stream's input state. ManagerInput decodes the events again when it
    // sends them.
    for (const jsx::Value& v : b->events) {
      computerapi::RemoteInputEvent e;
      if (!DecodeRemoteInput(v, e)) {
        b.reset();
        break;
      }
    }
  }
  if (!b) return c.x.Fail(400, kBadInput);
  // One 5 second limit covers both the dispatch and the send, because SendRemoteInput takes its
  // time from this context's deadline.
  agent::Ctx ctx = c.ctx().WithTimeout(std::chrono::seconds(5));
  if (Status st = SendComputerInput(s, ctx, c, *b); !st) return c.x.Fail(400, st.error());
  auto reply = jsx::Obj({{"ok", true}});
  // The member is left out when the shape is unknown, so a client must not expect it in every
  // reply.
  if (std::string shape = s.computer->CursorShape(); !shape.empty()) reply->Set("cursorShape", shape);
  c.x.Send(200, jsx::Value(reply));
}

// Decisions a person makes: never the admin socket (where agents run) nor
// another host.
bool PersonOnly(ReqCtx& c) {
  if (PairedDevice(c)) return true;
  c.x.Fail(403, kDevicesOnly);
  return false;
}

void ConfirmAPI(ComputerPart& s, ReqCtx& c) {
  if (!NeedComputer(s, c) || !PersonOnly(c)) return;
  const bool approve = jsx::Truthy(c.get("approve"));
  // A confirmation that cannot be resolved answers 409. On success the reply repeats the decision
  // that was applied.
  if (Status st = s.computer->leases().ResolveConfirm(Trim(c.str("id")), approve); !st)
    return c.x.Fail(409, st.error());
  c.x.Send(200, jsx::Value(jsx::Obj({{"ok", true}, {"approved", approve}})));
}

void PolicyAPI(ComputerPart& s, ReqCtx& c) {
  if (!NeedComputer(s, c) || !PersonOnly(c)) return;
  computer::PolicyUpdate u;
  // Set only when the body has the member, so a request that just adds or removes an app does not
  // also send a sleep choice.
  if (!c.get("preventSleep").IsAbsent()) u.preventSleep = jsx::Truthy(c.get("preventSleep"));
  u.addBundleID = c.str("addBundleId");
  u.addName = c.str("addName");
  u.removeBundleID = c.str("removeBundleId");
  u.removeName = c.str("removeName");
  auto st = s.computer->UpdatePolicy(u);
  if (!st) return c.x.Fail(400, st.error());
  ReplyStatus(c, *st);
}

void StopAPI(ComputerPart& s, ReqCtx& c) {
  if (!NeedComputer(s, c)) return;
  std::string reason = Trim(c.str("reason"));
  // Stopping asks for no paired device, while ResumeAPI does: an agent may halt desktop control
  // but a person has to start it again. A blank reason becomes the panel's text.
  s.computer->Stop(reason.empty() ? std::string(kPanelStop) : reason);
  c.x.Send(200, jsx::Value(jsx::Obj({{"ok", true}})));
}

void ResumeAPI(ComputerPart& s, ReqCtx& c) {
  if (!NeedComputer(s, c) || !PersonOnly(c)) return;
  CallScope scope(c, std::chrono::seconds(5));
  if (Status st = s.computer->Resume(scope); !st) return c.x.Fail(409, st.error());
  c.x.Send(200, jsx::Value(jsx::Obj({{"ok", true}})));
}

void PermissionAPI(ComputerPart& s, ReqCtx& c) {
  if (!NeedComputer(s, c)) return;
  CallScope scope(c, std::chrono::seconds(5));
  if (Status st = s.computer->OpenPermissionSettings(scope, Trim(c.str("permission"))); !st)
    return c.x.Fail(400, st.error());
  c.x.Send(200, jsx::Value(jsx::Obj({{"ok", true}})));
}

void DisplayAPI(ComputerPart& s, ReqCtx& c) {
  if (!NeedComputer(s, c)) return;
  jsx::ObjectPtr body = BodyObject(c);
  if (!body) return c.x.Fail(400, "显示配置参数无效");
  body = body->Clone();
  // Overwrites any encodeCap the client sent; the limit comes from the connection and the preset.
  // The clone above keeps this write out of the request's body.
  body->Set("encodeCap", static_cast<int64_t>(VirtualDisplayEncodeCap(c.x.r, *body)));
  CallScope scope(c, std::chrono::seconds(12));
  auto st = s.computer->ConfigureDisplay(scope, body);
  if (!st) return c.x.Fail(400, st.error());
  ReplyStatus(c, *st);
}

}  // namespace

std::chrono::milliseconds ActDeadline(const jsx::Object& body) {
  // Normalises the word itself, so " CLICK " finds the same deadline as click.
  const std::string action = Lower(Trim(jsx::Str(body.Get("action"))));
  if (action == "do") {
    int64_t t = 60;
    const jsx::Value& v = body.Get("timeoutSec");
    if (jsx::IsNumber(v) && jsx::Num(v) > 0) t = static_cast<int64_t>(std::trunc(jsx::Num(v)));
    // The 20 seconds come on top of the clamped value: 5 gives 10 + 20 = 30, 45.9 gives 45 + 20 =
    // 65 and 1000 gives 300 + 20 = 320. A missing or non-numeric timeoutSec keeps 60 and gives 80.
    return std::chrono::seconds(std::clamp<int64_t>(t, 10, 300) + 20);
  }
  if (action == "wait") {
    // The helper waits the whole timeout, its fraction of a second too.
    auto d = computerapi::ParseDurationFlex(jsx::Str(body.Get("timeout")), std::chrono::seconds(1));
    // Rounding up keeps the deadline from falling short of the wait: 2.5s gives 12.5 seconds in
    // all. A timeout that is unreadable, zero or negative falls through to 30 seconds.
    if (d && *d > std::chrono::nanoseconds(0))
      return std::chrono::ceil<std::chrono::milliseconds>(*d) + std::chrono::seconds(10);
    return std::chrono::seconds(30);
  }
  static constexpr std::string_view kLong[] = {"key", "type", "drag", "open", "focus", "hover", "batch", "click",
                                              "scroll"};
  for (std::string_view w : kLong)
    if (action == w) return std::chrono::seconds(180);
  return std::chrono::seconds(30);
}

int VirtualDisplayEncodeCap(const Request& r, const jsx::Object& body) {
  std::string preset;
  // A non-empty string in the body wins over the query; a preset of another JSON type counts as
  // not given.
  if (const std::string* p = body.Get("preset").AsString(); p && !p->empty()) preset = *p;
  else preset = QueryParam(r, "preset").value_or("");
  if (preset == "hd") return 1920;
  // The order of the checks matters. hd is 1920 even on a direct connection, and original is the
  // one preset that lifts a relayed request above 1920.
  if (preset != "original" && !DirectHTTP(r)) return 1920;
  const bool* mobile = body.Get("mobile").AsBool();
  // Only a JSON true selects 2560; the string "true" is not a boolean and gives 3840.
  return mobile && *mobile ? 2560 : 3840;
}

int ClipboardErrorStatus(std::string_view code) {
  if (code == "screen_locked") return 423;
  if (code == "permission_denied" || code == "concealed_clipboard") return 403;
  if (code == "clipboard_too_large") return 413;
  return 400;
}

Status SendComputerInput(ComputerPart& s, const agent::Ctx& ctx, ReqCtx& c, const InputBatch& b) {
  TRY(CheckComputerInputDisplay(b));
  // The local shared_ptr keeps the input object alive for the whole dispatch.
  std::shared_ptr<ComputerInput> input = s.input->computer;
  if (!input) return Fail(Code::kUnavailable, std::string(kNoComputer));
  // The callback captures by reference, so it is valid only while this call runs.
  return DispatchInput(ctx, s, InputCaller::Of(c), *input, b, [&](const jsx::List& events) {
    // Input of a viewer stream is the stream's; the stream's end is noted.
    if (b.inputStream.empty() && !events.empty() && s.noteRemoteActivity) s.noteRemoteActivity();
    return input->SendRemoteInput(ctx, b.inputTarget, events);
  });
}

void NewComputerManager(ComputerPart& s, const std::string& home) {
  computer::ManagerOptions o;
  o.home = home;
  // The callbacks hold this raw pointer, so the part must outlive the manager and the fast
  // backend.
  ComputerPart* sp = &s;
  o.sessionResolver = [sp](std::string_view id) { return ResolveTitle(*sp, id); };
  o.onStateChange = [sp] {
    // The generation moves before anyone is woken, so a watcher that reacts to the ping already
    // finds the new number.
    sp->cache.jsonGen.fetch_add(1);
    if (sp->cache.watching.load()) sp->samples.Ping();
    sp->hooks->Poke();
  };
  // Without a helper from the environment the option keeps its default.
  if (auto helper = computer::NativeHelperFromEnvironment()) o.helper = std::move(*helper);
  s.fastBackend = std::make_shared<subscriptionFastBackend>(FastBackendOptions{
      .home = home,
      .providers = {.named = [sp](std::string_view kind) { return ProviderNamed(*sp, kind); },
                    .disabled = [sp](std::string_view kind) { return IsAgentDisabled(*sp, kind); }}});
  o.fastBackend = s.fastBackend;
  s.computer = std::shared_ptr<computer::Manager>(computer::New(std::move(o)));
  s.input->computer = std::make_shared<ManagerInput>(s.computer);
  // The views hold the manager weakly, so they do not prolong its life; once it is gone they give
  // an empty object. ManagerInput, by contrast, shares ownership.
  std::weak_ptr<computer::Manager> weak = s.computer;
  s.computerView.summary = [weak]() -> jsx::ObjectPtr {
    auto m = weak.lock();
    return m ? computerapi::ToJSON(m->Summary()) : jsx::NewObject();
  };
  s.computerView.fastModel = [weak]() -> jsx::ObjectPtr {
    auto m = weak.lock();
    return m ? computerapi::ToJSON(m->FastModelSummary()) : jsx::NewObject();
  };
}

void ShutdownComputer(ComputerPart& s) {
  s.mediaWriters.Stop();
  // The writers are stopped even when no manager was ever made.
  if (s.computer) s.computer->Shutdown();
}

void InstallComputerRoutes(Routes& r) {
  r.SetHandler("GET", "/local/computer/status", LocalStatusAPI);
  r.SetHandler("POST", "/local/computer/act", ActAPI);
  r.SetHandler("GET", "/api/computer/status", StatusAPI);
  r.SetHandler("POST", "/api/computer/input", InputAPI);
  r.SetHandler("POST", "/api/computer/confirm", ConfirmAPI);
  r.SetHandler("POST", "/api/computer/policy", PolicyAPI);
  r.SetHandler("POST", "/api/computer/stop", StopAPI);
  r.SetHandler("POST", "/api/computer/resume", ResumeAPI);
  r.SetHandler("POST", "/api/computer/permission", PermissionAPI);
  r.SetHandler("POST", "/api/computer/display", DisplayAPI);
  InstallComputerStreamRoutes(r);
  InstallFastModelRoutes(r);
}

}  // namespace vesk::server
