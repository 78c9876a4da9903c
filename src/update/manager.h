// The update manager: keeps track of the newest release of Vesk, reports the
// update state, and on request downloads, verifies and installs a release
// and hands the restart over to the daemon, first waiting, when asked, until
// no agent session is busy. The service keeps one for its whole life and
// runs its watcher; `vesk _app update` builds a short-lived one with a fixed
// download site and calls `Check` or `Upgrade` once.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/tasks.h"
#include "directnet/directnet.h"
#include "jsx/jsx.h"
#include "update/release.h"

namespace vesk::relay {
struct Remote;
}

namespace vesk::update {

using Context = directnet::Context;
class Source;

// What the web app, the overview and the commands see.
struct State {
  std::string Version;                       // the running version
  std::string Latest;                        // the newest release when it is above `Version`
  std::vector<Note> Notes;                   // its notes for `Version`, when `Latest` is set
  std::string Phase;                         // "", "working", "waiting", "restarting" or "failed"
  std::string Step;
  double Progress = 0;                       // 0 to 1
  std::string Error;                         // of phase "failed"
  std::vector<std::string> WaitingSessions;  // busy sessions a waiting restart waits for

  // {version, latest, notes, phase, step, progress, error, waitingSessions},
  // every member but `version` left out when empty.
  jsx::ObjectPtr ToJSON() const;
  bool operator==(const State&) const = default;
};

// The sibling app's release state as the overview shows it. This platform
// reads no installed version and downloads nothing of the app, so
// `Installed` and the download's members stay empty.
struct FernhopState {
  std::string Installed;
  std::string Unable;    // why no manifest is known: the last fetch's error
  bool Offline = false;  // that fetch could not reach the site
  std::string Latest;    // the newest version when it is newer than `Installed`
  std::string Newest;    // the newest version known
  std::vector<Note> Notes;  // newer than `Installed`, newest first
  std::string Phase, Step;
  double Progress = 0;
  std::string Error, Saved;
  std::string Icon;  // the newest manifest's PNG data URL

  // Every member but `installed` left out when empty, false or zero.
  jsx::ObjectPtr ToJSON() const;
  bool operator==(const FernhopState&) const = default;
};

struct Options {
  std::string Home;     // data home: the install id, the download folder and the install lock
  std::string Current;  // the running version
  std::string Target;   // platform; empty: `RunningTarget()`
  std::string App;      // install location (`AppOf`); empty: this copy cannot update itself
  // The relay's settings; `ErrNoRemote()` when none is set up.
  std::function<Result<relay::Remote>()> Remote;
  std::string Web;   // download site before every other source (`_app update --from`)
  std::string Site;  // default download site, also polled every 6 hours
  std::vector<std::string> Keys;  // release keys (raw 32 bytes each)
  std::function<void(std::string_view line)> Log;
  std::function<void(std::string_view step, double progress)> Progress;
  std::function<void()> OnChange;  // after every change of what `State` or `Fernhop` shows
  std::string FernhopApp;          // where the sibling app is installed; empty: not tracked
  std::function<std::vector<std::string>()> BusySessions;  // titles of the busy sessions
  std::chrono::milliseconds WaitInterval{0};               // busy check while waiting; <= 0: 1 s
  std::chrono::milliseconds RestartDelay{0};               // 0: 1.5 s; negative: none
  // Replaces the platform install step; its text is then also the restart path.
  std::function<Result<std::string>(const Release&)> Apply;
  // Replaces the platform restart preparation.
  std::function<Result<std::string>(const std::string& installed)> PrepareRestart;
};

// Where the restart path is offered to the daemon: room for one value,
// written without blocking. Thread-safe.
class RestartChannel {
 public:
  // False (and the path dropped) when a value already waits.
  bool Offer(std::string path);
  // Waits for the path; none when `st` stops first.
  std::optional<std::string> Receive(std::stop_token st);
  // Waits up to `d`.
  std::optional<std::string> ReceiveFor(std::chrono::milliseconds d);
  // While set, `fn` takes the path on the offering thread (one that waits,
  // at once), so nobody has to wait for it. nullptr removes it and waits for
  // a call under way.
  void Listen(std::function<void(std::string)> fn);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::optional<std::string> value_;  // guarded by mu_
  std::mutex listenMu_;               // held while the listener runs
  std::function<void(std::string)> listener_;  // guarded by listenMu_
};

// Thread-safe. Failures of the install task and of the restart reach no
// caller: they show as phase "failed" and go to the log.
class Manager {
 public:
  explicit Manager(Options o);
  // `Close`, then waits for the manager's own tasks (the watcher's helpers
  // end with it too).
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  update::State State() const;
  // The state for the overview: none without an install location, or when
  // neither a newer release nor a phase is known.
  std::optional<update::State> Shown() const;
  // Why updating is unavailable: a copy outside an installation, or the
  // error of choosing a source.
  [[nodiscard]] Status Able() const;
  // Reads the newest release file now.
  [[nodiscard]] Result<update::State> Check(const Context& ctx);
  // The background watcher: the relay's release stream (reconnecting after
  // `NextWatchDelay`) and the site poll; returns when `ctx` ends, at once
  // without an install location.
  void Watch(const Context& ctx);
  // The web app's install request: none when accepted (the install runs on
  // its own), a `State` when another version than the requested one is now
  // offered, or why it was refused.
  [[nodiscard]] Result<std::optional<update::State>> InstallWithOptions(const Context& ctx, std::string_view version,
                                                                        bool wait, bool force);
  // Drops a pending wait for idle sessions; the state afterwards.
  update::State CancelWait();
  // Refuses every later request, ends a pending wait, cuts short a restart
  // delay and waits for the wait loop and a forced restart.
  void Close();
  // Installs in one go (`_app update install`) and prepares the restart
  // without offering it.
  [[nodiscard]] Result<std::optional<update::State>> Upgrade(const Context& ctx, std::string_view version);
  // Receives at most one restart path.
  RestartChannel& Restart() { return restart_; }

