#include "browser/focus.h"

#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <sstream>
#include <vector>

#include "base/strings.h"
#include "config/files.h"

namespace vesk::browser::focus {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr auto kWatchLimit = 13s;
constexpr auto kReadyGrace = 1800ms;
constexpr auto kWatchTick = 50ms;
// A process older than this before the launch is a browser the person had
// open already.
constexpr auto kLaunchSlack = 2s;
// Waits between the short window's checks: at 80, 220 and 450 ms.
constexpr std::array<std::chrono::milliseconds, 3> kShortWaits = {80ms, 140ms, 230ms};

// A client message's source: a pager, which window managers obey as they
// obey the person.
constexpr uint32_t kSourcePager = 2;

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(TrimSpace(v)) : std::string();
}

// One connection to the X server for one task: xcb needs no lock of ours
// and reports a vanished window as a missing reply.
class Display {
 public:
  static std::unique_ptr<Display> Open() {
    if (!Supported()) return nullptr;
    int screen = 0;
    xcb_connection_t* c = xcb_connect(nullptr, &screen);
    if (c == nullptr) return nullptr;
    std::unique_ptr<Display> d(new Display(c));
    if (xcb_connection_has_error(c)) return nullptr;
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
    for (int i = 0; i < screen && it.rem > 0; ++i) xcb_screen_next(&it);
    if (it.rem <= 0) return nullptr;
    d->root_ = it.data->root;
    const char* names[] = {"_NET_ACTIVE_WINDOW", "_NET_WM_PID", "_NET_RESTACK_WINDOW", "_NET_CLIENT_LIST"};
    xcb_intern_atom_cookie_t cookies[std::size(names)];
    for (size_t i = 0; i < std::size(names); ++i) {
      cookies[i] = xcb_intern_atom(c, 0, static_cast<uint16_t>(std::strlen(names[i])), names[i]);
    }
    xcb_atom_t* slots[] = {&d->activeAtom_, &d->pidAtom_, &d->restackAtom_, &d->clientListAtom_};
    for (size_t i = 0; i < std::size(names); ++i) {
      xcb_intern_atom_reply_t* r = xcb_intern_atom_reply(c, cookies[i], nullptr);
      if (r == nullptr) return nullptr;
      *slots[i] = r->atom;
      std::free(r);
    }
    return d;
  }
  ~Display() { xcb_disconnect(c_); }
  Display(const Display&) = delete;
  Display& operator=(const Display&) = delete;

  uint32_t active() {
    auto v = words(root_, activeAtom_, XCB_ATOM_WINDOW);
    return v && !v->empty() ? (*v)[0] : 0;
  }
  int pidOf(uint32_t w) {
    auto v = words(w, pidAtom_, XCB_ATOM_CARDINAL);
    return v && !v->empty() ? static_cast<int>((*v)[0]) : 0;
  }
  // Both parts of WM_CLASS; none when the window is gone.
  std::optional<std::string> wmClass(uint32_t w) {
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 0, 256), nullptr);
    if (r == nullptr) return std::nullopt;
    std::string out(static_cast<const char*>(xcb_get_property_value(r)),
                    static_cast<size_t>(xcb_get_property_value_length(r)));
    std::free(r);
    return out;
  }
  bool alive(uint32_t w) { return w != 0 && wmClass(w).has_value(); }
  Foreground foreground() {
    Foreground f{.window = active()};
    if (f.window == 0) return f;
    f.pid = pidOf(f.window);
    f.chromeLike = IsChromeLikeClass(wmClass(f.window).value_or(""));
    return f;
  }
  std::vector<uint32_t> clients() { return words(root_, clientListAtom_, XCB_ATOM_WINDOW).value_or(std::vector<uint32_t>{}); }

  void activate(uint32_t w) { message(w, activeAtom_, {kSourcePager, XCB_CURRENT_TIME, 0, 0, 0}); }
  // To the bottom of the stack: below every sibling.
  void lower(uint32_t w) { message(w, restackAtom_, {kSourcePager, XCB_NONE, XCB_STACK_MODE_BELOW, 0, 0}); }

 private:
  explicit Display(xcb_connection_t* c) : c_(c) {}

  std::optional<std::vector<uint32_t>> words(uint32_t w, xcb_atom_t prop, xcb_atom_t type) {
    if (w == 0) return std::nullopt;
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, w, prop, type, 0, 4096), nullptr);
    if (r == nullptr) return std::nullopt;
    std::vector<uint32_t> out;
    if (r->format == 32) {
      const auto* p = static_cast<const uint32_t*>(xcb_get_property_value(r));
      out.assign(p, p + xcb_get_property_value_length(r) / 4);
    }
    std::free(r);
    return out;
  }
  void message(uint32_t w, xcb_atom_t type, std::array<uint32_t, 5> data) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = type;
    std::memcpy(ev.data.data32, data.data(), sizeof ev.data.data32);
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(c_);
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_atom_t activeAtom_ = 0, pidAtom_ = 0, restackAtom_ = 0, clientListAtom_ = 0;
};

// Since boot, as the process table counts.
std::chrono::nanoseconds bootNow() {
  timespec ts{};
  ::clock_gettime(CLOCK_BOOTTIME, &ts);
  return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
}

