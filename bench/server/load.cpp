// Load check: many concurrent clients doing small authenticated GETs on the
// loopback entry, with keep-alive. Prints requests per second and the
// service's peak resident memory.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <thread>
#include <vector>

#include "config/config.h"
#include "server/server.h"
#include "server/state.h"

using namespace vesk;

int main(int argc, char** argv) {
  int clients = argc > 1 ? std::atoi(argv[1]) : 200;
  int total = argc > 2 ? std::atoi(argv[2]) : 20000;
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
  int port = (*srv)->Port();
  std::string req = fmt::format(
      "GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: vesk-=load-token\r\n\r\n", port);

  std::atomic<int> next = 0, ok = 0, errors = 0;
  auto t0 = std::chrono::steady_clock::now();
  std::vector<std::jthread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      int fd = -1;
      std::string buf;
      char chunk[8192];
      while (next++ < total) {
        if (fd < 0) {
          fd = ::socket(AF_INET, SOCK_STREAM, 0);
          int one = 1;
          setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
          sockaddr_in a{};
          a.sin_family = AF_INET;
          a.sin_port = htons(static_cast<uint16_t>(port));
          a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
          if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
            ++errors;
            ::close(fd);
            fd = -1;
            continue;
          }
        }
        if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) {
          ++errors;
          ::close(fd);
          fd = -1;
          continue;
        }
        // Read one reply: header, then Content-Length bytes.
        buf.clear();
        size_t need = std::string::npos;
        bool good = false;
        for (;;) {
          ssize_t n = ::read(fd, chunk, sizeof chunk);
          if (n <= 0) break;
          buf.append(chunk, static_cast<size_t>(n));
          size_t end = buf.find("\r\n\r\n");
          if (end == std::string::npos) continue;
          if (need == std::string::npos) {
            size_t cl = buf.find("Content-Length: ");
            if (cl == std::string::npos || cl > end) break;
            need = end + 4 + std::strtoul(buf.c_str() + cl + 16, nullptr, 10);
          }
          if (buf.size() >= need) {
            good = buf.starts_with("HTTP/1.1 200");
            break;
          }
        }
        if (good) {
          ++ok;
        } else {
          ++errors;
          ::close(fd);
          fd = -1;
        }
      }
      if (fd >= 0) ::close(fd);
    });
  }
  threads.clear();
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  (*stop)();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  fmt::print("clients {}  requests {}  ok {}  errors {}\n", clients, total, ok.load(), errors.load());
  fmt::print("{:.0f} requests/s over {:.2f} s\n", ok.load() / secs, secs);
  fmt::print("peak RSS {:.1f} MiB (service and clients share this process)\n", ru.ru_maxrss / 1024.0);
  std::filesystem::remove_all(home);
  return errors.load() == 0 && ok.load() == total ? 0 : 1;
}
