// The live view's window video and tab sound come from outside the browser:
// a window streamer captures and encodes the browser's own window, an audio
// provider captures the sound of its process. The computer manager plays
// both roles through its native helper; the adapters below make it one.
//
// Lock order: a manager asks `WindowStreamSupport` without probe while it
// holds its own lock, so that answer must come from cached state at once; a
// streamer never calls into a browser manager while holding a lock of its
// own.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/ctx.h"
#include "computer/stream_link.h"
#include "computer/transport.h"
#include "computer/window_stream.h"

namespace vesk::computer {
class Manager;
}

namespace vesk::browser {

class WindowStreamer {
 public:
  virtual ~WindowStreamer() = default;
  [[nodiscard]] virtual computer::HelperResult<std::unique_ptr<computer::WindowStreamSession>> OpenWindowStream(
      const vesk::Ctx& ctx, const computer::WindowStreamSpec& spec) = 0;
  [[nodiscard]] virtual computer::HelperResult<void> RequestWindowKeyframe(const vesk::Ctx& ctx,
                                                                           std::string_view streamKey) = 0;
  [[nodiscard]] virtual computer::HelperResult<void> StopWindowStream(const vesk::Ctx& ctx,
                                                                      std::string_view streamKey) = 0;
  [[nodiscard]] virtual computer::HelperResult<void> UpdateWindowStream(const vesk::Ctx& ctx,
                                                                        const computer::WindowStreamSpec& spec) = 0;
  // Without `probe` from cached state only (called under the manager's lock).
  virtual computer::WindowStreamSupportInfo WindowStreamSupport(const vesk::Ctx& ctx, bool probe) = 0;
};

class AudioProvider {
 public:
  virtual ~AudioProvider() = default;
  // The VAUD bytes of the browser process `pid` of profile folder `profileDir`.
  [[nodiscard]] virtual computer::HelperResult<std::unique_ptr<computer::AudioByteStream>> OpenBrowserAudio(
      const vesk::Ctx& ctx, int pid, std::string_view profileDir) = 0;
};

// The computer manager in both roles. Make one of each per manager and hand
// the same object to every browser manager: a streamer is told apart from
// another by its address.
std::shared_ptr<WindowStreamer> ComputerWindowStreamer(std::shared_ptr<computer::Manager> m);
std::shared_ptr<AudioProvider> ComputerAudioProvider(std::shared_ptr<computer::Manager> m);

// A refusal with the helper's code "screen_locked" (or that word in its text).
bool isScreenLockedErr(const computer::HelperError* e);
// The same for "permission_denied".
bool isScreenPermissionDeniedErr(const computer::HelperError* e);

// The text of an audio subscription refused because no managed browser runs.
inline constexpr std::string_view kAudioNeedsBrowserText = "请先连接托管浏览器，再开启声音";

}  // namespace vesk::browser
