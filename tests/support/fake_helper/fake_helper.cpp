/*
 * Drives a separate helper program from a test over a control socket that lies beside the helper's
 * own. Start launches the program and connects, while Attach connects to one that already runs.
 * After that an operation is one line of JSON sent by `command`, which reads one line back and
 * turns an `error` member into a failed Result. A mutex covers the whole exchange, so calls from
 * several threads take turns and cannot read each other's answers.
 */
#include "support/fake_helper/fake_helper.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <thread>

#include <fmt/format.h>

#include "localipc/localipc.h"
#include "osutil/procgroup.h"
#include "support/fake_helper/media.h"

namespace vesk::testsupport {
namespace {

std::string socketOf(const std::string& home) { return home + "/computer-helper.sock"; }

bool exists(const std::string& path) {
  struct stat st {};
  // lstat succeeds for any kind of file, even a dangling link: the name is there, which does not
  // prove that anyone listens.
  return ::lstat(path.c_str(), &st) == 0;
}

// Text that is not JSON is passed on as a plain string instead of being refused.
jsx::Value parseOr(std::string_view json) {
  if (json.empty()) return {};
  auto v = jsx::Decode(json);
  return v ? *v : jsx::Value(std::string(json));
}

// Packs three bytes into 24 bits and cuts them into four 6-bit indices, with `=` for missing
// bytes. "M" (0x4D) makes n = 0x4D0000, indices 19 and 16, and so "TQ==". The casts to uint8_t
// keep bytes from 0x80 up from spreading their sign over the other bits.
std::string base64(std::string_view in) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < in.size(); i += 3) {
    uint32_t n = static_cast<uint8_t>(in[i]) << 16;
    if (i + 1 < in.size()) n |= static_cast<uint8_t>(in[i + 1]) << 8;
    if (i + 2 < in.size()) n |= static_cast<uint8_t>(in[i + 2]);
    out += kAlphabet[(n >> 18) & 63];
    out += kAlphabet[(n >> 12) & 63];
    out += i + 1 < in.size() ? kAlphabet[(n >> 6) & 63] : '=';
    out += i + 2 < in.size() ? kAlphabet[n & 63] : '=';
  }
  return out;
}

}  // namespace

std::vector<std::string> FakeHelper::ClipFrames(bool hevc) {
  // Reads the fixture anew on each call and gives one string per access unit, in the order they
  // were cut.
  auto frames = media::CutAccessUnits(
      media::readFile(std::string(VESK_FAKE_HELPER_FIXTURES) + (hevc ? "/clip.h265" : "/clip.h264")), hevc);
  std::vector<std::string> out;
  out.reserve(frames.size());
  for (auto& f : frames) out.push_back(std::move(f.data));
  return out;
}

std::string FakeHelper::Program() { return VESK_FAKE_HELPER; }

