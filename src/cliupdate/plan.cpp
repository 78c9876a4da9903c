/*
 * Works out from an agent's install path which command upgrades it, and boils a failed upgrade's
 * output down to one short line. ResolvePlan matches the given path and its symlink target against
 * the marks of native installers, Homebrew, pnpm and npm, and the first match wins. A match gives
 * an argv to run and directories for PATH; with no match, or no tool to run, the plan holds only a
 * command text for the user.
 */
#include <cstdlib>
#include <filesystem>

#include <re2/re2.h>

#include "base/strings.h"
#include "clikit/find.h"
#include "clikit/npmerr.h"
#include "clikit/stream.h"
#include "cliupdate/cliupdate.h"
#include "config/config.h"
#include "subenv/subenv.h"

namespace vesk::cliupdate {
namespace {

namespace fs = std::filesystem;

// Markers in the matchers must be lower case with forward slashes:
// "C:\Users\Me\AppData\Local\Claude\claude.exe" becomes
// "c:/users/me/appdata/local/claude/claude.exe" and so contains "/appdata/local/claude/".
std::string normalizeForMatch(std::string_view p) {
  std::string s(TrimSpace(p));
  for (char& c : s)
    if (c == '\\') c = '/';
  return AsciiLower(s);
}

std::vector<std::string> uniqueDirs(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& d : in) {
    std::string t(TrimSpace(d));
    if (t.empty() || std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(t);
  }
  return out;
}

std::string dirOf(std::string_view p) {
  // Both slash kinds, so a path written the Windows way has a folder too.
  size_t cut = p.find_last_of("/\\");
  return cut == std::string_view::npos ? std::string() : std::string(p.substr(0, cut));
}

bool isExecFile(const std::string& p) {
  std::error_code ec;
  return fs::exists(p, ec) && !fs::is_directory(p, ec);
}

std::string envTrim(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(TrimSpace(v)) : std::string();
}

// One install path in the forms the matchers need: h is the path as given and i its symlink
// target, both normalised, j the normalised home folder, raw the untouched input.
struct Where {
  std::string h, i, j, raw;
  bool has(std::string_view t) const { return h.find(t) != std::string::npos || i.find(t) != std::string::npos; }
  // An empty home would turn this into a test against the root folder, so it never matches.
  bool homeBin(std::string_view sub) const { return !j.empty() && h.starts_with(j + std::string(sub)); }
};

bool isClaudeNative(const Where& w) {
  if (w.h.find("/.local/bin/claude") != std::string::npos) return true;
  if (w.i.find("/.local/share/claude/versions/") != std::string::npos || w.i.find("/claude/versions/") != std::string::npos)
    return true;
  if (w.h.find("/appdata/local/claude/") != std::string::npos) return true;
  if (w.homeBin("/.local/bin/")) return true;
  std::string cmd = envTrim("VESK_CLAUDE_CMD");
  // Compared with raw, character for character, so the normalised forms play no part; it counts
  // only in isolated mode.
  return config::Isolated() && !cmd.empty() && cmd == w.raw;
}

bool isAgyNative(const Where& w) {
  if (w.has("/.local/bin/agy") || w.i.find("/antigravity/") != std::string::npos || w.homeBin("/.local/bin/"))
    return true;
  std::string v = envTrim("VESK_AGY");
  return config::Isolated() && !v.empty() && v == w.raw;
}

bool isCodeBuddyNative(const Where& w) {
  if (w.has("/.local/bin/codebuddy") || w.has("/.codebuddy/bin/codebuddy")) return true;
  if (w.h.find("/appdata/local/codebuddy/") != std::string::npos) return true;
  if (w.homeBin("/.local/bin/") || w.homeBin("/.codebuddy/bin/")) return true;
  std::string v = envTrim("VESK_CODEBUDDY_BIN");
  return config::Isolated() && !v.empty() && v == w.raw;
}

bool isNodeManaged(const Where& w, std::string_view pkgDir) {
  if (w.has(pkgDir)) return true;
  for (std::string_view m : {"/.nvm/", "/.volta/", "/.fnm/", "/.asdf/", "/.mise/", "/.npm-global/", "/npm/",
                             "/node_modules/", "/nodejs/", "/appdata/roaming/npm/"})
    if (w.has(m)) return true;
  return false;
}

std::string joinWords(const std::vector<std::string>& words) {
  std::string out;
  for (const auto& w : words) {
    if (!out.empty()) out += ' ';
    out += w;
  }
  return out;
}

}  // namespace

std::string DefaultManualCommand(std::string_view agent) {
  if (agent == "agy") return "agy update";
  if (agent == "claude") return "claude update";
  if (agent == "codex") return "npm install -g @openai/codex@latest";
  if (agent == "codebuddy") return "npm install -g @tencent-ai/codebuddy-code@latest";
  return "";
}

// Looks beside the agent first, so the npm of the same Node installation wins over another on
// PATH. Then come PATH, with the bare name only, and the directories subenv supplies. Returns an
// empty string when nothing is found.
std::string DefaultLookTool(std::string_view name, const std::vector<std::string>& dirs) {
  const std::string n(name);
  const std::vector<std::string> names{n + ".cmd", n + ".exe", n};
  auto search = [&](const std::vector<std::string>& ds) -> std::string {
    for (const auto& d : ds) {
      if (TrimSpace(d).empty()) continue;
      for (const auto& c : names)
        if (std::string p = d + "/" + c; isExecFile(p)) return p;
    }
    return "";
  };
  if (std::string p = search(dirs); !p.empty()) return p;
  if (const char* path = std::getenv("PATH")) {
    std::vector<std::string> sys;
    std::string_view rest = path;
    while (!rest.empty()) {
      size_t c = rest.find(':');
      sys.emplace_back(rest.substr(0, c));
      if (c == std::string_view::npos) break;
      rest = rest.substr(c + 1);
    }
    for (const auto& d : sys)
      if (!d.empty())
        if (std::string p = d + "/" + n; clikit::IsExecutable(p, clikit::kHostOS)) return p;
  }
  return search(uniqueDirs(subenv::PathDirs(subenv::Build())));
}

Plan ResolvePlan(std::string_view agent, std::string_view path, const LookToolFunc& lookTool) {
  Plan fallback{.Command = DefaultManualCommand(agent)};
  std::string raw(path);
  if (!ValidAgent(agent) || TrimSpace(path).empty()) return fallback;
  std::string p(TrimSpace(path));
  std::error_code ec;
  // Following links shows the real installer: a codex link in /usr/local/bin may lead into
  // node_modules, which the link's own path does not tell. If that fails, the given path stands
  // for both.
  std::string resolved = fs::canonical(p, ec).string();
  if (ec || resolved.empty()) resolved = p;
  std::vector<std::string> baseDirs = uniqueDirs({dirOf(p), dirOf(resolved)});
  Where w{normalizeForMatch(p), normalizeForMatch(resolved), normalizeForMatch(config::UserHome()), raw};
  auto find = lookTool ? lookTool : LookToolFunc(DefaultLookTool);

  auto native = [&](std::string cmd) { return Plan{true, {p, "update"}, std::move(cmd), baseDirs}; };
  // The argv gets the tool's full path, the text its bare name: with npm found as /n/bin/npm,
  // codex runs "/n/bin/npm install -g @openai/codex@latest" and shows "npm install -g
  // @openai/codex@latest".
  auto tool = [&](std::string t, std::vector<std::string> args) {
    std::vector<std::string> words{t};
    words.insert(words.end(), args.begin(), args.end());
    std::string cmd = joinWords(words);
    std::string f = find(t, baseDirs);
    // Without the tool the plan is manual, yet its text still names the package manager that
    // matched.
    if (f.empty()) return Plan{.Command = cmd};
    std::vector<std::string> argv{f};
    argv.insert(argv.end(), args.begin(), args.end());
    auto dirs = baseDirs;
    dirs.push_back(dirOf(f));
    return Plan{true, std::move(argv), cmd, uniqueDirs(dirs)};
  };
  bool cask = w.has("/caskroom/"), cellar = w.has("/cellar/") || w.has("/homebrew/"), pnpm = w.has("/pnpm/");

  if (agent == "agy") {
    if (isAgyNative(w)) return native("agy update");
    if (cask) return tool("brew", {"upgrade", "--cask", "agy"});
    if (cellar) return tool("brew", {"upgrade", "agy"});
    return fallback;
  }
  struct Pkg {
    std::string_view cask, npm;
  };
  Pkg pkg = agent == "claude"  ? Pkg{"claude-code", "@anthropic-ai/claude-code"}
            : agent == "codex" ? Pkg{"codex", "@openai/codex"}
                               : Pkg{"codebuddy", "@tencent-ai/codebuddy-code"};
  if (agent == "claude" && isClaudeNative(w)) return native("claude update");
  if (cask) return tool("brew", {"upgrade", "--cask", std::string(pkg.cask)});
  if (cellar) return tool("brew", {"upgrade", std::string(pkg.cask)});
  std::string latest = std::string(pkg.npm) + "@latest";
  // Must come before isNodeManaged: pnpm's paths can contain /node_modules/ as well and would be
  // taken for npm.
  if (pnpm) return tool("pnpm", {"add", "-g", latest});
  if (isNodeManaged(w, "node_modules/" + std::string(pkg.npm))) return tool("npm", {"install", "-g", latest});
  // Tested after the npm check, unlike claude: a ~/.local/bin/codebuddy link into node_modules is
  // upgraded through npm, not by its own updater.
  if (agent == "codebuddy" && isCodeBuddyNative(w)) return native("codebuddy update");
  return fallback;
}

// Network and proxy failures go to the shared npm summary. Otherwise the last telling line of
// output is used, then the message in err, then a fixed text.
std::string SummarizeUpgradeError(std::string_view output, const Status& err,
                                  const std::vector<std::string>& dropped) {
  if (clikit::IsNPMNetworkError(output, err) || clikit::HasNPMProxyError(output))
    return clikit::SummarizeErrorWithContext(output, err, "npm", "", dropped);
  static const RE2 escape("\\x1b\\[[0-9;?]*[ -/]*[@-~]");
  std::string text(output);
  RE2::GlobalReplace(&text, escape, "");
  // Progress displays rewrite a line with carriage returns; split into lines, only the last state
  // is picked up.
  for (char& c : text)
    if (c == '\r') c = '\n';
  std::string answer;
  // Scans from the end, one line per pass: for "bad\nnpm notice x\n" it skips the empty tail and
  // the notice and picks "bad". The end > 0 test keeps end - 1 from wrapping around.
  size_t end = text.size();
  while (answer.empty() && end > 0) {
    size_t start = text.rfind('\n', end - 1);
    size_t from = start == std::string::npos ? 0 : start + 1;
    std::string_view line = TrimSpace(std::string_view(text).substr(from, end - from));
    std::string l = AsciiLower(line);
    if (!line.empty() && !l.starts_with("npm notice") && !l.starts_with("npm warn") &&
        !l.starts_with("npm error a complete log of this run") && !l.starts_with("npm err! a complete log of this run"))
      answer = line;
    if (start == std::string::npos) break;
    end = start;
  }
  if (answer.empty() && !err)
    answer = err.error().code == Code::kTimeout ? "升级超时，请稍后重试或手动在终端升级" : err.error().message;
  if (answer.empty()) answer = "升级失败，请重试";
  return clikit::CutRunes(clikit::SanitizeLine(answer), 160);
}

// Only unreadable JSON or a non-object is an error. A missing or non-string field comes back
// empty, so callers must check the ones they need.
Result<AgyManifest> ParseAgyManifest(std::string_view body) {
  Result<jsx::Value> doc = jsx::Decode(body);
  if (!doc) return Fail(doc.error());
  if (!doc->AsObject()) return Fail(Code::kInvalid, "不是 JSON 对象");
  auto text = [&](std::string_view key) {
    const std::string* v = jsx::Get(*doc, key).AsString();
    return v ? *v : std::string();
  };
  return AgyManifest{.Version = text("version"), .URL = text("url"), .SHA512 = text("sha512")};
}

}  // namespace vesk::cliupdate
