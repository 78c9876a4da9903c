// The service's memory through a burst of picture previews: a real `vesk
// serve`, a session whose folder holds a number of large PNG files (7990 x
// 7990 by default, each its own file so that no preview comes from the
// cache), every one opened through the "file" action and then fetched as
// `?preview=1` by its own client at once over the admin socket. Prints the
// service's resident memory before, at its peak, and how it falls back
// afterwards (target: peak at most 700 MB, within 100 MB of the start 10 s
// after the burst).
//
//   files_preview_burst [pictures] [side]
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "files/picture.h"
#include "jsx/jsx.h"
#include "localipc/localipc.h"
#include "osutil/procgroup.h"
#include "testkit/testkit.h"
#include "files/service_probe.h"
#include "timing.h"

using namespace vesk;
namespace fs = std::filesystem;

namespace {

using bench::Dial;
using bench::RssKiB;

// The reply's head and its byte count.
std::pair<std::string, int64_t> Fetch(const std::string& socket, const std::string& target) {
  const int fd = Dial(socket);
  if (fd < 0) return {"no connection", -1};
  const std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: vesk\r\nConnection: close\r\n\r\n", target);
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return {"write failed", -1};
  std::string head;
  std::vector<char> buf(1 << 16);
  int64_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
    if (head.size() < 2048) head.append(buf.data(), static_cast<size_t>(std::min<ssize_t>(n, 2048)));
    total += n;
  }
  ::close(fd);
  return {head.substr(0, head.find("\r\n\r\n")), total};
}

// A picture that compresses about as well as a screenshot of a document.
std::string MakePNG(int side) {
  files::Picture p{.w = side, .h = side};
  p.px.resize(static_cast<size_t>(side) * side * 4);
  for (int y = 0; y < side; ++y) {
    uint8_t* row = p.At(0, y);
    for (int x = 0; x < side; ++x) {
      const bool ink = ((x / 7) % 9 == 0 && (y / 11) % 3 != 0) || (y % 97 < 2);
      const auto shade = static_cast<uint8_t>(ink ? (x * 13 + y * 7) % 64 : 250 - (x + y) % 5);
      row[x * 4] = shade;
      row[x * 4 + 1] = static_cast<uint8_t>(shade + (y % 3));
      row[x * 4 + 2] = static_cast<uint8_t>(255 - shade / 2);
      row[x * 4 + 3] = 255;
    }
  }
  return files::EncodePNG(p).value_or("");
}

}  // namespace

int main(int argc, char** argv) {
  const int pictures = argc > 1 ? std::max(1, std::atoi(argv[1])) : 12;
  const int side = argc > 2 ? std::max(100, std::atoi(argv[2])) : 7990;
  testkit::TempDir tmp;
  const std::string home = tmp / "home", work = tmp / "code/demo/work", sid = "burstbench01";
  fs::create_directories(home);
  fs::create_directories(work);
  const std::string png = MakePNG(side);
  if (png.empty()) return fmt::print(stderr, "the picture could not be made\n"), 1;
  for (int i = 0; i < pictures; ++i) testkit::WriteAll(fmt::format("{}/p{}.png", work, i), png);
  testkit::WriteAll(home + "/config.json", fmt::format(R"({{"port": {}, "tlsPort": {}, "tlsHost": "127.0.0.1"}})",
                                                       testkit::FreePort(), testkit::FreePort()));
  testkit::WriteAll(home + "/sessions.json",
                    fmt::format(R"({{"{}": {{"title": "burst", "workspace": "{}", "added": 1700000000000,
                                "agent": "claude"}}, "schemaVersion": 1}})", sid, work));
  std::vector<std::string> env = osutil::Environ();
  osutil::SetEnv(env, "VESK_HOME", home);
  osutil::SetEnv(env, "XDG_RUNTIME_DIR", tmp.path());
  osutil::SetEnv(env, "VESK_CLAUDE_CMD", tmp / "no-claude");
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  auto serve = osutil::StartProcGroup({.program = VESK_BINARY, .args = {"serve"}, .env = env, .dieWithParent = true});
  if (!serve) return fmt::print(stderr, "vesk serve: {}\n", serve.error().message), 1;

  // The session's row comes with the first overview: retry the first open.
  std::vector<std::string> tickets;
  for (int i = 0; i < pictures; ++i) {
    const std::string body = fmt::format(R"({{"path": "{}/p{}.png"}})", work, i);
    std::string ticket;
    for (int tries = 0; tries < 200 && ticket.empty(); ++tries) {
      auto r = localipc::Call(home, {.method = "POST", .target = "/api/sessions/" + sid + "/file", .body = body},
                              {.deadline = localipc::After(std::chrono::seconds(10))});
      if (r && r->status == 200)
        if (auto v = jsx::Decode(r->body)) ticket = jsx::Str(jsx::Get(*v, "ticket"));
      if (ticket.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    if (ticket.empty()) return fmt::print(stderr, "picture {} could not be opened\n", i), 1;
    tickets.push_back(ticket);
  }

  const int pid = serve.value()->Pid();
  const std::string socket = localipc::Endpoint(home);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  const long before = RssKiB(pid);
  std::atomic<long> peak = before;
  std::atomic<bool> done = false;
  std::thread sampler([&] {
    while (!done) {
      peak = std::max(peak.load(), RssKiB(pid));
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  });
  std::vector<std::pair<std::string, int64_t>> got(static_cast<size_t>(pictures));
  const auto start = bench::Clock::now();
  {
    std::vector<std::jthread> fetchers;
    for (int i = 0; i < pictures; ++i)
      fetchers.emplace_back([&, i] {
        got[static_cast<size_t>(i)] = Fetch(socket, fmt::format("/file/{}/p{}.png?preview=1", tickets[i], i));
      });
  }
  const double ms = bench::msSince(start);
  done = true;
  sampler.join();
  int previews = 0;
  for (const auto& [head, n] : got) {
    if (!head.starts_with("HTTP/1.1 200")) return fmt::print(stderr, "a preview failed: {}\n", head), 1;
    if (head.find("X-Vesk-Image-Variant: preview") != std::string::npos) ++previews;
  }
  fmt::print("{} previews of {}x{} PNGs ({:.1f} MB each), {} made smaller: {:.0f} ms in all\n", pictures, side, side,
             static_cast<double>(png.size()) / 1e6, previews, ms);
  fmt::print("service RSS {:.0f} MB before, {:.0f} MB at peak (target at most 700 MB)\n", before / 1024.0 * 1.048576,
             peak / 1024.0 * 1.048576);
  const auto end = bench::Clock::now();
  double back = -1;
  long last = 0;
  while (bench::msSince(end) < 10'000) {
    last = RssKiB(pid);
    if (back < 0 && last - before <= 100 * 1000 * 1000 / 1024) back = bench::msSince(end);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  fmt::print("after the burst: within 100 MB of the start {}; {:.0f} MB 10 s later (+{:.0f} MB)\n",
             back < 0 ? std::string("never in 10 s") : fmt::format("after {:.0f} ms", back), last / 1024.0 * 1.048576,
             (last - before) / 1024.0 * 1.048576);
  return 0;
}
