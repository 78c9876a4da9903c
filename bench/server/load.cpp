// Load check: many concurrent keep-alive clients doing small authenticated
// GETs on the loopback entry. The clients run in a second process (this
// program started again with "client"), so the figure is the service's own.
// Prints requests per second and the service's peak resident memory.
//
//   server_load [clients] [requests] [client threads]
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

#include "config/config.h"
#include "osutil/process.h"
#include "server/server.h"
#include "server/server_state.h"
#include "testkit/testkit.h"

using namespace vesk;

namespace {

// One client connection driven by a poll loop: write the request, read one
// reply (header and Content-Length bytes), repeat.
struct Conn {
  int fd = -1;
  std::string in;
  size_t need = std::string::npos;
};

int Connect(int port) {
  int fd = testkit::ConnectLoopback(port);
  int one = 1;
  if (fd >= 0) setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  return fd;
}

// Each thread keeps its share of the connections busy until `total`
// requests were started in all.
int Client(int port, const char* cookie, int clients, int total, int threadCount) {
  std::string req = fmt::format(
      "GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}=load-token\r\n\r\n", port, cookie);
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
        char chunk[8192];
        while (live > 0) {
          for (int i = 0; i < mine; ++i) fds[i] = {.fd = conns[i].fd, .events = POLLIN, .revents = 0};
          if (::poll(fds.data(), fds.size(), 10000) <= 0) break;
          for (int i = 0; i < mine; ++i) {
            if (!fds[i].revents) continue;
            Conn& c = conns[i];
            ssize_t n = ::read(c.fd, chunk, sizeof chunk);
            bool done = false, good = false;
            if (n <= 0) {
              done = true;
            } else {
              c.in.append(chunk, static_cast<size_t>(n));
              size_t end = c.in.find("\r\n\r\n");
              if (end != std::string::npos && c.need == std::string::npos) {
                size_t cl = c.in.find("Content-Length: ");
                if (cl == std::string::npos || cl > end) done = true;
                else c.need = end + 4 + std::strtoul(c.in.c_str() + cl + 16, nullptr, 10);
              }
              if (c.need != std::string::npos && c.in.size() >= c.need) {
                done = true;
                good = c.in.starts_with("HTTP/1.1 200");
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

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "client") == 0 && argc == 7)
    return Client(std::atoi(argv[2]), argv[3], std::atoi(argv[4]), std::atoi(argv[5]), std::atoi(argv[6]));
  int clients = argc > 1 ? std::atoi(argv[1]) : 200;
  int total = argc > 2 ? std::atoi(argv[2]) : 400000;
  int clientThreads = argc > 3 ? std::atoi(argv[3]) : 4;
  auto home = std::filesystem::temp_directory_path() / fmt::format("vesk-load-{}", ::getpid());
  std::filesystem::create_directories(home);
  ::setenv("VESK_HOME", home.c_str(), 1);
  SetLogSink([](std::string_view) {});

  auto srv = server::Server::New(std::make_shared<config::Config>(),
                                 {.port = 0, .tlsPort = 0, .tlsHost = "127.0.0.1", .adminSocket = false});
  if (!srv) return fmt::print(stderr, "{}\n", srv.error().message), 1;
  auto& s = (*srv)->state();
  // Stand-ins: a device store with one login, and a small answer on the
  // route; everything between the socket and the handler is the real one.
  s.devices.check = [](std::string_view login) -> std::optional<server::Device> {
    if (login == "load-token") return server::Device{.id = "bench"};
    return std::nullopt;
  };
  s.routes.SetHandler("GET", "/api/sessions", [](server::Server::State&, server::ReqCtx& c) {
    c.x.Send(200, jsx::Obj({{"sessions", jsx::List{}}, {"ok", true}}));
  });
  auto stop = (*srv)->Run(true);
  if (!stop) return fmt::print(stderr, "{}\n", stop.error().message), 1;

  osutil::Command cmd{.program = "/proc/self/exe",
                      .args = {"client", std::to_string((*srv)->Port()), server::LoginCookieName(s), std::to_string(clients),
                               std::to_string(total), std::to_string(clientThreads)}};
  auto ran = osutil::Run(std::move(cmd));
  (*stop)();
  if (!ran) return fmt::print(stderr, "client: {}\n", ran.error().message), 1;
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  fmt::print("{}{}", ran->out, ran->err);
  fmt::print("service: peak RSS {:.1f} MiB, CPU {:.2f} s user + {:.2f} s system\n", ru.ru_maxrss / 1024.0,
             ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6, ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6);
  std::filesystem::remove_all(home);
  return ran->status.Success() ? 0 : 1;
}
