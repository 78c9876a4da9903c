// Live dictation on loopback against the scripted recogniser, which runs in
// a child process so that the service's own work can be measured:
//  1. 8 event streams at once, each posting a 3,200-byte chunk (100 ms of
//     16 kHz PCM) every 100 ms for 30 s: the chunk replies' latency;
//  2. one WebSocket stream sending the same for 118 s: the service's
//     processor time (the process's, less the client's threads).
// The device's login and signature checks are stubbed: the chunks carry a
// cookie and a signature header that the stub accepts.
//
//   server_voice_streams_load [sse-seconds] [ws-seconds]
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/log.h"
#include "server/server_state.h"
#include "support/fake_speech.h"
#include "support/in_process_service.h"
#include "testkit/testkit.h"
#include "tunnel/wire.h"
#include "voice/service.h"

using namespace vesk;
namespace fs = std::filesystem;
namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

double Pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double ProcessCpuMs() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 + (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

double ThreadCpuMs() {
  timespec ts{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

// The recogniser: a partial for every audio frame, the final for the last.
// Runs until its parent closes `hold`.
[[noreturn]] void Recogniser(int portOut, int hold) {
  auto fake = testsupport::FakeSpeech::Start().value();
  fake->OnStream([](testsupport::SpeechStream& s) {
    int seq = 1;
    bool request = true;
    while (auto f = s.Next()) {
      if (std::exchange(request, false)) continue;
      if (f->last()) {
        s.Send(testsupport::ResultFrame(R"({"result":{"text":"好了"},"audio_info":{"duration":1000}})", 3, -(++seq)));
        break;
      }
      s.Send(testsupport::ResultFrame(fmt::format(R"({{"result":{{"text":"第{}段"}}}})", seq), 1, ++seq));
    }
    while (s.Next()) {
    }
  });
  const int port = fake->Port();
  (void)!::write(portOut, &port, sizeof port);
  char c;
  while (::read(hold, &c, 1) > 0) {
  }
  fake.reset();
  _exit(0);
}

struct Conn {
  int port = 0;
  std::string cookie;
};

// One request on a fresh connection; the status and body.
std::pair<int, std::string> Post(const Conn& c, std::string_view path, std::string_view body) {
  int fd = testkit::ConnectLoopback(c.port);
  if (fd < 0) return {0, ""};
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string req = fmt::format(
      "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\nX-Vesk-Sign: ok\r\nContent-Type: application/json\r\n"
      "Content-Length: {}\r\nConnection: close\r\n\r\n{}",
      path, c.port, c.cookie, body.size(), body);
  (void)!::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string out;
  char buf[8192];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  ::close(fd);
  int status = out.size() > 12 ? std::atoi(out.c_str() + 9) : 0;
  size_t at = out.find("\r\n\r\n");
  return {status, at == std::string::npos ? "" : out.substr(at + 4)};
}

std::string Ticket(const Conn& c, std::string_view mode, std::string_view id) {
  auto [status, body] = Post(c, "/api/voice/stream/chunk", fmt::format(R"({{"open":true,"mode":"{}","id":"{}"}})", mode, id));
  auto v = jsx::Decode(body);
  return status == 200 && v ? jsx::Str(jsx::Get(*v, "ticket")) : std::string();
}

// One event stream: open, 100 ms chunks for `seconds`, finish; each
// chunk's reply time into `ms`.
void SSEStream(const Conn& c, int index, int seconds, std::vector<double>& ms, std::atomic<int>& finals) {
  const std::string id = fmt::format("bench-stream-{:04}", index);
  const std::string ticket = Ticket(c, "sse", id);
  int fd = testkit::ConnectLoopback(c.port);
  std::string req = fmt::format("GET /api/voice/stream/sse?id={}&ticket={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: {}\r\n\r\n",
                                id, ticket, c.port, c.cookie);
  (void)!::write(fd, req.data(), req.size());
  std::atomic<bool> ready = false;
  std::thread reader([&] {
    std::string all;
    char buf[16384];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) {
      all.append(buf, static_cast<size_t>(n));
      if (!ready && all.find(R"("type":"ready")") != std::string::npos) ready = true;
      if (all.find(R"("type":"final")") != std::string::npos) {
        ++finals;
        break;
      }
    }
  });
  while (!ready) std::this_thread::sleep_for(5ms);
  const std::string chunk = fmt::format(R"({{"id":"{}","audio":"{}"}})", id,
                                        tunnel::wire::Base64(std::string(3200, '\x01')));
  auto next = Clock::now();
  for (int i = 0; i < seconds * 10; ++i) {
    next += 100ms;
    const auto t = Clock::now();
    auto [status, body] = Post(c, "/api/voice/stream/chunk", chunk);
    ms.push_back(status == 200 ? std::chrono::duration<double, std::milli>(Clock::now() - t).count() : -1);
    std::this_thread::sleep_until(next);
  }
  Post(c, "/api/voice/stream/chunk", fmt::format(R"({{"id":"{}","finish":true}})", id));
  reader.join();
  ::close(fd);
}

}  // namespace

int main(int argc, char** argv) {
  const int sseSeconds = argc > 1 ? std::atoi(argv[1]) : 30;
  const int wsSeconds = argc > 2 ? std::atoi(argv[2]) : 118;
  int portPipe[2], hold[2];
  if (::pipe(portPipe) != 0 || ::pipe(hold) != 0) return 1;
  const pid_t child = ::fork();
  if (child == 0) {
    ::close(hold[1]);
    Recogniser(portPipe[1], hold[0]);
  }
  ::close(hold[0]);
  int speechPort = 0;
  if (::read(portPipe[0], &speechPort, sizeof speechPort) != sizeof speechPort) return 1;

  std::string tmpl = (fs::temp_directory_path() / "vesk-voice-load-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  ::setenv("VESK_HOME", (dir / "home").c_str(), 1);
  ::setenv("VESK_VOICE_STREAM_ENDPOINT", fmt::format("ws://127.0.0.1:{}/api/v3/sauc/bigmodel_async", speechPort).c_str(), 1);
  SetLogSink([](std::string_view) {});
  testsupport::InProcessService srv;
  if (!srv.Build({.builtinProviders = false})) return 1;
  srv.TrustLogin("bench-token", "bench-device");
  srv.state().devices.verify = [](const server::Device&, std::string_view, std::string_view, std::string_view sig,
                                  std::string_view) -> std::optional<server::DeviceRefusal> {
    if (sig == "ok") return std::nullopt;
    return server::DeviceRefusal{.text = "签名无效"};
  };
  if (!srv.Run()) return 1;
  if (!srv.state().speech->Update({.mode = "custom", .apiKey = "sk-bench-key"})) return 1;
  const Conn conn{.port = srv->Port(), .cookie = "vesk-" + srv.state().hostGroup->ID() + "=bench-token"};

  // 1. Eight event streams.
  std::vector<std::vector<double>> each(8);
  std::atomic<int> finals = 0;
  {
    std::vector<std::thread> streams;
    for (int i = 0; i < 8; ++i)
      streams.emplace_back([&, i] { SSEStream(conn, i, sseSeconds, each[i], finals); });
    for (auto& t : streams) t.join();
  }
  std::vector<double> ok;
  size_t failed = 0;
  for (const auto& v : each)
    for (double m : v) (m >= 0 ? ok.push_back(m) : void(++failed));
  if (ok.empty()) return fmt::print("SSE: no chunk answered\n"), 1;
  fmt::print("SSE, 8 streams x {} s, a 3200-byte chunk every 100 ms: {} chunks ({} refused), reply p50 {:.2f} ms, "
             "p99 {:.2f} ms, max {:.2f} ms; {} of 8 finals (target: p99 <= 15 ms)\n",
             sseSeconds, ok.size(), failed, Pct(ok, 0.5), Pct(ok, 0.99), *std::max_element(ok.begin(), ok.end()),
             finals.load());
  std::fflush(stdout);

  // 2. One WebSocket stream.
  asio::io_context ioc;
  websocket::stream<asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(conn.port)});
  ws.set_option(websocket::stream_base::decorator(
      [&](websocket::request_type& req) { req.set(beast::http::field::cookie, conn.cookie); }));
  {
    websocket::response_type res;
    boost::system::error_code hec;
    ws.handshake(res, fmt::format("127.0.0.1:{}", conn.port), "/api/voice/stream?ticket=" + Ticket(conn, "ws", ""), hec);
    if (hec) return fmt::print("WebSocket: the upgrade was refused: {} {}\n", res.result_int(), res.body()), 1;
  }
  std::atomic<double> readerCpu = 0;
  std::atomic<int> partials = 0;
  std::string last;
  {
    beast::flat_buffer buf;
    ws.read(buf);  // "ready"
  }
  std::thread reader([&] {
    for (;;) {
      beast::flat_buffer buf;
      boost::system::error_code ec;
      ws.read(buf, ec);
      if (ec) break;
      last = beast::buffers_to_string(buf.data());
      if (last.find(R"("partial")") != std::string::npos) ++partials;
    }
    readerCpu = ThreadCpuMs();
  });
  const std::string pcm(3200, '\x01');
  const double cpu0 = ProcessCpuMs(), send0 = ThreadCpuMs();
  const auto t0 = Clock::now();
  auto next = t0;
  ws.binary(true);
  for (int i = 0; i < wsSeconds * 10; ++i) {
    next += 100ms;
    ws.write(asio::buffer(pcm));
    std::this_thread::sleep_until(next);
  }
  const double wall = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
  const double sendCpu = ThreadCpuMs() - send0;
  const double cpu1 = ProcessCpuMs();
  ws.text(true);
  ws.write(asio::buffer(std::string(R"({"type":"stop"})")));
  reader.join();
  const double service = cpu1 - cpu0 - sendCpu - readerCpu.load();
  fmt::print("WebSocket, one stream for {} s: {} partials, last event {}; service processor time {:.0f} ms of "
             "{:.0f} ms, {:.2f} % of a core (target: <= 5 %)\n",
             wsSeconds, partials.load(), last, service, wall, 100.0 * service / wall);

  srv.Reset();
  ::close(hold[1]);
  ::waitpid(child, nullptr, 0);
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
