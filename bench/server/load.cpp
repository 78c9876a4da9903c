// Load check: many concurrent keep-alive clients doing small GETs of
// /api/sessions on the loopback entry, as a paired device that signed in
// (the real pairing store, challenge and login) or as a stranger (no
// cookie, the 401); or, as that device, GETs of one file under its ticket
// (`file`: the "file" action's ticket, `GET /file/<ticket>/<name>`). The
// clients run in a second process (this program started again with
// "client"), so the figure is the service's own; the same client drives any
// other server (bench/server/side_by_side.sh and
// bench/files/side_by_side.sh run it against nginx on the same cores).
//
//   server_load [device|stranger] [clients] [requests] [client threads]
//   server_load file FILE [clients] [requests] [client threads]
//   server_load client PORT COOKIE|- STATUS clients requests threads
//   server_load serve FILE
//
// `serve` starts the service with a signed-in device holding a ticket for
// FILE, prints "serve: PORT COOKIE TARGET" on one line and serves until its input
// closes (bench/files/download_stall.sh drives it with curl).
//
// VESK_BENCH_CLIENT_CPUS pins the client process (a taskset list);
// VESK_BENCH_BODY names a file that gets the reply's body (for the other
// server to answer the same bytes); VESK_BENCH_SESSIONS lists that many
// sessions (none by default), for large replies; VESK_BENCH_GZIP=1 has the
// clients accept gzip, as browsers do. The client asks for
// VESK_BENCH_TARGET (default /api/sessions) with the header line
// VESK_BENCH_HEADER when set (a Range), and checks each body's length
// against VESK_BENCH_LENGTH when set.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "devices/crypto.h"
#include "devices/devices.h"
#include "jsx/jsx.h"
#include "osutil/process.h"
#include "server/server_state.h"
#include "support/in_process_service.h"
#include "testkit/testkit.h"

using namespace vesk;