  // The sibling app's state; none without `FernhopApp`.
  std::optional<FernhopState> Fernhop() const;
  // Starts a background fetch of the sibling app's manifest, unless one is
  // known or the last one started less than 2 s ago; returns at once.
  void RefreshFernhop();

 private:
  struct Prepared;

  std::string platform() const;
  Result<std::unique_ptr<Source>> chooseSource() const;
  Result<std::unique_ptr<Source>> siteSource() const;
  Result<Release> take(std::string_view text);
  Result<Release> release(const Context& ctx);
  Result<Release> fromSite(const Context& ctx);
  Status watchOnce(const Context& ctx);
  void pollSite(const Context& ctx, std::stop_token st);
  Result<Prepared> prepare(const Context& ctx, std::string_view version, bool wait, bool force);
  void reset();
  void run(Release r);
  Result<std::string> install(const Release& r);
  std::vector<std::string> busySessions() const;
  void restartingLocked();
  void enterWaiting(const std::string& path, const std::string& version, std::vector<std::string> busy);
  void waitForIdle(std::stop_token wait, std::string path, std::string version);
  void finishRestart(const std::string& path);
  Result<std::string> prepareRestart(const std::string& installed);
  void failed(const Error& err);
  void set(std::string step, double progress);
  void changed() const;
  void log(std::string_view line) const;
  void counted(std::move_only_function<void(std::stop_token)> fn);
  update::State stateLocked() const;
  void clearWaitingLocked();

  Result<FernhopRelease> takeFernhop(std::string_view text);
  Result<FernhopRelease> fernhopFetchRelease(const Context& ctx);
  Result<FernhopRelease> fernhopRelease(const Context& ctx);

  // The platform steps (install.cpp).
  Result<std::string> apply(const Release& r);
  Result<std::string> platformPrepareRestart(const std::string& staged);
  std::string siteQuery() const;

  const Options o_;
  mutable std::mutex mu_;
  std::optional<Release> latest_;          // guarded by mu_
  std::string phase_, step_;               // guarded by mu_
  double progress_ = 0;                    // guarded by mu_
  std::string fault_;                      // guarded by mu_
  bool waitAfterApply_ = false;            // guarded by mu_
  bool forceNow_ = false;                  // guarded by mu_
  std::string waitingExe_;                 // guarded by mu_
  std::string waitingVersion_;             // guarded by mu_
  std::vector<std::string> waitingSessions_;  // guarded by mu_
  std::optional<std::stop_source> waitCancel_;  // guarded by mu_
  bool restartSent_ = false;               // guarded by mu_
  bool closed_ = false;                    // guarded by mu_
  std::stop_source base_;                  // the manager's own lifetime
  int waiting_ = 0;                        // counted tasks still running; guarded by mu_
  std::condition_variable waitDone_;
  std::mutex checking_;                    // one `Check` at a time
  RestartChannel restart_;

  // The sibling app's manifest, apart from the main lock.
  struct Sibling {
    std::mutex mu;
    std::optional<FernhopRelease> latest;  // guarded by mu
    std::string unable;                    // guarded by mu; the last fetch's error
    bool offline = false;                  // guarded by mu
    std::optional<std::chrono::steady_clock::time_point> asked;  // guarded by mu; last background fetch
  };
  mutable Sibling mp_;

  TaskGroup tasks_;                        // every task the manager starts
  // Ends a wait for idle sessions when the watching service stops; last, so
  // it goes before what it uses.
  std::mutex watchEndMu_;
  std::optional<std::stop_callback<std::function<void()>>> watchEnd_;  // guarded by watchEndMu_
};

// The install location of the running executable: the folder F when it is
// `F/bin/vesk` and F holds the desktop shell `Vesk` or its `vesk.json` (as
// files); empty otherwise.
std::string AppOf(std::string_view exe);

// The watcher's wait before the next relay watch, after one that ran for
// `ran` and ended with `err`, the last wait being `previous`: 60 s without a
// relay, 1 h for a relay without the update commands, 60 s after a watch of
// more than 5 minutes, else twice the last wait, at most 10 minutes.
std::chrono::milliseconds NextWatchDelay(const Error& err, std::chrono::milliseconds ran,
                                         std::chrono::milliseconds previous);

}  // namespace vesk::update
