// The entry of `vesk`: the first word picks the service, control, desktop-shell
// or release command handled here, or hands the line to the command-line
// client. The dispatch's result is the exit status.
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>

#include "appcmd/appcmd.h"
#include "autostart/autostart.h"
#include "base/error.h"
#include "clikit/agents.h"
#include "cli/cli.h"
#include "cmd/vesk/usage.h"
#include "config/config.h"
#include "daemon/daemon.h"
#include "hooks/hook.h"
#include "hooks/settings.h"
#include "hooks/status.h"
#include "localipc/localipc.h"
#include "migrate/migrate.h"
#include "skills/skills.h"
#include "server/server.h"
#include "statusline/statusline.h"
#include "tunnel/tunnel.h"
#include "update/release_cmd.h"

namespace vesk::entry {
namespace {

using Words = std::span<const std::string>;

// What a word's handler gets: the words after it and the loaded `config.json`.
struct Invocation {
  Words rest;
  std::shared_ptr<config::Config> cfg;
};

// The power helper's one answer on this platform.
constexpr std::string_view kErrLidUnsupported = "当前系统不支持合盖保持运行和远程解锁";

constexpr std::string_view kAppUsage =
    "用法：vesk _app setup [--take-over] [--remote] | code | pair [screen|copy] | presence on|off | "
    "update check|install --from <下载页>";

// The client's words (handed to the client's `Run`).
constexpr std::array<std::string_view, 26> kClientWords = {
    "relay",   "relay-admin", "devices", "revoke",   "hosts", "join",    "sessions",  "models", "group",
    "new",     "send",        "compact", "wait",     "view",  "open",    "rename",    "archive",
    "unarchive", "update",    "browser", "computer", "voice", "doctor",  "_code",     "_pair",  "_presence",
};

// Ends a command: no error is 0; an error's text goes to standard output,
// after the log lines it refers to, and the status is 1.
int fail(const Status& st) {
  if (st) return 0;
  std::fflush(stderr);
  fmt::print(stdout, "{}\n", st.error().message);
  std::fflush(stdout);
  return 1;
}

bool has(Words words, std::string_view w) { return std::ranges::find(words, w) != words.end(); }

// --- words handled before config.json is read ---

int hookWord(Words) { return cli::Hook(); }

int statuslineWord(Words rest) { return statusline::Main(rest); }

int powerHelperWord(Words rest) {
  // "--uid <n>" and "--socket <path>" come from the caller's launcher; there
  // is nothing to connect to here, so their values are only skipped.
  for (size_t i = 0; i < rest.size(); ++i) {
    if (rest[i] == "--uid" || rest[i] == "--socket") ++i;
  }
  return fail(Fail(Code::kUnsupported, std::string(kErrLidUnsupported)));
}

// --- service words ---

int helpWord(const Invocation&) {
  fmt::print(stdout, "{}\n", kUsage);
  cli::PrintModelHelp(false);
  return 0;
}

int logWord(const Invocation&) {
  daemon::Log();
  return 0;
}

// The parts of other packages that the service process and `status` call.
daemon::Neighbours neighbours() {
  return {
      .migrate = [](const migrate::LogFn& log) { migrate::Run(log); },
      .onRestart = [](server::Server& srv, std::function<void(std::string)> fn) { srv.OnRestart(std::move(fn)); },
      .anyAgentInstalled = clikit::AnyAgentInstalled,
      .syncSkills = [] { skills::SyncSkills(config::UserHome()); },
      .dropOldHooks = hooks::DropOldHooks,
      .statusLineKeeper =
          [](std::stop_token st, std::shared_ptr<config::Config> cfg) {
            hooks::KeepStatusLine(st, std::move(cfg), daemon::Exe());
          },
      .tunnel =
          [](std::stop_token st, server::Server& srv, int logFd) {
            srv.RunTunnel(st, [logFd](std::string_view line) { (void)!::write(logFd, line.data(), line.size()); });
          },
      .stopTunnels = tunnel::StopActive,
      .autostartInstalled = autostart::Installed,
      .pluginInstalled = [] { return hooks::PluginState() != "missing"; },
  };
}

int stopWord(const Invocation& inv) {
  fmt::print(stdout, "{}\n", daemon::StopService(*inv.cfg, neighbours()) ? "服务已停止" : "服务未运行");
  return 0;
}

// The words this process was started with, for the new program after an update.
std::vector<std::string> startWords(std::string_view word, Words rest) {
  std::vector<std::string> words{std::string(word)};
  words.insert(words.end(), rest.begin(), rest.end());
  return words;
}

int serveWord(const Invocation& inv) {
  return daemon::Serve(inv.cfg, daemon::Mode::kForeground, startWords("serve", inv.rest),
                       neighbours());
}

int startWord(const Invocation& inv) {
  if (Status st = daemon::Start(*inv.cfg); !st) return fail(st);
  fmt::print(stdout, "添加手机或别的电脑：在主机的 Vesk 应用里点「添加设备」\n");
  return 0;
}

int statusWord(const Invocation& inv) {
  // The relay lines come from the service, so only when it answers.
  if (daemon::Status(*inv.cfg, neighbours())) cli::RelayStatus();
  return 0;
}

int daemonWord(const Invocation& inv) {
  return daemon::Serve(inv.cfg, daemon::Mode::kDaemon, startWords("_daemon", inv.rest),
                       neighbours());
}

int installWord(const Invocation& inv) { return fail(autostart::Install(*inv.cfg)); }

int releaseWord(const Invocation& inv) {
  return update::ReleaseMain(std::vector<std::string>(inv.rest.begin(), inv.rest.end()));
}

int uninstallWord(const Invocation& inv) {
  autostart::Uninstall(*inv.cfg);
  return 0;
}

int installSkillWord(const Invocation&) { return fail(skills::InstallSkill(daemon::Exe())); }

// The desktop shell's process interface: "_app <subcommand> <options...>".
int appWord(const Invocation& inv) {
  if (inv.rest.empty()) {
    fmt::print(stderr, "{}\n", kAppUsage);
    return 1;
  }
  std::string_view sub = inv.rest.front();
  Words options = inv.rest.subspan(1);
  if (sub == "setup") {
    return appcmd::AppSetup(*inv.cfg, has(options, "--take-over"), has(options, "--remote"));
  }
  if (sub == "code") return cli::Run("_code", {});
  if (sub == "pair") return cli::Run("_pair", options);
  if (sub == "presence") return cli::Run("_presence", options);
  if (sub == "update") return appcmd::AppUpdate(options);
  fmt::print(stderr, "{}\n", kAppUsage);
  return 1;
}

struct ServiceWord {
  std::string_view word;
  int (*run)(const Invocation&);
};

// A service word's own lines of the usage text ("  vesk <word> ..." and the
// lines that continue it); empty for a word the text does not show.
std::string usageOf(std::string_view word) {
  const std::string head = fmt::format("  vesk {} ", word);
  std::string out;
  bool in = false;
  for (std::string_view rest = kUsage; !rest.empty();) {
    const size_t end = rest.find('\n');
    const std::string_view line = rest.substr(0, end);
    rest = end == std::string_view::npos ? std::string_view() : rest.substr(end + 1);
    if (line.starts_with(head)) in = true;
    else if (!line.starts_with("                  ")) in = false;
    if (in) out.append(line).push_back('\n');
  }
  return out;
}

constexpr ServiceWord kServiceWords[] = {
    {"-h", helpWord},
    {"help", helpWord},
    {"--help", helpWord},
    {"log", logWord},
    {"_app", appWord},
    {"stop", stopWord},
    {"serve", serveWord},
    {"start", startWord},
    {"status", statusWord},
    {"_daemon", daemonWord},
    {"install", installWord},
    {"_release", releaseWord},
    {"uninstall", uninstallWord},
    {"install-skill", installSkillWord},
};

int clientWord(std::string_view word, Words rest) {
  // A client word lives for milliseconds and holds a few buffers of up to a
  // megabyte in turn (a listing's reply, its rows, what it prints): memory it
  // frees is kept for the next one rather than handed back to the system and
  // faulted in afresh.
  mallopt(M_MMAP_THRESHOLD, 64 << 20);
  mallopt(M_TRIM_THRESHOLD, 128 << 20);
  const int status = cli::Run(word, rest);
#if !defined(__SANITIZE_ADDRESS__)
  // Its memory goes back with the process; the static destructors would only
  // fault in pages to tidy it first. (The sanitizer build exits normally, to
  // look for leaks.)
  std::fflush(nullptr);
  std::_Exit(status);
#endif
  return status;
}

int run(std::vector<std::string> words) {
  if (words.empty()) words.push_back("help");
  const std::string& word = words.front();
  Words rest = Words(words).subspan(1);

  // Claude Code's commands and the power helper keep working whatever state
  // config.json is in.
  if (word == "hook") return hookWord(rest);
  if (word == "statusline") return statuslineWord(rest);
  if (word == "_power-helper") return powerHelperWord(rest);

  // The client reads no setting of config.json: its words ask the service.
  if (std::ranges::find(kClientWords, word) != kClientWords.end()) return clientWord(word, rest);

  // "-h" or "--help" after a service word shows its usage and does nothing
  // else (a `serve --help` must not start the service, nor `stop --help`
  // stop it).
  if (has(rest, "-h") || has(rest, "--help")) {
    if (std::string usage = usageOf(word); !usage.empty()) {
      fmt::print(stdout, "用法：\n{}", usage);
      return 0;
    }
  }
  // The service words take no option: a mistyped one (`stop --he`) is
  // refused with the word's usage before anything is done.
  if (std::string usage = usageOf(word); !usage.empty()) {
    for (const std::string& w : rest) {
      if (w.starts_with('-')) {
        fmt::print(stderr, "未知选项 {}\n用法：\n{}", w, usage);
        return 1;
      }
    }
  }
  Invocation inv{.rest = rest, .cfg = config::Load()};
  for (const ServiceWord& w : kServiceWords) {
    if (w.word == word) return w.run(inv);
  }
  fmt::print(stderr, "没有「{}」这个命令，运行 vesk 查看用法\n", word);
  return 1;
}

}  // namespace
}  // namespace vesk::entry

int main(int argc, char** argv) {
  std::vector<std::string> words(argv + (argc > 0 ? 1 : 0), argv + argc);
  int status = vesk::entry::run(std::move(words));
  std::fflush(stdout);
  return status;
}
