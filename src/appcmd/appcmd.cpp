/*
 * Carries out the desktop shell's setup and update requests and ends each with one JSON answer,
 * while progress and restart messages go to standard error. AppSetup first settles remote or host
 * mode; in host mode it registers the auto-start unit or calls StartCurrent, then waits for the
 * service. AppUpdate parses its words, builds an Updater through the factory and maps what comes
 * back to an answer. Both finish in answer(), which takes the exit status from the object itself,
 * so an outcome only has to set the right key.
 */
#include "appcmd/appcmd.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "autostart/autostart.h"
#include "clikit/agents.h"
#include "config/config.h"
#include "config/files.h"
#include "daemon/daemon.h"
#include "jsx/jsx.h"
#include "skills/skills.h"
#include "update/manager.h"
#include "update/release.h"

#ifndef VESK_VERSION
#define VESK_VERSION "0.0.0"
#endif

namespace vesk::appcmd {
namespace {

constexpr std::string_view kUpdateUsage =
    "用法：vesk _app update check|install --from <下载页> [--version 版本]";

// An empty VESK_HOME counts as unset, so it does not isolate anything.
bool isolated() {
  const char* h = std::getenv("VESK_HOME");
  return h != nullptr && *h != '\0';
}

// Both results are dropped: a failure here does not end the command by itself.
void ensureData() {
  const std::string home = config::Home();
  (void)config::MakeDirs(home);
  (void)config::ProtectPath(home);
}

// stat follows symbolic links, so a dangling link counts as missing, as does an empty path.
bool exists(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

std::string trimSpace(std::string_view s) { return std::string(jsx::Trim(s)); }

// Works on a copy and replaces only empty members, so filling twice changes nothing. AppSetup
// relies on that when it hands its filled set to StartCurrent.
SetupDeps filled(const SetupDeps& d) {
  SetupDeps o = d;
  if (!o.stopService) o.stopService = [](const config::Config& c) { return daemon::StopService(c); };
  if (!o.running) {
    o.running = [](const config::Config& c) {
      auto p = daemon::Running(c);
      return std::pair{p.up, p.version};
    };
  }
  if (!o.start) o.start = [](const config::Config& c) { return daemon::Start(c); };
  if (!o.waitUp) o.waitUp = [](const config::Config& c) { return daemon::WaitUp(c); };
  if (!o.exe) o.exe = [] { return daemon::Exe(); };
  if (!o.autoStartProgram) o.autoStartProgram = [] { return autostart::AutoStartProgram(); };
  if (!o.installAutoStart) {
    o.installAutoStart = [](const config::Config& c) { return autostart::Install(c); };
  }
  if (!o.uninstallAutoStart) o.uninstallAutoStart = [] { autostart::UninstallAutoStart(); };
  if (!o.appOf) o.appOf = [](const std::string& p) { return update::AppOf(p); };
  if (!o.antigravityInstalled) o.antigravityInstalled = [] { return clikit::AgentInstalled("agy"); };
  if (!o.anyAgentInstalled) o.anyAgentInstalled = clikit::AnyAgentInstalled;
  if (!o.syncSkills) o.syncSkills = [] { skills::SyncSkills(config::UserHome()); };
  return o;
}

std::string htmlEscaped(std::string_view json) {
  std::string out;
  out.reserve(json.size());
  for (size_t i = 0; i < json.size(); ++i) {
    char c = json[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < json.size() && json[i + 1] == '\x80' &&
               (json[i + 2] == '\xa8' || json[i + 2] == '\xa9')) {
      // U+2028 and U+2029 end lines in some script readers.
      out += json[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      // The character takes three UTF-8 bytes: two are skipped here and the loop's own step passes
      // the first.
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// Standard error is flushed first so that earlier messages come before the answer when both
// streams share a target. An answer with `conflict` but no `error` exits with 0.
int answer(const jsx::Object& obj) {
  std::fflush(stderr);
  fmt::print(stdout, "{}\n", AnswerLine(obj));
  std::fflush(stdout);
  return obj.Has("error") ? 1 : 0;
}

int errorAnswer(std::string_view message, std::optional<std::string_view> mode = std::nullopt) {
  auto obj = jsx::NewObject();
  obj->Set("error", message);
  if (mode) obj->Set("mode", *mode);
  return answer(*obj);
}

// No notes gives JSON null rather than an empty list.
jsx::Value notesValue(const std::vector<update::Note>& notes) {
  if (notes.empty()) return nullptr;
  jsx::List list;
  for (const update::Note& n : notes) list.emplace_back(jsx::Obj({{"version", n.Version}, {"notes", n.Notes}}));
  return list;
}

// The update manager with the page as its only source.
class ManagerUpdater final : public Updater {
 public:
  explicit ManagerUpdater(UpdateOptions o)
      : m_(update::Options{.Home = std::move(o.home),
                           .Current = std::move(o.current),
                           .Target = std::move(o.target),
                           .App = std::move(o.app),
                           .Web = std::move(o.web),
                           .Keys = std::move(o.keys),
                           .Progress = std::move(o.progress)}) {}

  Result<update::State> Check() override { return m_.Check({}); }
  // A manager error fills only `status`. Otherwise the manager's result goes into `conflict` and
  // `status` keeps its default, which AppUpdate reads as success when `conflict` is empty.
  Upgraded Upgrade(const std::string& version) override {
    auto r = m_.Upgrade({}, version);
    if (!r) return {.status = Fail(r.error())};
    return {.conflict = std::move(*r)};
  }

 private:
  update::Manager m_;
};

}  // namespace

std::string_view Version() { return VESK_VERSION; }

std::unique_ptr<Updater> NewManagerUpdater(UpdateOptions o) { return std::make_unique<ManagerUpdater>(std::move(o)); }

// Rebuilds the object in key order; only the top level is sorted, nested objects keep their own
// order. If marshalling fails, the line is still a JSON object, with the error text quoted into
// it.
std::string AnswerLine(const jsx::Object& answer) {
  auto entries = answer.entries();
  std::ranges::stable_sort(entries, {}, [](const auto& e) -> const std::string& { return e.first; });
  auto sorted = jsx::NewObject();
  for (auto& [k, v] : entries) sorted->Set(k, v);
  auto text = jsx::Marshal(jsx::Value(sorted));
  if (!text) return fmt::format("{{\"error\":{}}}", jsx::Quote(text.error().message));
  return htmlEscaped(*text);
}

// A service that is down is simply started. One that is up stays when `checkVersion` is false or
// the texts match exactly; any difference, newer or older, leads to a stop and a start.
Status StartCurrent(const config::Config& cfg, bool checkVersion, const SetupDeps& deps) {
  const SetupDeps d = filled(deps);
  auto [up, version] = d.running(cfg);
  if (up) {
    if (!checkVersion || version == Version()) return {};
    fmt::print(stderr, "在跑的服务是 {}，应用里的 vesk 是 {}：重启服务\n",
               version.empty() ? std::string("0.7.0 以前的版本") : version, Version());
    std::fflush(stderr);
    // The stop's result is not looked at; the start below follows either way and its status is
    // what the caller gets.
    d.stopService(cfg);
  }
  return d.start(cfg);
}

int AppSetup(const config::Config& cfg, bool takeOver, bool remote, const SetupDeps& deps) {
  const SetupDeps d = filled(deps);
  const char* remoteMode = std::getenv("VESK_REMOTE_MODE");
  // The variable decides alone and only as exactly "1"; `--remote` yields to an installed
  // Antigravity, which needs the service here.
  if ((remoteMode != nullptr && std::string_view(remoteMode) == "1") ||
      (remote && !d.antigravityInstalled())) {
    (void)d.stopService(cfg);
    if (!isolated()) {
      // Only a unit that runs the app's own copy goes with it; another copy
      // of `vesk` keeps its auto-start.
      if (std::string prog = d.autoStartProgram(); !prog.empty() && !d.appOf(prog).empty()) {
        d.uninstallAutoStart();
      }
    }
    auto obj = jsx::NewObject();
    obj->Set("mode", "remote");
    return answer(*obj);
  }

  ensureData();
  const std::string exe = d.exe();
  Status st;
  // The auto-start unit serves only the default data home, so an isolated one gets a direct start.
  if (isolated()) {
    st = StartCurrent(cfg, true, d);
  } else {
    const std::string registered = d.autoStartProgram();
    // Cleaning makes /usr/local//bin/./vesk equal to /usr/local/bin/vesk, so a differently spelled
    // path does not cause a new registration.
    const bool same = registered == exe ||
                      (!registered.empty() && config::CleanPath(registered) == config::CleanPath(exe));
    // Another program's unit is replaced on take-over, when there is none, when its file is gone,
    // or when it belongs to an installed app. A separate copy that still exists keeps its unit.
    const bool install = !same && (takeOver || registered.empty() || !exists(registered) ||
                                   !d.appOf(registered).empty());
    if (install) {
      if (Status in = d.installAutoStart(cfg); !in) {
        // Failed registration is not final: if the direct start works, the answer is still a
        // normal host answer.
        fmt::print(stderr, "注册开机自启失败，降级为直接启动服务：{}\n", in.error().message);
        std::fflush(stderr);
        st = StartCurrent(cfg, true, d);
      }
    } else {
      // `same` doubles as the version check: a service belonging to another copy may run another
      // version and is left alone.
      st = StartCurrent(cfg, same, d);
    }
    if (!d.appOf(exe).empty() && d.anyAgentInstalled()) d.syncSkills();
  }
  // The wait is skipped after an earlier failure, so that failure's message is the one reported.
  if (st && !d.waitUp(cfg)) {
    st = Fail(Code::kUnavailable,
              fmt::format("服务未能启动：{}", trimSpace(daemon::Tail(daemon::LogFile(), 5))));
  }
  if (!st) return errorAnswer(st.error().message, "host");
  auto obj = jsx::NewObject();
  obj->Set("mode", "host");
  obj->Set("url", fmt::format("http://127.0.0.1:{}/", cfg.Port()));
  return answer(*obj);
}

// Options are read as pairs after the subcommand, and a last word without a partner is ignored.
// With five words, i takes 1 and 3; with four, only 1. A repeated option keeps its last value.
int AppUpdate(std::span<const std::string> words, const UpdaterFactory& factory) {
  std::string from, version;
  for (size_t i = 1; i + 1 < words.size(); i += 2) {
    if (words[i] == "--from") {
      from = words[i + 1];
    } else if (words[i] == "--version") {
      version = words[i + 1];
    }
  }
  // Checked before ensureData, so a malformed call creates no folder.
  if (words.empty() || from.empty()) return errorAnswer(kUpdateUsage);

  ensureData();
  UpdateOptions opts{
      .home = config::Home(),
      .current = std::string(Version()),
      .target = update::RunningTarget(),
      .app = update::AppOf(daemon::Exe()),
      .web = from,
      .keys = update::Keys(),
      .progress =
          [](std::string_view step, double progress) {
            fmt::print(stderr, "进度\t{:.3f}\t{}\n", progress, step);
            std::fflush(stderr);
          },
  };
  std::unique_ptr<Updater> updater =
      factory ? factory(std::move(opts)) : NewManagerUpdater(std::move(opts));

  const std::string& sub = words.front();
  if (sub == "check") {
    auto state = updater->Check();
    if (!state) return errorAnswer(state.error().message);
    auto obj = jsx::NewObject();
    obj->Set("latest", state->Latest);
    obj->Set("notes", notesValue(state->Notes));
    obj->Set("version", std::string(Version()));
    return answer(*obj);
  }
  if (sub == "install") {
    auto res = updater->Upgrade(version);
    auto obj = jsx::NewObject();
    // Tested before `status` because a refused upgrade may carry both, and the shell should then
    // get the conflict.
    if (res.conflict) {
      obj->Set("conflict", res.conflict->ToJSON());
    } else if (!res.status) {
      obj->Set("error", res.status.error().message);
    } else {
      obj->Set("ok", true);
    }
    return answer(*obj);
  }
  return errorAnswer(kUpdateUsage);
}

}  // namespace vesk::appcmd
