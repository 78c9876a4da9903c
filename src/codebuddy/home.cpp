/*
 * Resolves the CodeBuddy home from the environment, finds session transcripts below it, prepares
 * the command line and environment of the agent process, and turns failures into an HTTP status
 * with a sentence. The path functions all build on `Home()`, which is worked out anew on each
 * call. The one piece of shared state is the map of transcripts already found, guarded by a mutex
 * and keyed by home and session id, so a changed home never gets another home's path. The
 * `ErrorStatus` overloads all end in the one taking a `RuntimeError`, whose rules run in a fixed
 * order.
 */
#include "codebuddy/home.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <unordered_map>

#include "acpruntime/runtime.h"
#include "agent/fail.h"
#include "alerts/errortext.h"
#include "base/strings.h"
#include "clikit/agents.h"
#include "clikit/find.h"
#include "jsonrpc/conn.h"
#include "transcript/transcript.h"

namespace vesk::codebuddy {

namespace {

// Unset and blank variables both come back empty, so callers need a single test.
std::string envTrim(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(TrimSpace(v)) : std::string();
}

// `stat` follows links, so a link to a file counts. The empty path is refused first, which lets
// `RecordFile` pass a cache miss straight in.
bool isFile(const std::string& path) {
  struct stat st{};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Home "|" id to the transcript last found; never emptied by time.
std::mutex recordMu;
// The map is built on first use. The returned reference is not protected by itself: hold
// `recordMu` for as long as it is used.
std::unordered_map<std::string, std::string>& recordCache() {
  static std::unordered_map<std::string, std::string> cache;  // guarded by recordMu
  return cache;
}

// The cast matters for bytes of non-ASCII text, which may be negative as `char`; `isalnum` is
// undefined for those.
bool alnum(char c) { return std::isalnum(static_cast<unsigned char>(c)) != 0; }

// `word` in `low` not glued to a letter or digit on either side, so that
// "429" inside "14290" or an id does not count.
bool containsStandalone(std::string_view low, std::string_view word) {
  // A glued match does not end the search. In "14290 429" the match at 1 is refused because of the
  // "1" before it, and the one at 6 counts.
  for (size_t at = low.find(word); at != std::string_view::npos; at = low.find(word, at + 1)) {
    const size_t end = at + word.size();
    if ((at == 0 || !alnum(low[at - 1])) && (end == low.size() || !alnum(low[end]))) return true;
  }
  return false;
}

// "not found" that is not the shell's "command not found": a missing
// program is no missing session.
bool saysNotFound(std::string_view low) {
  for (size_t at = low.find("not found"); at != std::string_view::npos; at = low.find("not found", at + 1)) {
    std::string_view before = TrimSpace(low.substr(0, at));
    // Both "command not found" and "command: not found" are passed over, but a later "not found"
    // in the same text can still count.
    if (!before.ends_with("command") && !before.ends_with("command:")) return true;
  }
  return false;
}

// Plain substring search with case respected, so the text must already be lowered and the words
// written in lower case.
bool containsAny(std::string_view low, std::initializer_list<std::string_view> words) {
  return std::ranges::any_of(words, [&](std::string_view w) { return low.find(w) != std::string_view::npos; });
}

}  // namespace

Error errNotInstalled() { return Error(Code::kUnavailable, std::string(kErrNotInstalled)); }
Error errNotLoggedIn() { return Error(Code::kPermission, std::string(kErrNotLoggedIn)); }

std::string Home() {
  if (std::string v = envTrim("VESK_CODEBUDDY_HOME"); !v.empty()) return v;
  if (std::string v = envTrim("CODEBUDDY_HOME"); !v.empty()) return v;
  return clikit::UserHome() + "/.codebuddy";
}

std::string ProjectsRoot() {
  // A CodeBuddy home chosen explicitly wins over the variables tested below.
  if (!envTrim("VESK_CODEBUDDY_HOME").empty() || !envTrim("CODEBUDDY_HOME").empty()) return Home() + "/projects";
  for (const char* moved : {"VESK_PROJECTS", "VESK_AGY_HOME"}) {
    const char* v = std::getenv(moved);
    if (v && *v) return "";
  }
  return Home() + "/projects";
}

std::string RecordFile(std::string_view sessionID, std::string_view workspace) {
  // The id becomes part of a file name, so it is checked before any path is built from it.
  if (!transcript::ValidSessionID(sessionID)) return "";
  const std::string home = Home();
  const std::string key = home + "|" + std::string(sessionID);
  std::string cached;
  {
    // The lock covers only the map, not the disk search. Two threads may therefore search for the
    // same id at once; the later one simply stores its result over the first.
    std::lock_guard lock(recordMu);
    if (auto it = recordCache().find(key); it != recordCache().end()) cached = it->second;
  }
  // A remembered path is used only while the file still exists; otherwise the search runs again. A
  // hit is returned whatever `workspace` says.
  if (isFile(cached)) return cached;

  const std::string projects = home + "/projects";
  const std::string name = std::string(sessionID) + ".jsonl";
  std::string found;
  if (!workspace.empty()) {
    std::string p = projects + "/" + transcript::EncodeDir(workspace) + "/" + name;
    if (isFile(p)) found = p;
  }
  if (found.empty()) {
    std::error_code ec;
    std::vector<std::string> dirs;
    // With the error code, a missing projects folder ends the loop at once instead of throwing.
    for (std::filesystem::directory_iterator it(projects, ec), end; !ec && it != end; it.increment(ec)) {
      std::string base = it->path().filename().string();
      // `is_directory` follows links, so a linked project folder is searched as well.
      if (base.starts_with(".") || !it->is_directory(ec)) continue;
      dirs.push_back(std::move(base));
    }
    // Directory order is unspecified; sorting makes the choice repeatable when several folders
    // hold the id.
    std::ranges::sort(dirs);
    for (const std::string& d : dirs) {
      std::string p = projects + "/" + d + "/" + name;
      if (isFile(p)) {
        found = std::move(p);
        break;
      }
    }
  }
  // Misses are not remembered, so a transcript written later is found by the next call.
  if (!found.empty()) {
    std::lock_guard lock(recordMu);
    recordCache()[key] = found;
  }
  return found;
}

void ForgetRecordFile(std::string_view sessionID) {
  // Built exactly as in `RecordFile`; if the two keys differed, nothing would be dropped.
  const std::string key = Home() + "|" + std::string(sessionID);
  std::lock_guard lock(recordMu);
  recordCache().erase(key);
}

std::string Program() { return clikit::AgentProgram("codebuddy"); }

Result<std::vector<std::string>> CommandSpec(bool skipPermissions) {
  const std::string program = Program();
  if (program.empty()) return std::unexpected(errNotInstalled());
  std::vector<std::string> perm =
      skipPermissions ? std::vector<std::string>{"--dangerously-skip-permissions", "--permission-mode", "bypassPermissions"}
                      : std::vector<std::string>{"--permission-mode", "default"};
  return clikit::CommandSpecFromEnv(program, "VESK_CODEBUDDY_ARGS", {"--acp"}, perm);
}

std::vector<std::string> SubprocessEnv(std::string_view program, std::string_view sessionID,
                                       const std::map<std::string, std::string>& extra) {
  std::map<std::string, std::string> env = extra;
  // An entry in `extra` comes first. Only the VESK variable needs translating here, as the program
  // is given its home under the name `CODEBUDDY_HOME`.
  if (std::string home = envTrim("VESK_CODEBUDDY_HOME"); !home.empty() && !env.contains("CODEBUDDY_HOME"))
    env["CODEBUDDY_HOME"] = home;
  if (!env.contains("PYTHONUTF8")) env["PYTHONUTF8"] = "1";
  return clikit::BuildSubprocessEnv(program, sessionID, env);
}

std::pair<int, std::string> ErrorStatus(const std::optional<acpruntime::RuntimeError>& err) {
  if (!err) return {200, ""};
  return ErrorStatus(*err);
}

std::pair<int, std::string> ErrorStatus(const Error& err) {
  // The message and code are carried over because the rules below recognise errors by exact text
  // and by cause.
  acpruntime::RuntimeError r{.msg = err.message, .connClosed = jsonrpc::IsConnClosed(err), .cause = err.code};
  return ErrorStatus(r);
}

// The first matching rule wins. Explicit fields and exact texts are tested before phrases, since
// phrases can overlap: "quota: model not found" has to end as 429, not 404.
std::pair<int, std::string> ErrorStatus(const acpruntime::RuntimeError& err) {
  if (err.IsFail()) return {err.code, err.msg};
  if (err.msg == kErrNotInstalled) return {503, std::string(kErrNotInstalled)};
  if (err.auth || err.msg == kErrNotLoggedIn) return {401, std::string(kErrNotLoggedIn)};
  if (err.rpc && err.rpc->code == -32000) return {401, std::string(kErrNotLoggedIn)};
  if (err.cause == Code::kTimeout) return {504, "WorkBuddy 响应超时，请稍后重试"};
  if (err.cause == Code::kCanceled) return {409, "操作已取消"};
  if (err.connClosed) return {503, "WorkBuddy 进程连接已断开，请重试"};

  std::string text = err.msg;
  // The bare rpc message is preferred to the wrapped one, so the user reads "Invalid params:
  // model" without the "jsonrpc error" prefix.
  if (err.rpc && !TrimSpace(err.rpc->message).empty()) text = err.rpc->message;
  // Only the matching uses the lowered copy; sentences quote `text` in its own case.
  const std::string low = AsciiLower(text);
  if (containsAny(low, {"authentication required", "not logged in", "unauthorized", "invalid api key", "login required"}))
    return {401, std::string(kErrNotLoggedIn)};
  if (containsAny(low, {"rate limit", "too many requests", "quota"}) || containsStandalone(low, "429"))
    return {429, "已达 WorkBuddy 额度上限，请稍后再试"};
  if (saysNotFound(low)) return {404, "未找到该 WorkBuddy 会话记录"};
  if (containsAny(low, {"invalid params", "invalid argument"})) return {400, "参数不正确：" + text};
  std::string translated = alerts::ErrorText(text);
  // Getting the trimmed text back means there was no translation, so a general sentence goes in
  // front of it.
  if (translated == TrimSpace(text)) return {502, "无法执行 WorkBuddy 操作：" + text};
  return {502, translated};
}

}  // namespace vesk::codebuddy
