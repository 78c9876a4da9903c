/*
 * Puts the agent runtimes behind one driver interface, so the backend can run a turn without
 * knowing which agent it talks to. The factory picks a runtime by kind, connects the caller's wake
 * function to its change and stream events, and hands it over inside a driver that owns it. Create
 * or Send then starts a turn, and the caller follows it through Status and StreamText under the
 * session id that Create returned. Failures reported by a runtime's Create and Send become
 * kUnavailable errors that carry the runtime's own message.
 */
#include "server/computer/fast_drivers.h"

#include <fmt/format.h>

#include "acpruntime/runtime.h"
#include "agy/runtime.h"
#include "claude/runtime.h"
#include "codebuddy/runtime.h"
#include "codex/runtime.h"

namespace vesk::server {
namespace {

// No snapshot gives empty text, so callers cannot tell a stream that has not begun from one that
// is still empty.
std::string streamTextOf(const std::optional<agent::StreamSnap>& s) { return s ? s->Text : std::string(); }

// Serves both "agy" and "codebuddy", which share the acpruntime session type. Its calls take no
// context except Shutdown, so cancelling the caller's context does not reach a Create or Send in
// progress here.
class acpFastDriver final : public fastRuntimeDriver {
 public:
  explicit acpFastDriver(std::unique_ptr<acpruntime::Runtime> rt) : rt_(std::move(rt)) {}

  void ClearLastTurnText(std::string_view sid) override { rt_->ClearLastTurnText(sid); }
  // The last argument, the fast flag, is ignored: this runtime's Create is given no such setting.
  Result<std::string> Create(const agent::Ctx&, const std::string& workDir, const std::string& model,
                             const std::string& effort, const std::string& prompt,
                             const std::vector<agent::Part>& parts, bool) override {
    auto [id, err] = rt_->Create(workDir, model, effort, prompt, parts, false);
    if (err) return Fail(Code::kUnavailable, err->msg);
    return id;
  }
  // Interrupting means pressing Escape in the session. The result is dropped, so a caller learns
  // whether the turn ended from Status, not from this call.
  void Interrupt(const agent::Ctx&, std::string_view sid) override { (void)rt_->Key(sid, "esc"); }
  std::string LastTurnText(std::string_view sid) override { return rt_->LastTurnText(sid); }
  vesk::Status Send(const agent::Ctx&, std::string_view sid, const std::string& prompt,
              const std::vector<agent::Part>& parts) override {
    auto r = rt_->Send(std::string(sid), agent::SendMsg{.Text = prompt, .Parts = parts});
    if (!r) return Fail(Code::kUnavailable, r.error().msg);
    return {};
  }
  void Shutdown(const agent::Ctx& ctx) override { rt_->Shutdown(ctx); }
  FastSessionStatus Status(std::string_view sid) override {
    auto s = rt_->Snapshot(sid);
    // An unknown session returns the default status without setting found, which keeps it apart
    // from a known session that merely has no error.
    if (!s) return {};
    FastSessionStatus out{.state = s->Status, .errorText = s->Stopped, .found = true};
    if (s->Interrupted && out.errorText.empty()) out.errorText = std::string(kFastReplyInterrupted);
    return out;
  }
  std::string StreamText(std::string_view sid) override { return streamTextOf(rt_->Stream(sid)); }

 private:
  std::unique_ptr<acpruntime::Runtime> rt_;
};

// Same contract as the driver above, with the context passed on to Create, Send and the Escape
// key. Its Status reports only the runtime's stop reason and adds no text of its own for an
// interrupted turn.
class claudeFastDriver final : public fastRuntimeDriver {
 public:
  explicit claudeFastDriver(std::unique_ptr<claude::Runtime> rt) : rt_(std::move(rt)) {}

  void ClearLastTurnText(std::string_view sid) override { rt_->ClearLastTurnText(sid); }
  // The unnamed last argument is the fast flag, which has no effect for this agent.
  Result<std::string> Create(const agent::Ctx& ctx, const std::string& workDir, const std::string& model,
                             const std::string& effort, const std::string& prompt,
                             const std::vector<agent::Part>& parts, bool) override {
    // Text-only; no session id of ours (the runtime makes a fresh one), no
    // title, and the permission mode "default", never the bypass.
    claude::CreateResult r = rt_->Create(ctx, true, "", workDir, "", model, effort, prompt, parts, true);
    // This runtime reports failure inside its result struct, so fail must be checked before id is
    // used.
    if (r.fail) return Fail(Code::kUnavailable, r.fail->Msg);
    return r.id;
  }
  void Interrupt(const agent::Ctx& ctx, std::string_view sid) override { (void)rt_->Key(ctx, sid, "esc"); }
  std::string LastTurnText(std::string_view sid) override { return rt_->LastTurnText(sid); }
  vesk::Status Send(const agent::Ctx& ctx, std::string_view sid, const std::string& prompt,
              const std::vector<agent::Part>& parts) override {
    claude::SendResult r = rt_->sendInternal(ctx, sid, false, prompt, parts, {});
    if (r.fail) return Fail(Code::kUnavailable, r.fail->Msg);
    return {};
  }
  void Shutdown(const agent::Ctx& ctx) override { rt_->Shutdown(ctx); }
  FastSessionStatus Status(std::string_view sid) override {
    auto s = rt_->Snapshot(sid);
    if (!s) return {};
    return {.state = s->Status, .errorText = s->Stopped, .found = true};
  }
  std::string StreamText(std::string_view sid) override { return streamTextOf(rt_->Stream(sid)); }

