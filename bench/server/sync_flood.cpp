// The TLS entry under a flood of /group/sync bodies that nobody checked yet:
// many connections each announce 16 MiB and send it slowly (reconnecting
// whenever the service answers early), while a signed-in device asks for
// /api/sessions on the loopback entry. The service runs in this process
// (a member of a seeded group of two, so that its TLS entry has a name);
// the flood runs in a second process, so the memory figures are the
// service's own.
//
//   server_sync_flood [connections] [seconds] [KiB/s per connection] [member|stranger]
//   server_sync_flood flood PORT NAME FROM connections seconds KiB/s
//
// "member" (the default) names the other host of the group as the sender,
// the worst case: its bodies are not cut after their start.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "config/config.h"
#include "devices/crypto.h"
#include "devices/devices.h"
#include "jsx/jsx.h"
#include "osutil/process.h"
#include "server/server.h"
#include "server/server_state.h"
#include "support/group_seed.h"
#include "testkit/testkit.h"
#include "timing.h"

using namespace vesk;
using bench::Clock;

namespace {

constexpr size_t kBody = 16u << 20;

int64_t RssKiB() {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);)
    if (line.starts_with("VmRSS:")) return std::atoll(line.c_str() + 6);
  return 0;
}

double Pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// One flooding connection: a TLS session to the entry that posts a sync of
// 16 MiB at `rate` bytes per second until the service answers or the time
// is up; then it starts over. Counts the answers by status.
void Flood(int port, const std::string& name, const std::string& from, Clock::time_point end, size_t rate,
           std::atomic<int>* answers) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL_CTX_set_verify(ctx, SSL_VERIFY_NONE, nullptr);
  const std::string start = fmt::format(R"({{"from":"{}","box":")", from);
  const std::string head = fmt::format(
      "POST /group/sync HTTP/1.1\r\nHost: {}\r\nContent-Type: application/json\r\nContent-Length: {}\r\n\r\n", name,
      kBody);
  const std::string piece(16 << 10, 'x');
  while (Clock::now() < end) {
    const int fd = testkit::ConnectLoopback(port);
    if (fd < 0) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      continue;
    }
    SSL* ssl = SSL_new(ctx);
    SSL_set_fd(ssl, fd);
    SSL_set_tlsext_host_name(ssl, name.c_str());
    if (SSL_connect(ssl) == 1) {
      // Session tickets make the socket readable with nothing for the
      // application: a read waits briefly, then the body goes on.
      timeval tv{.tv_sec = 0, .tv_usec = 50'000};
      ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
      std::string first = head + start;
      SSL_write(ssl, first.data(), static_cast<int>(first.size()));
      size_t sent = start.size();
      const auto began = Clock::now();
      bool answered = false;
      while (!answered && Clock::now() < end) {
        // Keep to the rate: what is due by now.
        const double secs = std::chrono::duration<double>(Clock::now() - began).count();
        const auto due = static_cast<size_t>(secs * static_cast<double>(rate));
        if (sent < kBody && std::min(sent + piece.size(), kBody) <= due) {
          const size_t n = std::min(piece.size(), kBody - sent);
          if (SSL_write(ssl, piece.data(), static_cast<int>(n)) <= 0) break;
          sent += n;
          continue;
        }
        pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
        if (::poll(&p, 1, 20) > 0) {
          char buf[512];
          const int n = SSL_read(ssl, buf, sizeof buf);
          if (n > 12 && std::strncmp(buf, "HTTP/1.1 ", 9) == 0) {
            answers[std::atoi(buf + 9) / 100 % 10]++;
            answered = true;
          } else if (n <= 0 && !(SSL_get_error(ssl, n) == SSL_ERROR_WANT_READ ||
                                 (errno == EAGAIN && SSL_get_error(ssl, n) == SSL_ERROR_SYSCALL))) {
            answered = true;  // closed
          }
        }
      }
    }
    SSL_free(ssl);
    ::close(fd);
  }
  SSL_CTX_free(ctx);
}

int FloodMain(int port, const std::string& name, const std::string& from, int conns, int seconds, size_t rate) {
  std::atomic<int> answers[10] = {};
  const auto end = Clock::now() + std::chrono::seconds(seconds);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < conns; ++i) threads.emplace_back([&] { Flood(port, name, from, end, rate, answers); });
  }
  fmt::print("flood answers: 2xx {}  4xx {}  5xx {}\n", answers[2].load(), answers[4].load(), answers[5].load());
  return 0;
}

