/*
 * Registers the service as a systemd user unit, so that it starts at login, and takes it out
 * again. Install checks that the user's manager answers, stops the running service, prepares the
 * data home and status line, lets InstallAutoStart write, enable and restart the unit, then waits
 * for the service and adds the plugin. Uninstall undoes these steps. AutoStartProgram reads the
 * registered program back from the unit file, so the quoting in UnitText and the unquoting behind
 * ProgramOf must stay a matching pair.
 */
#include "autostart/autostart.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "config/config.h"
#include "config/files.h"
#include "daemon/daemon.h"
#include "hooks/hook.h"
#include "hooks/status.h"
#include "osutil/process.h"

namespace vesk::autostart {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kErrIsolated =
    "设了 VESK_HOME 时不能装开机自启：自启只管默认的数据目录";

bool isolated() {
  const char* h = std::getenv("VESK_HOME");
  return h != nullptr && *h != '\0';
}

// A relative value counts as unset and gives "", which makes callers use their default.
std::string absEnv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v != '/') return "";
  return config::CleanPath(v);
}

std::string trimSpace(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' ||
                        s.front() == '\r')) {
    s.remove_prefix(1);
  }
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\n' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return std::string(s);
}

// Bytes are read as unsigned so that UTF-8 bytes from 0x80 up pass; as signed values they would be
// negative and count as control characters.
bool hasControl(std::string_view s) {
  for (unsigned char c : s) {
    if (c < 0x20 || c == 0x7f) return true;
  }
  return false;
}

// systemd expands "%x" specifiers in every value and "$VAR" in command
// lines; both are doubled to stay literal.
std::string escapeSpecifiers(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

// One double-quoted word of a command line or an `Environment=` value.
std::string quoteWord(std::string_view s, bool commandLine) {
  // Percent signs are doubled first, then quotes and backslashes are escaped. On a command line,
  // /opt/a$b"c becomes "/opt/a$$b\"c"; an `Environment=` value keeps its single dollar, because
  // systemd does not expand it there.
  std::string out = "\"";
  for (char c : escapeSpecifiers(s)) {
    if (c == '\\' || c == '"') out += '\\';
    if (c == '$' && commandLine) out += '$';
    out += c;
  }
  out += '"';
  return out;
}

// The first word of a command line, undoing the quoting above.
std::string firstWord(std::string_view line) {
  std::string out;
  size_t i = 0;
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  // Inside quotes a backslash takes the next character as it is, so \" does not end the word and
  // spaces belong to it. Without quotes the word ends at a space or tab.
  if (i < line.size() && line[i] == '"') {
    for (++i; i < line.size() && line[i] != '"'; ++i) {
      if (line[i] == '\\' && i + 1 < line.size()) ++i;
      out += line[i];
    }
  } else {
    for (; i < line.size() && line[i] != ' ' && line[i] != '\t'; ++i) out += line[i];
  }
  std::string plain;
  for (size_t j = 0; j < out.size(); ++j) {
    // Skips the first of a doubled pair and keeps the second: %% becomes % and $$ becomes $, while
    // a single one stays as it is.
    if ((out[j] == '%' || out[j] == '$') && j + 1 < out.size() && out[j + 1] == out[j]) ++j;
    plain += out[j];
  }
  return plain;
}

// Only empty members are replaced, so Install and Uninstall can pass their filled set on and the
// inner call keeps the same functions.
Deps filled(const Deps& d) {
  Deps out = d;
  if (!out.systemctl) out.systemctl = SystemctlRunner();
  if (!out.stopService) {
    out.stopService = [](const config::Config& cfg) { return daemon::StopService(cfg); };
  }
  if (!out.waitUp) out.waitUp = [](const config::Config& cfg) { return daemon::WaitUp(cfg); };
  if (!out.exe) out.exe = [] { return daemon::Exe(); };
  if (!out.installPlugin) {
    out.installPlugin = [](const std::string& exe) { return hooks::Install(hooks::PluginDir(), exe); };
  }
  if (!out.removePlugin) out.removePlugin = [] { return hooks::Uninstall(hooks::PluginDir()); };
  if (!out.allowStatusLine) {
    out.allowStatusLine = [] { return hooks::AllowStatusLine(*config::Load()); };
  }
  if (!out.restoreStatusLine) {
    out.restoreStatusLine = [](config::Config& cfg) { hooks::UninstallStatusLine(cfg); };
  }
  return out;
}

// The data home, created owner-only as every start of the daemon expects.
void ensureData() {
  const std::string home = config::Home();
  (void)config::MakeDirs(home);
  (void)config::ProtectPath(home);
}

// Creates `dir` and its parents readable by everyone (systemd reads them as
// the user; nothing secret lives there).
Status makeDirs(const std::string& dir) {
  std::string path;
  size_t pos = 0;
  while (pos != std::string::npos) {
    // Searching from pos + 1 steps over the leading slash. For /a/b the loop makes /a, then finds
    // no further slash and makes /a/b. Folders that already exist are no error, so repeated
    // installs pass.
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty()) continue;
    if (::mkdir(path.c_str(), 0755) != 0 && errno != EEXIST) {
      return Fail(Error::FromErrno("mkdir " + path, errno));
    }
  }
  return {};
}

