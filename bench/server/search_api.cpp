// /api/search over HTTP on a running service whose Claude Code transcripts
// are a generated corpus (the realistic text of the index benchmark). The
// service builds its conversation index in the background; then every kind
// of term is timed over distinct queries, each one GET on a new loopback
// connection with a paired device's cookie, as the page asks on a keystroke.
//
//   server_search_api [MB] [queries per kind]
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/log.h"
#include "corpus.h"
#include "jsx/jsx.h"
#include "server/core/pipeline.h"
#include "server/server_state.h"
#include "support/in_process_service.h"
#include "testkit/testkit.h"

using namespace vesk;
using namespace vesk::benchcorpus;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Percent-encodes a query for the URL. Bytes other than ASCII letters, digits, '-', '_' and '.'
// become %XX, so a space gives %20 and the three UTF-8 bytes of 会 give %E4%BC%9A. The unsigned
// loop variable keeps bytes above 0x7F non-negative, which isalnum requires.
std::string Escape(std::string_view q) {
  std::string out;
  for (unsigned char c : q) {
    if (std::isalnum(c) || c == '-' || c == '_' || c == '.') out += static_cast<char>(c);
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

// The reply body of one GET, or empty.
std::string Get(int port, const std::string& cookie, const std::string& target) {
  int fd = testkit::ConnectLoopback(port);
  if (fd < 0) return {};
  // Connection: close lets the read loop below take end of stream as the end of the reply, with no
  // Content-Length to parse.
  std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\nConnection: close\r\n\r\n",
                                target, port, cookie);
  (void)!::write(fd, req.data(), req.size());
  std::string got;
  char buf[65536];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(fd);
  // The status line is not looked at: an error reply's body comes back too, and callers tell by
  // decoding it.
  size_t body = got.find("\r\n\r\n");
  return body == std::string::npos ? std::string() : got.substr(body + 4);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t totalMB = argc > 1 ? std::atoll(argv[1]) : 1024;
  const size_t perKind = argc > 2 ? static_cast<size_t>(std::atoll(argv[2])) : 200;
  std::string tmpl = (fs::temp_directory_path() / "vesk-search-api-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const fs::path root = dir / "projects";
  ::setenv("VESK_HOME", (dir / "home").c_str(), 1);
  ::setenv("VESK_PROJECTS", root.c_str(), 1);
  ::setenv("VESK_INDEX", (dir / "index" / "talk.sqlite").c_str(), 1);
  fs::create_directories(dir / "work");
  SetLogSink([](std::string_view) {});

  // The fixed seed repeats the same random sequence, so runs with the same MB argument can be
  // compared.
  std::mt19937 rng(7);
  const Corpus corpus = makeCorpus(rng);
  std::vector<std::string> sids;
  const auto g0 = Clock::now();
  // Counts down in bytes. The last session is capped at what remains: with 3 MiB left and 5 MiB
  // drawn, 3 MiB is asked for, left drops to -2 MiB and the loop ends.
  int64_t left = totalMB << 20;
  for (int i = 0; left > 0; ++i) {
    // The id is both the transcript's file name and, further down, its key in the session list, so
    // the two must stay equal.
    const std::string sid = fmt::format("sess{:06d}-bench", i);
    const auto size = static_cast<int64_t>(lognormal(rng, 1.5 * (1 << 20), 1.3, 20 << 10, 48 << 20));
    fs::create_directories(root / fmt::format("proj{}", i % 16));
    writeSession((root / fmt::format("proj{}", i % 16) / (sid + ".jsonl")).string(), rng, &corpus,
                 std::min(size, left), 1735787045 + i * 100000);
    left -= size;
    sids.push_back(sid);
  }
  fmt::print("corpus: {} sessions, {} MB, written in {:.1f} s\n", sids.size(), totalMB,
             std::chrono::duration<double>(Clock::now() - g0).count());

  testsupport::InProcessService srv;
  // Build and Run are separate steps so that the login and the session list are in place before
  // the first request.
  if (auto built = srv.Build({.adminSocket = false}); !built) return fmt::print(stderr, "{}\n", built.error().message), 1;
  auto& s = srv.state();
  srv.TrustLogin("bench-token", "bench");
  (void)s.list->Update([&](sessions::Entries& m) {
    for (size_t i = 0; i < sids.size(); ++i)
      m[sids[i]] = {.title = fmt::format("会话 {}", i), .workspace = (dir / "work").string(),
                    .added = 1700000000000.0 + static_cast<double>(i), .agent = "claude"};
    return true;
  });
  if (auto run = srv.Run(); !run) return fmt::print(stderr, "{}\n", run.error().message), 1;
  const int port = srv->Port();
  const std::string cookie = server::LoginCookieName(s) + "=bench-token";

  const auto b0 = Clock::now();
  for (;;) {
    auto v = jsx::Decode(Get(port, cookie, "/api/search?q=qxzzqq"));
    // An empty or undecodable reply, or one without a hits list, counts as not ready and is asked
    // again. The half-second pause limits how exact the printed build time is.
    if (v && jsx::Get(*v, "hits").AsList() && jsx::Num(jsx::Get(*v, "building")) == 0) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
  }
  fmt::print("index built by the service in {:.1f} s\n", std::chrono::duration<double>(Clock::now() - b0).count());

  // A generator of its own keeps the queries independent of how many numbers the corpus writing
  // drew, so a different MB argument still times the same terms.
  std::mt19937 queryRng(11);
  for (Probe& p : realProbes(corpus, queryRng)) {
    if (p.name != "2-char" && p.name != "3-char" && p.name != "8-char") continue;
    if (p.queries.size() > perKind) p.queries.resize(perKind);
    std::vector<double> ms;
    size_t hits = 0;
    for (const std::string& q : p.queries) {
      const auto t = Clock::now();
      std::string body = Get(port, cookie, "/api/search?q=" + Escape(q));
      // The sample covers connecting, sending and reading to the close; decoding the JSON comes
      // after it. A failed request still adds a sample, with no hits.
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t).count());
      if (auto v = jsx::Decode(body); v && jsx::Get(*v, "hits").AsList()) hits += jsx::Get(*v, "hits").AsList()->size();
    }
    fmt::print("GET /api/search {}: {} distinct queries, p50 {:6.1f} ms, p99 {:6.1f} ms, max {:6.1f} ms, "
               "{:.0f} hits on average\n",
               p.name, ms.size(), pct(ms, 0.5), pct(ms, 0.99), *std::max_element(ms.begin(), ms.end()),
               static_cast<double>(hits) / static_cast<double>(ms.size()));
  }
  srv.Reset();
  std::error_code ec;
  // The error_code overload does not throw when something cannot be deleted, so the finished run
  // still returns 0.
  fs::remove_all(dir, ec);
  return 0;
}
