/*
 * Installs a command-line program in the background and keeps a small state record that can be
 * read meanwhile. Start claims the record, looks for a program already present, has resolvePlan
 * pick the npm, Homebrew or script route, and hands the plan to a detached thread. There
 * runInstall runs the commands, turns output lines into progress, and looks for the program again
 * before it calls the job done. Both sides share the record under one mutex, and the change,
 * installed and log callbacks run after that mutex is released.
 */
#include "clikit/installer.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/safe.h"
#include "base/strings.h"
#include "clikit/npmerr.h"
#include "clikit/stream.h"
#include "subenv/subenv.h"

namespace vesk::clikit {
namespace {

int64_t systemNowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// What resolvePlan decided, moved as a whole into the background thread. runInstall matches
// `method` literally against "npm" and "script", and the word also goes into the state record.
struct Plan {
  std::string method, step, toolPath;
  // One command, or (for the vendor script) the download and then the run.
  std::vector<std::vector<std::string>> commands;
  std::vector<std::string> extraPathDirs;
  std::map<std::string, std::string> extraEnv;
  std::string scriptFile;  // the saved script's folder to remove afterwards
};

bool hasAny(std::string_view s, std::string_view chars) { return s.find_first_of(chars) != std::string_view::npos; }

}  // namespace

jsx::ObjectPtr InstallState::ToJSON() const {
  auto o = jsx::NewObject();
  o->Set("phase", Phase.empty() ? "idle" : Phase);
  if (!Method.empty()) o->Set("method", Method);
  if (!Step.empty()) o->Set("step", Step);
  if (!Detail.empty()) o->Set("detail", Detail);
  if (Progress != 0) o->Set("progress", Progress);
  if (StartedAt != 0) o->Set("startedAt", StartedAt);
  if (!Error.empty()) o->Set("error", Error);
  if (UpdatedAt != 0) o->Set("updatedAt", UpdatedAt);
  return o;
}

Status ValidateNPMPackage(std::string_view name) {
  // An optional scope, a name and an optional version or tag: "@openai/codex@latest" splits into
  // "@openai/", "codex" and "@latest". A name cannot start with "-", so npm does not read it as an
  // option. Dots are legal inside a part, which is why ".." needs its own test.
  static const RE2 re("^(@[a-z0-9][a-z0-9._-]*/)?[a-z0-9][a-z0-9._-]*(@[a-z0-9][a-z0-9._-]*)?$");
  if (!RE2::FullMatch(name, re) || name.find("..") != std::string_view::npos)
    return Fail(Code::kInvalid, "非法的 npm 包名：" + jsx::Quote(name));
  return {};
}

Status ValidateBrewFormula(std::string_view name) {
  static const RE2 re("^[a-z0-9][a-z0-9._/-]*$");
  if (!RE2::FullMatch(name, re) || name.find("..") != std::string_view::npos)
    return Fail(Code::kInvalid, "非法的 Homebrew 包名：" + jsx::Quote(name));
  return {};
}

Status ValidateScriptURL(std::string_view url, std::string_view allowedHost) {
  // The explicit length counts the sixteen characters and the literal's closing NUL, so an address
  // with an embedded NUL is refused too. Changing the set means changing the 17 with it.
  if (hasAny(url, std::string_view(" \t\r\n'\"`$|;&<>()\\", 17)))
    return Fail(Code::kInvalid, "非法的安装脚本地址：" + jsx::Quote(url));
  auto notPure = [&] { return Fail(Code::kInvalid, "安装脚本地址必须是纯净的 HTTPS 链接：" + jsx::Quote(url)); };
  auto notListed = [&] { return Fail(Code::kInvalid, "安装脚本地址不符合白名单规范：" + jsx::Quote(url)); };
  size_t sep = url.find("://");
  if (sep == std::string_view::npos || AsciiLower(url.substr(0, sep)) != "https") return notPure();
  std::string_view rest = url.substr(sep + 3);
  if (hasAny(rest, "?#")) return notPure();
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.find('@') != std::string_view::npos) return notPure();
  if (authority.empty()) return notPure();
  std::string_view host = authority;
  // The port is cut off before the host is compared: "Vendor.Example:443" gives the host
  // "Vendor.Example" and the port "443", which must be digits throughout.
  if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    for (char c : port)
      if (c < '0' || c > '9') return notPure();
  }
  static const RE2 hostRE("^[A-Za-z0-9.-]+$");
  static const RE2 pathRE("^/[A-Za-z0-9._/-]+$");
  if (!RE2::FullMatch(host, hostRE) || !RE2::FullMatch(path, pathRE) || path.find("..") != std::string_view::npos)
    return notListed();
  // Only the vendor's own host serves the script; nothing else is ever run.
  if (!allowedHost.empty() && !AsciiEqualFold(host, allowedHost)) return notListed();
  return {};
}

