// The test answerer behind a loopback HTTP route, for browser devices:
//   GET /        the device page (p2p_page.html)
//   POST /offer  the offer in, the answer out (text); "?drop=N&delay=MS&loop=1"
//                set the RTP send filter and loop the video fixture, "v264=1"
//                sends the H.264 fixture as V264 packets on a video channel,
//                "epoch=S" counts a track's presentation times from Unix time S
//   GET /stats   what the host saw, as JSON
// Prints its base URL on the first line of standard output and runs until
// standard input closes.
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <sstream>

#include "support/loopback_http.h"
#include "support/p2p_answerer.h"

using namespace vesk::testsupport;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s PAGE [FIXTURES]\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream page;
  page << in.rdbuf();
  std::string html = page.str();
  AnswererOptions defaults;
  if (argc > 2) defaults.fixtures = argv[2];
  Answerer host(defaults);
  auto http = LoopbackHTTP::Start([&](const HTTPRequest& req, HTTPExchange& ex) {
    if (req.method == "GET" && req.path == "/") return ex.Reply(200, "text/html; charset=utf-8", html);
    if (req.method == "POST" && req.path == "/offer") {
      AnswererOptions o = defaults;
      std::string_view q = req.target;
      q = q.find('?') == std::string_view::npos ? std::string_view() : q.substr(q.find('?') + 1);
      while (!q.empty()) {
        std::string_view kv = q.substr(0, q.find('&'));
        q = kv.size() < q.size() ? q.substr(kv.size() + 1) : std::string_view();
        auto eq = kv.find('=');
        if (eq == std::string_view::npos) continue;
        int v = std::atoi(std::string(kv.substr(eq + 1)).c_str());
        if (kv.starts_with("drop=")) o.dropEvery = v;
        if (kv.starts_with("delay=")) o.delay = std::chrono::milliseconds(v);
        if (kv.starts_with("loop=")) o.loopVideo = v != 0;
        if (kv.starts_with("v264=")) o.fixtureVideo = v != 0;
        if (kv.starts_with("epoch=")) o.epochSeconds = std::atoll(std::string(kv.substr(eq + 1)).c_str());
      }
      auto answer = host.Offer(req.body, o);
      if (!answer) return ex.Reply(400, "text/plain", answer.error().message);
      return ex.Reply(200, "application/sdp", *answer);
    }
    if (req.method == "GET" && req.path == "/stats") {
      auto& s = host.stats();
      return ex.Reply(200, "application/json",
                      fmt::format(R"({{"opened":{},"channels":{},"dropped":{},"ended":{},"keyRequests":{},"framesSent":{},"rtpDropped":{}}})",
                                  s.opened.load(), s.channels.load(), s.dropped.load(), s.ended.load() ? "true" : "false",
                                  s.keyRequests.load(), s.framesSent.load(), s.rtpDropped.load()));
    }
    ex.Reply(404, "text/plain", "not found");
  });
  if (!http) {
    std::fprintf(stderr, "answerer: %s\n", http.error().message.c_str());
    return 1;
  }
  std::printf("%s\n", (*http)->BaseURL().c_str());
  std::fflush(stdout);
  char c;
  while (read(0, &c, 1) > 0) {
  }
  host.Close();
  return 0;
}
