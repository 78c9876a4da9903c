// A paired device's offer to the running service and the service's answer,
// with aiortc as the device on loopback (target: at most 1.6 s from the
// offer's post to the answer), repeated with a fresh device each time.
//
//   p2p_service_bench [rounds=5]
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "jsx/jsx.h"
#include "localipc/localipc.h"
#include "server/core/pipeline.h"
#include "server/server_state.h"
#include "support/in_process_service.h"
#include "support/p2p_device_process.h"
#include "testkit/testkit.h"

using namespace vesk;
using Clock = std::chrono::steady_clock;

namespace {

// A status of 0 means no usable answer came back: the connection failed, the request was not fully
// sent, or the reply had no complete header. The caller's test for 200 covers all of these.
struct Reply {
  int status = 0;
  std::string body;
};

// One POST on a fresh loopback connection, read to the end of its body.
Reply Post(int port, std::string_view path, std::string_view body, const std::vector<std::string>& headers) {
  Reply out;
  const int fd = testkit::ConnectLoopback(port);
  if (fd < 0) return out;
  std::string req = fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n", path, port,
                                body.size());
  // Callers pass each header without its line ending, which is added here.
  for (const std::string& h : headers) req += h + "\r\n";
  // The read loop below stops when the peer closes, so the request asks for that; on a connection
  // kept open, recv would go on waiting after the body.
  req += "Connection: close\r\n\r\n";
  req += body;
  // MSG_NOSIGNAL turns a write to a closed peer into an error return instead of a SIGPIPE that
  // would end the bench. A partial send counts as a failure too.
  if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
    ::close(fd);
    return out;
  }
  std::string wire;
  char buf[65536];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) wire.append(buf, static_cast<size_t>(n));
  ::close(fd);
  const size_t end = wire.find("\r\n\r\n");
  // Twelve bytes is the shortest prefix that holds a status: in "HTTP/1.1 200" the code starts at
  // offset 9 and takes three digits.
  if (wire.size() < 12 || end == std::string::npos) return out;
  out.status = std::atoi(wire.c_str() + 9);
  out.body = wire.substr(end + 4);
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 5;
  testkit::TempDir tmp;
  const std::string home = tmp.Path("home");
  testkit::ScopedEnv env("VESK_HOME", home);
  env.Set("VESK_INDEX", tmp.Path("index/talk.sqlite").c_str());

  testsupport::InProcessService srv;
  if (auto st = srv.Build({.builtinProviders = false}); !st) {
    std::fprintf(stderr, "build: %s\n", st.error().message.c_str());
    return 1;
  }
  // One trusted device whose signatures pass: the bench measures the link,
  // not the signature check.
  srv.state().devices.check = [](std::string_view login) -> std::optional<server::Device> {
    if (login == "tok-bench") return server::Device{.id = "dev-bench"};
    return std::nullopt;
  };
  // An empty optional means no refusal, so every signature passes, including the fixed X-Vesk-Sign
  // value sent below.
  srv.state().devices.verify = [](const server::Device&, std::string_view, std::string_view, std::string_view,
                                  std::string_view) -> std::optional<server::DeviceRefusal> { return std::nullopt; };
  srv.state().linkOptions.loopbackOnly = true;
  if (auto st = srv.Run(); !st) {
    std::fprintf(stderr, "run: %s\n", st.error().message.c_str());
    return 1;
  }
  const std::string cookie = fmt::format("Cookie: {}=tok-bench", server::LoginCookieName(srv.state()));

  std::vector<double> ms;
  for (int i = 0; i < rounds; ++i) {
    testsupport::P2PDevice dev(VESK_P2P_DEVICE);
    const jsx::Value offer = dev.next();
    const jsx::Value& sdp = jsx::Get(offer, "offer");
    if (!sdp.AsString()) {
      std::fprintf(stderr, "no offer from the device\n");
      return 1;
    }
    // The body is built before the clock starts, so the measured time covers only connecting,
    // posting and reading the reply to its end.
    const std::string body = jsx::Marshal(jsx::Obj({{"clientId", fmt::format("c{}", i)}, {"sdp", sdp}})).value();
    const auto start = Clock::now();
    const Reply reply = Post(srv->Port(), "/api/remote/p2p/offer", body,
                             {cookie, "X-Vesk-Sign: bench", "Content-Type: application/json"});
    const double took = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    if (reply.status != 200) {
      std::fprintf(stderr, "offer: %d %s\n", reply.status, reply.body.c_str());
      return 1;
    }
    ms.push_back(took);
    auto answer = jsx::Decode(reply.body);
    // The device gets the answer as one JSON line. Its messages are read in a fixed order: the
    // offer, then after this send the candidates, then the open event.
    if (!answer || !dev.send(jsx::Marshal(jsx::Obj({{"answer", jsx::Get(*answer, "sdp")}})).value() + "\n")) return 1;
    (void)dev.next();  // the answer's candidates
    const jsx::Value open = dev.next(10000);
    // A link that fails to open is only reported: the round's time is already recorded and still
    // counts.
    if (jsx::Str(jsx::Get(open, "event")) != "open") std::fprintf(stderr, "round %d: the link did not open\n", i);
  }
  // Both figures below rely on this order: with 5 rounds the median is ms[2], with 4 it is the
  // upper of the middle two, also ms[2], and the maximum is the last element.
  std::sort(ms.begin(), ms.end());
  fmt::print("offer to answer over {} rounds: median {:.1f} ms, max {:.1f} ms (target ≤ 1600 ms)\n", ms.size(),
             ms[ms.size() / 2], ms.back());
  srv.Reset();
  return 0;
}
