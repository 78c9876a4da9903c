#include "hooks/hook.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "config/config.h"
#include "config/files.h"
#include "hooks/settings.h"
#include "jsx/jsx.h"
#include "localipc/localipc.h"

namespace vesk::hooks {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Hook input is small; a body beyond this is not Claude Code's.
constexpr size_t kMaxInput = 64u << 20;
constexpr size_t kMaxQuestions = 65536;
constexpr size_t kMaxMessage = 200;  // code points

// Where the first JSON object of `buf` ends: its length, 0 while it is
// incomplete, npos when the input does not start with an object.
size_t objectEnd(std::string_view buf) {
  size_t i = 0;
  while (i < buf.size() && (buf[i] == ' ' || buf[i] == '\t' || buf[i] == '\n' || buf[i] == '\r')) ++i;
  if (i == buf.size()) return 0;
  if (buf[i] != '{') return std::string_view::npos;
  int depth = 0;
  bool inString = false;
  for (; i < buf.size(); ++i) {
    char c = buf[i];
    if (inString) {
      if (c == '\\') ++i;
      else if (c == '"') inString = false;
      continue;
    }
    if (c == '"') inString = true;
    else if (c == '{' || c == '[') ++depth;
    else if (c == '}' || c == ']') {
      if (--depth == 0) return i + 1;
    }
  }
  return 0;
}

// A member that must be a string when present; false for another kind.
bool text(const jsx::Object& o, std::string_view key, std::string& out) {
  const jsx::Value& v = o.Get(key);
  if (v.IsAbsent()) return true;
  const std::string* s = v.AsString();
  if (!s) return false;
  out = *s;
  return true;
}

// The first `n` code points of UTF-8 text.
std::string firstCodePoints(std::string_view s, size_t n) {
  size_t i = 0, count = 0;
  while (i < s.size() && count < n) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    i = std::min(s.size(), i + len);
    ++count;
  }
  return std::string(s.substr(0, i));
}

bool exists(const std::string& path) {
  struct stat st;
  return ::lstat(path.c_str(), &st) == 0;
}

std::string marker(const std::string& dir) { return dir + "/" + std::string(kMarkerName); }

Status writeNew(const fs::path& path, std::string_view bytes) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Fail(Error::FromErrno(fmt::format("open {}", path.string()), errno));
  Status st;
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Fail(Error::FromErrno("write", errno));
      break;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  if (::close(fd) != 0 && st) st = Fail(Error::FromErrno("close", errno));
  if (st && ::chmod(path.c_str(), 0644) != 0) st = Fail(Error::FromErrno("chmod", errno));
  return st;
}

// A new empty folder beside `dir`, named after it with `tag` and a random
// suffix; only folders made here are ever removed by `Install`.
Result<std::string> freshDir(const std::string& dir, std::string_view tag) {
  fs::path p(dir);
  std::string tmpl = (p.parent_path() / fmt::format(".{}.{}-XXXXXX", p.filename().string(), tag)).string();
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::FromErrno("mkdtemp", errno));
  return tmpl;
}

// Writes the plugin's files into the empty folder `stage`.
Status fillStage(const std::string& stage, const std::string& exe) {
  const std::string placeholder = "__VESK__";
  const std::string path = jsx::QuoteInner(ShellQuote(exe));
  for (const auto& [rel, bytes] : PluginFiles()) {
    fs::path target = fs::path(stage) / std::string(rel);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) return Fail(Code::kIO, fmt::format("mkdir {}: {}", target.parent_path().string(), ec.message()));
    if (rel == "hooks/hooks.json") {
      std::string text(bytes);
      for (size_t at = text.find(placeholder); at != std::string::npos;
           at = text.find(placeholder, at + path.size())) {
        text.replace(at, placeholder.size(), path);
      }
      TRY(writeNew(target, text));
    } else {
      TRY(writeNew(target, bytes));
    }
  }
  return writeNew(fs::path(stage) / std::string(kMarkerName), kMarkerText);
}

}  // namespace

std::string ClaudeDir() {
  if (const char* dir = std::getenv("CLAUDE_CONFIG_DIR"); dir && *dir) return dir;
  return config::UserHome() + "/.claude";
}

std::string PluginDir() { return ClaudeDir() + "/skills/vesk-status"; }

