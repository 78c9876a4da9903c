/*
 * Runs the relay script as a child process and drives it over a small HTTP control port. `Start`
 * picks the ports, launches the child and takes host key and CA file from its ready line; nearly
 * all other methods are thin wrappers that post JSON through `ControlCall` or read parts of the
 * state back. The helpers for the ready line and control calls are free functions, shared with the
 * push service fake.
 */
#include "support/fake_relay/fake_relay.h"

#include <poll.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "testkit/testkit.h"
#include "tunnel/tunnel.h"

namespace vesk::e2e {

// Waits for one line under a single overall deadline: the time left is worked out anew on each
// pass, so a child that trickles bytes cannot stretch the limit.
Result<std::string> ReadReadyLine(int fd, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  std::string line;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Fail(Code::kTimeout, "fake did not start in time");
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    // A time-out or an interrupted poll goes round again, and the deadline check above decides
    // whether to give up.
    if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char c;
    // Reads a byte at a time so that nothing after the line feed is taken from the pipe.
    ssize_t n = ::read(fd, &c, 1);
    // End of file means the child exited early; whatever it printed so far goes into the error.
    if (n <= 0) return Fail(Code::kUnavailable, "fake ended before it listened: " + line);
    if (c == '\n') return line;
    line += c;
  }
}

const std::string& FakeRelay::Script() {
  static const std::string path = VESK_FAKE_RELAY;
  return path;
}

Result<std::unique_ptr<FakeRelay>> FakeRelay::Start(const std::string& dir) {
  std::unique_ptr<FakeRelay> r(new FakeRelay);
  r->sshPort_ = testkit::FreePort();
  r->controlPort_ = testkit::FreePort();
  r->httpsPort_ = testkit::FreePort();
  osutil::Command cmd{.program = "/usr/bin/python3",
                      .args = {Script(), "--dir", dir, "--ssh-port", std::to_string(r->sshPort_), "--control-port",
                               std::to_string(r->controlPort_), "--https-port", std::to_string(r->httpsPort_),
                               "--name", "relay.test", "--name", "*.relay.test"},
                      .in = osutil::Stdio::kPipe,
                      .out = osutil::Stdio::kPipe,
                      .err = osutil::Stdio::kInherit,
                      .dieWithParent = true};
  r->proc_ = TRY(osutil::StartProcGroup(std::move(cmd)));
  r->stdin_ = r->proc_->TakeStdin();
  osutil::UniqueFd out = r->proc_->TakeStdout();
  // The child reports its keys in this line, so nothing can connect to it before this point.
  std::string line = TRY(ReadReadyLine(out.Get(), std::chrono::seconds(20)));
  jsx::Value ready = TRY(jsx::Decode(line));
  r->hostKey_ = jsx::Str(jsx::Get(ready, "hostKey"));
  r->caFile_ = jsx::Str(jsx::Get(ready, "caFile"));
  r->dir_ = dir;
  // Clients need the host key to recognise the relay, so a ready line without one counts as a
  // failed start.
  if (r->hostKey_.empty()) return Fail(Code::kUnknown, "fake relay gave no host key: " + line);
  return r;
}

// Registers the key of the current environment's home for `user`; `AddHomeKey` does the same for
// another home.
Result<std::unique_ptr<FakeRelay>> FakeRelay::StartFor(const std::string& dir, std::string_view user) {
  auto r = TRY(Start(dir));
  TRY(r->AddKey(user, TRY(tunnel::EnsureKey())));
  return r;
}

FakeRelay::~FakeRelay() {
  stdin_ = osutil::UniqueFd();  // the fake ends with its standard input
  if (proc_ && !proc_->WaitFor(std::chrono::seconds(2))) (void)proc_->Kill();
}

Result<jsx::Value> FakeRelay::Control(std::string_view method, std::string_view path, const jsx::Value& body) {
  return ControlCall(controlPort_, method, path, body);
}

Status FakeRelay::AddHomeKey(std::string_view user, const std::string& home) {
  // Must be set before `EnsureKey` runs, so that the key comes from `home`.
  testkit::ScopedEnv env("VESK_HOME", home);
  return AddKey(user, TRY(tunnel::EnsureKey()));
}

// Gives the port of the last forward in the list, or 0 when there is none or the state could not
// be read, so callers can poll it.
int FakeRelay::ForwardedPort() {
  auto st = State();
  const jsx::List* fw = st ? jsx::Get(*st, "forwards").AsList() : nullptr;
  if (!fw || fw->empty()) return 0;
  return static_cast<int>(jsx::Num(jsx::Get(fw->back(), "bound")));
}

// Finds a relay number from 5 to 94 whose port for `slot` nobody listens on. The process id picks
// the start, so test processes with neighbouring ids begin apart.
int FreeRelayNumber(int slot) {
  auto listened = [](int port) {
    const int fd = testkit::ConnectLoopback(port);
    if (fd >= 0) ::close(fd);
    return fd >= 0;
  };
  int number = 5 + ::getpid() % 90;
  // With slot 3 and process id 100 the start is 15, port 21503; if that is taken, 16 and port
  // 21603 follow. After 94 comes 5, and the loop stops after one full lap.
  for (int i = 0; i < 90 && listened(20000 + number * 100 + slot); ++i) number = 5 + (number - 4) % 90;
  return number;
}

