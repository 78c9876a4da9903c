/*
 * Answers STUN Binding requests from one background thread with a fixed mapped address. `Start`
 * checks the address, binds a socket and then launches `run`, which polls, parses and replies
 * until the destructor sets the stop flag. The address and port are written before the thread
 * starts and not changed afterwards, so they need no lock; the stop flag and the request counter
 * are atomic.
 */
#include "support/stun_responder.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <cstring>

#include "testkit/testkit.h"

namespace vesk::testsupport {
namespace {

constexpr uint32_t kCookie = 0x2112A442;

void put16(std::string& s, uint16_t v) {
  s.push_back(static_cast<char>(v >> 8));
  s.push_back(static_cast<char>(v));
}
void put32(std::string& s, uint32_t v) {
  put16(s, static_cast<uint16_t>(v >> 16));
  put16(s, static_cast<uint16_t>(v));
}
// The STUN length field leaves out the 20-byte header: a 32-byte message with one address
// attribute says 12.
void setLength(std::string& s) {
  uint16_t n = static_cast<uint16_t>(s.size() - 20);
  s[2] = static_cast<char>(n >> 8);
  s[3] = static_cast<char>(n);
}

// A UDP socket on a free loopback port below the ephemeral range.
int bindUDP(uint16_t& port) {
  // A port can be taken between its choice and the bind, so a failed bind tries another one.
  // `port` is set only on success.
  for (int attempt = 0; attempt < 20; ++attempt) {
    int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(testkit::FreePort()));
    if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      port = ntohs(a.sin_port);
      return fd;
    }
    ::close(fd);
  }
  return -1;
}

}  // namespace

Result<std::unique_ptr<STUNResponder>> STUNResponder::Start(std::string mappedIP, uint16_t mappedPort) {
  std::unique_ptr<STUNResponder> s(new STUNResponder());
  in_addr ip{};
  if (inet_pton(AF_INET, mappedIP.c_str(), &ip) != 1) return Fail(Code::kInvalid, "stun responder: not an IPv4 address");
  s->mappedIP_ = ntohl(ip.s_addr);
  s->mappedPort_ = mappedPort;
  s->fd_ = bindUDP(s->port_);
  if (s->fd_ < 0) return Fail(Code::kIO, "stun responder: no free port");
  s->thread_ = std::thread([p = s.get()] { p->run(); });
  return s;
}

STUNResponder::~STUNResponder() {
  stop_ = true;
  // Joined before the close, so the thread never polls a closed descriptor.
  if (thread_.joinable()) thread_.join();
  if (fd_ >= 0) ::close(fd_);
}

void STUNResponder::run() {
  while (!stop_) {
    pollfd p{fd_, POLLIN, 0};
    // The 50 ms timeout bounds how long the destructor waits for the loop to see `stop_`.
    if (poll(&p, 1, 50) <= 0) continue;
    unsigned char buf[1500];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 20 || buf[0] != 0x00 || buf[1] != 0x01) continue;  // Binding requests only
    uint32_t cookie = uint32_t(buf[4]) << 24 | uint32_t(buf[5]) << 16 | uint32_t(buf[6]) << 8 | buf[7];
    ++requests_;
    std::string r;
    put16(r, 0x0101);
    put16(r, 0);
    // Echoed unchanged so that the client can match the reply to its request.
    r.append(reinterpret_cast<const char*>(buf + 4), 16);  // cookie and transaction id
    if (cookie != kCookie) {
      // A client of the older STUN (libnice discovers that way): a plain
      // MAPPED-ADDRESS, as RFC 5389 answers such requests.
      put16(r, 0x0001);
      put16(r, 8);
      r.push_back(0);
      r.push_back(0x01);
      put16(r, mappedPort_);
      put32(r, mappedIP_);
      setLength(r);
      sendto(fd_, r.data(), r.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      continue;
    }
    put16(r, 0x0020);  // XOR-MAPPED-ADDRESS
    put16(r, 8);
    r.push_back(0);
    r.push_back(0x01);
    put16(r, static_cast<uint16_t>(mappedPort_ ^ (kCookie >> 16)));
    put32(r, mappedIP_ ^ kCookie);
    // FINGERPRINT over everything before it, the length already counting it.
    std::string withFp = r;
    put16(withFp, 0x8028);
    put16(withFp, 4);
    put32(withFp, 0);
    setLength(withFp);
    // The checksum leaves out the 8-byte FINGERPRINT attribute itself: of 40 bytes the first 32
    // count, with the header already saying 20. The zero placeholder is then replaced by the
    // result.
    uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(withFp.data()),
                                               static_cast<uInt>(withFp.size() - 8))) ^ 0x5354554e;
    withFp.resize(withFp.size() - 4);
    put32(withFp, crc);
    sendto(fd_, withFp.data(), withFp.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
  }
}

// Binds a port and releases it at once; gives 0 when no bind succeeded.
uint16_t DeadUDPPort() {
  uint16_t port = 0;
  int fd = bindUDP(port);
  if (fd >= 0) ::close(fd);
  return port;
}

}  // namespace vesk::testsupport