Result<RunOutput> run(const Deps& d, std::vector<std::string> args) { return d.systemctl(args); }

// Picks the most telling text there is: the error if the command could not be run, else its
// trimmed output, else its exit code.
std::string describe(const Result<RunOutput>& r) {
  if (!r) return r.error().message;
  std::string text = trimSpace(r->output);
  return text.empty() ? fmt::format("退出码 {}", r->code) : text;
}

bool succeeded(const Result<RunOutput>& r) { return r && r->code == 0; }

}  // namespace

// Failing to run systemctl is an error, but a non-zero exit is an ordinary result with its code,
// so callers use succeeded() to cover both. A run may take 30 seconds. The output has standard
// error appended after standard output, not interleaved.
Runner SystemctlRunner() {
  return [](const std::vector<std::string>& args) -> Result<RunOutput> {
    osutil::Command cmd{.program = "systemctl"};
    cmd.args.push_back("--user");
    cmd.args.insert(cmd.args.end(), args.begin(), args.end());
    cmd.out = osutil::Stdio::kPipe;
    cmd.err = osutil::Stdio::kPipe;
    auto res = TRY(osutil::Run(std::move(cmd), {.timeout = 30s, .maxOutput = 1 << 20}));
    return RunOutput{.code = res.status.code, .output = res.out + res.err};
  };
}

std::string UnitDir() {
  std::string base = absEnv("XDG_CONFIG_HOME");
  if (base.empty()) base = config::CleanPath(config::UserHome() + "/.config");
  return base + "/systemd/user";
}

std::string UnitFile() { return UnitDir() + "/" + std::string(kUnitName); }

Result<std::string> UnitText(std::string_view exe, std::string_view logFile,
                             std::string_view xdgDataHome) {
  // A line break in a path would start a new line in the unit and could add settings, so such
  // paths are refused before any text is built.
  if (hasControl(exe) || hasControl(logFile) || hasControl(xdgDataHome)) {
    return Fail(Code::kInvalid, "程序或数据目录的路径里有控制字符，写不进 systemd 用户单元");
  }
  std::string env;
  // A user unit does not inherit the shell's variables, so a custom data folder must be written
  // into it for the daemon to find the same data.
  if (!xdgDataHome.empty()) {
    env = fmt::format("Environment={}\n",
                      quoteWord(fmt::format("XDG_DATA_HOME={}", xdgDataHome), false));
  }
  // The log path is not quoted, since the value runs to the end of its line; only percent signs
  // need doubling there.
  return fmt::format(
      "[Unit]\n"
      "Description=Vesk 本机服务\n"
      "\n"
      "[Service]\n"
      "Type=simple\n"
      "ExecStart={} _daemon\n"
      "Restart=on-failure\n"
      "RestartSec=10\n"
      "UMask=0077\n"
      "{}"
      "StandardOutput=append:{}\n"
      "StandardError=inherit\n"
      "\n"
      "[Install]\n"
      "WantedBy=default.target\n",
      quoteWord(exe, true), env, escapeSpecifiers(logFile));
}

// With VESK_HOME set this reports nothing, because the unit belongs to the default data home. A
// file that cannot be read looks the same as no unit.
std::string QueryUnit() {
  if (isolated()) return "";
  auto text = config::ReadFile(UnitFile());
  return text ? *text : "";
}

bool Installed() { return !QueryUnit().empty(); }

std::string ProgramOf(std::string_view unitText) {
  size_t pos = 0;
  while (pos < unitText.size()) {
    size_t end = unitText.find('\n', pos);
    if (end == std::string_view::npos) end = unitText.size();
    std::string line = trimSpace(unitText.substr(pos, end - pos));
    pos = end + 1;
    size_t eq = line.find('=');
    // The first `ExecStart` key wins, in whatever section it stands. A commented line has the key
    // "#ExecStart" and is passed over. `ExecStart="/opt/My App/vesk" _daemon` gives /opt/My
    // App/vesk.
    if (eq == std::string::npos || trimSpace(line.substr(0, eq)) != "ExecStart") continue;
    std::string prog = trimSpace(firstWord(std::string_view(line).substr(eq + 1)));
    while (!prog.empty() && prog.front() == '"') prog.erase(0, 1);
    while (!prog.empty() && prog.back() == '"') prog.pop_back();
    return prog;
  }
  return "";
}

std::string AutoStartProgram() { return ProgramOf(QueryUnit()); }

