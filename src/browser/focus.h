// Keeping the person's keyboard focus while the managed browser launches
// and while it is told to open, switch, resize or close tabs: on an X11
// desktop the window in front (`_NET_ACTIVE_WINDOW`) is read before, and
// when a window of the managed browser took it meanwhile, that window goes
// to the bottom of the stack and the person's window gets the focus back.
// Nothing happens without an X11 display, in a Wayland session, or when the
// person was in a Chromium-family window already (then the browser in front
// is their own choice). Private to the browser component.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

namespace vesk::browser::focus {

// The window in front and the process that made it (0 when unknown).
struct Foreground {
  uint32_t window = 0;
  int pid = 0;
  bool chromeLike = false;  // a Chromium-family browser's window
};

// Whether windows can be guarded here: an X11 display, not a Wayland
// session.
bool Supported();
// The window in front now; none when there is no X11 display to ask.
std::optional<Foreground> CaptureForeground();
// The person's window before a guarded action or a connect: none when
// nothing was in front or it was a Chromium-family window.
std::optional<Foreground> CaptureUserWindow();

// A window class (either part of WM_CLASS) of Chromium or a browser built
// on it.
bool IsChromeLikeClass(std::string_view wmClass);

// The short window after a guarded action: checks at once and 80, 220 and
// 450 ms later whether the browser (`browserPID`, 0 unknown) took the focus
// from `user`, and gives it back. `sleep` waits and answers false when the
// manager closed, which ends it.
void RestoreShortWindow(const Foreground& user, int browserPID,
                        const std::function<bool(std::chrono::milliseconds)>& sleep);

// The watch of a windowed launch: every 50 ms for at most 13 s, and only
// 1.8 s past `Ready`, a window of the launched browser that took the focus
// goes to the bottom and `user` gets it back. It ends early when the person
// moves to another window of their own, and with `Stop`.
class LaunchWatch {
 public:
  // `user` may be empty (nothing was in front): then the browser's windows
  // go to the bottom once when it is ready.
  static std::shared_ptr<LaunchWatch> Start(Foreground user, int browserPID);
  // Stops and waits for the watch.
  ~LaunchWatch();
  LaunchWatch(const LaunchWatch&) = delete;
  LaunchWatch& operator=(const LaunchWatch&) = delete;

  // The browser answers on its DevTools pipe.
  void Ready();
  // The browser is being stopped or has exited. Any thread, any time.
  void Stop();

 private:
  LaunchWatch() = default;
  void run(Foreground user, int browserPID, std::chrono::steady_clock::time_point launchedAt);

  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;    // guarded by mu_
  bool stopped_ = false;  // guarded by mu_
  std::thread thread_;
};

}  // namespace vesk::browser::focus
