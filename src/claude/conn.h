// One running Claude Code process and its stream-json connection: how the
// program is found and started, the line reader with its cap, the routing of
// inbound lines to one dispatcher, the one writer of standard input, and the
// control channel in both directions.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "agent/ctx.h"
#include "base/error.h"
#include "jsx/jsx.h"

namespace vesk::claude {

// How one Claude Code process is started.
struct LaunchOptions {
  bool TextOnly = false;       // a plain text assistant: no tools, settings or MCP servers
  std::string Program;         // empty: `Bin()`
  std::string Cwd;             // empty: the service's own folder
  std::string SessionID;       // the Claude session id (a UUID)
  bool Resume = false;         // continue a stored session
  std::string ResumeAt;        // message uuid a resumed session is cut at
  std::string PermissionMode;  // empty: "bypassPermissions"
  std::string Model;
  std::string Effort;
  bool Ephemeral = false;  // the program does not store the session
  std::map<std::string, std::string> Env;  // extra entries; they override
};

// The envelope of one line the process writes. `doc` is the whole decoded
// line, from which handlers read their type's own members.
struct rawFrame {
  std::string type;
  std::string subtype;
  std::string uuid;
  std::string session_id;
  std::string parent_tool_use_id;
  bool isReplay = false;
  bool is_error = false;
  std::string request_id;
  jsx::Value request, response, event, message, rate_limit_info;
  std::string Raw;  // the trimmed line as read
  jsx::Value doc;
};

// The one line cap of the stream: larger lines (a huge tool result) come
// back cut and are dropped, and reading goes on with the next line.
inline constexpr size_t kLineCap = 33554432;  // 32 MiB
// Frames waiting for the dispatcher before the reader stops reading.
inline constexpr size_t kEventQueueCap = 256;
// Bytes waiting for the writer before writes are refused.
inline constexpr size_t kWriteQueueCap = 64u << 20;

// The program: `VESK_CLAUDE_CMD`, then `VESK_CLAUDE_BIN` (the first set one
// decides alone and must name a file), else, outside an isolated data home,
// the agent toolkit's search (clikit::ClaudeProgram). Empty when not found.
std::string Bin();
// `VESK_CLAUDE_CONFIG`, else `VESK_CLAUDE`, else ~/.claude.
std::string ConfigDir();
// `VESK_SESSIONS`, else `ConfigDir()`/sessions.
std::string SessionsDir();
// "direct" or "fernhop" from `VESK_CLAUDE_MODE`, else from `setting`; empty
// for anything else.
std::string ResolveMode(std::string_view setting);
// A random version 4 UUID in lower-case hexadecimal.
std::string newUUID();
// The arguments after the program path.
std::vector<std::string> BuildArgv(const LaunchOptions& o);

// Reads lines from a descriptor through a 64 KiB buffer.
class LineReader {
 public:
  explicit LineReader(int fd) : fd_(fd) {}
  // One line without its "\n", at most `cap` bytes of it (the rest of a
  // longer line is read and dropped). `eof` is set when the input ended
  // (the last line may still have bytes); `err` holds a read error.
  struct Line {
    std::string bytes;
    bool eof = false;
    std::string err;
  };
  Line readLineLimited(size_t cap);

 private:
  int fd_;
  std::vector<char> buf_ = std::vector<char>(64 * 1024);
  size_t start_ = 0, end_ = 0;
};

// Decodes one trimmed line into a frame; false for anything that is not a
// JSON object.
bool decodeFrame(std::string_view trimmed, rawFrame& out);

// One running process and its protocol state. Made by `StartConn` only.
//
// Threads: a reader (stdout), a dispatcher (frames in arrival order), a
// standard-error drain and the writer (stdin); each control request from the
// process gets a thread of its own. Destruction closes the connection.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  using EventFn = std::function<void(const rawFrame&)>;
  using ControlFn = std::function<void(const std::string& requestID, const jsx::Value& request)>;
  // The exit error's text; empty when the process ended cleanly.
  using ExitFn = std::function<void(const std::string& exitErr)>;

  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  int PID() const;
  // Whether the connection has finished (the process ended or `Close`).
  bool Done() const;
  // Waits until finished; false on time-out.
  bool WaitDone(std::chrono::milliseconds timeout) const;
  // The captured beginning of standard error, trimmed.
  std::string Stderr() const;

  // A control request; its reply's own `response` member, or the failure:
  // the reply's error, the connection's end, or the context's end (15 s
  // when the context has no deadline).
  [[nodiscard]] Result<jsx::Value> Call(const agent::Ctx& ctx, std::string_view subtype,
                                        const jsx::ObjectPtr& payload = nullptr);
  // Answers a control request of the process.
  [[nodiscard]] Status Respond(std::string_view requestID, bool ok, const jsx::Value& response,
                               std::string_view errText);
  // Queues one JSON line for standard input. Fails when the connection is
  // closed, the writer failed, or the queue holds `kWriteQueueCap` bytes.
  [[nodiscard]] Status writeJSON(const jsx::Value& v);

  // Ends the process: closes its input once the queued lines are written,
  // waits up to 1.2 s for it to leave, then kills its group. Runs once; a
  // concurrent call waits for the first. Never waits on a stuck write.
  void Close();

  struct State;

 private:
  friend Result<std::shared_ptr<Conn>> StartConn(EventFn, ControlFn, ExitFn, const LaunchOptions&);
  Conn() = default;
  std::shared_ptr<State> st_;
};

// Starts the process and the connection's threads. The callbacks may be
// empty: then frames are dropped and control requests go unanswered.
[[nodiscard]] Result<std::shared_ptr<Conn>> StartConn(Conn::EventFn onEvent, Conn::ControlFn onControlRequest,
                                                      Conn::ExitFn onExit, const LaunchOptions& o);

// The skill hint every user session gets.
extern const char* const kSkillHint;

}  // namespace vesk::claude