// Held by shared_ptr, so a background run can outlive the Installer that began it. `spec` and
// `opts` are set in the constructor and not changed later, which lets the run read them without
// the lock; `state` is written from both sides and needs `mu`.
struct Installer::Impl : std::enable_shared_from_this<Installer::Impl> {
  InstallSpec spec;
  InstallOptions opts;
  mutable std::mutex mu;
  InstallState state;  // guarded by mu

  // Also called while `mu` is held, so a Now callback must not call back into the installer.
  int64_t now() const { return opts.Now ? opts.Now() : systemNowMs(); }
  void log(std::string_view line) const {
    if (opts.Log) opts.Log(line);
  }
  void notifyChange() const {
    if (opts.OnChange) opts.OnChange();
  }
  // The callback is called after the lock is released: std::mutex is not recursive, so a callback
  // that asks for State() would otherwise block.
  void notifyInstalled() const {
    std::function<void()> cb;
    {
      std::lock_guard lock(mu);
      cb = opts.OnInstalled;
    }
    if (cb) cb();
  }
  // Replaces the whole record. Fields that a caller does not name fall back to their defaults,
  // which clears an old Detail or Error but also means that StartedAt and Method must be passed
  // again.
  void store(InstallState s) {
    std::lock_guard lock(mu);
    state = std::move(s);
  }

  // An empty result means not found. The answer of opts.FindBin is trimmed, so " /opt/codex \n"
  // becomes "/opt/codex" and mere white space counts as not found.
  std::string findBin() const {
    if (opts.FindBin) return std::string(TrimSpace(opts.FindBin()));
    return clikit::FindBin(spec.Cache, spec.Spec);
  }
  std::string lookTool(std::string_view name) const {
    if (opts.LookTool) return std::string(TrimSpace(opts.LookTool(name)));
    return LookupTool(name, opts.GOOS);
  }

  // Tries npm, Homebrew and the script in that order. A missing tool moves on to the next route,
  // but a name or address that fails validation leaves the whole method through TRY, so a bad npm
  // name is reported even where Homebrew could do the job.
  Result<Plan> resolvePlan() const {
    if (!spec.NPMPackage.empty()) {
      if (std::string npm = lookTool("npm"); !npm.empty()) {
        TRY(ValidateNPMPackage(spec.NPMPackage));
        std::vector<std::string> argv{npm, "install", "-g", "--no-audit", "--no-fund", "--loglevel=http",
                                      spec.NPMPackage};
        TRY(ValidateArgv(argv));
        return Plan{.method = "npm", .step = "正在通过 npm 连接软件源…", .toolPath = npm, .commands = {argv},
                    .extraPathDirs = ToolExtraPathDirs(npm)};
      }
    }
    if (!spec.BrewCask.empty() && opts.GOOS == "darwin") {
      if (std::string brew = lookTool("brew"); !brew.empty()) {
        TRY(ValidateBrewFormula(spec.BrewCask));
        std::vector<std::string> argv{brew, "install", "--cask", spec.BrewCask};
        TRY(ValidateArgv(argv));
        return Plan{.method = "brew", .step = "正在通过 Homebrew 连接软件源…", .toolPath = brew,
                    .commands = {argv}, .extraPathDirs = ToolExtraPathDirs(brew),
                    .extraEnv = {{"NONINTERACTIVE", "1"}}};
      }
    }
    if (!spec.ScriptURL.empty() && opts.GOOS != "windows") {
      std::string curl = lookTool("curl"), bash = lookTool("bash");
      if (!curl.empty() && !bash.empty()) {
        std::string host = spec.ScriptHost;
        TRY(ValidateScriptURL(spec.ScriptURL, host));
        // Downloaded to a private file first and run from there: a cut
        // connection never runs half a script, and only https is followed.
        std::string base = opts.ScriptDir.empty() ? std::filesystem::temp_directory_path().string() : opts.ScriptDir;
        // mkdtemp replaces the X's in place, so `tmpl` must be writable and holds the real folder
        // name afterwards.
        std::string tmpl = base + "/vesk-install-XXXXXX";
        if (::mkdtemp(tmpl.data()) == nullptr)
          return Fail(Error::FromErrno("mkdtemp", errno));
        std::string file = tmpl + "/install.sh";
        // curl prints where its redirects ended: that address must be on
        // the vendor host too before the script runs.
        std::vector<std::string> fetch{curl, "--proto", "=https", "--proto-redir", "=https", "-fsSL",
                                       "-w", "%{url_effective}", "-o", file, spec.ScriptURL};
        std::vector<std::string> run{bash, file};
        TRY(ValidateArgv(fetch));
        TRY(ValidateArgv(run));
        auto dirs = ToolExtraPathDirs(curl);
        for (auto& d : ToolExtraPathDirs(bash)) dirs.push_back(d);
        return Plan{.method = "script", .step = "正在通过官方脚本连接下载源…", .toolPath = bash,
                    .commands = {fetch, run}, .extraPathDirs = dirs, .scriptFile = tmpl};
      }
    }
    if (!spec.NoManagerError.empty()) return Fail(Code::kUnavailable, spec.NoManagerError);
    return Fail(Code::kUnavailable, "未检测到可用的包管理器，请手动安装 " + spec.DisplayName);
  }

