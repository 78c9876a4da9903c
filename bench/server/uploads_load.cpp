// Latency of the page and of the admin socket while uploads trickle their
// bodies in: first with no upload, then with 64 uploads open, each sending
// one byte every 100 ms (more uploads than the service has request workers).
// Every page request is a GET of /index.html on a new loopback connection;
// every admin request a GET of /api/devices through the admin socket.
//
//   server_uploads_load [uploads] [requests]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "localipc/localipc.h"
#include "server/server_state.h"
#include "support/in_process_service.h"
#include "testkit/testkit.h"

using namespace vesk;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

double Pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// Milliseconds to the whole reply; a negative number when none came.
double Page(int port) {
  const auto t = Clock::now();
  int fd = testkit::ConnectLoopback(port);
  if (fd < 0) return -1;
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = fmt::format("GET /index.html HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  (void)!::write(fd, req.data(), req.size());
  char buf[65536];
  bool any = false;
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) any = true;
  ::close(fd);
  return any ? std::chrono::duration<double, std::milli>(Clock::now() - t).count() : -1;
}

double Admin(const std::string& home) {
  const auto t = Clock::now();
  localipc::Request req{.method = "GET", .target = "/api/devices"};
  auto r = localipc::Call(home, req, {.deadline = localipc::After(std::chrono::seconds(30))});
  return r ? std::chrono::duration<double, std::milli>(Clock::now() - t).count() : -1;
}

void Report(std::string_view what, const std::vector<double>& ms) {
  std::vector<double> ok;
  for (double m : ms)
    if (m >= 0) ok.push_back(m);
  if (ok.empty()) return fmt::print("{}: no answer\n", what);
  fmt::print("{}: {} of {} answered, p50 {:.2f} ms, p99 {:.2f} ms, max {:.2f} ms\n", what, ok.size(), ms.size(),
             Pct(ok, 0.5), Pct(ok, 0.99), *std::max_element(ok.begin(), ok.end()));
}

}  // namespace

int main(int argc, char** argv) {
  const int uploads = argc > 1 ? std::atoi(argv[1]) : 64;
  const int requests = argc > 2 ? std::atoi(argv[2]) : 200;
  std::string tmpl = (fs::temp_directory_path() / "vesk-uploads-load-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const std::string home = (dir / "home").string();
  ::setenv("VESK_HOME", home.c_str(), 1);
  SetLogSink([](std::string_view) {});
  testsupport::InProcessService srv;
  if (auto started = srv.Start({.builtinProviders = false}); !started)
    return fmt::print(stderr, "{}\n", started.error().message), 1;
  const int port = srv->Port();

  auto measure = [&](std::string_view label) {
    std::vector<double> page, admin;
    for (int i = 0; i < requests; ++i) {
      page.push_back(Page(port));
      admin.push_back(Admin(home));
    }
    Report(fmt::format("{}: GET /index.html", label), page);
    Report(fmt::format("{}: admin socket", label), admin);
  };
  measure("no upload");

  std::vector<int> fds;
  for (int i = 0; i < uploads; ++i) {
    int fd = testkit::ConnectLoopback(port);
    std::string head = fmt::format(
        "POST /api/sessions/abcdefgh{:02d}/upload HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: 1048576\r\n"
        "Content-Type: multipart/form-data; boundary=x\r\n\r\n",
        i % 100, port);
    (void)!::write(fd, head.data(), head.size());
    fds.push_back(fd);
  }
  std::atomic<bool> done = false;
  std::thread trickle([&] {
    while (!done) {
      for (int fd : fds) (void)!::send(fd, "x", 1, MSG_NOSIGNAL);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  measure(fmt::format("{} trickling uploads", uploads));
  done = true;
  trickle.join();
  for (int fd : fds) ::close(fd);
  srv.Reset();
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