// Makes one request per connection. Anything but a 200 reply becomes an error that carries the
// full reply text.
Result<jsx::Value> ControlCall(int port, std::string_view method, std::string_view path, const jsx::Value& body) {
  // An absent body is sent as a length of 0, which is how the GET calls work.
  std::string payload = body.IsAbsent() ? "" : TRY(jsx::Marshal(body));
  int fd = testkit::ConnectLoopback(port);
  if (fd < 0) return Fail(Code::kUnavailable, "fake control is not listening");
  osutil::UniqueFd sock(fd);
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                method, path, payload.size(), payload);
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size()))
    return Fail(Code::kIO, "fake control: short write");
  std::string reply;
  char buf[4096];
  // The request asks for the connection to be closed, so end of file marks the end of the reply
  // and no length has to be parsed.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
  size_t split = reply.find("\r\n\r\n");
  if (split == std::string::npos || !reply.starts_with("HTTP/1.1 200"))
    return Fail(Code::kUnknown, fmt::format("fake control {} {}: {}", method, path, reply));
  return jsx::Decode(std::string_view(reply).substr(split + 4));
}

// Like the setters below, passes on a failed control call and drops the reply's content.
Status FakeRelay::AddKey(std::string_view user, std::string_view keyLine) {
  TRY(Control("POST", "/keys", jsx::Obj({{"user", user}, {"key", keyLine}})));
  return {};
}
Status FakeRelay::Override(const jsx::Value& o) {
  TRY(Control("POST", "/override", o));
  return {};
}
Status FakeRelay::SetGroup(const jsx::Value& g) {
  TRY(Control("POST", "/group", g));
  return {};
}
Status FakeRelay::SetModel(const jsx::Value& m) {
  TRY(Control("POST", "/model", m));
  return {};
}
Status FakeRelay::AnswerKeepalives(bool answer) {
  TRY(Control("POST", "/keepalive", jsx::Obj({{"answer", answer}})));
  return {};
}
Status FakeRelay::Clear() {
  TRY(Control("POST", "/clear", jsx::Obj({})));
  return {};
}
Result<jsx::Value> FakeRelay::State() { return Control("GET", "/state"); }
Status FakeRelay::SetEnroll(const jsx::Value& knobs) {
  TRY(Control("POST", "/enroll", knobs));
  return {};
}
Status FakeRelay::SetAdmin(const jsx::Value& knobs) {
  TRY(Control("POST", "/admin", knobs));
  return {};
}
Status FakeRelay::SetReleases(const jsx::Value& knobs) {
  TRY(Control("POST", "/releases", knobs));
  return {};
}
Status FakeRelay::ServeHTTPS(std::string_view path, int status, std::string_view body, const jsx::Value& headers) {
  auto o = jsx::Obj({{"path", path}, {"status", status}, {"body", body}});
  // Without headers the field is left out altogether instead of being sent empty.
  if (!headers.IsAbsent()) o->Set("headers", headers);
  TRY(Control("POST", "/https", jsx::Value(o)));
  return {};
}
// `path` is appended directly to the port, so it has to begin with a slash.
std::string FakeRelay::HTTPSURL(std::string_view path) const {
  return fmt::format("https://127.0.0.1:{}{}", httpsPort_, path);
}
// Points at the SSH port, not the HTTPS port that serves this document.
std::string FakeRelay::EntryDocument() const {
  return *jsx::Marshal(jsx::Value(jsx::Obj(
      {{"instanceId", "inst-fake"}, {"v", 2}, {"host", "127.0.0.1"}, {"port", sshPort_}, {"hostKey", hostKey_}})));
}
// Puts the entry document in place before the invite code is accepted, so an invite never exists
// without its document.
Status FakeRelay::ServeEnrolment() {
  TRY(ServeHTTPS("/enroll-entry.json", 200, EntryDocument()));
  return SetEnroll(jsx::Obj({{"invites", jsx::List{jsx::Value("ABCDEFGH")}}}));
}
// Only builds the description; the user's key still has to be registered with `AddKey`.
group::Tunnel FakeRelay::TunnelAs(std::string_view user, int64_t protocol) const {
  return {.protocol = protocol, .host = "127.0.0.1", .port = sshPort_, .user = std::string(user), .hostKey = hostKey_};
}
// The domain matches the names given to the script in `Start`.
group::Relay FakeRelay::RelayAs(std::string_view user, int64_t protocol) const {
  return {.tenant = "acme", .number = 1, .domain = "relay.test", .tunnel = TunnelAs(user, protocol)};
}
Status FakeRelay::AddPushDevice(std::string_view privateKey) {
  TRY(Control("POST", "/push", jsx::Obj({{"deviceKey", privateKey}})));
  return {};
}
// Uses the same control path as `AddPushDevice`; the fields in the body tell the two apart.
Status FakeRelay::AnswerPush(const jsx::Value& answer, int times) {
  TRY(Control("POST", "/push", jsx::Obj({{"answer", answer}, {"times", times}})));
  return {};
}
// A state without the list gives an empty result; only a failed call is an error. `Log` works the
// same way.
Result<jsx::List> FakeRelay::Pushes() {
  jsx::Value s = TRY(Control("GET", "/pushes"));
  const jsx::List* l = jsx::Get(s, "pushes").AsList();
  return l ? *l : jsx::List{};
}
Result<jsx::List> FakeRelay::Log() {
  jsx::Value s = TRY(State());
  const jsx::List* l = jsx::Get(s, "log").AsList();
  return l ? *l : jsx::List{};
}

}  // namespace vesk::e2e
