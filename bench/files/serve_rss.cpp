// The service's memory while 8 clients fetch one 150 MiB file at once: a
// real `vesk serve`, the file (a video, which streams from disk as video,
// audio, downloads and ranges do) opened through the "file" action of a
// session whose folder holds it, then fetched whole by every client over the admin
// socket (whose caller owns the ticket). The file is made in the bench's
// temporary folder and goes with it. Prints the service's resident memory
// before and at its peak (target: under +50 MiB). Then four clients of a
// plain GET of a 150 MiB file of no streamed kind (target: under +10 MB,
// as large originals stream from disk too). Then 50 MiB uploads to
// the session over the admin socket, raw and as the web app's form: their rate
// (target 200 MB/s) and the service's memory growth (target under +8 MiB),
// three times each.
//
//   files_serve_rss [clients] [MiB]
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

// An upload of a `size`-byte file, raw or as the web app's form; the
// reply's status line.
std::string Upload(const std::string& socket, const std::string& sid, int64_t size, bool form) {
  const int fd = Dial(socket);
  if (fd < 0) return "no connection";
  const std::string open = form ? "--vesk\r\nContent-Disposition: form-data; name=\"file\"; filename=\"up.bin\"\r\n"
                                  "Content-Type: application/octet-stream\r\n\r\n"
                                : "";
  const std::string close = form ? "\r\n--vesk\r\nContent-Disposition: form-data; name=\"original\"\r\n\r\n1\r\n"
                                   "--vesk--\r\n"
                                 : "";
  const std::string head = fmt::format(
      "POST /api/sessions/{}/upload HTTP/1.1\r\nHost: vesk\r\nConnection: close\r\n{}"
      "Content-Length: {}\r\n\r\n{}",
      sid,
      form ? "Content-Type: multipart/form-data; boundary=vesk\r\n"
           : "X-Vesk-Filename: up.bin\r\nContent-Type: application/octet-stream\r\n",
      size + static_cast<int64_t>(open.size() + close.size()), open);
  (void)!::write(fd, head.data(), head.size());
  std::string block(1 << 20, 'u');
  for (int64_t sent = 0; sent < size;) {
    const ssize_t n = ::write(fd, block.data(), static_cast<size_t>(std::min<int64_t>(size - sent, block.size())));
    if (n <= 0) break;
    sent += n;
  }
  (void)!::write(fd, close.data(), close.size());
  std::string reply(4096, '\0');
  const ssize_t n = ::read(fd, reply.data(), reply.size());
  ::close(fd);
  reply.resize(static_cast<size_t>(std::max<ssize_t>(n, 0)));
  return reply.substr(0, reply.find("\r\n"));
}

