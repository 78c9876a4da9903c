#include "codebuddy/login.h"

#include <condition_variable>
#include <cstdlib>
#include <future>
#include <mutex>
#include <optional>
#include <stop_token>
#include <thread>

#include "agent/login.h"
#include "base/strings.h"
#include "clikit/npmerr.h"
#include "clikit/stream.h"
#include "codebuddy/auth.h"
#include "codebuddy/home.h"
#include "jsonrpc/conn.h"
#include "jsx/jsx.h"
#include "osutil/browser.h"
#include "osutil/process.h"
#include "osutil/procgroup.h"

namespace vesk::codebuddy {

namespace {

using SteadyClock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr int64_t kLoginLineMax = 4 << 20;
constexpr int64_t kLogoutLineMax = 1 << 20;
constexpr auto kLogoutLimit = 20s;
// After the authenticate reply the program may still be writing its
// credentials: its input is closed and it gets this long to exit by itself.
constexpr auto kExitGrace = 3s;
constexpr size_t kLogoutMessageMax = 160;
constexpr std::string_view kLogoutRequestID = "vesk-cb-logout-1";

std::mutex hooksMu;
LoginTimings& timings() {
  static LoginTimings t;  // guarded by hooksMu
  return t;
}
std::function<Status(std::string_view)>& opener() {
  static std::function<Status(std::string_view)> fn;  // guarded by hooksMu
  return fn;
}
LoginTimings currentTimings() {
  std::lock_guard lock(hooksMu);
  return timings();
}

// The active login, one for the process.
struct LoginRecord {
  std::function<void()> cancel;
  uint64_t generation = 0;
  bool running = false;
  std::string program;
  std::string address;
  SteadyClock::time_point addressAt{};
  std::function<void(bool)> onDone;

  void clearLocked() {
    cancel = nullptr;
    running = false;
    program.clear();
    address.clear();
    addressAt = {};
    onDone = nullptr;
  }
};

std::mutex loginMu;
LoginRecord& record() {
  static LoginRecord r;  // guarded by loginMu
  return r;
}

// A child's standard input, written by one task and closed by another.
struct Input {
  std::mutex mu;
  osutil::UniqueFd fd;  // guarded by mu

  Status Write(std::string_view line) {
    std::lock_guard lock(mu);
    if (!fd) return Fail(Code::kIO, "input closed");
    return osutil::WriteAll(fd.Get(), std::string(line) + "\n");
  }
  void Close() {
    std::lock_guard lock(mu);
    fd.Reset();
  }
};

// The address and the outcome of one login, each filled once. Both the
// start call and the waiter read the outcome, so a login that ends while the
// start call still waits is reported the same way to both.
struct Attempt {
  std::mutex mu;
  std::condition_variable cv;
  std::string address;         // guarded by mu
  std::optional<bool> outcome;  // guarded by mu

  void offerAddress(const std::string& a) {
    {
      std::lock_guard lock(mu);
      if (!address.empty()) return;
      address = a;
    }
    cv.notify_all();
  }
  void offerOutcome(bool ok) {
    {
      std::lock_guard lock(mu);
      if (outcome) return;
      outcome = ok;
    }
    cv.notify_all();
  }
};

// Runs a function once, from whichever task gets there first.
class Once {
 public:
  explicit Once(std::function<void()> fn) : fn_(std::move(fn)) {}
  void operator()() { std::call_once(flag_, [this] { if (fn_) fn_(); }); }