  InstallResultOutput execCommand(const RunContext& ctx, const std::vector<std::string>& argv,
                                  const std::vector<std::string>& env, const LineFunc& onLine) const {
    if (auto v = ValidateArgv(argv); !v) return {"", Fail(v.error())};
    if (opts.RunCommand) return opts.RunCommand(ctx, argv, env);
    auto r = RunStreaming(ctx.Stop, argv, env, {.MaxOutputBytes = 65536, .OnLine = onLine, .Timeout = ctx.Remaining()});
    return {std::move(r.Output), std::move(r.Err)};
  }

  // Stores "failed" or "done" before announcing it, so whoever reads State() on the last notice
  // sees the end. `t0` comes from Start and keeps StartedAt the same throughout.
  void runInstall(Plan plan, int64_t t0) {
    auto timeout = opts.Timeout.count() > 0 ? opts.Timeout : std::chrono::milliseconds(300000);
    // One deadline covers the whole run: with 300 s, a download that takes 40 s leaves about 260 s
    // for the script.
    RunContext ctx{.Deadline = std::chrono::steady_clock::now() + timeout};
    subenv::Env env = subenv::Build({.ExtraPathDirs = plan.extraPathDirs, .ExtraEnv = plan.extraEnv});
    auto tracker = NewProgressTracker(plan.method, spec.DisplayName, plan.step);
    // Measured on the installer's clock; a clock set back counts as time passed,
    // so that the progress is never held back until the clock catches up.
    std::mutex throttleMu;
    int64_t lastNotify = now();
    // Refers to locals of this method, so it must not be called after runInstall returns.
    LineFunc onLine = [&](std::string_view line) {
      auto u = tracker->Feed(line);
      if (!u.Changed) return;
      {
        std::lock_guard lock(mu);
        if (state.Phase != "working") return;
        state.Progress = u.Progress;
        state.Step = u.Step;
        state.Detail = u.Detail;
        state.UpdatedAt = now();
      }
      bool announce = false;
      {
        std::lock_guard lock(throttleMu);
        int64_t t = now();
        // With the last notice at 1000, a line at 1100 only updates the record, one at 1400 is
        // announced, and one at 900 is announced too because the clock went back.
        if (t - lastNotify >= 400 || t < lastNotify) {
          lastNotify = t;
          announce = true;
        }
      }
      // Called with both locks released, since the receiver may read State(), which takes `mu`.
      if (announce) notifyChange();
    };

    InstallResultOutput res;
    std::vector<std::string> bypassed;
    if (plan.method == "npm") {
      NPMRunOptions nopts{
          .GOOS = opts.GOOS,
          .DetectSystemProxy = opts.DetectSystemProxy,
          .CanDialProxy = opts.CanDialProxy,
          .MirrorFallback = opts.MirrorFallbackNow ? opts.MirrorFallbackNow() : opts.MirrorFallback,
          .MirrorRegistry = opts.MirrorRegistry,
          .OnPrepared = [&](const NPMEnv& e) {
            if (!e.FilledSystemProxy.empty()) log("安装 " + spec.DisplayName + " 自动补齐系统代理：" + e.FilledSystemProxy);
            if (e.RemovedSocks) log("安装 " + spec.DisplayName + " 已自动清理不兼容的 socks 代理变量");
            if (!e.BypassedProxies.empty())
              log("安装 " + spec.DisplayName + " 已自动绕过不可达本机代理：" + fmt::format("{}", fmt::join(e.BypassedProxies, ", ")));
          },
          .OnMirrorRetry = [&](std::string_view mirror) {
            log("安装 " + spec.DisplayName + " 默认软件源不可达，切换国内镜像源重试：" + std::string(mirror));
            {
              std::lock_guard lock(mu);
              if (state.Phase == "working") {
                // Keeps the bar from falling on the retry: 0.15 rises to 0.22, while 0.55 stays.
                state.Progress = std::max(state.Progress, 0.22);
                state.Step = "正在切换国内镜像源重试…";
                state.Detail.clear();
                state.UpdatedAt = now();
              }
            }
            notifyChange();
          },
          .Run = [&](const RunContext& c, const std::vector<std::string>& a, const std::vector<std::string>& e) {
            auto r = execCommand(c, a, e, onLine);
            return NPMCommandResult{std::move(r.Output), std::move(r.Err)};
          }};
      auto r = RunNPMWithFallback(ctx, plan.commands.front(), env, nopts);
      res = {std::move(r.Output), std::move(r.Err)};
      bypassed = std::move(r.Env.BypassedProxies);
    } else {
      for (size_t i = 0; i < plan.commands.size(); ++i) {
        res = execCommand(ctx, plan.commands[i], env, onLine);
        // Err tests true on success, so this stops at the first failed command and keeps its
        // output for the summary.
        if (!res.Err) break;
        if (plan.method == "script" && i == 0) {
          std::string_view out = TrimSpace(res.Output);
          // curl prints the final address after the transfer, so the last line counts; without a
          // newline the whole trimmed output is taken.
          std::string_view final = out.substr(out.find_last_of('\n') == std::string_view::npos ? 0 : out.find_last_of('\n') + 1);
          if (!ValidateScriptURL(final, spec.ScriptHost)) {
            // `final` points into res.Output, so the message must be built before Output is
            // cleared.
            res.Err = Fail(Code::kInvalid, fmt::format("安装脚本被重定向到白名单以外的地址：\"{}\"", final));
            res.Output.clear();  // the address alone: the refusal says it
            break;
          }
        }
      }
    }
    if (!plan.scriptFile.empty()) {
      std::error_code ec;
      // Runs after success and failure alike. The error code form keeps a failed clean-up from
      // throwing or changing the result.
      std::filesystem::remove_all(plan.scriptFile, ec);
    }

    if (!res.Err) {
      std::string summary = SummarizeErrorWithContext(res.Output, res.Err, plan.method, spec.DisplayName, bypassed);
      log("安装 " + spec.DisplayName + " 失败（" + plan.method + "）：" + summary);
      store({.Phase = "failed", .Method = plan.method, .StartedAt = t0, .Error = summary, .UpdatedAt = now()});
      notifyChange();
      return;
    }
    store({.Phase = "working", .Method = plan.method, .Step = "正在验证 " + spec.DisplayName + " 安装结果…",
           .Progress = 0.95, .StartedAt = t0, .UpdatedAt = now()});
    notifyChange();

    // Reset comes before the lookup, so that an answer kept from before the install is not used
    // again.
    if (spec.Cache) spec.Cache->Reset();
    std::string found = findBin();
    // A FindBin callback has the last word, so this wider search is skipped when one is set.
    // Otherwise it covers the tool's extra folders and then, by method, npm's global folder or the
    // places the spec lists for the script.
    if (found.empty() && !opts.FindBin) {
      std::vector<std::string> dirs = ToolExtraPathDirs(plan.toolPath);
      if (plan.method == "npm" && !opts.RunCommand) {
        if (std::string d = ProbeNPMPrefixBinDir(plan.toolPath, opts.GOOS); !d.empty()) dirs.push_back(d);
      } else if (plan.method == "script" && spec.ScriptExtraBinDirs) {
        if (std::string home = UserHome(); !home.empty())
          for (auto& d : spec.ScriptExtraBinDirs(home)) dirs.push_back(d);
      }
      std::vector<std::string> names = opts.GOOS == "windows"
                                           ? std::vector<std::string>{spec.BinName + ".exe", spec.BinName + ".cmd",
                                                                      spec.BinName}
                                           : std::vector<std::string>{spec.BinName};
      found = FindInDirs(names, dirs, opts.GOOS);
      if (!found.empty() && spec.Cache) spec.Cache->RememberExtraDir(std::filesystem::path(found).parent_path().string());
    }
    if (!found.empty()) {
      log(spec.DisplayName + " 安装完成（" + plan.method + "）");
      store({.Phase = "done", .Method = plan.method, .Progress = 1, .StartedAt = t0, .UpdatedAt = now()});
      // OnInstalled comes before OnChange, so a receiver that acts on the final notice can rely on
      // it having run.
      notifyInstalled();
      notifyChange();
      return;
    }
    log("安装 " + spec.DisplayName + " 后未检测到可执行文件（" + plan.method + "）");
    store({.Phase = "failed", .Method = plan.method, .StartedAt = t0,
           .Error = "安装命令已执行完成，但未检测到 " + spec.BinName + " 可执行文件，请检查 PATH 后点击刷新状态或重试",
           .UpdatedAt = now()});
    notifyChange();
  }
};