Result<std::unique_ptr<FakeHelper>> FakeHelper::Start(const std::string& home, std::string_view probe) {
  std::unique_ptr<FakeHelper> h(new FakeHelper());
  h->home_ = home;
  osutil::Command cmd{.program = Program(), .args = {socketOf(home), home}};
  cmd.env = std::vector<std::string>();
  // The child gets a copy of this process's environment, with the probe added at the end.
  for (char** e = environ; *e; ++e) cmd.env->emplace_back(*e);
  cmd.env->push_back(fmt::format("VESK_FAKE_HELPER_PROBE={}", probe));
  cmd.err = osutil::Stdio::kInherit;
  cmd.dieWithParent = true;
  h->proc_ = TRY(osutil::StartProcGroup(std::move(cmd)));
  // `proc_` is already set here, which lets connect give up as soon as the program exits instead
  // of trying for the full ten seconds.
  TRY(h->connect(std::chrono::seconds(10)));
  // The helper socket comes right after the control socket.
  for (int i = 0; i < 2000 && !exists(socketOf(home)); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  return h;
}

// `proc_` stays unset, so destroying this object closes only the control connection and does not
// stop the helper.
Result<std::unique_ptr<FakeHelper>> FakeHelper::Attach(const std::string& home, std::chrono::milliseconds within) {
  std::unique_ptr<FakeHelper> h(new FakeHelper());
  h->home_ = home;
  TRY(h->connect(within));
  return h;
}

// Dials again every 5 ms, since the socket may not be there yet. The clock is read only after a
// failed try, so a zero `within` still tries once.
Status FakeHelper::connect(std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  const std::string path = socketOf(home_) + ".ctl";
  for (;;) {
    auto c = localipc::DialEndpoint(path, localipc::After(std::chrono::milliseconds(500)));
    if (c) {
      std::lock_guard lock(mu_);
      // The descriptor now belongs to this object, and the destructor closes it.
      ctl_ = c->ReleaseFd();
      // Commands wait for their answer.
      ::fcntl(ctl_, F_SETFL, ::fcntl(ctl_, F_GETFL) & ~O_NONBLOCK);
      return {};
    }
    if (std::chrono::steady_clock::now() >= until) {
      return Fail(Code::kUnavailable, fmt::format("fake helper control socket {}: {}", path, c.error().message));
    }
    if (proc_ && proc_->Exited()) return Fail(Code::kUnavailable, "fake helper exited at start");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

FakeHelper::~FakeHelper() {
  {
    std::lock_guard lock(mu_);
    if (ctl_ >= 0) ::close(ctl_);
  }
  if (proc_) (void)proc_->Close();
}

// Sends one command and blocks until its full answer line is in. The lock is held from send to the
// last recv, because answers carry nothing here that would match them to a command.
Result<jsx::Value> FakeHelper::command(jsx::ObjectPtr cmd) {
  std::string line = TRY(cmd->MarshalJSON()) + "\n";
  std::lock_guard lock(mu_);
  if (ctl_ < 0) return Fail(Code::kUnavailable, "fake helper not connected");
  // Without MSG_NOSIGNAL, writing to a helper that has gone would raise SIGPIPE, which by default
  // ends the test process.
  if (::send(ctl_, line.data(), line.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(line.size())) {
    return Fail(Error::FromErrno("send to fake helper", errno));
  }
  std::string in;
  char buf[65536];
  // One answer may arrive in several pieces, so they are gathered up to the newline. An
  // interrupted recv is retried, while 0 means that the helper closed the connection.
  while (in.find('\n') == std::string::npos) {
    const ssize_t n = ::recv(ctl_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return Fail(Code::kUnavailable, "fake helper went away");
    in.append(buf, static_cast<size_t>(n));
  }
  // Whatever follows the first newline is dropped, which relies on the helper sending exactly one
  // line per command.
  jsx::Value v = TRY(jsx::Decode(in.substr(0, in.find('\n'))));
  if (const jsx::Value& e = jsx::Get(v, "error"); !e.IsAbsent()) return Fail(Code::kInvalid, jsx::Str(e));
  return v;
}

Status FakeHelper::Answer(std::string_view method, const HelperAnswer& a, int times) {
  auto ans = jsx::NewObject();
  // An error wins over a result when both are set; with neither, the answer object names neither.
  if (!a.errorCode.empty() || !a.errorMessage.empty()) {
    ans->Set("error", jsx::Obj({{"code", a.errorCode}, {"message", a.errorMessage}}));
  } else if (!a.result.empty()) {
    ans->Set("result", TRY(jsx::Decode(a.result)));
  }
  if (a.delay.count() > 0) ans->Set("delayMs", static_cast<int64_t>(a.delay.count()));
  if (a.silent) ans->Set("silent", true);
  if (a.hangup) ans->Set("hangup", true);
  TRY(command(jsx::Obj({{"cmd", "answer"}, {"method", method}, {"answer", ans}, {"times", times}})));
  return {};
}

Status FakeHelper::Probe(std::string_view json) {
  // Broken JSON fails in the inner TRY, before anything is sent.
  TRY(command(jsx::Obj({{"cmd", "probe"}, {"probe", TRY(jsx::Decode(json))}})));
  return {};
}

Status FakeHelper::ExitOnYield(bool on) {
  TRY(command(jsx::Obj({{"cmd", "exitOnYield"}, {"on", on}})));
  return {};
}

Result<int> FakeHelper::Notify(std::string_view method, std::string_view params) {
  auto cmd = jsx::Obj({{"cmd", "notify"}, {"method", method}});
  // Unlike in Probe, text that does not parse still goes out, as a string, so a test can send odd
  // params.
  if (!params.empty()) cmd->Set("params", parseOr(params));
  jsx::Value r = TRY(command(cmd));
  return static_cast<int>(jsx::Num(jsx::Get(r, "sent")));
}

Result<std::vector<HelperRequest>> FakeHelper::Requests() {
  jsx::Value r = TRY(command(jsx::Obj({{"cmd", "requests"}})));
  std::vector<HelperRequest> out;
  // An answer without a list gives an empty vector, not an error.
  if (const jsx::List* l = jsx::Get(r, "requests").AsList()) {
    for (const jsx::Value& e : *l) {
      out.push_back(HelperRequest{.conn = static_cast<int>(jsx::Num(jsx::Get(e, "conn"))),
                                  .id = static_cast<int64_t>(jsx::Num(jsx::Get(e, "id"))),
                                  .method = jsx::Str(jsx::Get(e, "method")),
                                  .params = jsx::Get(e, "params"),
                                  .token = jsx::Str(jsx::Get(e, "token")),
                                  .tokenOK = jsx::Truthy(jsx::Get(e, "tokenOK"))});
    }
  }
  return out;
}

size_t FakeHelper::Count(std::string_view method) {
  auto all = Requests();
  // A failed command counts as no requests, so WaitRequests keeps polling until its limit instead
  // of stopping early.
  if (!all) return 0;
  size_t n = 0;
  for (const auto& r : *all) n += r.method == method;
  return n;
}

bool FakeHelper::WaitRequests(std::string_view method, size_t n, std::chrono::milliseconds within) {
  const auto until = std::chrono::steady_clock::now() + within;
  for (;;) {
    // Each round fetches the whole list again. The count is checked before the clock, so a zero
    // `within` still asks once, and n = 0 holds at once.
    if (Count(method) >= n) return true;
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
}

Result<int> FakeHelper::Open() {
  // The `requests` answer also carries the numbers `open` and `streams`, so Open and Streams need
  // no command of their own.
  jsx::Value r = TRY(command(jsx::Obj({{"cmd", "requests"}})));
  return static_cast<int>(jsx::Num(jsx::Get(r, "open")));
}

Status FakeHelper::HangUp() {
  TRY(command(jsx::Obj({{"cmd", "hangup"}})));
  return {};
}

// Tells whether the helper still answers on the control connection, which is more than its process
// existing.
bool FakeHelper::Alive() { return Open().has_value(); }

Status FakeHelper::Stream(const StreamScript& s) {
  // These four fields are sent on each call, whereas Answer leaves out the delay and flags that
  // are not set.
  TRY(command(jsx::Obj({{"cmd", "stream"},
                        {"script", jsx::Obj({{"fps", s.fps},
                                             {"synthBytes", static_cast<int64_t>(s.synthBytes)},
                                             {"breakAfter", s.breakAfter},
                                             {"silence", s.silence}})}})));
  return {};
}

Status FakeHelper::AudioEnd() {
  TRY(command(jsx::Obj({{"cmd", "audioEnd"}})));
  return {};
}

Result<int> FakeHelper::BreakStreams() {
  jsx::Value r = TRY(command(jsx::Obj({{"cmd", "breakStreams"}})));
  return static_cast<int>(jsx::Num(jsx::Get(r, "broken")));
}

Result<int> FakeHelper::Streams() {
  jsx::Value r = TRY(command(jsx::Obj({{"cmd", "requests"}})));
  return static_cast<int>(jsx::Num(jsx::Get(r, "streams")));
}

Status FakeHelper::UnlockPassword(std::string_view password) {
  // Base64 carries bytes that are not valid UTF-8 through JSON unchanged.
  TRY(command(jsx::Obj({{"cmd", "unlockSecret"}, {"secretBase64", password.empty() ? "" : base64(password)}})));
  return {};
}

}  // namespace vesk::testsupport
