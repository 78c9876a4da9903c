// A running service with a relay host name, reached the way devices reach it:
// plain HTTP on the loopback port, TLS on the remote entry (server name the
// host's relay name), and the admin socket. A test device holds a P-256 key
// and signs like the web app.
#pragma once

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"
#include "devices/crypto.h"
#include "devices/devices.h"
#include "localipc/localipc.h"
#include "server/server.h"
#include "server/server_state.h"
#include "server/testing.h"
#include "testkit/testkit.h"

namespace vesk::server::testing {

inline constexpr std::string_view kRelayAddr = "abcdefghij";
inline constexpr std::string_view kRelayName = "abcdefghij.relay.example";

struct Wire {
  int status = 0;
  std::string head;
  std::string body;

  std::string Header(std::string_view name) const {
    auto lower = [](std::string_view v) {
      std::string out(v);
      for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      return out;
    };
    std::string h = lower(head), key = "\r\n" + lower(name) + ": ";
    size_t at = h.find(key);
    if (at == std::string::npos) return {};
    size_t start = at + key.size();
    return head.substr(start, head.find("\r\n", start) - start);
  }
  jsx::Value json() const {
    auto v = jsx::Decode(body);
    return v ? *v : jsx::Value();
  }
  std::string error() const { return jsx::Str(jsx::Get(json(), "error")); }
  std::string str(std::string_view key) const { return jsx::Str(jsx::Get(json(), key)); }
};

inline Wire ParseWire(const std::string& raw) {
  Wire w;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return w;
  w.head = raw.substr(0, end);
  w.body = raw.substr(end + 4);
  if (w.head.size() > 12) w.status = std::atoi(w.head.c_str() + 9);
  if (w.Header("Transfer-Encoding") == "chunked") {
    std::string plain;
    std::string_view rest = w.body;
    while (!rest.empty()) {
      size_t eol = rest.find("\r\n");
      if (eol == std::string_view::npos) break;
      size_t n = std::stoul(std::string(rest.substr(0, eol)), nullptr, 16);
      if (n == 0) break;
      plain.append(rest.substr(eol + 2, n));
      rest.remove_prefix(std::min(rest.size(), eol + 2 + n + 2));
    }
    w.body = plain;
  }
  return w;
}

// The request bytes `req` on a connected socket `fd` (closed after), TLS
// with the relay name; the reply as sent.
inline Wire SendRawOn(int fd, bool tls, std::string_view req) {
  testkit::ChildSignalBlocked quiet;
  timeval tv{.tv_sec = 60, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string raw;
  char buf[16384];
  if (!tls) {
    for (std::string_view rest = req; !rest.empty();) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;  // the service answered early and closed
      rest.remove_prefix(static_cast<size_t>(n));
    }
    raw = testkit::ReadToEnd(fd);
  } else {
    // A service that answers before the body and closes must not kill the
    // test with SIGPIPE: OpenSSL writes without MSG_NOSIGNAL.
    static const bool ignored = std::signal(SIGPIPE, SIG_IGN) != SIG_ERR;
    (void)ignored;
    // One client context for the process: making one costs milliseconds.
    static SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, std::string(kRelayName).c_str());
    if (SSL_connect(ssl) == 1) {
      for (std::string_view rest = req; !rest.empty();) {
        const int n = SSL_write(ssl, rest.data(), static_cast<int>(std::min<size_t>(rest.size(), 1 << 20)));
        if (n <= 0) break;
        rest.remove_prefix(static_cast<size_t>(n));
      }
      for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
    }
    SSL_free(ssl);
  }
  ::close(fd);
  return ParseWire(raw);
}

// One request on a fresh connection of the loopback port or, with `tls`,
// of the TLS entry (server name `kRelayName`).
// One request on a connected socket `fd` (closed after), TLS with the relay name.
inline Wire SendOn(int fd, int port, bool tls, std::string_view method, std::string_view target,
                   const std::vector<std::string>& headers = {}, std::string_view body = {}) {
  std::string host = tls ? std::string(kRelayName) : fmt::format("127.0.0.1:{}", port);
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", method, target, host);
  for (const std::string& h : headers) req += h + "\r\n";
  if (!body.empty() || method == "POST") req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "\r\n";
  req += body;
  return SendRawOn(fd, tls, req);
}