namespace {

// One client connection driven by a poll loop: write the request, read one
// reply (header and Content-Length bytes), repeat.
struct Conn {
  int fd = -1;
  std::string in;                    // the reply's head so far
  size_t need = std::string::npos;   // body bytes still to come, once the head is in
  bool good = false;                 // the status was the wanted one
  size_t body = 0;                   // the body's length
};

int Connect(int port) {
  int fd = testkit::ConnectLoopback(port);
  int one = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Each thread keeps its share of the connections busy until `total`
// requests were started in all.
int Client(int port, std::string_view cookie, int status, int clients, int total, int threadCount) {
  const char* target = std::getenv("VESK_BENCH_TARGET");
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n", target && *target ? target : "/api/sessions",
                                port);
  if (cookie != "-") req += fmt::format("Cookie: {}\r\n", cookie);
  if (const char* extra = std::getenv("VESK_BENCH_HEADER"); extra && *extra) req += fmt::format("{}\r\n", extra);
  const char* lengthText = std::getenv("VESK_BENCH_LENGTH");
  const size_t wantLength = lengthText && *lengthText ? std::strtoull(lengthText, nullptr, 10) : std::string::npos;
  if (const char* gz = std::getenv("VESK_BENCH_GZIP"); gz && *gz == '1') req += "Accept-Encoding: gzip\r\n";
  req += "\r\n";
  const std::string want = fmt::format("HTTP/1.1 {}", status);
  std::atomic<int> next = 0, ok = 0, errors = 0;
  auto t0 = std::chrono::steady_clock::now();
  {
    std::vector<std::jthread> threads;
    for (int t = 0; t < threadCount; ++t) {
      int mine = clients / threadCount + (t < clients % threadCount ? 1 : 0);
      threads.emplace_back([&, mine] {
        std::vector<Conn> conns(mine);
        std::vector<pollfd> fds(mine);
        auto send = [&](Conn& c) {
          if (next++ >= total) return false;
          c.in.clear();
          c.need = std::string::npos;
          c.good = false;
          if (::write(c.fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
            ++errors;
            return false;
          }
          return true;
        };
        int live = 0;
        for (int i = 0; i < mine; ++i) {
          conns[i].fd = Connect(port);
          if (conns[i].fd < 0) {
            ++errors;
            continue;
          }
          if (send(conns[i])) ++live;
          else ::close(std::exchange(conns[i].fd, -1));
        }
        // Large bodies are counted, never kept: the client must not be
        // what a file reply waits for.
        std::vector<char> chunk(256 * 1024);
        while (live > 0) {
          for (int i = 0; i < mine; ++i) fds[i] = {.fd = conns[i].fd, .events = POLLIN, .revents = 0};
          if (::poll(fds.data(), fds.size(), 10000) <= 0) break;
          for (int i = 0; i < mine; ++i) {
            if (!fds[i].revents) continue;
            Conn& c = conns[i];
            ssize_t n = ::read(c.fd, chunk.data(), chunk.size());
            bool done = false, good = false;
            if (n <= 0) {
              done = true;
            } else {
              std::string_view got(chunk.data(), static_cast<size_t>(n));
              if (c.need == std::string::npos) {
                c.in.append(got);
                got = {};
                size_t end = c.in.find("\r\n\r\n");
                if (end != std::string::npos) {
                  size_t cl = c.in.find("Content-Length: ");
                  if (cl == std::string::npos || cl > end) {
                    done = true;
                  } else {
                    c.body = std::strtoul(c.in.c_str() + cl + 16, nullptr, 10);
                    c.good = c.in.starts_with(want) && (wantLength == std::string::npos || c.body == wantLength);
                    const size_t have = c.in.size() - (end + 4);
                    c.need = c.body > have ? c.body - have : 0;
                  }
                }
              } else {
                c.need -= std::min(c.need, got.size());
              }
              if (!done && c.need == 0) {
                done = true;
                good = c.good;
              }
            }
            if (!done) continue;
            if (good) ++ok;
            else ++errors;
            if (!good || !send(c)) {
              ::close(std::exchange(c.fd, -1));
              --live;
            }
          }
        }
        for (Conn& c : conns)
          if (c.fd >= 0) ::close(c.fd);
      });
    }
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  fmt::print("clients {}  requests {}  ok {}  errors {}\n", clients, total, ok.load(), errors.load());
  fmt::print("{:.0f} requests/s over {:.2f} s\n", ok.load() / secs, secs);
  return errors.load() == 0 && ok.load() == total ? 0 : 1;
}

// One request on a fresh connection; the whole reply (head and body).
std::string Exchange(int port, std::string_view method, std::string_view path, std::string_view body,
                     std::string_view cookie = "-") {
  int fd = Connect(port);
  if (fd < 0) return {};
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
                                "Content-Length: {}\r\nConnection: close\r\n",
                                method, path, port, body.size());
  if (cookie != "-") req += fmt::format("Cookie: {}\r\n", cookie);
  req += fmt::format("\r\n{}", body);
  (void)!::write(fd, req.data(), req.size());
  std::string out;
  char chunk[8192];
  for (ssize_t n; (n = ::read(fd, chunk, sizeof chunk)) > 0;) out.append(chunk, static_cast<size_t>(n));
  ::close(fd);
  return out;
}

std::string BodyOf(const std::string& reply) {
  size_t end = reply.find("\r\n\r\n");
  return end == std::string::npos ? std::string() : reply.substr(end + 4);
}

// Pairs a new key with the service's device store and signs in the way the
// web app does: a challenge, its signature, the login. The cookie
// ("name=value") the service set; "" when any step failed.
std::string SignIn(server::Server::State& s, int port, std::string& id) {
  devices::EcKey key = devices::EcKey::Generate();
  auto added = s.paired->Add(devices::ToJSON(devices::JWKFromKey(key)), jsx::Value("bench"), jsx::Value());
  if (!added || !*added) return {};
  id = (**added).id;
  auto challenge = jsx::Decode(BodyOf(Exchange(port, "POST", "/auth/challenge", "{}")));
  if (!challenge) return {};
  std::string nonce = jsx::Str(jsx::Get(*challenge, "nonce"));
  std::string sig = devices::B64(key.Sign(fmt::format("login\n{}\n{}", id, nonce)));
  auto login = jsx::Marshal(jsx::Obj({{"device", id}, {"nonce", nonce}, {"sig", sig}}));
  std::string reply = Exchange(port, "POST", "/auth/login", login ? *login : "{}");
  size_t at = reply.find("Set-Cookie: ");
  if (!reply.starts_with("HTTP/1.1 200") || at == std::string::npos) return {};
  at += 12;
  return reply.substr(at, reply.find_first_of(";\r", at) - at);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 8 && std::strcmp(argv[1], "client") == 0)
    return Client(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]),
                  std::atoi(argv[7]));
  const bool serveOnly = argc == 3 && std::strcmp(argv[1], "serve") == 0;
  if (serveOnly) {
    argv[1] = const_cast<char*>("file");
  }
  const bool stranger = argc > 1 && std::strcmp(argv[1], "stranger") == 0;
  const bool file = argc > 2 && std::strcmp(argv[1], "file") == 0;
  const std::string served = file ? argv[2] : "";
  if (file) {
    --argc;
    ++argv;
  }
  int clients = argc > 2 ? std::atoi(argv[2]) : 200;
  int total = argc > 3 ? std::atoi(argv[3]) : 400000;
  int clientThreads = argc > 4 ? std::atoi(argv[4]) : 4;
  auto home = std::filesystem::temp_directory_path() / fmt::format("vesk-load-{}", ::getpid());
  std::filesystem::create_directories(home);
  ::setenv("VESK_HOME", home.c_str(), 1);
  if (const char* n = std::getenv("VESK_BENCH_SESSIONS"); n && std::atoi(n) > 0) {
    std::string list = "{";
    for (int i = 0; i < std::atoi(n); ++i) {
      list += fmt::format("{}\"{:08x}-0000-4000-8000-{:012x}\": {{\"title\": \"会话 {} 的标题：修复列表排序\", "
                          "\"workspace\": \"/work/project-{}\", \"agent\": \"claude\", \"added\": {}}}",
                          i ? ", " : "", i, i, i, i % 40, 1700000000000 + i * 60000);
    }
    testkit::WriteAll((home / "sessions.json").string(), list + "}\n");
  }
  SetLogSink([](std::string_view) {});

  testsupport::InProcessService srv;
  if (auto started = srv.Start({.adminSocket = false}); !started)
    return fmt::print(stderr, "{}\n", started.error().message), 1;
  auto& s = srv.state();
  const int port = srv->Port();

  std::string cookie = "-", device;
  int status = 401;
  if (!stranger) {
    cookie = SignIn(s, port, device);
    if (cookie.empty()) return srv.Stop(), fmt::print(stderr, "sign-in failed\n"), 1;
    status = 200;
  }
  if (file) {
    // The device's ticket, as the "file" action issues it on this computer.
    auto opened = s.fileService->Open(jsx::Value(served), "", device, true, {});
    if (!opened) return srv.Stop(), fmt::print(stderr, "open: {}\n", opened.error().error), 1;
    const std::string target = fmt::format("/file/{}/{}", opened->ticket, opened->name);
    ::setenv("VESK_BENCH_TARGET", target.c_str(), 1);
    if (const char* range = std::getenv("VESK_BENCH_HEADER"); range && std::string_view(range).starts_with("Range:"))
      status = 206;
    if (serveOnly) {
      fmt::print("serve: {} {} {}\n", port, cookie, target);
      std::fflush(stdout);
      char sink[256];
      while (::read(0, sink, sizeof sink) > 0) {
      }
      srv.Stop();
      std::filesystem::remove_all(home);
      return 0;
    }
    fmt::print("signed-in device: {} of {} bytes{}\n", opened->name, opened->size,
               status == 206 ? fmt::format(" ({})", std::getenv("VESK_BENCH_HEADER")) : "");
  } else {
    // The reply once, for its size (and for the other server's copy).
    std::string probe = Exchange(port, "GET", "/api/sessions", "", cookie);
    if (const char* out = std::getenv("VESK_BENCH_BODY")) testkit::WriteAll(out, BodyOf(probe));
    fmt::print("{}: reply of {} bytes\n", stranger ? "stranger (no cookie)" : "signed-in device", BodyOf(probe).size());
  }

  osutil::Command cmd{.program = "/proc/self/exe",
                      .args = {"client", std::to_string(port), cookie, std::to_string(status), std::to_string(clients),
                               std::to_string(total), std::to_string(clientThreads)}};
  if (const char* cpus = std::getenv("VESK_BENCH_CLIENT_CPUS"); cpus && *cpus) {
    // The program's own path: under taskset, /proc/self/exe is taskset.
    cmd.args.insert(cmd.args.begin(), {"-c", cpus, std::filesystem::read_symlink("/proc/self/exe").string()});
    cmd.program = "taskset";
  }
  rusage before{};
  getrusage(RUSAGE_SELF, &before);
  auto ran = osutil::Run(std::move(cmd));
  rusage after{};
  getrusage(RUSAGE_SELF, &after);
  srv.Stop();
  if (!ran) return fmt::print(stderr, "client: {}\n", ran.error().message), 1;
  auto secs = [](const timeval& a, const timeval& b) { return (b.tv_sec - a.tv_sec) + (b.tv_usec - a.tv_usec) / 1e6; };
  double cpu = secs(before.ru_utime, after.ru_utime) + secs(before.ru_stime, after.ru_stime);
  fmt::print("{}{}", ran->out, ran->err);
  fmt::print("service: peak RSS {:.1f} MiB, CPU {:.2f} s user + {:.2f} s system, {:.1f} µs per request\n",
             after.ru_maxrss / 1024.0, secs(before.ru_utime, after.ru_utime), secs(before.ru_stime, after.ru_stime),
             cpu / total * 1e6);
  std::filesystem::remove_all(home);
  return ran->status.Success() ? 0 : 1;
}