Installer::Installer(InstallSpec spec, InstallOptions opts) : impl_(std::make_shared<Impl>()) {
  if (opts.GOOS.empty()) opts.GOOS = std::string(kHostOS);
  if (opts.Timeout.count() <= 0) opts.Timeout = std::chrono::milliseconds(300000);
  impl_->spec = std::move(spec);
  impl_->opts = std::move(opts);
}

Installer::~Installer() = default;

std::unique_ptr<Installer> NewInstaller(InstallSpec spec, InstallOptions opts) {
  return std::make_unique<Installer>(std::move(spec), std::move(opts));
}

InstallState Installer::State() const {
  std::lock_guard lock(impl_->mu);
  if (impl_->state.Phase.empty()) return {};
  return impl_->state;
}

std::string Installer::FindBin() const { return impl_->findBin(); }

// Returns without waiting for the commands. A program already present and a plan that cannot be
// made both end inside this call, with no thread started.
InstallState Installer::Start() {
  auto& m = *impl_;
  int64_t t0 = m.now();
  {
    std::lock_guard lock(m.mu);
    // Check and claim happen under one lock, so of two calls at the same time one starts the run
    // and the other gets the running state. The lookups come after the lock is released, because
    // they may call the owner's callbacks.
    if (m.state.Phase == "working") return m.state;
    m.state = {.Phase = "working", .Step = "正在准备安装环境…", .Progress = 0.08, .StartedAt = t0, .UpdatedAt = t0};
  }
  if (!m.findBin().empty()) {
    InstallState s{.Phase = "done", .Progress = 1, .StartedAt = t0, .UpdatedAt = m.now()};
    m.store(s);
    m.notifyInstalled();
    m.notifyChange();
    return s;
  }
  auto plan = m.resolvePlan();
  if (!plan) {
    InstallState s{.Phase = "failed", .StartedAt = t0, .Error = plan.error().message, .UpdatedAt = m.now()};
    m.store(s);
    m.notifyChange();
    return s;
  }
  InstallState s{.Phase = "working", .Method = plan->method, .Step = plan->step, .Progress = 0.15,
                 .StartedAt = t0, .UpdatedAt = m.now()};
  m.store(s);
  m.notifyChange();
  // The lambda owns a reference to the shared part and the plan itself, as the detached thread may
  // still run after the Installer is gone. Whatever the callbacks in `opts` refer to must live as
  // long.
  std::thread([impl = impl_, p = std::move(*plan), t0]() mutable {
    Safe("安装 " + impl->spec.DisplayName, [&] { impl->runInstall(std::move(p), t0); });
  }).detach();
  return s;
}

// Acts on "failed" alone, so a running install is left as it is. Method is kept, StartedAt and
// Error go back to their defaults, and no notice is sent.
void Installer::ResetInstalled() {
  std::lock_guard lock(impl_->mu);
  auto& s = impl_->state;
  if (s.Phase != "failed") return;
  s = {.Phase = "done", .Method = s.Method, .Progress = 1, .UpdatedAt = impl_->now()};
}

}  // namespace vesk::clikit