// The whole reply's byte count, head included; -1 when the socket failed.
int64_t Fetch(const std::string& socket, const std::string& target) {
  const int fd = Dial(socket);
  if (fd < 0) return -1;
  const std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: vesk\r\nConnection: close\r\n\r\n", target);
  if (::write(fd, req.data(), req.size()) != static_cast<ssize_t>(req.size())) return -1;
  std::vector<char> buf(1 << 16);
  int64_t total = 0;
  for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) total += n;
  ::close(fd);
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  const int clients = argc > 1 ? std::max(1, std::atoi(argv[1])) : 8;
  const int64_t mib = argc > 2 ? std::max(1, std::atoi(argv[2])) : 150;
  testkit::TempDir tmp;
  const std::string home = tmp / "home", work = tmp / "code/demo/work", sid = "rssbench0001";
  fs::create_directories(home);
  fs::create_directories(work);
  for (const char* name : {"/big.mp4", "/big.bin"}) {
    std::ofstream big(work + name, std::ios::binary);
    std::string block(1 << 20, '\0');
    for (size_t i = 0; i < block.size(); ++i) block[i] = static_cast<char>(i * 31 % 251);
    for (int64_t i = 0; i < mib; ++i) big.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  testkit::WriteAll(home + "/config.json", fmt::format(R"({{"port": {}, "tlsPort": {}, "tlsHost": "127.0.0.1"}})",
                                                       testkit::FreePort(), testkit::FreePort()));
  testkit::WriteAll(home + "/sessions.json",
                    fmt::format(R"({{"{}": {{"title": "rss", "workspace": "{}", "added": 1700000000000,
                                "agent": "claude"}}, "schemaVersion": 1}})", sid, work));
  std::vector<std::string> env = osutil::Environ();
  osutil::SetEnv(env, "VESK_HOME", home);
  osutil::SetEnv(env, "XDG_RUNTIME_DIR", tmp.path());
  osutil::SetEnv(env, "VESK_CLAUDE_CMD", tmp / "no-claude");
  ::setenv("XDG_RUNTIME_DIR", tmp.path().c_str(), 1);
  auto serve = osutil::StartProcGroup({.program = VESK_BINARY, .args = {"serve"}, .env = env, .dieWithParent = true});
  if (!serve) return fmt::print(stderr, "vesk serve: {}\n", serve.error().message), 1;

  // The session's row comes with the first overview: retry the open.
  auto open = [&](const std::string& name) {
    std::string ticket;
    const std::string body = fmt::format(R"({{"path": "{}/{}"}})", work, name);
    for (int i = 0; i < 200 && ticket.empty(); ++i) {
      auto r = localipc::Call(home, {.method = "POST", .target = "/api/sessions/" + sid + "/file", .body = body},
                              {.deadline = localipc::After(std::chrono::seconds(10))});
      if (r && r->status == 200)
        if (auto v = jsx::Decode(r->body)) ticket = jsx::Str(jsx::Get(*v, "ticket"));
      if (ticket.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return ticket.empty() ? std::string() : "/file/" + ticket + "/" + name;
  };
  const std::string video = open("big.mp4"), plain = open("big.bin");
  if (video.empty() || plain.empty()) return fmt::print(stderr, "the file could not be opened\n"), 1;

  const int pid = serve.value()->Pid();
  const std::string socket = localipc::Endpoint(home);
  Fetch(socket, "/api/devices");  // the first request's allocations are no part of the cost
  std::atomic<long> peak = 0;
  std::atomic<bool> done = false;
  // `n` clients fetching `target` at once; false when one came short.
  auto fetchAll = [&](const std::string& what, const std::string& target, int n, std::string_view targetText) {
    const long before = RssKiB(pid);
    peak = before;
    done = false;
    std::thread sampler([&] {
      while (!done) {
        peak = std::max(peak.load(), RssKiB(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    std::vector<int64_t> got(static_cast<size_t>(n));
    const auto start = bench::Clock::now();
    {
      std::vector<std::jthread> fetchers;
      for (int i = 0; i < n; ++i)
        fetchers.emplace_back([&, i] { got[static_cast<size_t>(i)] = Fetch(socket, target); });
    }
    const double ms = bench::msSince(start);
    done = true;
    sampler.join();
    for (int64_t b : got)
      if (b < (mib << 20)) return fmt::print(stderr, "a client got {} bytes of {}\n", b, mib << 20), false;
    fmt::print("{} clients fetching one {} MiB {}: {:.0f} ms, {:.0f} MB/s in all; service RSS {:.1f} MiB before, "
               "{:.1f} MiB at peak: +{:.1f} MiB ({})\n",
               n, mib, what, ms, static_cast<double>(n * (mib << 20)) / 1e3 / ms, before / 1024.0, peak / 1024.0,
               (peak - before) / 1024.0, targetText);
    return true;
  };
  if (!fetchAll("video", video, clients, "target under +50 MiB")) return 1;
  if (!fetchAll("file of no streamed kind, plain GET", plain, 4, "target under +10 MB")) return 1;

  const int64_t upload = 50 << 20;
  // The first upload also makes the session's folder and sweeps: three
  // rounds of each kind.
  for (bool form : {false, true, false, true, false, true}) {
    const long upBefore = RssKiB(pid);
    peak = upBefore;
    done = false;
    std::thread upSampler([&] {
      while (!done) {
        peak = std::max(peak.load(), RssKiB(pid));
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const auto upStart = bench::Clock::now();
    const std::string status = Upload(socket, sid, upload, form);
    const double upMs = bench::msSince(upStart);
    done = true;
    upSampler.join();
    // Room for the next one under the session's cap.
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(home + "/uploads/" + sid, ec)) fs::remove(e.path(), ec);
    fmt::print("one 50 MiB upload ({}): {} in {:.0f} ms, {:.0f} MB/s (target 200 MB/s); service RSS {:.1f} MiB "
               "before, {:.1f} MiB at peak: +{:.1f} MiB (target under +8 MiB)\n",
               form ? "form" : "raw", status, upMs, static_cast<double>(upload) / 1e3 / upMs, upBefore / 1024.0,
               peak / 1024.0, (peak - upBefore) / 1024.0);
  }
  return 0;
}
