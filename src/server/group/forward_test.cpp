// The request classes of forwarding and the headers passed each way.
#include "server/group/forward.h"

#include "server/core/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::server {
namespace {

Request request(std::string method, Headers headers) {
  Request r;
  r.method = std::move(method);
  r.headers = std::move(headers);
  return r;
}

TEST(ForwardTest, OnlyTheAllowedHeadersAndTheTargetsOwnLoginGoOn) {
  Request r = request("GET", {{"Cookie", "vesk-aaaa0001=mine; vesk-bbbb0002=theirs; other=1"},
                              {"Content-Type", "application/json"},
                              {"X-Vesk-Sign", "1.n.s"},
                              {"Accept", "text/event-stream"},
                              {"Last-Event-Id", "7"},
                              {"X-Vesk-Filename", "a.png"},
                              {"Content-Disposition", "inline"},
                              {"Range", "bytes=0-9"},
                              {"If-Range", "\"e\""},
                              {"If-None-Match", "\"a\""},
                              {"If-None-Match", "\"b\""},
                              {"Origin", "http://127.0.0.1:7720"},
                              {"User-Agent", "browser"},
                              {"Accept-Encoding", "gzip"},
                              {"X-Vesk-Host-Sign", "forged"},
                              {"Accept", "second"}});
  using Want = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(ForwardRequestHeaders(r, "bbbb0002"), (Want{{"Cookie", "vesk-bbbb0002=theirs"},
                                                        {"Content-Type", "application/json"},
                                                        {"X-Vesk-Sign", "1.n.s"},
                                                        {"Accept", "text/event-stream"},
                                                        {"Last-Event-Id", "7"},
                                                        {"X-Vesk-Filename", "a.png"},
                                                        {"Content-Disposition", "inline"},
                                                        {"Range", "bytes=0-9"},
                                                        {"If-Range", "\"e\""},
                                                        {"If-None-Match", "\"a\", \"b\""}}));
  // Without the target's own login no cookie goes at all.
  EXPECT_EQ(ForwardRequestHeaders(request("GET", {{"Cookie", "vesk-aaaa0001=mine"}}), "bbbb0002"), Want{});
}

TEST(ForwardTest, TheAnswerLosesHopHeadersAndSecureCookies) {
  Headers got = ForwardReplyHeaders({{"content-type", "text/plain"},
                                     {"Connection", "keep-alive"},
                                     {"keep-alive", "timeout=5"},
                                     {"Transfer-Encoding", "chunked"},
                                     {"Set-Cookie", "vesk-b=t; Path=/; Secure; HttpOnly"},
                                     {"Set-Cookie", "x=1;secure"},
                                     {"X-Vesk-Version", "1"}});
  EXPECT_EQ(got, (Headers{{"Content-Type", "text/plain"},
                          {"Set-Cookie", "vesk-b=t; Path=/; HttpOnly"},
                          {"Set-Cookie", "x=1"},
                          {"X-Vesk-Version", "1"}}));
}

TEST(ForwardTest, RequestClasses) {
  struct Case {
    std::string method, path, accept;
    bool stream, upload, longReq;
  } cases[] = {
      {"GET", "/api/events", "", true, false, false},
      {"GET", "/api/sessions/s1/events?x=1", "", true, false, false},
      {"GET", "/api/sessions", "text/event-stream", true, false, false},
      {"GET", "/api/computer/video-stream", "", true, false, false},
      {"POST", "/api/sessions/s1/upload", "", false, true, true},
      {"POST", "/api/sessions/s1/send", "", false, false, true},
      {"POST", "/api/sessions/s1/archive", "", false, false, false},
      {"POST", "/api/sessions", "", false, false, true},
      {"GET", "/api/sessions", "", false, false, false},
      {"GET", "/file/abc", "", false, false, true},
      {"GET", "/api/check", "", false, false, true},
      {"POST", "/api/check/claude", "", false, false, true},
      {"POST", "/api/check/Claude", "", false, false, false},
      {"POST", "/api/handoff/switch", "", false, false, true},
      {"PUT", "/api/sessions", "", false, false, false},
  };
  for (const Case& c : cases) {
    Request r = request(c.method, c.accept.empty() ? Headers{} : Headers{{"Accept", c.accept}});
    std::string path = c.path.substr(0, c.path.find('?'));
    EXPECT_EQ(IsStreamRequest(r, c.path), c.stream) << c.method << " " << c.path;
    EXPECT_EQ(IsUploadRequest(c.method, path), c.upload) << c.method << " " << c.path;
    EXPECT_EQ(IsLongForwardRequest(c.method, path), c.longReq) << c.method << " " << c.path;
  }
}

}  // namespace
}  // namespace vesk::server