 private:
  std::once_flag flag_;
  std::function<void()> fn_;
};

bool browserAllowed(bool remote) {
  if (remote) return false;
  const char* v = std::getenv("VESK_NO_BROWSER");
  return !(v && std::string_view(v) == "1");
}

Status openInBrowser(const std::string& address) {
  std::function<Status(std::string_view)> fn;
  {
    std::lock_guard lock(hooksMu);
    fn = opener();
  }
  return fn ? fn(address) : osutil::OpenBrowser(address);
}

std::string idText(const jsx::Value& line) {
  const jsx::Value& id = jsx::Get(line, "id");
  if (id.IsAbsent()) return "";
  return std::string(TrimSpace(jsx::Marshal(id).value_or("")));
}

std::string rawOf(const jsx::Value& v) { return v.IsAbsent() ? "" : jsx::Marshal(v).value_or(""); }

// The first valid login address a message announces, or empty.
std::string announcedAddress(const jsx::Value& params) {
  for (std::string_view key : {"authUrl", "loginUrl", "url"}) {
    std::string a(TrimSpace(jsx::Str(jsx::Get(params, key))));
    if (a.empty()) continue;
    auto valid = agent::ValidateLoginURL("codebuddy", a);
    return valid ? *valid : "";
  }
  return "";
}

void readLogin(osutil::UniqueFd out, std::shared_ptr<Input> in, std::shared_ptr<osutil::ProcGroup> proc,
               std::shared_ptr<Attempt> attempt, uint64_t gen) {
  jsonrpc::LineReader reader(out.Get());
  bool authSent = false;
  for (;;) {
    jsonrpc::LineReader::Line line = reader.ReadLineLimited(kLoginLineMax);
    if (line.text.starts_with("{")) {
      auto msg = jsx::Decode(line.text);
      if (msg && msg->AsObject()) {
        const std::string id = idText(*msg);
        const jsx::Value& err = jsx::Get(*msg, "error");
        const jsx::Value& params = jsx::Get(*msg, "params");
        if (id == "1" && !authSent) {
          if (!err.IsAbsent()) {
            attempt->offerOutcome(false);
            in->Close();
            (void)proc->Kill();
            return;
          }
          const std::string method = pickCodeBuddyAuthMethod(rawOf(jsx::Get(*msg, "result")));
          auto req = jsx::Obj({{"jsonrpc", "2.0"}, {"id", 2}, {"method", "authenticate"},
                               {"params", jsx::Obj({{"methodId", method}})}});
          if (!in->Write(jsx::Marshal(jsx::Value(req)).value_or(""))) {
            attempt->offerOutcome(false);
            in->Close();
            (void)proc->Kill();
            return;
          }
          authSent = true;
        } else if (!jsx::Str(jsx::Get(*msg, "method")).empty() && !params.IsAbsent()) {
          if (std::string a = announcedAddress(params); !a.empty()) {
            {
              std::lock_guard lock(loginMu);
              LoginRecord& r = record();
              if (r.generation == gen && r.running) {
                r.address = a;
                r.addressAt = SteadyClock::now();
              }
            }
            attempt->offerAddress(a);
          }
        } else if (id == "2") {
          attempt->offerOutcome(err.IsAbsent());
          in->Close();
          (void)proc->Terminate(kExitGrace);
          return;
        }
      }
    }
    if (line.err) return;
  }
}

void waitLogin(std::shared_ptr<osutil::ProcGroup> proc, std::shared_ptr<Input> in, std::shared_ptr<Attempt> attempt,
               std::shared_ptr<std::stop_source> stop, std::shared_future<void> readerDone,
               std::shared_ptr<Once> cleanup, uint64_t gen, std::chrono::milliseconds limit) {
  const auto end = SteadyClock::now() + limit;
  std::optional<osutil::ExitStatus> st;
  while (!(st = proc->WaitFor(50ms))) {
    if (stop->stop_requested() || SteadyClock::now() >= end) {
      (void)proc->Kill();
      st = proc->Wait();
      break;
    }
  }
  in->Close();
  (void)proc->Kill();  // what the program left behind, so its output ends
  readerDone.wait_for(2s);
  (*cleanup)();
  attempt->offerOutcome(st->Success());
  bool ok;
  {
    std::lock_guard lock(attempt->mu);
    ok = attempt->outcome.value_or(false);
  }
  std::function<void(bool)> cb;
  {
    std::lock_guard lock(loginMu);
    LoginRecord& r = record();
    if (r.generation != gen) return;
    cb = std::move(r.onDone);
    r.clearLocked();
  }
  ForgetAuth();
  if (ok) MarkAuth(true);
  if (cb) cb(ok);
}

void clearIfCurrent(uint64_t gen) {
  std::lock_guard lock(loginMu);
  if (record().generation == gen) record().clearLocked();
}

}  // namespace

void SetLoginTimingsForTesting(const LoginTimings& t) {
  std::lock_guard lock(hooksMu);
  timings() = t;
}

void SetBrowserOpenerForTesting(std::function<Status(std::string_view)> open) {
  std::lock_guard lock(hooksMu);
  opener() = std::move(open);
}

std::string ActiveLoginURL() {
  const auto offered = currentTimings().addressOffered;
  std::lock_guard lock(loginMu);
  const LoginRecord& r = record();
  if (!r.running || r.address.empty() || SteadyClock::now() - r.addressAt > offered) return "";
  return r.address;
}

bool isLoginRunning() {
  std::lock_guard lock(loginMu);
  return record().running;
}

void clearActiveLoginURL() {
  std::lock_guard lock(loginMu);
  record().address.clear();
  record().addressAt = {};
}

void cancelActiveLogin() {
  std::function<void()> cancel;
  {
    std::lock_guard lock(loginMu);
    LoginRecord& r = record();
    ++r.generation;
    cancel = std::move(r.cancel);
    r.clearLocked();
  }
  if (cancel) cancel();
}

std::string pickCodeBuddyAuthMethod(std::string_view initializeResult) {
  auto v = jsx::Decode(initializeResult);
  const jsx::List* methods = v ? jsx::Get(*v, "authMethods").AsList() : nullptr;
  if (!methods) return "internal";
  for (const jsx::Value& m : *methods) {
    std::string id(TrimSpace(jsx::Str(jsx::Get(m, "id"))));
    if (AsciiEqualFold(id, "internal")) return id;
  }
  for (const jsx::Value& m : *methods) {
    std::string id(TrimSpace(jsx::Str(jsx::Get(m, "id"))));
    if (!id.empty()) return id;
  }
  return "internal";
}

std::pair<std::string, agent::MaybeFail> StartLoginWithOptions(std::string_view openMode,
                                                               std::function<void(bool)> onDone) {
  auto mode = agent::NormalizeLoginOpenMode(openMode);
  if (!mode) return {"", agent::NewFail(400, mode.error().message)};
  const bool remote = *mode == "remote";
  auto argv = CommandSpec(false);
  if (!argv || argv->empty()) return {"", agent::NewFail(409, "这台电脑上没有安装 WorkBuddy CLI")};
  const std::string program = argv->front();
  const LoginTimings t = currentTimings();

  // An address captured a moment ago is offered again without a new process.
  std::string reused;
  {
    std::lock_guard lock(loginMu);
    LoginRecord& r = record();
    if (r.running && r.program == program && !r.address.empty() && SteadyClock::now() - r.addressAt <= t.addressOffered) {
      reused = r.address;
      if (onDone) r.onDone = std::move(onDone);
    }
  }
  if (!reused.empty()) {
    if (browserAllowed(remote) && !openInBrowser(reused))
      return {reused, agent::NewFail(409, "无法打开系统浏览器，请复制登录链接手动打开")};
    return {reused, std::nullopt};
  }

  auto shim = agent::CreateNoopBrowserShim();
  if (!shim) return {"", agent::NewFail(500, "无法准备 WorkBuddy 登录环境，请重试")};
  auto cleanup = std::make_shared<Once>(shim->cleanup);

  osutil::Command cmd{.program = program,
                      .args = std::vector<std::string>(argv->begin() + 1, argv->end()),
                      .env = agent::ApplySilentBrowserEnv(SubprocessEnv(program, ""), shim->script, shim->dir)};
  cmd.in = osutil::Stdio::kPipe;
  cmd.out = osutil::Stdio::kPipe;

  auto stop = std::make_shared<std::stop_source>();
  uint64_t gen;
  std::function<void()> prev;
  {
    std::lock_guard lock(loginMu);
    LoginRecord& r = record();
    gen = ++r.generation;
    prev = std::move(r.cancel);
    r.cancel = [stop] { stop->request_stop(); };
    r.running = true;
    r.program = program;
    r.address.clear();
    r.addressAt = {};
    r.onDone = std::move(onDone);
  }
  if (prev) prev();

  auto started = osutil::StartProcGroup(std::move(cmd));
  if (!started) {
    (*cleanup)();
    clearIfCurrent(gen);
    return {"", agent::NewFail(409, "无法启动 WorkBuddy 登录进程，请重试")};
  }
  std::shared_ptr<osutil::ProcGroup> proc = std::move(*started);
  auto in = std::make_shared<Input>();
  in->fd = proc->TakeStdin();
  osutil::UniqueFd out = proc->TakeStdout();

  auto init = jsx::Obj({{"jsonrpc", "2.0"}, {"id", 1}, {"method", "initialize"},
                        {"params", jsx::Obj({{"protocolVersion", 1}, {"clientCapabilities", jsx::NewObject()}})}});
  if (!in->Write(jsx::Marshal(jsx::Value(init)).value_or(""))) {
    in->Close();
    (void)proc->Kill();
    (*cleanup)();
    clearIfCurrent(gen);
    return {"", agent::NewFail(409, "WorkBuddy 登录连接失败，请重试")};
  }

  auto attempt = std::make_shared<Attempt>();
  std::packaged_task<void()> readTask(
      [out = std::make_shared<osutil::UniqueFd>(std::move(out)), in, proc, attempt, gen]() mutable {
        readLogin(std::move(*out), in, proc, attempt, gen);
      });
  std::shared_future<void> readerDone = readTask.get_future().share();
  std::thread(std::move(readTask)).detach();
  std::thread(waitLogin, proc, in, attempt, stop, readerDone, cleanup, gen, t.processLimit).detach();

  std::unique_lock lock(attempt->mu);
  attempt->cv.wait_for(lock, t.firstWait, [&] { return !attempt->address.empty() || attempt->outcome.has_value(); });
  std::string address = attempt->address;
  const std::optional<bool> outcome = attempt->outcome;
  lock.unlock();

  if (address.empty() && outcome) {
    if (!*outcome) return {"", agent::NewFail(409, "无法启动 WorkBuddy 登录，请在终端运行 codebuddy 完成登录")};
    return {"", std::nullopt};
  }
  if (address.empty()) address = ActiveLoginURL();
  if (!address.empty() && browserAllowed(remote)) (void)openInBrowser(address);
  return {address, std::nullopt};
}

agent::MaybeFail Logout(const agent::Ctx& ctx) {
  const std::string program = Program();
  if (program.empty()) return agent::NewFail(409, "这台电脑上没有安装 WorkBuddy CLI");
  cancelActiveLogin();

  osutil::Command cmd{.program = program,
                      .args = {"--print", "--input-format", "stream-json", "--output-format", "stream-json"},
                      .env = SubprocessEnv(program, "")};
  cmd.in = osutil::Stdio::kPipe;
  cmd.out = osutil::Stdio::kPipe;
  auto started = osutil::StartProcGroup(std::move(cmd));
  if (!started) return agent::NewFail(502, "无法启动 WorkBuddy 退出登录进程，请重试");
  std::shared_ptr<osutil::ProcGroup> proc = std::move(*started);
  auto in = std::make_shared<Input>();
  in->fd = proc->TakeStdin();
  auto stopProc = [&] {
    in->Close();
    (void)proc->Kill();
    proc->Wait();
  };

  auto req = jsx::Obj({{"type", "control_request"},
                       {"request_id", kLogoutRequestID},
                       {"request", jsx::Obj({{"subtype", "logout"}})}});
  if (!in->Write(jsx::Marshal(jsx::Value(req)).value_or(""))) {
    stopProc();
    return agent::NewFail(502, "发送 WorkBuddy 退出登录请求失败，请重试");
  }

  struct Result {
    std::mutex mu;
    std::condition_variable_any cv;
    std::optional<std::pair<bool, std::string>> res;  // guarded by mu: (ok, message)
  };
  auto result = std::make_shared<Result>();
  std::thread([out = proc->TakeStdout(), result] {
    jsonrpc::LineReader reader(out.Get());
    std::pair<bool, std::string> res{false, ""};
    for (;;) {
      jsonrpc::LineReader::Line line = reader.ReadLineLimited(kLogoutLineMax);
      if (line.text.starts_with("{")) {
        auto msg = jsx::Decode(line.text);
        const jsx::Value& resp = msg ? jsx::Get(*msg, "response") : jsx::Value();
        if (msg && jsx::Str(jsx::Get(*msg, "type")) == "control_response" &&
            jsx::Str(jsx::Get(resp, "request_id")) == kLogoutRequestID) {
          if (AsciiEqualFold(jsx::Str(jsx::Get(resp, "subtype")), "success")) {
            res = {true, ""};
          } else {
            std::string m(TrimSpace(jsx::Str(jsx::Get(resp, "error"))));
            if (m.empty()) m = TrimSpace(jsx::Str(jsx::Path(resp, {"response", "message"})));
            res = {false, std::move(m)};
          }
          break;
        }
      }
      if (line.err) break;
    }
    {
      std::lock_guard lock(result->mu);
      result->res = std::move(res);
    }
    result->cv.notify_all();
  }).detach();

  const auto deadline = std::min(ctx.deadline, SteadyClock::now() + kLogoutLimit);
  std::unique_lock lock(result->mu);
  std::stop_token stopToken = ctx.stop;
  result->cv.wait_until(lock, stopToken, deadline, [&] { return result->res.has_value(); });
  std::optional<std::pair<bool, std::string>> res = result->res;
  lock.unlock();
  stopProc();
  if (!res) {
    if (ctx.stop.stop_requested()) return agent::NewFail(409, "操作已取消");
    return agent::NewFail(504, "退出 WorkBuddy 登录超时，请重试");
  }
  if (res->first) {
    ForgetAuth();
    MarkAuth(false);
    return std::nullopt;
  }
  // The agent's words may carry a token or a signed address: masked first.
  std::string msg = clikit::CutRunes(clikit::SanitizeLine(res->second), kLogoutMessageMax);
  if (msg.empty()) return agent::NewFail(502, "退出 WorkBuddy 登录失败，请重试");
  return agent::NewFail(502, "退出 WorkBuddy 登录失败：" + msg);
}

}  // namespace vesk::codebuddy
