#include "power/helper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/strings.h"
#include "jsx/jsx.h"
#include "jsx/record.h"
#include "osutil/power.h"
#include "osutil/unique_fd.h"

namespace vesk::jsx {
template <>
inline constexpr auto kFields<power::helperResponse> = std::tuple{
    F("ok", &power::helperResponse::ok),
    F("code", &power::helperResponse::code, Omit::kEmpty),
    F("error", &power::helperResponse::error, Omit::kEmpty),
    F("lidAwake", &power::helperResponse::lidAwake, Omit::kEmpty),
    F("locked", &power::helperResponse::locked, Omit::kEmpty),
    F("version", &power::helperResponse::version, Omit::kEmpty),
    F("sleepDisabled", &power::helperResponse::sleepDisabled, Omit::kEmpty),
    F("leaseActive", &power::helperResponse::leaseActive, Omit::kEmpty)};
}  // namespace vesk::jsx

namespace vesk::power {
namespace {

using Steady = std::chrono::steady_clock;

constexpr size_t kReplyLimit = 8192;
constexpr size_t kReadChunk = 4096;

// The request line. The buffer is sized up front so that no growth leaves a
// copy of `secret` behind in freed memory; the caller wipes it.
std::string encodeRequest(const std::string& action, int64_t ownerPID, int64_t leaseSec, const std::string& secret,
                          bool onlyIfIdle) {
  std::string out;
  out.reserve(128 + 6 * (action.size() + secret.size()));
  out += "{\"action\":";
  jsx::AppendQuoted(out, action);
  if (ownerPID != 0) out += ",\"ownerPid\":" + std::to_string(ownerPID);
  if (leaseSec != 0) out += ",\"maxDurationSec\":" + std::to_string(leaseSec);
  if (!secret.empty()) {
    out += ",\"secret\":";
    jsx::AppendQuoted(out, secret);
  }
  if (onlyIfIdle) out += ",\"onlyIfIdle\":true";
  out += "}\n";
  return out;
}

int remainingMs(Steady::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Steady::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<int64_t>(left, 1 << 30));
}

// Waits until `fd` is ready for `events`; false on the deadline or an error.
bool waitFor(int fd, short events, Steady::time_point deadline) {
  for (;;) {
    pollfd p{fd, events, 0};
    int r = ::poll(&p, 1, remainingMs(deadline));
    if (r < 0 && errno == EINTR) continue;
    return r > 0;
  }
}

Result<osutil::UniqueFd> dial(const std::string& path, Steady::time_point deadline) {
  sockaddr_un addr{};
  if (path.empty() || path.size() >= sizeof addr.sun_path || path.find('\0') != std::string::npos) {
    return Fail(ErrHelperSetupNeeded());
  }
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  osutil::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (fd.Get() < 0) return Fail(ErrHelperSetupNeeded());
  if (::connect(fd.Get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    if (errno != EINPROGRESS && errno != EAGAIN) return Fail(ErrHelperSetupNeeded());
    if (!waitFor(fd.Get(), POLLOUT, deadline)) return Fail(ErrHelperSetupNeeded());
    int err = 0;
    socklen_t len = sizeof err;
    if (::getsockopt(fd.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
      return Fail(ErrHelperSetupNeeded());
    }
  }
  return fd;
}

bool writeAll(int fd, std::string_view bytes, Steady::time_point deadline) {
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno == EAGAIN && waitFor(fd, POLLOUT, deadline)) continue;
      return false;
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Up to and including the first line feed, at most `kReplyLimit` bytes; the
// end of input ends the line too.
bool readLine(int fd, std::string& line, Steady::time_point deadline) {
  char chunk[kReadChunk];
  while (line.size() < kReplyLimit) {
    if (!waitFor(fd, POLLIN, deadline)) return false;
    size_t want = std::min(sizeof chunk, kReplyLimit - line.size());
    ssize_t n = ::recv(fd, chunk, want, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return false;
    }
    if (n == 0) break;
    std::string_view got(chunk, static_cast<size_t>(n));
    size_t nl = got.find('\n');
    line.append(got.substr(0, nl == std::string_view::npos ? got.size() : nl + 1));
    osutil::ZeroBytes(std::span<char>(chunk, static_cast<size_t>(n)));
    if (nl != std::string_view::npos) break;
  }
  return true;
}

}  // namespace

Result<helperResponse> UnixHelperClient::call(const std::string& action, int64_t ownerPID, int64_t leaseSec,
                                              const std::string& secret, bool onlyIfIdle) const {
  const Duration timeout = Timeout > Duration::zero() ? Timeout : std::chrono::seconds(6);
  const auto deadline = Steady::now() + std::chrono::duration_cast<Steady::duration>(timeout);
  std::string request = encodeRequest(action, ownerPID, leaseSec, secret, onlyIfIdle);
  std::string line;
  line.reserve(kReplyLimit);
  struct Wipe {
    std::string& a;
    std::string& b;
    ~Wipe() {
      osutil::ZeroBytes(a);
      osutil::ZeroBytes(b);
    }
  } wipe{request, line};

  auto fd = dial(SocketPath, deadline);
  if (!fd) return Fail(fd.error());
  if (!writeAll(fd->Get(), request, deadline)) return Fail(ErrNoResponse());
  if (!readLine(fd->Get(), line, deadline)) return Fail(ErrNoResponse());
  auto value = jsx::Decode(TrimSpace(line));
  if (!value || value->AsObject() == nullptr) return Fail(ErrNoResponse());
  helperResponse reply;
  if (!jsx::DecodeInto(*value, reply)) return Fail(ErrNoResponse());
  return reply;
}

helperResponse UnixHelperClient::health() const {
  struct stat st{};
  if (::stat(SocketPath.c_str(), &st) != 0) return {};
  auto reply = call("health", 0, 0, "", false);
  if (!reply || !reply->ok) return {};
  return *reply;
}

Result<bool> UnixHelperClient::disableLidAwake(bool onlyIfIdle) const {
  auto reply = TRY(call("disable-lid-awake", 0, 0, "", onlyIfIdle));
  if (!reply.ok) return Fail(Code::kUnavailable, reply.error);
  return !reply.leaseActive;
}

vesk::Status UnixHelperClient::DisableLidAwake() {
  TRY(disableLidAwake(false));
  return {};
}

vesk::Status UnixHelperClient::EnableLidAwake(int64_t, Duration) { return Fail(ErrHelperUnsupported()); }
vesk::Status UnixHelperClient::Install() { return Fail(ErrHelperUnsupported()); }
vesk::Status UnixHelperClient::InstallWithPassword(std::span<const char>) { return Fail(ErrHelperUnsupported()); }
vesk::Status UnixHelperClient::Uninstall() { return Fail(ErrHelperUnsupported()); }
vesk::Status UnixHelperClient::UninstallWithPassword(std::span<const char>) { return Fail(ErrHelperUnsupported()); }
Outcome<void> UnixHelperClient::UnlockScreen(std::span<const char>) { return std::unexpected(ErrHelperUnsupported()); }

std::pair<bool, bool> UnixHelperClient::ProbeStatus() {
  helperResponse h = health();
  return {h.ok, h.lidAwake};
}

bool UnixHelperClient::Ready() {
  helperResponse h = health();
  return h.ok;
}

helperResponse probeHelper(HelperClient* helper) {
  if (helper == nullptr) return {};
  if (auto* sock = dynamic_cast<UnixHelperClient*>(helper)) return sock->health();
  auto [ready, lease] = helper->ProbeStatus();
  return helperResponse{.ok = ready, .lidAwake = lease, .version = kHelperProtocol, .sleepDisabled = lease};
}

Result<bool> noopHelperRunner::IsSleepDisabled() { return Fail(ErrHelperUnsupported()); }
vesk::Status noopHelperRunner::SetDisableSleep(bool) { return Fail(ErrHelperUnsupported()); }
vesk::Status noopHelperRunner::UnlockScreen(std::span<char> password) {
  osutil::ZeroBytes(password);
  return Fail(ErrHelperUnsupported());
}

}  // namespace vesk::power
