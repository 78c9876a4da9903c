// One streaming recognition: PCM (16 kHz, 16 bits, one channel) relayed
// over one WebSocket to the speech service or the organisation's server
// while the user speaks, partial texts handed back as they arrive, the final
// text on `Finish`. `Service::StartStream` opens it.
//
//   auto s = TRY(voice.StartStream(ctx, [](std::string_view t) { show(t); }));
//   TRY(s.WriteAudio(pcm));                    // as often as audio comes
//   std::string text = TRY(s.Finish(ctx.WithTimeout(12s)));
//
// A failure before the first text carries the marker of
// `IsStreamUnsupported`, on which callers fall back to one-shot recognition.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "base/error.h"

namespace vesk::voice {

// Receives partial texts on the session's reading thread, each changed text
// once. It must not call `Finish` or `Cancel`, which wait for that thread.
using PartFunc = std::function<void(std::string_view text)>;

// A handle on one session; copies share it. The session ends (as `Cancel`
// ends it) when the last copy goes. A default-made handle is an absent
// session: `WriteAudio` succeeds, `Finish` gives "", `Cancel` does nothing,
// `Done` is true, `Err` none and `Text` "".
class StreamSession {
 public:
  StreamSession() = default;

  // Sends the bytes as frames of at most 6400 (200 ms), in order. Refused
  // once finished or canceled ("语音会话已结束"), after a stream error (that
  // error), and past 4 MiB in all ("录音时长超过 120 秒上限", nothing of
  // this call sent).
  [[nodiscard]] Status WriteAudio(std::string_view pcm) const;
  // Sends the last frame (once) and waits, within `ctx`, for the final text,
  // hotword casing restored. When `ctx` ends first the session is canceled
  // and the latest partial text returned, or "语音识别收尾超时，请重试"
  // without one. After `Cancel`: "语音识别已取消".
  [[nodiscard]] Result<std::string> Finish(const Ctx& ctx) const;
  // Ends the session at once (no closing handshake) and returns once its
  // reading thread has ended. Any thread, any time.
  void Cancel() const;

  // The reading thread has ended (usage is counted by then).
  bool Done() const;
  // Waits for that within `ctx`; true when it happened.
  bool WaitDone(const Ctx& ctx) const;
  // The error that ended the stream, if one did.
  std::optional<Error> Err() const;
  // The latest recognised text, casing restored.
  std::string Text() const;

  explicit operator bool() const { return impl_ != nullptr; }

  struct Core;
  struct Impl;

 private:
  friend class Service;
  explicit StreamSession(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace vesk::voice