 private:
  std::unique_ptr<claude::Runtime> rt_;
};

// The one driver that passes the fast flag on to its runtime.
class codexFastDriver final : public fastRuntimeDriver {
 public:
  explicit codexFastDriver(std::unique_ptr<codex::Runtime> rt) : rt_(std::move(rt)) {}

  void ClearLastTurnText(std::string_view sid) override { rt_->ClearLastTurnText(sid); }
  Result<std::string> Create(const agent::Ctx& ctx, const std::string& workDir, const std::string& model,
                             const std::string& effort, const std::string& prompt,
                             const std::vector<agent::Part>& parts, bool fast) override {
    // The flag is handed over only here, at creation; Send has no such parameter. Changing it
    // therefore needs a new session.
    codex::Runtime::createResult r = rt_->Create(ctx, workDir, model, effort, prompt, parts, false, fast);
    if (r.err) return Fail(Code::kUnavailable, r.err->message());
    return r.id;
  }
  void Interrupt(const agent::Ctx& ctx, std::string_view sid) override { (void)rt_->Key(ctx, sid, "esc"); }
  std::string LastTurnText(std::string_view sid) override { return rt_->LastTurnText(sid); }
  vesk::Status Send(const agent::Ctx& ctx, std::string_view sid, const std::string& prompt,
              const std::vector<agent::Part>& parts) override {
    auto r = rt_->sendInternal(ctx, sid, prompt, false, false, parts, nullptr);
    if (!r) return Fail(Code::kUnavailable, r.error().message());
    return {};
  }
  void Shutdown(const agent::Ctx& ctx) override { rt_->Shutdown(ctx); }
  FastSessionStatus Status(std::string_view sid) override {
    // Snapshot returns a value with a found flag rather than an optional, so s means nothing until
    // found has been checked.
    auto [s, found] = rt_->Snapshot(sid);
    if (!found) return {};
    return {.state = s.Status, .errorText = s.Stopped, .found = true};
  }
  std::string StreamText(std::string_view sid) override { return streamTextOf(rt_->Stream(sid)); }

 private:
  std::unique_ptr<codex::Runtime> rt_;
};

// Shared last step for the two acpruntime agents. It takes the construction result by value so
// that it can move the runtime out of it. The stream handler is set before the driver exists, and
// so before any caller can create a session through it.
Result<std::unique_ptr<fastRuntimeDriver>> overACP(
    acpruntime::RtResult<std::unique_ptr<acpruntime::Runtime>> rt, const std::function<void()>& wake) {
  if (!rt) return Fail(Code::kUnavailable, rt.error().msg);
  (*rt)->SetStreamHandler(wake);
  return std::make_unique<acpFastDriver>(std::move(*rt));
}

}  // namespace

// Kinds are matched exactly, so the caller must pass the name already trimmed and in lower case.
// The wake function is copied into each place that needs it and may be called for both state
// changes and new text.
Result<std::unique_ptr<fastRuntimeDriver>> defaultFastDriverFactory(std::string_view kind, const std::string& dir,
                                                                    std::function<void()> wake) {
  if (kind == "agy") return overACP(agy::NewTextOnlyRuntime(dir, wake), wake);
  if (kind == "codebuddy") return overACP(codebuddy::NewTextOnlyRuntime(dir, wake), wake);
  if (kind == "codex") {
    auto rt = codex::NewTextOnlyRuntime(dir, wake);
    // This error is passed on with its own code, whereas a failed start in overACP is always
    // reported as kUnavailable.
    if (!rt) return Fail(rt.error());
    (*rt)->SetStreamHandler(wake);
    return std::make_unique<codexFastDriver>(std::move(*rt));
  }
  if (kind == "claude") {
    // A bare runtime: no session list, no titles; it keeps nothing in `dir`.
    auto rt = std::make_unique<claude::Runtime>();
    // The other runtimes receive wake when they are built. This one is built without arguments, so
    // the change handler has to be set by hand, or state changes would wake nobody.
    rt->SetChangeHandler(wake);
    rt->SetStreamHandler(wake);
    return std::make_unique<claudeFastDriver>(std::move(rt));
  }
  // The refused kind is appended to the message, so "gemini" ends up at its end. The code is
  // kInvalid because the request is wrong, not the agent out of reach.
  return Fail(Code::kInvalid, fmt::format("{}{}", kFastUnknownAgent, kind));
}

}  // namespace vesk::server
