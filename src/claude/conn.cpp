#include "claude/conn.h"

#include <errno.h>
#include <signal.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <future>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include <fmt/format.h>

#include "base/strings.h"
#include "claude/env.h"
#include "clikit/agents.h"
#include "config/config.h"
#include "osutil/procgroup.h"
#include "osutil/process.h"

namespace vesk::claude {

const char* const kSkillHint =
    "需要管理会话、操作网页或桌面应用时先加载 vesk 技能；用户要求开子会话、分会话或可单独查看、插话的并行任务时，"
    "一律加载 vesk 技能用 vesk new 建子会话，不用内置子代理。";

namespace {

constexpr const char* kClosedText = "Claude Code 协议连接已关闭";

std::string envTrim(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(TrimSpace(v)) : std::string();
}

std::string exitText(const osutil::ExitStatus& s) {
  if (s.signal != 0) {
    const char* d = ::sigdescr_np(s.signal);  // thread-safe, unlike strsignal
    std::string name = d ? d : fmt::format("{}", s.signal);
    return "signal: " + AsciiLower(name);
  }
  if (s.code != 0) return fmt::format("exit status {}", s.code);
  return {};
}

// The entries added to `o.Env` before the environment builder: the
// configuration folder and the resume switches, each only where `o.Env`
// has no value of its own.
std::map<std::string, std::string> launchEnv(const LaunchOptions& o) {
  std::map<std::string, std::string> env = o.Env;
  if (std::string dir = envTrim("VESK_CLAUDE_CONFIG"); !dir.empty()) env.try_emplace("CLAUDE_CONFIG_DIR", dir);
  if (o.Resume) {
    env.try_emplace("CLAUDE_CODE_RESUME_REASON", "user_resume");
    env.try_emplace("MCP_CONNECTION_NONBLOCKING", "0");
  }
  return env;
}

}  // namespace

std::string Bin() { return clikit::ClaudeProgram(); }

std::string ConfigDir() {
  for (const char* name : {"VESK_CLAUDE_CONFIG", "VESK_CLAUDE"}) {
    std::string v = envTrim(name);
    if (!v.empty()) return v;
  }
  return config::UserHome() + "/.claude";
}

std::string SessionsDir() {
  std::string v = envTrim("VESK_SESSIONS");
  return v.empty() ? ConfigDir() + "/sessions" : v;
}

std::string ResolveMode(std::string_view setting) {
  std::string v = AsciiLower(envTrim("VESK_CLAUDE_MODE"));
  if (v.empty()) v = AsciiLower(TrimSpace(setting));
  return v == "direct" || v == "fernhop" ? v : std::string();
}

std::string newUUID() {
  unsigned char b[16];
  std::random_device rd;  // the kernel's random source
  for (int i = 0; i < 16; i += 4) {
    uint32_t r = rd();
    std::memcpy(b + i, &r, 4);
  }
  b[6] = (b[6] & 0x0f) | 0x40;
  b[8] = (b[8] & 0x3f) | 0x80;
  std::string out;
  out.reserve(36);
  static const char* hex = "0123456789abcdef";
  for (int i = 0; i < 16; ++i) {
    if (i == 4 || i == 6 || i == 8 || i == 10) out += '-';
    out += hex[b[i] >> 4];
    out += hex[b[i] & 15];
  }
  return out;
}

std::vector<std::string> BuildArgv(const LaunchOptions& o) {
  std::vector<std::string> a = {"-p",
                                "--input-format",
                                "stream-json",
                                "--output-format",
                                "stream-json",
                                "--verbose",
                                "--permission-prompts",
                                "host",
                                // Without it the program denies every prompt
                                // itself instead of asking over the channel.
                                "--permission-prompt-tool",
                                "stdio",
                                "--include-partial-messages",
                                "--forward-subagent-text",
                                "--permission-mode",
                                o.PermissionMode.empty() ? "bypassPermissions" : o.PermissionMode};
  if (o.Resume) {
    a.insert(a.end(), {"--resume", o.SessionID});
    if (!o.ResumeAt.empty()) a.insert(a.end(), {"--resume-session-at", o.ResumeAt});
  } else if (!o.SessionID.empty()) {
    a.insert(a.end(), {"--session-id", o.SessionID});
  }
  if (!o.Model.empty()) a.insert(a.end(), {"--model", o.Model});
  if (!o.Effort.empty()) a.insert(a.end(), {"--effort", o.Effort});
  if (o.TextOnly) {
    a.insert(a.end(), {"--tools", "", "--strict-mcp-config", "--setting-sources", ""});
  } else if (!o.Ephemeral && !o.SessionID.empty()) {
    a.insert(a.end(), {"--append-system-prompt", kSkillHint});
  }
  if (o.Ephemeral) a.push_back("--no-session-persistence");
  return a;
}


// --- Reading lines -------------------------------------------------------------

LineReader::Line LineReader::readLineLimited(size_t cap) {
  Line line;
  for (;;) {
    if (start_ == end_) {
      ssize_t n;
      do {
        n = ::read(fd_, buf_.data(), buf_.size());
      } while (n < 0 && errno == EINTR);
      if (n == 0) {
        line.eof = true;
        return line;
      }
      if (n < 0) {
        line.err = fmt::format("read: {}", ::strerror(errno));
        return line;
      }
      start_ = 0;
      end_ = static_cast<size_t>(n);
    }
    const char* from = buf_.data() + start_;
    const char* nl = static_cast<const char*>(std::memchr(from, '\n', end_ - start_));
    size_t piece = nl ? static_cast<size_t>(nl - from) : end_ - start_;
    if (line.bytes.size() < cap) line.bytes.append(from, std::min(piece, cap - line.bytes.size()));
    start_ += piece;
    if (nl) {
      ++start_;
      return line;
    }
  }
}

bool decodeFrame(std::string_view trimmed, rawFrame& f) {
  if (trimmed.empty() || trimmed.front() != '{') return false;
  auto v = jsx::Decode(trimmed);
  if (!v || !v->AsObject()) return false;
  const jsx::Value& d = *v;
  auto str = [&](std::string_view k) -> std::string {
    const std::string* s = jsx::Get(d, k).AsString();
    return s ? *s : std::string();
  };
  auto flag = [&](std::string_view k) {
    const bool* b = jsx::Get(d, k).AsBool();
    return b && *b;
  };
  f.type = str("type");
  f.subtype = str("subtype");
  f.uuid = str("uuid");
  f.session_id = str("session_id");
  f.parent_tool_use_id = str("parent_tool_use_id");
  f.isReplay = flag("isReplay");
  f.is_error = flag("is_error");
  f.request_id = str("request_id");
  f.request = jsx::Get(d, "request");
  f.response = jsx::Get(d, "response");
  f.event = jsx::Get(d, "event");
  f.message = jsx::Get(d, "message");
  f.rate_limit_info = jsx::Get(d, "rate_limit_info");
  f.Raw = std::string(trimmed);
  f.doc = std::move(*v);
  return true;
}

// --- The connection ------------------------------------------------------------

namespace {

struct ctrlReply {
  bool ok = false;
  jsx::Value payload;
  std::string errMsg;
};

struct inboundItem {
  bool isReq = false;
  rawFrame frame;
};

struct outLine {
  std::string bytes;
  std::function<void(const std::string&)> onFail;  // told the write error
};

}  // namespace

struct Conn::State {
  std::unique_ptr<osutil::ProcGroup> pg;
  int pid = 0;
  osutil::UniqueFd stdinFd, stdoutFd, stderrFd;