std::optional<Event> FromHookInput(std::string_view input) {
  auto decoded = jsx::Decode(input);
  if (!decoded) return std::nullopt;
  const jsx::Object* in = decoded->AsObject();
  if (!in) return std::nullopt;

  std::string toolName, toolUseID, agentID, message, notificationType;
  Event ev;
  if (!text(*in, "session_id", ev.Session) || !text(*in, "hook_event_name", ev.Event) ||
      !text(*in, "source", ev.Source) || !text(*in, "trigger", ev.Trigger) ||
      !text(*in, "tool_name", toolName) || !text(*in, "tool_use_id", toolUseID) ||
      !text(*in, "agent_id", agentID) || !text(*in, "message", message) ||
      !text(*in, "notification_type", notificationType)) {
    return std::nullopt;
  }
  std::string command, taskID, questions;
  const jsx::Value& toolInput = in->Get("tool_input");
  if (!toolInput.IsAbsent()) {
    const jsx::Object* ti = toolInput.AsObject();
    if (!ti || !text(*ti, "command", command) || !text(*ti, "task_id", taskID)) return std::nullopt;
    if (const jsx::Value& q = ti->Get("questions"); !q.IsAbsent()) {
      if (auto raw = jsx::Marshal(q)) questions = std::move(*raw);
    }
  }

  if (ev.Event == "SubagentStart" || ev.Event == "SubagentStop") {
    ev.AgentID = agentID;
  } else if (ev.Event == "PostToolUse") {
    if (toolName != "TaskStop") return std::nullopt;
    ev.Tool = "TaskStop";
    ev.AgentID = taskID;
  } else if (ev.Event == "PermissionRequest") {
    ev.Tool = toolName;
    ev.ToolUseID = toolUseID;
    ev.AgentID = agentID;
    if (toolName == "Bash") ev.Command = command;
    if (toolName == "AskUserQuestion" && !questions.empty() && questions.size() <= kMaxQuestions &&
        questions[0] == '[') {
      ev.Questions = questions;
    }
  } else if (ev.Event == "Notification") {
    ev.Message = firstCodePoints(message, kMaxMessage);
    ev.Type = notificationType;
  }
  return ev;
}

std::optional<Event> Read(int fd, std::chrono::milliseconds wait) {
  const auto deadline = Clock::now() + wait;
  std::string buf;
  char chunk[65536];
  for (;;) {
    size_t end = objectEnd(buf);
    if (end == std::string_view::npos) return std::nullopt;
    if (end > 0) {
      buf.resize(end);
      break;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return std::nullopt;
    struct pollfd p {fd, POLLIN, 0};
    int r = ::poll(&p, 1, static_cast<int>(left.count()) + 1);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return std::nullopt;
    ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) break;  // the end of the input: whatever came must decode whole
    buf.append(chunk, static_cast<size_t>(n));
    if (buf.size() > kMaxInput) return std::nullopt;
  }
  auto ev = FromHookInput(buf);
  if (!ev || !ValidSession(ev->Session) || !Known(ev->Event)) return std::nullopt;
  return ev;
}

void Send(int fd, const std::string& endpoint) {
  auto ev = Read(fd);
  if (!ev) return;
  localipc::Request req{
      .method = "POST",
      .target = "/api/hook",
      .headers = {{"Content-Type", "application/json"}},
      .body = ToJSON(*ev),
  };
  // The reply, whatever it is, is dropped with the connection.
  (void)localipc::CallEndpoint(endpoint, req,
                               {.deadline = localipc::After(std::chrono::seconds(1)), .maxBody = 1 << 20});
}

std::string PluginState() {
  if (!exists(marker(PluginDir()))) return "missing";
  auto settings = config::ReadFile(SettingsFile());
  if (!settings || settings->size() > static_cast<size_t>(kSettingsMax)) return "ok";
  jsx::Object doc;
  if (!doc.UnmarshalJSON(*settings)) return "ok";
  return Disabled(doc) ? "disabled" : "ok";
}

Status Install(const std::string& dir, const std::string& exe) {
  if (exists(dir) && !exists(marker(dir)))
    return Fail(Code::kExists, dir + " 已存在且不是 vesk 装的，请先挪走");
  std::error_code ec;
  fs::create_directories(fs::path(dir).parent_path(), ec);
  if (ec) return Fail(Code::kIO, fmt::format("mkdir {}: {}", fs::path(dir).parent_path().string(), ec.message()));

  std::string stage = TRY(freshDir(dir, "new"));
  auto drop = [](const std::string& path) {
    std::error_code ignored;
    fs::remove_all(path, ignored);
  };
  if (Status st = fillStage(stage, exe); !st) {
    drop(stage);
    return st;
  }

  // The old folder moves aside (onto an empty folder of our own) so that it
  // stays whole until the new one is in place, and comes back on failure.
  std::string aside;
  if (exists(dir)) {
    if (!exists(marker(dir))) {
      drop(stage);
      return Fail(Code::kExists, dir + " 已存在且不是 vesk 装的，请先挪走");
    }
    auto made = freshDir(dir, "old");
    if (!made) {
      drop(stage);
      return std::unexpected(made.error());
    }
    aside = *made;
    if (::rename(dir.c_str(), aside.c_str()) != 0) {
      Error err = Error::FromErrno("rename", errno);
      ::rmdir(aside.c_str());
      drop(stage);
      return Fail(err);
    }
  }
  if (::rename(stage.c_str(), dir.c_str()) != 0) {
    Error err = Error::FromErrno("rename", errno);
    if (!aside.empty()) (void)::rename(aside.c_str(), dir.c_str());
    drop(stage);
    return Fail(err);
  }
  if (!aside.empty()) drop(aside);
  return {};
}

bool Uninstall(const std::string& dir) {
  if (!exists(marker(dir))) return false;
  std::error_code ec;
  fs::remove_all(dir, ec);
  return !ec;
}

std::string ShellQuote(std::string_view s) {
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') out += "'\\''";
    else out += c;
  }
  out += '\'';
  return out;
}

}  // namespace vesk::hooks
