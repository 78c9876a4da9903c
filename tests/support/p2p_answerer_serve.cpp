// The test answerer behind a loopback HTTP route, for browser devices:
//   GET /        the device page (p2p_page.html)
//   POST /offer  the offer in, the answer out (text)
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
    std::fprintf(stderr, "usage: %s PAGE\n", argv[0]);
    return 2;
  }
  std::ifstream in(argv[1]);
  std::stringstream page;
  page << in.rdbuf();
  std::string html = page.str();
  Answerer host;
  auto http = LoopbackHTTP::Start([&](const HTTPRequest& req, HTTPExchange& ex) {
    if (req.method == "GET" && req.path == "/") return ex.Reply(200, "text/html; charset=utf-8", html);
    if (req.method == "POST" && req.path == "/offer") {
      auto answer = host.Offer(req.body);
      if (!answer) return ex.Reply(400, "text/plain", answer.error().message);
      return ex.Reply(200, "application/sdp", *answer);
    }
    if (req.method == "GET" && req.path == "/stats") {
      auto& s = host.stats();
      return ex.Reply(200, "application/json",
                      fmt::format(R"({{"opened":{},"channels":{},"dropped":{},"ended":{}}})", s.opened.load(),
                                  s.channels.load(), s.dropped.load(), s.ended.load() ? "true" : "false"));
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