  Conn::EventFn onEvent;
  Conn::ControlFn onControlRequest;
  Conn::ExitFn onExit;

  mutable std::mutex stderrMu;
  std::string stderrBuf;  // guarded by stderrMu

  mutable std::mutex pendingMu;
  mutable std::condition_variable doneCv;
  std::map<std::string, std::promise<ctrlReply>> pending;  // guarded by pendingMu
  bool closed = false;                                    // guarded by pendingMu
  std::string closeErr;                                   // guarded by pendingMu
  std::atomic<uint64_t> seq{0};

  // The inbound queue from the reader to the dispatcher.
  std::mutex eventMu;
  std::condition_variable eventCv;
  std::deque<inboundItem> events;  // guarded by eventMu
  bool eventsClosed = false;       // guarded by eventMu

  // The one writer of standard input.
  std::mutex writeMu;
  std::condition_variable writeCv;
  std::deque<outLine> out;  // guarded by writeMu
  size_t outBytes = 0;      // guarded by writeMu
  bool inputClosing = false;  // guarded by writeMu: close stdin once drained
  std::string writeErr;       // guarded by writeMu: the writer's failure

  std::mutex closeMu;
  std::condition_variable closeCv;
  int closeState = 0;  // guarded by closeMu: 0 open, 1 closing, 2 closed