inline Wire SendWire(int port, bool tls, std::string_view method, std::string_view target,
                     const std::vector<std::string>& headers = {}, std::string_view body = {}) {
  int fd = testkit::ConnectLoopback(port);
  if (fd < 0) return {};
  // The handshake's last flight and the request go out at once, not after a delayed ACK.
  int one = 1;
  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return SendOn(fd, port, tls, method, target, headers, body);
}

// A device with its own key that signs like the web app.
struct TestDevice {
  devices::EcKey key = devices::EcKey::Generate();

  jsx::Value Jwk() const { return jsx::Value(devices::ToJSON(devices::JWKFromKey(key))); }
  std::string Answer(std::string_view id, std::string_view challenge) const {
    return devices::B64(key.Sign(fmt::format("login\n{}\n{}", id, challenge)));
  }
  std::string SignHeader(std::string_view method, std::string_view path, std::string_view boot,
                         std::string_view body) const {
    std::string t = std::to_string(devices::Now());
    std::string nonce = devices::B64(devices::RandomBytes(9));
    std::string text = fmt::format("{}\n{}\n{}\n{}\n{}\n{}", method, path, t, nonce, boot, devices::Sha256Hex(body));
    return fmt::format("X-Vesk-Sign: {}.{}.{}", t, nonce, devices::B64(key.Sign(text)));
  }
};

class PairingService : public ServiceTest {
 protected:
  // The service of `ServiceTest`; unless `relay_` was cleared, this host has
  // a relay host name.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(ServiceTest::SetUp());
    if (!relay_) return;
    ASSERT_TRUE(state().hostGroup->SetRelay({.tenant = "t1",
                                             .number = 1,
                                             .domain = "relay.example",
                                             .tunnel = {.host = "relay.example", .port = 22, .user = "vesk",
                                                        .hostKey = "ssh-ed25519 AAAA"}}));
    state().hostGroup->SetAddr(kRelayAddr);
  }
  // Stops the service, runs `between` and builds it again over the same data home.
  void Rebuild(const std::function<void()>& between) {
    srv_.Reset();
    between();
    ASSERT_NO_FATAL_FAILURE(ServiceTest::SetUp());
  }

  int Port(bool tls) { return tls ? srv_->TLSPort() : srv_->Port(); }
  // One TLS request on a connection that came through the reverse tunnel:
  // its peer address is the loopback one, its entry the remote one.
  Wire Tunnelled(std::string_view method, std::string_view target, const std::vector<std::string>& headers = {},
                 std::string_view body = {}) {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return {};
    if (!srv_->FeedTunnel(pair[0])) {
      ::close(pair[1]);
      return {};
    }
    return SendOn(pair[1], 0, true, method, target, headers, body);
  }
  std::string CookieName() { return "vesk-" + state().hostGroup->ID(); }
  std::string CookieHeader(std::string_view token) { return fmt::format("Cookie: {}={}", CookieName(), token); }
  std::string Boot() { return state().paired->Boot(); }

  Wire Admin(std::string_view method, std::string_view target, std::string_view body = {}) {
    Answer a = Call(method, target, body);
    return {.status = a.status, .body = a.body};
  }
  std::string LocalCode() { return Admin("POST", "/api/code", "{}").str("code"); }

  // Pairs `dev` with a fresh code of the admin socket; the token of its login.
  std::string Pair(const TestDevice& dev, std::string_view name, bool tls = false,
                   std::vector<std::string> headers = {}, std::string code = {}) {
    if (code.empty()) code = LocalCode();
    auto body = jsx::Marshal(jsx::Value(jsx::Obj({{"key", dev.Jwk()}, {"code", code}, {"name", name}})));
    Wire w = SendWire(Port(tls), tls, "POST", "/pair", headers, *body);
    EXPECT_EQ(w.status, 200) << w.body;
    return TokenOf(w);
  }
  // The token of a reply's login cookie.
  std::string TokenOf(const Wire& w) {
    std::string c = w.Header("Set-Cookie");
    std::string prefix = CookieName() + "=";
    if (!c.starts_with(prefix)) return {};
    return c.substr(prefix.size(), c.find(';') - prefix.size());
  }
  // A signed POST of the device.
  Wire Signed(const TestDevice& dev, std::string_view token, std::string_view path, std::string_view body,
              bool tls = false) {
    return SendWire(Port(tls), tls, "POST", path, {CookieHeader(token), dev.SignHeader("POST", path, Boot(), body)},
                    body);
  }

  bool relay_ = true;
};

}  // namespace vesk::server::testing