std::string Exchange(int port, std::string_view method, std::string_view path, std::string_view body,
                     std::string_view cookie = "") {
  const int fd = testkit::ConnectLoopback(port);
  if (fd < 0) return {};
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                                "Content-Length: {}\r\nConnection: close\r\n",
                                method, path, port, body.size());
  if (!cookie.empty()) req += fmt::format("Cookie: {}\r\n", cookie);
  req += fmt::format("\r\n{}", body);
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char chunk[8192];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string BodyOf(const std::string& reply) {
  const size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// A device paired with the store that signs in as the web app does; its
// login cookie ("name=value"), "" when a step failed.
std::string SignIn(server::Server::State& s, int port) {
  devices::EcKey key = devices::EcKey::Generate();
  auto added = s.paired->Add(devices::ToJSON(devices::JWKFromKey(key)), jsx::Value("bench"), jsx::Value());
  if (!added || !*added) return {};
  const std::string id = (**added).id;
  auto challenge = jsx::Decode(BodyOf(Exchange(port, "POST", "/auth/challenge", "{}")));
  if (!challenge) return {};
  const std::string nonce = jsx::Str(jsx::Get(*challenge, "nonce"));
  const std::string sig = devices::B64(key.Sign(fmt::format("login\n{}\n{}", id, nonce)));
  auto login = jsx::Marshal(jsx::Obj({{"device", id}, {"nonce", nonce}, {"sig", sig}}));
  const std::string reply = Exchange(port, "POST", "/auth/login", login ? *login : "{}");
  size_t at = reply.find("Set-Cookie: ");
  if (!reply.starts_with("HTTP/1.1 200") || at == std::string::npos) return {};
  at += 12;
  return reply.substr(at, reply.find_first_of(";\r", at) - at);
}

// One GET of /api/sessions on a kept-alive connection; its time in ms, or a
// negative number when the answer was not a 200.
double Ask(int fd, const std::string& req) {
  const auto t0 = Clock::now();
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return -1;
  std::string in;
  char chunk[8192];
  size_t need = std::string::npos;
  while (need == std::string::npos || in.size() < need) {
    const ssize_t n = ::read(fd, chunk, sizeof chunk);
    if (n <= 0) return -1;
    in.append(chunk, static_cast<size_t>(n));
    if (const size_t end = in.find("\r\n\r\n"); end != std::string::npos && need == std::string::npos) {
      const size_t cl = in.find("Content-Length: ");
      if (cl == std::string::npos) return -1;
      need = end + 4 + std::strtoul(in.c_str() + cl + 16, nullptr, 10);
    }
  }
  return in.starts_with("HTTP/1.1 200") ? bench::msSince(t0) : -1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "flood") == 0) {
    if (argc != 8) return fmt::print(stderr, "flood: 6 arguments\n"), 2;
    return FloodMain(std::atoi(argv[2]), argv[3], argv[4], std::atoi(argv[5]), std::atoi(argv[6]),
                     static_cast<size_t>(std::atoll(argv[7])) << 10);
  }
  const int conns = argc > 1 ? std::atoi(argv[1]) : 50;
  const int seconds = argc > 2 ? std::atoi(argv[2]) : 30;
  const int rate = argc > 3 ? std::atoi(argv[3]) : 1024;
  const bool member = !(argc > 4 && std::strcmp(argv[4], "stranger") == 0);

  testkit::TempDir tmp;
  const std::string home = tmp.Path("home");
  std::vector<testsupport::SeedHost> hosts = {
      {.home = home, .id = "aaaa0001", .slot = 1, .addr = "aaaaaaaaa1", .name = "desk"},
      {.home = tmp.Path("other"), .id = "bbbb0002", .slot = 2, .addr = "bbbbbbbbb2", .name = "studio"}};
  testsupport::SeedGroup(hosts);
  ::setenv("VESK_HOME", home.c_str(), 1);
  SetLogSink([](std::string_view) {});
  auto srv = server::Server::New(std::make_shared<config::Config>(),
                                 {.port = 0, .tlsPort = 0, .tlsHost = "127.0.0.1", .adminSocket = false});
  if (!srv) return fmt::print(stderr, "{}\n", srv.error().message), 1;
  auto& s = (*srv)->state();
  auto stop = (*srv)->Run(true);
  if (!stop) return fmt::print(stderr, "{}\n", stop.error().message), 1;
  const int port = (*srv)->Port();
  const std::string cookie = SignIn(s, port);
  if (cookie.empty()) return (*stop)(), fmt::print(stderr, "sign-in failed\n"), 1;
  const std::string req =
      fmt::format("GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n\r\n", port, cookie);

  // The device alone first, then under the flood.
  auto askFor = [&](std::chrono::seconds span, std::vector<double>& times, int& failed) {
    const int fd = testkit::ConnectLoopback(port);
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    const auto end = Clock::now() + span;
    while (Clock::now() < end) {
      const double ms = Ask(fd, req);
      if (ms < 0) ++failed;
      else times.push_back(ms);
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::close(fd);
  };
  std::vector<double> calm, flooded;
  int calmFailed = 0, floodFailed = 0;
  askFor(std::chrono::seconds(3), calm, calmFailed);
  const int64_t before = RssKiB();

  std::atomic<int64_t> peak = before;
  std::atomic<bool> sampling = true;
  std::jthread sampler([&] {
    while (sampling) {
      peak = std::max<int64_t>(peak, RssKiB());
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  });
  osutil::Command cmd{.program = "/proc/self/exe",
                      .args = {"flood", std::to_string(s.tlsPort), "aaaaaaaaa1.relay.test",
                               member ? "bbbb0002" : "dddd0004", std::to_string(conns), std::to_string(seconds),
                               std::to_string(rate)}};
  std::jthread device([&] { askFor(std::chrono::seconds(seconds), flooded, floodFailed); });
  auto ran = osutil::Run(std::move(cmd));
  device.join();
  sampling = false;
  sampler.join();
  const int64_t after = RssKiB();
  (*stop)();
  if (!ran) return fmt::print(stderr, "flood: {}\n", ran.error().message), 1;
  fmt::print("{} connections, 16 MiB each at {} KiB/s, {} s, sender {}\n", conns, rate, seconds,
             member ? "a member" : "a stranger");
  fmt::print("{}", ran->out);
  auto line = [](const char* what, const std::vector<double>& t, int failed) {
    fmt::print("{}: {} requests, {} failed, ms min {:.2f} median {:.2f} p99 {:.2f} max {:.2f}\n", what, t.size(),
               failed, Pct(t, 0), Pct(t, 0.5), Pct(t, 0.99), Pct(t, 1.0));
  };
  line("device alone", calm, calmFailed);
  line("device under the flood", flooded, floodFailed);
  fmt::print("service RSS: {:.1f} MiB before, peak {:.1f} MiB (+{:.1f}), {:.1f} MiB after\n", before / 1024.0,
             peak / 1024.0, (peak - before) / 1024.0, after / 1024.0);
  return 0;
}