// When `pid` started, since boot; none when unknown.
std::optional<std::chrono::nanoseconds> processStart(int pid) {
  // Not an ifstream: a read of a process that ends meanwhile fails (ESRCH),
  // which a stream buffer answers with an exception.
  auto read = config::ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!read) return std::nullopt;
  const std::string& all = *read;
  const size_t close = all.rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::istringstream rest(all.substr(close + 1));
  std::string field;
  // The fields after the name begin with the third; the start time is the 22nd.
  for (int i = 3; i <= 22; ++i) {
    if (!(rest >> field)) return std::nullopt;
  }
  const long ticks = ::sysconf(_SC_CLK_TCK);
  const long long start = std::atoll(field.c_str());
  if (ticks <= 0 || start <= 0) return std::nullopt;
  return std::chrono::nanoseconds(start * (1'000'000'000LL / ticks));
}

// The window in front took it from `user` for the managed browser: its
// window, or another Chromium-family window of a process not the person's.
bool stolenByBrowser(const Foreground& fg, const Foreground& user, int browserPID) {
  if (fg.window == 0 || fg.pid == 0) return false;
  if (browserPID > 0 && fg.pid == browserPID) return true;
  return fg.pid != user.pid && fg.chromeLike;
}

enum class Check { kStop, kNoForeground, kUserInFront, kRestored };

Check checkOnce(Display& d, const Foreground& user, int browserPID) {
  if (user.window == 0 || !d.alive(user.window)) return Check::kStop;
  const Foreground fg = d.foreground();
  if (fg.window == 0) return Check::kNoForeground;
  if (fg.window == user.window) return Check::kUserInFront;
  // The person moved on to another window of their own.
  if (!stolenByBrowser(fg, user, browserPID)) return Check::kStop;
  d.lower(fg.window);
  d.activate(user.window);
  return Check::kRestored;
}

}  // namespace

bool Supported() {
  if (!envText("WAYLAND_DISPLAY").empty() || AsciiLower(envText("XDG_SESSION_TYPE")) == "wayland") return false;
  return !envText("DISPLAY").empty();
}

bool IsChromeLikeClass(std::string_view wmClass) {
  static constexpr std::string_view kPrefixes[] = {"chromium", "chrome", "google-chrome", "microsoft-edge",
                                                   "msedge", "brave"};
  for (size_t at = 0; at < wmClass.size();) {
    size_t end = wmClass.find('\0', at);
    if (end == std::string_view::npos) end = wmClass.size();
    const std::string part = AsciiLower(TrimSpace(wmClass.substr(at, end - at)));
    for (std::string_view p : kPrefixes) {
      if (part.starts_with(p)) return true;
    }
    at = end + 1;
  }
  return false;
}

std::optional<Foreground> CaptureForeground() {
  auto d = Display::Open();
  if (!d) return std::nullopt;
  return d->foreground();
}

std::optional<Foreground> CaptureUserWindow() {
  auto fg = CaptureForeground();
  if (!fg || fg->window == 0 || fg->chromeLike) return std::nullopt;
  return fg;
}

void RestoreShortWindow(const Foreground& user, int browserPID,
                        const std::function<bool(std::chrono::milliseconds)>& sleep) {
  if (user.window == 0 || user.chromeLike) return;
  auto d = Display::Open();
  if (!d) return;
  if (checkOnce(*d, user, browserPID) == Check::kStop) return;
  for (auto wait : kShortWaits) {
    if (!sleep(wait)) return;
    if (checkOnce(*d, user, browserPID) == Check::kStop) return;
  }
}

std::shared_ptr<LaunchWatch> LaunchWatch::Start(Foreground user, int browserPID) {
  std::shared_ptr<LaunchWatch> w(new LaunchWatch());
  w->thread_ = std::thread([raw = w.get(), user, browserPID, at = Clock::now()] { raw->run(user, browserPID, at); });
  return w;
}

LaunchWatch::~LaunchWatch() {
  Stop();
  if (thread_.joinable()) {
    if (thread_.get_id() == std::this_thread::get_id()) {
      thread_.detach();
    } else {
      thread_.join();
    }
  }
}

void LaunchWatch::Ready() {
  {
    std::lock_guard lock(mu_);
    ready_ = true;
  }
  cv_.notify_all();
}

void LaunchWatch::Stop() {
  {
    std::lock_guard lock(mu_);
    stopped_ = true;
  }
  cv_.notify_all();
}

void LaunchWatch::run(Foreground user, int browserPID, Clock::time_point launchedAt) {
  auto d = Display::Open();
  if (!d) return;
  const auto launchedBoot = bootNow() - std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - launchedAt);
  const auto limit = launchedAt + kWatchLimit;
  std::optional<Clock::time_point> readyUntil;
  auto launchedWindow = [&](const Foreground& fg) {
    if (fg.pid == 0) return false;
    if (browserPID > 0 && fg.pid == browserPID) return true;
    if (fg.pid == user.pid || !fg.chromeLike) return false;
    auto started = processStart(fg.pid);
    return !started || *started >= launchedBoot - kLaunchSlack;
  };
  for (;;) {
    {
      std::unique_lock lock(mu_);
      const bool woke = cv_.wait_for(lock, kWatchTick, [&] { return stopped_ || (ready_ && !readyUntil); });
      if (stopped_) return;
      if (woke && ready_ && !readyUntil) {
        readyUntil = Clock::now() + kReadyGrace;
        lock.unlock();
        // Nothing was in front: the browser's windows stay behind whatever
        // comes next.
        if (browserPID > 0 && user.window == 0) {
          for (uint32_t w : d->clients()) {
            if (d->pidOf(w) == browserPID) d->lower(w);
          }
        }
        continue;
      }
    }
    const auto now = Clock::now();
    if (now > limit || (readyUntil && now > *readyUntil)) return;
    const Foreground fg = d->foreground();
    if (fg.window == 0 || (user.window != 0 && fg.window == user.window)) continue;
    if (launchedWindow(fg)) {
      d->lower(fg.window);
      if (user.window != 0 && d->alive(user.window)) d->activate(user.window);
      continue;
    }
    // The person switched to another window while the browser came up.
    if (user.window != 0) return;
  }
}

}  // namespace vesk::browser::focus
