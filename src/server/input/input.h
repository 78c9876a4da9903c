// Remote input: a paired device that watches the managed browser's window or
// the computer's screen sends its touches, clicks and keys back as batches,
// over a WebSocket per viewer (or another road that calls `FastInput`). Every
// batch passes one check: a paired device, an unlocked host, the viewer's
// claim on the input of the stream it watches, and batches already seen
// dropped.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <thread>
#include <optional>
#include <string>
#include <string_view>

#include "agent/ctx.h"
#include "base/error.h"
#include "computer/manager.h"
#include "computer/stream_input.h"
#include "jsx/jsx.h"
#include "server/core/routes.h"
#include "server/core/core.h"
#include "server/core/part.h"

namespace vesk::server {

// The viewer's claim on a stream's input, as the stream's hub gives it: the
// last sequence accepted before this one, and the release (empty: the stream
// subscription is gone, or the target is not the one being watched).
using InputClaim = computer::StreamInputClaim;

// What the browser and computer managers offer the input check.
class StreamInputSource {
 public:
  virtual ~StreamInputSource() = default;
  // Claims the viewer's input of `stream` (`StreamHub::BeginStreamInput`)
  // and records `seq` as seen; it stays held (other batches of the stream
  // wait) until release.
  virtual InputClaim BeginStreamInput(std::string_view owner, std::string_view stream, std::string_view target,
                                      uint64_t seq) = 0;
};

// The managed browser (one per profile) as the input channel uses it.
class BrowserInput : public StreamInputSource {
 public:
  // Sends the events to the tab; the editable state of its focused element
  // when known.
  [[nodiscard]] virtual Result<std::optional<bool>> SendInputToTarget(const agent::Ctx& ctx, std::string_view target,
                                                                      const jsx::List& events) = 0;
};

// The computer as the input channel uses it.
class ComputerInput : public StreamInputSource {
 public:
  [[nodiscard]] virtual Status SendRemoteInput(const agent::Ctx& ctx, std::string_view display,
                                               const jsx::List& events) = 0;
  virtual std::string CursorShape() = 0;
  // The cached lock state of the host screen.
  virtual bool ScreenLocked() = 0;
};

// The input targets of the service; each may be missing.
struct InputTargets {
  // The browser manager of a profile ("" the default), or why there is none.
  std::function<Result<std::shared_ptr<BrowserInput>>(std::string_view profile)> browser;
  std::shared_ptr<ComputerInput> computer;
  // The browser summary's screen-lock flag, used without a computer.
  std::function<bool()> browserScreenLocked;
  // The current group life, which ends remote sessions with it; empty: none.
  std::function<std::stop_token()> groupLife;
};

// One batch, browser or computer.
struct InputBatch {
  std::string profile;
  jsx::List events;
  std::string inputStream;
  uint64_t inputSeq = 0;
  bool previousMove = false;
  std::string inputTarget;
};
// Nothing when `data` is not a batch object.
std::optional<InputBatch> DecodeInputBatch(std::string_view data);

// Who sends the input, kept beyond the request that opened the channel.
struct InputCaller {
  std::optional<Device> dev;
  bool admin = false;
  bool peerHost = false;
  std::string login;
  static InputCaller Of(const ReqCtx& c) {
    return {.dev = c.dev, .admin = c.admin, .peerHost = c.peerHost, .login = c.login};
  }
};

bool RemoteScreenLocked(InputPart& s);
// A paired device (checked again against the store: same id, same key) on
// an unlocked host.
bool RemoteAuthorized(InputPart& s, const InputCaller& c);

// A computer batch of a viewer stream whose event names another display than
// the stream shows ("显示器已切换"): the person would touch a screen they do
// not see.
[[nodiscard]] Status CheckComputerInputDisplay(const InputBatch& b);

// The one check every batch passes; `send` carries out the events.
Status DispatchInput(const agent::Ctx& ctx, InputPart& s, const InputCaller& c, StreamInputSource& source,
                     const InputBatch& b, const std::function<Status(const jsx::List&)>& send);
// One message of an input channel: the acknowledgement, or nothing for a
// batch that must end the channel.
std::optional<std::string> FastInput(const agent::Ctx& ctx, InputPart& s, const InputCaller& c, bool isBrowser,
                                     std::string_view data);

// A profile resolver's failure carries its HTTP status in the code.
Error BrowserResolveError(int status, std::string message);
int BrowserResolveStatus(const Error& e);

// POST /api/browser/input: one batch, answered {"ok": true} (with
// "editable" when a focus probe answered).
void BrowserInputAPI(InputPart& s, ReqCtx& c);


// `remoteLifetime`: one remote session of a device (a peer link, an input
// channel). It ends, calling `onEnd` once on the thread that saw it, at the
// first of: the device's authorisation failing (checked every 500 ms), a
// computer status event with a locked screen, the computer's event feed
// closing, the service's restart signal or shutdown, the group life
// ending, or `End`.
class RemoteLifetime {
 public:
  RemoteLifetime(InputPart& s, InputCaller caller, std::function<void()> onEnd);
  ~RemoteLifetime();
  RemoteLifetime(const RemoteLifetime&) = delete;
  RemoteLifetime& operator=(const RemoteLifetime&) = delete;
  void End();
  bool Ended();

 private:
  void run(std::stop_token st);
  InputPart& s_;
  InputCaller caller_;
  std::function<void()> onEnd_;
  std::mutex mu_;
  std::condition_variable_any cv_;
  bool ended_ = false;  // guarded by mu_
  RestartSignal::Subscription sub_;
  computer::EventSubscription events_;
  std::optional<std::stop_callback<std::function<void()>>> group_, stopped_;
  std::jthread watch_;
};

// GET /api/browser/input-ws and /api/computer/input-ws.
void InputWS(InputPart& s, ReqCtx& c);
void InstallInputRoutes(Routes& r);

}  // namespace vesk::server