// Whether the user's manager answers at all, asked before anything is
// stopped or written so that a machine without one keeps its running service.
static Status probeManager(const Deps& d) {
  if (auto probe = run(d, {"show", "--property=Version"}); !succeeded(probe)) {
    return Fail(Code::kUnavailable,
                fmt::format("连不上用户级 systemd（systemctl --user），装不了开机自启：{}",
                            describe(probe)));
  }
  return {};
}

// Ends with `restart` rather than `start`, so an instance already running under the unit is
// replaced by one that uses the new text.
Status InstallAutoStart(const config::Config&, const Deps& deps) {
  const Deps d = filled(deps);
  // Built before anything is created, so a refused path leaves no folder or file behind.
  std::string text = TRY(UnitText(d.exe(), daemon::LogFile(), absEnv("XDG_DATA_HOME")));
  TRY(makeDirs(UnitDir()));
  const std::string file = UnitFile();
  TRY(config::WriteFile(file, text));
  if (::chmod(file.c_str(), 0644) != 0) return Fail(Error::FromErrno("chmod " + file, errno));

  auto refused = [](const Result<RunOutput>& r) {
    return Fail(Code::kUnavailable,
                fmt::format("注册登录自启的 systemd 用户单元失败：{}", describe(r)));
  };
  // The reload comes first so that the manager knows the new file when it is enabled.
  for (std::vector<std::string> step :
       {std::vector<std::string>{"daemon-reload"}, {"enable", std::string(kUnitName)}}) {
    if (auto r = run(d, step); !succeeded(r)) {
      // Not registered after all: leave no unit that `status` would report.
      ::unlink(file.c_str());
      (void)run(d, {"daemon-reload"});
      return refused(r);
    }
  }
  // Start it under the manager now, so that a crash is restarted from the
  // first run on; the unit stays registered whatever this start does.
  if (auto r = run(d, {"restart", std::string(kUnitName)}); !succeeded(r)) {
    return Fail(Code::kUnavailable,
                fmt::format("已注册登录自启，但 systemd 没能启动服务：{}", describe(r)));
  }
  return {};
}

// Disabling comes before the file is deleted because systemctl needs the unit to find its links;
// `--now` stops the service as well. Results are ignored, so calling this without a unit does no
// harm.
void UninstallAutoStart(const Deps& deps) {
  if (isolated()) return;
  const Deps d = filled(deps);
  (void)run(d, {"disable", "--now", std::string(kUnitName)});
  ::unlink(UnitFile().c_str());
  (void)run(d, {"daemon-reload"});
}

Status Install(const config::Config& cfg, const Deps& deps) {
  if (isolated()) return Fail(Code::kPermission, std::string(kErrIsolated));
  const Deps d = filled(deps);
  // Must stay ahead of the stop below: if the manager does not answer, the running service is left
  // as it was.
  TRY(probeManager(d));
  d.stopService(cfg);
  ensureData();
  // Before the daemon starts, so that its keeper adds the status line again.
  if (Status allowed = d.allowStatusLine(); !allowed) {
    // A status line that could not be changed is only reported; auto-start goes on without it.
    fmt::print("状态栏没改成经过 vesk：{}\n", allowed.error().message);
  }
  TRY(InstallAutoStart(cfg, d));
  // A successful `restart` only means that systemd launched the program; this wait tells whether
  // the service really came up.
  if (d.waitUp(cfg)) {
    fmt::print("已装成开机自启：登录后自动启动，意外退出自动重启\n");
    // Claude Code's status plugin reports each session's state the moment
    // it changes; `uninstall` takes it out again. Auto-start works without it.
    if (Status plugin = d.installPlugin(d.exe()); plugin) {
      fmt::print("已装 Claude Code 插件 vesk-status，新开的会话起运行它\n");
    } else {
      fmt::print("没装上 Claude Code 插件 vesk-status：{}\n", plugin.error().message);
    }
    std::fflush(stdout);
    return {};
  }
  // The log's last 20 lines explain the failure. The unit stays registered, so the next login
  // tries again.
  fmt::print("{}\n", daemon::Tail(daemon::LogFile(), 20));
  std::fflush(stdout);
  return Fail(Code::kUnavailable, "启动失败，详见以上报错");
}

// With VESK_HOME set only the service is stopped; the unit, plugin and status line stay, since
// UninstallAutoStart returns early and the block below is skipped. `cfg` is mutable because
// restoring the status line takes it that way.
void Uninstall(config::Config& cfg, const Deps& deps) {
  const Deps d = filled(deps);
  d.stopService(cfg);
  UninstallAutoStart(d);
  fmt::print("已取消开机自启，服务已停止\n");
  if (!isolated()) {
    if (d.removePlugin()) {
      fmt::print("已卸载 Claude Code 插件 vesk-status，已开的会话重启后不再运行它\n");
    }
    std::fflush(stdout);
    d.restoreStatusLine(cfg);
  }
  std::fflush(stdout);
}

}  // namespace vesk::autostart