  void finish(const std::string& err);
  void readerLoop();
  void dispatcherLoop();
  void drainStderr();
  void writerLoop();
  void route(rawFrame&& f);
  Status enqueue(std::string bytes, std::function<void(const std::string&)> onFail);
};

void Conn::State::finish(const std::string& err) {
  std::map<std::string, std::promise<ctrlReply>> waiting;
  {
    std::lock_guard lk(pendingMu);
    if (closed) return;
    closed = true;
    closeErr = err.empty() ? kClosedText : err;
    waiting.swap(pending);
  }
  for (auto& [id, p] : waiting) p.set_value(ctrlReply{.ok = false, .errMsg = closeErr});
  doneCv.notify_all();
}

void Conn::State::route(rawFrame&& f) {
  if (f.type == "control_response") {
    const jsx::Value& r = f.response;
    if (!r.AsObject()) return;
    std::string id = jsx::Str(jsx::Get(r, "request_id"));
    if (id.empty()) return;
    std::optional<std::promise<ctrlReply>> slot;
    {
      std::lock_guard lk(pendingMu);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      slot = std::move(it->second);
      pending.erase(it);
    }
    slot->set_value(ctrlReply{.ok = jsx::Str(jsx::Get(r, "subtype")) == "success",
                              .payload = jsx::Get(r, "response"),
                              .errMsg = jsx::Str(jsx::Get(r, "error"))});
    return;
  }
  std::unique_lock lk(eventMu);
  eventCv.wait(lk, [&] { return events.size() < kEventQueueCap; });
  events.push_back(inboundItem{.isReq = f.type == "control_request", .frame = std::move(f)});
  eventCv.notify_all();
}

void Conn::State::readerLoop() {
  LineReader reader(stdoutFd.Get());
  std::string readErr;
  for (;;) {
    LineReader::Line line = reader.readLineLimited(kLineCap);
    if (!line.bytes.empty()) {
      std::string_view t = TrimSpace(line.bytes);
      rawFrame f;
      if (decodeFrame(t, f)) route(std::move(f));
    }
    if (line.eof) break;
    if (!line.err.empty()) {
      readErr = line.err;
      break;
    }
  }
  osutil::ExitStatus st = pg->Wait();
  (void)pg->Close();  // ends anything the program left in its group
  {
    std::lock_guard lk(eventMu);
    eventsClosed = true;
  }
  eventCv.notify_all();
  {
    // Nobody reads the input any more: the writer ends too.
    std::lock_guard lk(writeMu);
    inputClosing = true;
  }
  writeCv.notify_all();
  std::string exitErr = exitText(st);
  if (exitErr.empty()) exitErr = readErr;
  finish(exitErr);
  if (onExit) onExit(exitErr);
}

void Conn::State::dispatcherLoop() {
  for (;;) {
    inboundItem item;
    {
      std::unique_lock lk(eventMu);
      eventCv.wait(lk, [&] { return !events.empty() || eventsClosed; });
      if (events.empty()) return;
      item = std::move(events.front());
      events.pop_front();
    }
    eventCv.notify_all();
    if (item.isReq) {
      if (!onControlRequest) continue;
      // Each request of the process is handled beside the frames, so a
      // permission prompt never waits behind a slow frame handler.
      std::thread([fn = onControlRequest, id = item.frame.request_id, req = item.frame.request] {
        fn(id, req);
      }).detach();
    } else if (onEvent) {
      onEvent(item.frame);
    }
  }
}

void Conn::State::drainStderr() {
  char chunk[4096];
  for (;;) {
    ssize_t n = ::read(stderrFd.Get(), chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;
    std::lock_guard lk(stderrMu);
    if (stderrBuf.size() < 16384) stderrBuf.append(chunk, static_cast<size_t>(n));
  }
}

void Conn::State::writerLoop() {
  for (;;) {
    outLine line;
    {
      std::unique_lock lk(writeMu);
      writeCv.wait(lk, [&] { return !out.empty() || inputClosing; });
      if (out.empty()) {
        stdinFd.Reset();
        return;
      }
      line = std::move(out.front());
      out.pop_front();
      outBytes -= line.bytes.size();
    }
    // A program that went away fails the write (no SIGPIPE).
    auto written = osutil::WriteAll(stdinFd.Get(), line.bytes);
    if (written) continue;
    std::string err = written.error().message;
    // A broken input fails this line and everything queued behind it.
    std::deque<outLine> dropped;
    {
      std::lock_guard lk(writeMu);
      writeErr = err;
      dropped.swap(out);
      outBytes = 0;
      stdinFd.Reset();
    }
    if (line.onFail) line.onFail(err);
    for (auto& d : dropped)
      if (d.onFail) d.onFail(err);
    return;
  }
}

Status Conn::State::enqueue(std::string bytes, std::function<void(const std::string&)> onFail) {
  {
    std::lock_guard lk(writeMu);
    if (!writeErr.empty()) return Fail(Code::kIO, writeErr);
    if (inputClosing || !stdinFd) return Fail(Code::kUnavailable, kClosedText);
    if (outBytes + bytes.size() > kWriteQueueCap && !out.empty())
      return Fail(Code::kTooLarge, "Claude Code 输入队列已满");
    outBytes += bytes.size();
    out.push_back(outLine{.bytes = std::move(bytes), .onFail = std::move(onFail)});
  }
  writeCv.notify_one();
  return {};
}

Result<std::shared_ptr<Conn>> StartConn(Conn::EventFn onEvent, Conn::ControlFn onControlRequest,
                                        Conn::ExitFn onExit, const LaunchOptions& o) {
  std::string program = o.Program.empty() ? Bin() : o.Program;
  if (program.empty()) return Fail(Code::kUnavailable, "未找到 Claude Code 可执行文件");
  osutil::Command cmd;
  cmd.program = program;
  cmd.args = BuildArgv(o);
  cmd.dir = o.Cwd;
  cmd.env = buildProcessEnv(o.SessionID, launchEnv(o));
  cmd.in = cmd.out = cmd.err = osutil::Stdio::kPipe;
  cmd.dieWithParent = true;
  auto pg = TRY(osutil::StartProcGroup(std::move(cmd)));

  auto st = std::make_shared<Conn::State>();
  st->pid = pg->Pid();
  st->stdinFd = pg->TakeStdin();
  st->stdoutFd = pg->TakeStdout();
  st->stderrFd = pg->TakeStderr();
  st->pg = std::move(pg);
  st->onEvent = std::move(onEvent);
  st->onControlRequest = std::move(onControlRequest);
  st->onExit = std::move(onExit);
  noteChildStarted(st->pid);

  std::thread([st] { st->drainStderr(); }).detach();
  std::thread([st] { st->writerLoop(); }).detach();
  std::thread([st] { st->dispatcherLoop(); }).detach();
  std::thread([st] {
    st->readerLoop();
    noteChildEnded(st->pid);
  }).detach();

  std::shared_ptr<Conn> c(new Conn());
  c->st_ = std::move(st);
  return c;
}

Conn::~Conn() {
  if (st_) Close();
}

int Conn::PID() const { return st_ ? st_->pid : 0; }

bool Conn::Done() const {
  std::lock_guard lk(st_->pendingMu);
  return st_->closed;
}

bool Conn::WaitDone(std::chrono::milliseconds timeout) const {
  std::unique_lock lk(st_->pendingMu);
  return st_->doneCv.wait_for(lk, timeout, [&] { return st_->closed; });
}

std::string Conn::Stderr() const {
  std::lock_guard lk(st_->stderrMu);
  return std::string(TrimSpace(st_->stderrBuf));
}

Status Conn::writeJSON(const jsx::Value& v) {
  std::string line = TRY(jsx::Marshal(v));
  line += '\n';
  return st_->enqueue(std::move(line), nullptr);
}

Result<jsx::Value> Conn::Call(const agent::Ctx& ctxIn, std::string_view subtype, const jsx::ObjectPtr& payload) {
  agent::Ctx ctx = ctxIn;
  if (ctx.deadline == agent::Ctx::Clock::time_point::max()) ctx = ctx.WithTimeout(std::chrono::seconds(15));
  std::string id = fmt::format("vesk-{}", ++st_->seq);
  std::future<ctrlReply> reply;
  {
    std::lock_guard lk(st_->pendingMu);
    if (st_->closed) return Fail(Code::kUnavailable, st_->closeErr.empty() ? kClosedText : st_->closeErr);
    reply = st_->pending[id].get_future();
  }
  auto req = jsx::NewObject();
  if (payload) {
    for (const auto& [k, v] : payload->entries()) req->Set(k, v);
  }
  req->Set("subtype", std::string(subtype));
  auto frame = jsx::Obj({{"type", "control_request"}, {"request_id", id}, {"request", req}});
  // Forgets the call; false when its reply is already on the way.
  auto drop = [st = st_, id] {
    std::lock_guard lk(st->pendingMu);
    return st->pending.erase(id) > 0;
  };
  std::string line = TRY(jsx::Marshal(frame));
  line += '\n';
  // A write that fails later (the program stopped reading) fails the call.
  std::weak_ptr<State> weak = st_;
  auto onFail = [weak, id](const std::string& err) {
    auto st = weak.lock();
    if (!st) return;
    std::optional<std::promise<ctrlReply>> slot;
    {
      std::lock_guard lk(st->pendingMu);
      auto it = st->pending.find(id);
      if (it == st->pending.end()) return;
      slot = std::move(it->second);
      st->pending.erase(it);
    }
    slot->set_value(ctrlReply{.ok = false, .errMsg = err});
  };
  if (auto s = st_->enqueue(std::move(line), onFail); !s) {
    if (drop()) return std::unexpected(s.error());
  }
  for (;;) {
    auto step = std::min(ctx.deadline, agent::Ctx::Clock::now() + std::chrono::milliseconds(50));
    if (reply.wait_until(step) == std::future_status::ready) break;
    bool canceled = ctx.stop.stop_requested();
    if (!canceled && agent::Ctx::Clock::now() < ctx.deadline) continue;
    if (drop()) {
      return canceled ? Fail(Code::kCanceled, "context canceled")
                      : Fail(Code::kTimeout, "context deadline exceeded");
    }
    // Taken by the reader or the writer a moment ago: its value follows.
    reply.wait();
    break;
  }
  ctrlReply r = reply.get();
  if (r.ok) return std::move(r.payload);
  return Fail(Code::kUnknown, r.errMsg.empty() ? fmt::format("控制请求失败：{}", subtype) : r.errMsg);
}

Status Conn::Respond(std::string_view requestID, bool ok, const jsx::Value& response, std::string_view errText) {
  auto inner = jsx::NewObject();
  if (ok) {
    inner->Set("subtype", "success");
    inner->Set("request_id", std::string(requestID));
    inner->Set("response", response.IsAbsent() ? jsx::Value(jsx::NewObject()) : response);
  } else {
    inner->Set("subtype", "error");
    inner->Set("request_id", std::string(requestID));
    inner->Set("error", errText.empty() ? std::string("宿主拒绝请求") : std::string(errText));
  }
  return writeJSON(jsx::Obj({{"type", "control_response"}, {"response", inner}}));
}

void Conn::Close() {
  State& st = *st_;
  {
    std::unique_lock lk(st.closeMu);
    if (st.closeState == 2) return;
    if (st.closeState == 1) {
      st.closeCv.wait(lk, [&] { return st.closeState == 2; });
      return;
    }
    st.closeState = 1;
  }
  // The writer closes the program's input once what is queued is written;
  // a write stuck on a program that stopped reading ends with the kill below.
  {
    std::lock_guard lk(st.writeMu);
    st.inputClosing = true;
  }
  st.writeCv.notify_all();
  st.finish(kClosedText);
  (void)st.pg->WaitFor(std::chrono::milliseconds(1200));
  (void)st.pg->Kill();
  {
    std::lock_guard lk(st.closeMu);
    st.closeState = 2;
  }
  st.closeCv.notify_all();
}

}  // namespace vesk::claude
