// The service over real sockets: loopback HTTP, TLS with its server-name
// check, the tunnel-fed TLS server over a socketpair, and the admin socket.
#include "server/server.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <latch>
#include <mutex>
#include <thread>

#include "config/config.h"
#include "fake_provider.h"
#include "localipc/localipc.h"
#include "server/agents/doctor.h"
#include "server/server_state.h"
#include "server/state/registry.h"
#include "server/testing.h"
#include "support/in_process_service.h"
#include "testkit/testkit.h"

namespace vesk::server {
namespace {

using ::testing::HasSubstr;
namespace fs = std::filesystem;

// SetUp registers this token as a login and LoginCookie() sends it, so both sides must use the
// same value for a request to count as logged in.
constexpr std::string_view kToken = "good-token";

// A default reply has status 0, which no expectation here asks for, so a failed connection or an
// unparsed answer shows up as a failed check instead of a crash.
struct Reply1 {
  int status = 0;
  std::string head;  // raw header block
  std::string body;
  // Looks the name up without regard to case. The key is wrapped as CRLF, name, colon and space,
  // so "Vary" cannot match inside a longer header name. Lowering goes byte by byte, so an offset
  // found in `lower` also holds in `head`. A missing header and an empty one both give an empty
  // string.
  std::string Header(std::string_view name) const {
    std::string lower;
    for (char c : head) lower.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    std::string key = "\r\n";
    for (char c : name) key.push_back(static_cast<char>(std::tolower(static_cast<unsigned char>(c))));
    key += ": ";
    size_t at = lower.find(key);
    if (at == std::string::npos) return {};
    size_t start = at + key.size();
    // Parse() cuts the block before the blank line, so the last header has no CRLF after it.
    // find() then gives npos, the count stays huge, and substr simply runs to the end.
    return head.substr(start, head.find("\r\n", start) - start);
  }
  // A body that is not JSON gives an empty string, so a check against an expected text fails with
  // a clear difference.
  std::string Error() const {
    auto v = jsx::Decode(body);
    return v ? jsx::Str(jsx::Get(*v, "error")) : std::string();
  }
};

// Splits at the first blank line and takes the rest as the body exactly as it arrived: chunks are
// not decoded and Content-Length is not compared. Without a blank line the default reply comes
// back, with status 0.
Reply1 Parse(const std::string& raw) {
  Reply1 r;
  size_t end = raw.find("\r\n\r\n");
  if (end == std::string::npos) return r;
  r.head = raw.substr(0, end);
  r.body = raw.substr(end + 4);
  // "HTTP/1.1 " is nine characters, so the code starts at offset 9. For "HTTP/1.1 200 OK" atoi
  // reads 200 and stops at the space.
  if (r.head.size() > 12) r.status = std::atoi(r.head.c_str() + 9);
  return r;
}

// Each entry of `headers` is a full "Name: value" line without its CRLF. "Connection: close"
// matters to the callers: they read until the connection ends and have no other way to tell that a
// reply is complete.
std::string RequestText(std::string_view method, std::string_view target, std::string host,
                        const std::vector<std::string>& headers, std::string_view body) {
  std::string req = fmt::format("{} {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n", method, target, host);
  for (auto& h : headers) req += h + "\r\n";
  // A POST states its length even when the body is empty, as "Content-Length: 0"; a GET without a
  // body sends no length.
  if (!body.empty() || method == "POST") req += fmt::format("Content-Length: {}\r\n", body.size());
  req += "\r\n";
  req += body;
  return req;
}

// Returns -1 when nothing listens, which the stop test uses to show that the ports are closed. The
// ten-second receive timeout keeps a read from hanging on a server that neither answers nor
// closes. The caller closes the descriptor.
int ConnectTcp(int port) {
  int fd = testkit::ConnectLoopback(port);
  if (fd < 0) return -1;
  timeval tv{.tv_sec = 10, .tv_usec = 0};
  setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// One request on a fresh loopback connection.
Reply1 Http(int port, std::string_view method, std::string_view target,
            const std::vector<std::string>& headers = {}, std::string_view body = {},
            std::string host = "") {
  int fd = ConnectTcp(port);
  if (fd < 0) return {};
  // The loopback entry checks the Host header, port included, so the default has to name the port
  // too. Tests of that check pass their own host.
  if (host.empty()) host = fmt::format("127.0.0.1:{}", port);
  std::string req = RequestText(method, target, host, headers, body);
  (void)!::write(fd, req.data(), req.size());
  Reply1 r = Parse(testkit::ReadToEnd(fd));
  ::close(fd);
  return r;
}

// Sends the request over the local admin channel instead of a TCP port and puts the answer into
// the same shape as Http(). A failed call gives status 0.
Reply1 Admin(std::string_view method, std::string_view target, std::string_view body = {}) {
  localipc::Request req{.method = std::string(method), .target = std::string(target), .body = std::string(body)};
  auto res = localipc::Call(config::Home(), req, {.deadline = localipc::After(std::chrono::seconds(10))});
  if (!res) return {};
  Reply1 r;
  r.status = res->status;
  // The CRLF goes before each header, not after it, because Header() looks for one in front of the
  // name and there is no status line here to supply the first.
  for (auto& h : res->headers) r.head += "\r\n" + h.name + ": " + h.value;
  r.body = res->body;
  return r;
}

// A TLS exchange on `fd` with server name `sni`; nullopt when the handshake fails.
std::optional<Reply1> Tls(int fd, const std::string& sni, std::string_view target) {
  // No verify mode is set, and OpenSSL's client default goes on with a certificate it cannot
  // verify. A failed handshake in these tests therefore does not come from a certificate check on
  // this side.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // An empty `sni` leaves the extension out altogether, which is how a client that names no server
  // is tested.
  if (!sni.empty()) SSL_set_tlsext_host_name(ssl, sni.c_str());
  std::optional<Reply1> out;
  testkit::ChildSignalBlocked quiet;
  if (SSL_connect(ssl) == 1) {
    std::string req = RequestText("GET", target, sni, {}, {});
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    std::string raw;
    char buf[4096];
    // One SSL_read returns data from at most one record, and at most the buffer's size, so a
    // longer reply needs the loop. A clean close and an error both end it, so callers that care
    // about a cut reply compare the body size.
    for (;;) {
      int n = SSL_read(ssl, buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    // Set only once the handshake is through. A server that accepts the name but sends nothing
    // gives a reply with status 0, not nullopt.
    out = Parse(raw);
  }
  // SSL_set_fd leaves the descriptor with the caller, so SSL_free does not close it and it is
  // closed separately below.
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return out;
}

using testing::Gunzip;

// SetUp builds the service but does not run it. A test first replaces the handlers or providers it
// needs through srv_->state() and then calls Start() itself.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes running side by side apart, and the counter keeps the
    // tests of one process apart.
    dir_ = fs::temp_directory_path() / fmt::format("vesk-server-{}-{}", ::getpid(), counter_++);
    fs::create_directories(dir_ / "home");
    fs::create_directories(dir_ / "web" / "vendor");
    std::ofstream(dir_ / "web" / "index.html") << "<!doctype html><title>Vesk</title>" << std::string(2000, ' ');
    // Lies next to the web folder, not in it, so a page path that climbs one level would reach a
    // real file. The page cases expect 404 for it.
    std::ofstream(dir_ / "secret.txt") << "secret";
    ::setenv("VESK_HOME", (dir_ / "home").c_str(), 1);
    ::setenv("VESK_WEB", (dir_ / "web").c_str(), 1);
    auto built = srv_.Build();
    ASSERT_TRUE(built) << built.error().message;
    auto& s = srv_.state();
    srv_.TrustLogin(kToken, "phone");
    // Stands in for the signature check: nullopt means accepted, and only the signature "ok" is.
    // Tests sign a change with "X-Vesk-Sign: ok"; leaving that out gives the 403 of an unsigned
    // change.
    s.devices.verify = [](const Device&, std::string_view, std::string_view, std::string_view sig,
                          std::string_view) -> std::optional<DeviceRefusal> {
      if (sig == "ok") return std::nullopt;
      return DeviceRefusal{.text = "签名无效", .stale = false};
    };
    // Fixes the name the TLS entry answers to, so the tests can offer it, or another one, in the
    // handshake.
    s.group.myName = [] { return std::string("abc.relay.example"); };
  }
  // The ports are known only once the service runs, so port_ is 0 until this returns.
  void Start() {
    auto run = srv_.Run();
    ASSERT_TRUE(run) << run.error().message;
    port_ = srv_->Port();
  }
  // The service ends before its folder is removed, because it serves pages from there and keeps
  // its home there.
  void TearDown() override {
    srv_.Reset();
    fs::remove_all(dir_);
  }
  // The login cookie is named by this host's id.
  std::string LoginCookie() {
    // The unrelated "a=1" comes first, so the login must be found among several cookies and not
    // just at the start of the header.
    return fmt::format("Cookie: a=1; vesk-{}={}", srv_->state().hostGroup->ID(), kToken);
  }

  // Static because googletest makes a new fixture object for each test; a plain member would start
  // at 0 every time and the folders would repeat.
  static inline int counter_ = 0;
  fs::path dir_;
  testsupport::InProcessService srv_;
  int port_ = 0;
};

TEST_F(ServerTest, RefusalsOverRealSockets) {
  // A route whose handler is missing stands for one not built yet.
  ASSERT_TRUE(
      srv_.state().routes.SetHandler("POST", "/api/power/sleep", [](CorePart&, ReqCtx& c) { NotBuilt(c.x); }));
  Start();
  std::string cookie = LoginCookie();
  struct Case {
    std::string name, method, target;
    std::vector<std::string> headers;
    std::string body;
    int status;
    std::string error;
  };
  // The JSON around the text, {"a":"..."}, takes eight bytes, so the whole body is 262,145 bytes,
  // one more than the limit.
  std::string big(262'145 - 8, 'x');
  // Some cases break more than one rule and so also fix the order of the checks. The broken JSON
  // body carries no signature, yet it must get 400 and not the 403 of an unsigned change; the
  // wrong origin likewise wins over the missing signature.
  const Case cases[] = {
      {"no login", "GET", "/api/sessions", {}, "", 401, "尚未配对"},
      // Another host's slot is passed on before any login here (the target
      // checks the caller); a slot nobody can reach answers at once.
      {"another slot, no login", "GET", "/h/5/api/sessions", {}, "", 502, "电脑未连接"},
      {"wrong origin", "POST", "/api/sessions", {cookie, "Origin: http://evil.example"}, "{}", 403, "请求来源无效"},
      {"origin of another name", "POST", "/api/sessions",
       {cookie, fmt::format("Origin: http://localhost:{}", port_)}, "{}", 403, "请求来源无效"},
      {"admin-only route", "GET", "/api/devices", {cookie}, "", 403, "只能在电脑上操作"},
      {"admin-only route, other method", "POST", "/api/shutdown", {cookie}, "{}", 403, "只能在电脑上操作"},
      {"unknown api path", "GET", "/api/nope", {cookie}, "", 404, "接口不存在"},
      {"get action by post", "POST", "/api/sessions/abcdefgh12/items", {cookie}, "{}", 404, "接口不存在"},
      {"wrong method on action", "PUT", "/api/sessions/abcdefgh12/items", {cookie}, "", 405, "不支持的请求方法"},
      {"wrong method at the end", "DELETE", "/somewhere", {cookie}, "", 405, "不支持的请求方法"},
      {"session id escaping its folder", "GET", "/api/sessions/..%2F..%2Fetc/items", {cookie}, "", 404, "会话不存在"},
      {"session id that does not decode", "GET", "/api/sessions/ab%zzcdefgh/items", {cookie}, "", 404, "会话不存在"},
      {"unsigned change", "POST", "/api/sessions", {cookie}, "{}", 403, "签名无效"},
      {"not built yet", "POST", "/api/power/sleep", {cookie, "X-Vesk-Sign: ok"}, "{}", 501, "该接口尚未实现"},
      {"another slot, logged in", "GET", "/h/5/api/sessions", {cookie, "X-Vesk-Sign: ok"}, "", 502, "电脑未连接"},
      {"another slot, changing from elsewhere", "POST", "/h/5/api/sessions", {cookie, "Origin: http://evil.example"},
       "{}", 403, "请求来源无效"},
      {"body not json", "POST", "/api/sessions", {cookie}, "{nope", 400, "请求内容无法解析"},
      {"body over the limit", "POST", "/api/sessions", {cookie}, "{\"a\":\"" + big + "\"}", 413, "内容过长"},
      {"page outside the tree", "GET", "/..%2Fsecret.txt", {}, "", 404, "页面不存在"},
      {"page outside the tree, plain", "GET", "/../secret.txt", {}, "", 404, "页面不存在"},
      {"missing page", "GET", "/nope.html", {}, "", 404, "页面不存在"},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch. The version header is
  // required on refusals as well.
  for (const Case& c : cases) {
    Reply1 r = Http(port_, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(r.Error(), c.error) << c.name;
    EXPECT_EQ(r.Header("X-Vesk-Version"), kVersion) << c.name;
  }

  // The loopback entry answers only to its own names.
  Reply1 wrongHost = Http(port_, "GET", "/api/sessions", {}, {}, "evil.example:80");
  EXPECT_EQ(wrongHost.status, 403);
  EXPECT_EQ(wrongHost.Error(), "只接受 127.0.0.1 或 localhost 的访问");
  // The host name is compared without regard to case.
  EXPECT_EQ(Http(port_, "GET", "/", {}, {}, fmt::format("LOCALHOST:{}", port_)).status, 200);

  // A body of exactly the limit passes the pipeline.
  std::string exact = "{\"a\":\"" + std::string(262'144 - 8, 'x') + "\"}";
  // Checks the eight-byte sum itself, since a miscount would let the next line pass without
  // touching the limit.
  ASSERT_EQ(exact.size(), 262'144u);
  // 501 is the answer of the handler set at the top, so getting it shows the request passed the
  // size, login and signature checks.
  EXPECT_EQ(Http(port_, "POST", "/api/power/sleep", {cookie, "X-Vesk-Sign: ok"}, exact).status, 501);

  // The admin socket is trusted, but the tables still decide.
  EXPECT_EQ(Admin("GET", "/api/shutdown").status, 405);
  EXPECT_EQ(Admin("GET", "/api/nope").Error(), "接口不存在");
  Reply1 devices = Admin("GET", "/api/devices");
  EXPECT_EQ(devices.status, 200);
  // The list is empty although SetUp trusted a login: trusting a token that way does not add a
  // device to this list.
  EXPECT_EQ(devices.body, R"({"devices":[]})");
  EXPECT_EQ(devices.Header("X-Vesk-Version"), kVersion);

  // TLS: only the group's own name is served; a refused one is logged.
  const std::string name = "abc.relay.example";
  // Guards `logged`, because the sink runs on whichever thread writes the log line.
  std::mutex logMu;
  std::vector<std::string> logged;
  // Captures nothing, so it can stay installed after this test's locals are gone.
  auto serviceSink = [](std::string_view line) {
    RecordDoctorLog(line);
    std::fwrite(line.data(), 1, line.size(), stdout);
    std::fputc('\n', stdout);
  };
  // The lock covers only the copy into `logged`; the line is passed on after it is released.
  SetLogSink([&](std::string_view line) {
    {
      std::lock_guard lock(logMu);
      logged.emplace_back(line);
    }
    serviceSink(line);
  });
  // The log shows this name as "other.example", so it is lowered and loses its final dot before it
  // is compared and reported.
  EXPECT_FALSE(Tls(ConnectTcp(srv_->TLSPort()), "Other.Example.", "/api/sessions"));
  EXPECT_FALSE(Tls(ConnectTcp(srv_->TLSPort()), "", "/api/sessions"));
  // The control bytes and the quote must come out escaped in the log, since this text is chosen by
  // the client.
  EXPECT_FALSE(Tls(ConnectTcp(srv_->TLSPort()), "a\x01\"b\x7f.example", "/api/sessions"));
  // The capturing sink refers to locals of this test, so it has to be replaced before they go out
  // of scope.
  SetLogSink(serviceSink);
  // A superset is enough, because the service may log other lines while the sink is in place.
  EXPECT_THAT(logged, ::testing::IsSupersetOf({"不认识的域名 \"other.example\"", "不认识的域名 \"\"",
                                               R"(不认识的域名 "a\x01\"b\x7f.example")"}));
  // The right name in other letter case and with a final dot is accepted. The 401 then comes from
  // the login check, so the request got past the handshake.
  auto tls = Tls(ConnectTcp(srv_->TLSPort()), "ABC.relay.example.", "/api/sessions");
  ASSERT_TRUE(tls);
  EXPECT_EQ(tls->status, 401);
  EXPECT_EQ(tls->Header("X-Vesk-Version"), "") << "the TLS entry never tells its version";
  // Replies past one TLS record arrive whole.
  for (size_t size : {16'000, 17'000, 300'000}) {
    // A TLS record holds at most 16,384 bytes of data. The 16,000-byte filler stays below that,
    // 17,000 goes just over, and 300,000 needs at least nineteen records.
    const std::string page = fmt::format("<!doctype html>{}", std::string(size, 'p'));
    std::ofstream(dir_ / "web" / "big.html") << page;
    auto big = Tls(ConnectTcp(srv_->TLSPort()), name, "/big.html");
    ASSERT_TRUE(big);
    EXPECT_EQ(big->status, 200) << size;
    // Tls() sends no Accept-Encoding, so the page arrives uncompressed and its size can be
    // compared directly with the file's.
    EXPECT_EQ(big->body.size(), page.size()) << size;
  }

  // The tunnel-fed TLS server takes an already-connected stream.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  // This end is handed to the server and not closed here; Tls() closes the other end.
  ASSERT_TRUE(srv_->FeedTunnel(pair[0]));
  auto tunneled = Tls(pair[1], name, "/api/sessions");
  ASSERT_TRUE(tunneled);
  EXPECT_EQ(tunneled->status, 401);
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  ASSERT_TRUE(srv_->FeedTunnel(pair[0]));
  // The tunnel applies the same server-name check as the TLS port.
  EXPECT_FALSE(Tls(pair[1], "other.example", "/"));
}

TEST_F(ServerTest, RemoteEntryKeepsLocalRoutesLocal) {
  Start();
  // A remote request with a device login: the deny text of the route applies.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  // Done by hand because Tls() sends a plain GET without headers, while this needs a POST with a
  // cookie and a signature.
  SSL* ssl = SSL_new(ctx);
  int fd = ConnectTcp(srv_->TLSPort());
  SSL_set_fd(ssl, fd);
  SSL_set_tlsext_host_name(ssl, "abc.relay.example");
  testkit::ChildSignalBlocked quiet;
  ASSERT_EQ(SSL_connect(ssl), 1);
  // The request is logged in and signed, so the 403 can only be about where it came from.
  std::string req = RequestText("POST", "/api/files/authorized/add", "abc.relay.example",
                                {LoginCookie(), "X-Vesk-Sign: ok"}, "{}");
  SSL_write(ssl, req.data(), static_cast<int>(req.size()));
  std::string raw;
  char buf[4096];
  for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) raw.append(buf, static_cast<size_t>(n));
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  Reply1 r = Parse(raw);
  EXPECT_EQ(r.status, 403);
  // This route has its own refusal text, unlike the "只能在电脑上操作" that the admin-only routes give.
  EXPECT_EQ(r.Error(), "只能在电脑端管理已授权文件夹");
}

TEST_F(ServerTest, ThrowingHandlerGives500AndServiceGoesOn) {
  srv_->state().routes.SetHandler("GET", "/api/sessions", [](Server::State&, ReqCtx&) {
    throw std::runtime_error("坏掉的处理函数");
  });
  Start();
  // Repeating the request shows that a throw does not use up the service: the second and third get
  // the same full answer as the first.
  for (int i = 0; i < 3; ++i) {
    Reply1 r = Http(port_, "GET", "/api/sessions", {LoginCookie()});
    EXPECT_EQ(r.status, 500);
    // The exception's own text becomes the error of the reply.
    EXPECT_EQ(r.Error(), "坏掉的处理函数");
  }
  EXPECT_EQ(Admin("GET", "/api/devices").status, 200);
}

TEST_F(ServerTest, GzipETagAndCaching) {
  // A JSON answer whose encoded length is the query's number.
  srv_->state().routes.SetHandler("GET", "/api/sessions", [](Server::State&, ReqCtx& c) {
    // The JSON around the text takes eight bytes, so "511" gives 503 letters and a 511-byte body.
    // The query must be at least 8, or the subtraction would wrap to a huge size.
    int n = std::atoi(c.x.r.rawQuery.c_str());
    c.x.Send(200, jsx::Obj({{"p", std::string(static_cast<size_t>(n) - 8, 'x')}}));
  });
  Start();
  std::string cookie = LoginCookie();
  // One byte below the size at which JSON is compressed. The reply does not depend on
  // Accept-Encoding then, so it carries no Vary either.
  Reply1 small = Http(port_, "GET", "/api/sessions?511", {cookie, "Accept-Encoding: gzip"});
  EXPECT_EQ(small.body.size(), 511u);
  EXPECT_EQ(small.Header("Content-Encoding"), "");
  EXPECT_EQ(small.Header("Vary"), "");
  EXPECT_EQ(small.Header("Cache-Control"), "no-store");
  EXPECT_EQ(small.Header("X-Frame-Options"), "DENY");
  EXPECT_EQ(small.Header("X-Content-Type-Options"), "nosniff");

  // At 512 bytes compression starts. The coding is found after another one, in capitals, and with
  // a weight below 1.
  Reply1 big = Http(port_, "GET", "/api/sessions?512", {cookie, "Accept-Encoding: br, GZIP;q=0.5"});
  EXPECT_EQ(big.Header("Content-Encoding"), "gzip");
  EXPECT_EQ(big.Header("Vary"), "Accept-Encoding");
  // The length must be that of the compressed bytes, or a client would wait for data that never
  // comes.
  EXPECT_EQ(big.Header("Content-Length"), std::to_string(big.body.size()));
  EXPECT_EQ(Gunzip(big.body).size(), 512u);

  // A weight of zero refuses gzip, yet Vary stays: at this size another client could get different
  // bytes, and a cache has to know that.
  Reply1 refused = Http(port_, "GET", "/api/sessions?512", {cookie, "Accept-Encoding: GZIP;q=0.0"});
  EXPECT_EQ(refused.Header("Content-Encoding"), "");
  EXPECT_EQ(refused.Header("Vary"), "Accept-Encoding");
  EXPECT_EQ(refused.body.size(), 512u);

  // Web files: ETag, revalidation, gzip of any size, their own caching.
  Reply1 page = Http(port_, "GET", "/", {"Accept-Encoding: gzip"});
  EXPECT_EQ(page.status, 200);
  EXPECT_EQ(page.Header("Cache-Control"), "no-cache");
  EXPECT_EQ(page.Header("Content-Type"), "text/html; charset=utf-8");
  EXPECT_EQ(page.Header("Content-Encoding"), "gzip");
  EXPECT_THAT(Gunzip(page.body), HasSubstr("<title>Vesk</title>"));
  std::string etag = page.Header("Etag");
  // Sixteen characters and the two quotes around them; the cuts below rely on that length.
  ASSERT_EQ(etag.size(), 18u);
  // The forms that must count as a match: the tag itself, its weak form, the tag with "-gzip"
  // before the closing quote, and the star. Each follows a tag that does not match, so the whole
  // list has to be searched.
  for (std::string match : {etag, "W/" + etag, etag.substr(0, 17) + "-gzip\"", std::string("*")}) {
    Reply1 again = Http(port_, "GET", "/index.html", {"If-None-Match: \"zzz\", " + match});
    EXPECT_EQ(again.status, 304) << match;
    EXPECT_EQ(again.body, "");
    EXPECT_EQ(again.Header("Etag"), etag);
  }
  // The same sixteen characters without quotes are not a valid tag, so the full page is sent.
  EXPECT_EQ(Http(port_, "GET", "/index.html", {"If-None-Match: " + etag.substr(1, 16)}).status, 200);
}

TEST_F(ServerTest, ShutdownRequestOnlyFromAdmin) {
  Start();
  EXPECT_FALSE(srv_->ShutdownRequested());
  EXPECT_EQ(Http(port_, "POST", "/api/shutdown", {LoginCookie(), "X-Vesk-Sign: ok"}, "{}").status, 403);
  // Checked again because a refused request must leave no trace of a shutdown.
  EXPECT_FALSE(srv_->ShutdownRequested());
  // WaitShutdown blocks, so it needs its own thread. Whether it starts before or after the admin
  // request does not matter, as the request is remembered.
  auto waiter = std::async(std::launch::async, [&] { return srv_->WaitShutdown(std::stop_token{}); });
  Reply1 r = Admin("POST", "/api/shutdown", "");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.body, R"({"ok":true})");
  EXPECT_TRUE(waiter.get());
  // With the token already stopped, true can only come from the earlier request, so that request
  // counts even for a caller told to stop waiting.
  std::stop_source st;
  st.request_stop();
  EXPECT_TRUE(srv_->WaitShutdown(st.get_token()));
}

TEST_F(ServerTest, StopRunsOnceInOrderWhileStreamsSayGoodbye) {
  // A long-lived reply standing in for the event stream.
  srv_->state().routes.SetHandler("GET", "/api/events", [](Server::State& s, ReqCtx& c) {
    auto stream = c.x.StartStream(200, Hdr({"Content-Type", "text/event-stream"}));
    ASSERT_TRUE(stream);
    stream->Write(": hello\n\n");
    // The listener holds its own reference to the stream, so the stream is still there when the
    // restart notice is written.
    auto sub = s.restarting.Subscribe([stream] {
      stream->Write(RestartingSSE());
      stream->Close();
    });
    // When the stream closes, its subscription ends with it, so a client that left early is not
    // sent the notice.
    stream->OnClose(sub.done);
  });
  Start();
  int fd = ConnectTcp(port_);
  ASSERT_GE(fd, 0);
  std::string req = RequestText("GET", "/api/events", fmt::format("127.0.0.1:{}", port_), {LoginCookie()}, {});
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char first[256];
  testkit::ChildSignalBlocked quiet;
  ASSERT_GT(::read(fd, first, sizeof first), 0);  // the header and the hello

  // The latch lets both threads call Stop() at nearly the same time, to test that a second caller
  // waits and does not run the steps again.
  std::latch go(1);
  std::jthread a([&] { go.wait(); srv_.Stop(); });
  std::jthread b([&] { go.wait(); srv_.Stop(); });
  go.count_down();
  a.join();
  b.join();

  std::string rest = testkit::ReadToEnd(fd);  // ends because the server closed it
  ::close(fd);
  EXPECT_THAT(rest, HasSubstr("event: host_restarting\ndata: {\"restarting\":true,\"graceMs\":25000}"));
  {
    auto& s = srv_->state();
    std::lock_guard lock(s.stopMu);
    // ElementsAre wants these steps, in this order and without repeats, so a second run would fail
    // here. The broadcast comes first because the streams must still be open to receive it.
    EXPECT_THAT(s.stopSteps,
                ::testing::ElementsAre("restart broadcast", "close servers", "close admin", "cancel tasks",
                                       "close updater", "wait tasks", "close group", "shutdown providers",
                                       "shutdown managers"));
  }
  EXPECT_LT(ConnectTcp(port_), 0) << "the loopback listener is closed";
  EXPECT_LT(ConnectTcp(srv_->TLSPort()), 0) << "the TLS listener is closed";
  EXPECT_FALSE(localipc::ProbeAdmin(config::Home())) << "the admin socket is closed";
  srv_.Stop();  // a later call does nothing
}

// A provider that tells of its shutdown with the context it was given.
class ShutdownRecorder : public fakes::FakeProvider {
 public:
  // The base is initialised before the members, so it reads `kind` before kind_ moves it away.
  ShutdownRecorder(std::string kind, std::function<void(const std::string&, const agent::Ctx&)> seen)
      : FakeProvider(kind, kind), kind_(std::move(kind)), seen_(std::move(seen)) {}
  void Shutdown(const agent::Ctx& ctx) override {
    // The fake's own Shutdown still has to run, since the test later asks it how often it was
    // called.
    FakeProvider::Shutdown(ctx);
    seen_(kind_, ctx);
  }

 private:
  std::string kind_;
  std::function<void(const std::string&, const agent::Ctx&)> seen_;
};

// The stop shuts every provider down once, in registration order, all under
// the one 4-second deadline of that step and before the managers, with the
// home's admin channel already free for the next service. The stop
// alone does it: a daemon that leaves the service object to the process end
// (it never destroys it) gets the same.
TEST_F(ServerTest, StopShutsProvidersDownInOrderUnderOneDeadline) {
  // Builds again without the built-in providers, so the ones recorded are just the three
  // registered below.
  ASSERT_TRUE(srv_.Build({.builtinProviders = false}));
  struct Seen {
    std::string kind;
    agent::Ctx::Clock::time_point deadline;
    std::string lastStep;  // the stop's last step done by then
    bool homeFree = false;  // another service could take the home by then
  };
  std::mutex mu;
  std::vector<Seen> seen;
  std::vector<std::shared_ptr<ShutdownRecorder>> providers;
  for (const char* kind : {"first", "second", "third"}) {
    // The callback refers to `mu` and `seen` of this test. They outlive its use because
    // srv_.Reset() ends the service before the test returns.
    auto p = std::make_shared<ShutdownRecorder>(kind, [&](const std::string& k, const agent::Ctx& ctx) {
      std::string last;
      {
        auto& s = srv_->state();
        // Works only because Stop() does not hold stopMu while it calls a provider; otherwise this
        // would block for good.
        std::lock_guard lock(s.stopMu);
        if (!s.stopSteps.empty()) last = s.stopSteps.back();
      }
      // The listener is a temporary and goes at the end of the statement, which frees the channel
      // again for the next provider's try.
      const bool free = localipc::Listen(config::Home()).has_value();
      std::lock_guard lock(mu);
      seen.push_back({k, ctx.deadline, last, free});
    });
    ASSERT_TRUE(RegisterProvider(srv_->state(), p));
    providers.push_back(std::move(p));
  }
  Start();
  const auto before = agent::Ctx::Clock::now();
  srv_.Stop();
  const auto after = agent::Ctx::Clock::now();
  {
    std::lock_guard lock(mu);
    ASSERT_EQ(seen.size(), 3u);
    for (size_t i = 0; i < seen.size(); ++i) {
      SCOPED_TRACE(seen[i].kind);
      EXPECT_EQ(seen[i].kind, providers[i]->Kind());
      EXPECT_EQ(seen[i].deadline, seen[0].deadline) << "one deadline for all";
      EXPECT_EQ(seen[i].lastStep, "close group") << "after the group, before the managers";
      EXPECT_TRUE(seen[i].homeFree) << "the home's channel went with the listeners";
    }
    // The deadline is set somewhere between the two clock readings, so four seconds after each of
    // them bounds it from both sides.
    EXPECT_GE(seen[0].deadline, before + std::chrono::seconds(4));
    EXPECT_LE(seen[0].deadline, after + std::chrono::seconds(4));
  }
  srv_.Reset();
  // Counted after Reset() as well, so shutting down a second time while the service object ends
  // would show as 2.
  for (const auto& p : providers) EXPECT_EQ(p->Count("Shutdown"), 1u) << p->Kind();
}

TEST_F(ServerTest, StopWithConnectionsStillOpen) {
  // Connections the stop finds in every state: idle before a request, half
  // way through a header, and waiting for a handler.
  std::promise<void> entered;
  std::atomic<bool> once = false;
  srv_->state().routes.SetHandler("GET", "/api/sessions", [&](Server::State&, ReqCtx& c) {
    // A promise can be set once and throws the second time, so the flag lets only the first
    // request through to it.
    if (!once.exchange(true)) entered.set_value();
    // Keeps the handler at work while Reset() begins, so the stop really meets a request in
    // progress.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    c.x.Send(200, jsx::Obj({{"ok", true}}));
  });
  Start();
  std::vector<int> fds;
  // Connections 0 and 3 stay idle, 1 gets half a header and 2 a full request.
  for (int i = 0; i < 4; ++i) fds.push_back(ConnectTcp(port_));
  // The blank line that ends a header is missing, so the server is still waiting for more when the
  // stop comes.
  std::string half = "GET /api/sessions HTTP/1.1\r\nHost: 127.0.0.1\r\n";
  (void)!::write(fds[1], half.data(), half.size());
  std::string busy = RequestText("GET", "/api/sessions", fmt::format("127.0.0.1:{}", port_), {LoginCookie()}, {});
  (void)!::write(fds[2], busy.data(), busy.size());
  entered.get_future().wait();
  srv_.Reset();
  testkit::ChildSignalBlocked quiet;
  for (int fd : fds) {
    char buf[4096];
    ssize_t n;
    // Skips a reply that may still arrive, then looks at how the connection ended. If the service
    // had left it open, the receive timeout would give another errno and fail the check.
    while ((n = ::read(fd, buf, sizeof buf)) > 0) {
    }
    // A close that finds request bytes not read yet goes out as a reset.
    EXPECT_TRUE(n == 0 || (n < 0 && errno == ECONNRESET))
        << "the service closed the connection rather than leaving it to time out: " << std::strerror(errno);
    ::close(fd);
  }
}

TEST_F(ServerTest, StreamHeldPastTheServer) {
  // A hub that keeps its stream (and never closes it) outlives the service:
  // the stream still ends, tells its close callbacks, and refuses writes.
  std::shared_ptr<Stream> kept;
  std::promise<void> started;
  srv_->state().routes.SetHandler("GET", "/api/events", [&](Server::State&, ReqCtx& c) {
    auto stream = c.x.StartStream(200, Hdr({"Content-Type", "text/event-stream"}));
    ASSERT_TRUE(stream);
    stream->Write(": hello\n\n");
    kept = stream;
    // Set after `kept` is assigned, so the test thread, which waits for it, reads a finished
    // pointer.
    started.set_value();
  });
  Start();
  int fd = ConnectTcp(port_);
  std::string req = RequestText("GET", "/api/events", fmt::format("127.0.0.1:{}", port_), {LoginCookie()}, {});
  ASSERT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  started.get_future().wait();
  char first[256];
  testkit::ChildSignalBlocked quiet;
  ASSERT_GT(::read(fd, first, sizeof first), 0);
  std::atomic<int> closed = 0;
  // Added after the stream has started and before the service ends, so the end of the service must
  // call it, and exactly once.
  kept->OnClose([&] { ++closed; });
  srv_.Reset();
  EXPECT_EQ(closed.load(), 1);
  EXPECT_TRUE(kept->Closed());
  EXPECT_FALSE(kept->Write("late"));
  // Closing a stream that has already ended must do no harm, even with its server gone.
  kept->Close();
  kept.reset();  // the last holder lets go after the io_context is gone
  ::close(fd);
}

TEST_F(ServerTest, SessionLockSerialisesLiveActionsOnly) {
  std::atomic<int> inSend = 0, maxInSend = 0;
  std::promise<void> sendEntered;
  std::atomic<bool> entered = false;
  srv_->state().routes.SetActionHandler("send", [&](Server::State&, ReqCtx& c) {
    int now = ++inSend;
    // Two sends running together would make `now` 2, and the maximum keeps that for the check at
    // the end.
    maxInSend = std::max(maxInSend.load(), now);
    if (!entered.exchange(true)) sendEntered.set_value();
    // Long enough for the second send and the items request to arrive while the first send is
    // still inside.
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    --inSend;
    c.x.Send(200, jsx::Obj({{"ok", true}}));
  });
  srv_->state().routes.SetActionHandler("items", [&](Server::State&, ReqCtx& c) {
    c.x.Send(200, jsx::Obj({{"busy", inSend.load() > 0}}));
  });
  Start();
  std::string cookie = LoginCookie();
  auto send = [&] {
    return Http(port_, "POST", "/api/sessions/abcdefgh12/send", {cookie, "X-Vesk-Sign: ok"}, "{}").status;
  };
  auto f1 = std::async(std::launch::async, send);
  // Waiting here makes sure the first send holds the session before the other requests go out.
  sendEntered.get_future().wait();
  auto f2 = std::async(std::launch::async, send);
  Reply1 items = Http(port_, "GET", "/api/sessions/abcdefgh12/items", {cookie});
  EXPECT_EQ(items.body, R"({"busy":true})") << "items does not wait for the lock";
  EXPECT_EQ(f1.get(), 200);
  EXPECT_EQ(f2.get(), 200);
  // Both sends succeeded, and they never overlapped.
  EXPECT_EQ(maxInSend.load(), 1);
}

TEST(ReplyHelpers, HeaderReaders) {
  auto req = [](Headers h) {
    Request r;
    r.headers = std::move(h);
    return r;
  };
  struct GzipCase {
    std::string accept;
    bool want;
  };
  // A star does not count as gzip, "x-gzip" is not taken for it, and a refused entry does not
  // cancel a later plain one.
  for (const GzipCase& c : std::vector<GzipCase>{{"gzip", true},
                                                 {"gzip;q=0", false},
                                                 {"GZIP; Q=0.0", false},
                                                 {"br, gzip;q=0.5", true},
                                                 {"*", false},
                                                 {"x-gzip", false},
                                                 {"gzip;q=0, gzip", true}}) {
    Request r = req({{"Accept-Encoding", c.accept}});
    EXPECT_EQ(WantsGzip(&r), c.want) << c.accept;
  }
  // The value runs to the semicolon, so "x=y" keeps its equals sign. Cookie names are compared
  // with regard to case, unlike header names.
  Request cookies = req({{"Cookie", "a=1; vesk-g=x=y; VESK-G=no"}});
  EXPECT_EQ(Cookie(cookies, "vesk-g"), "x=y");
  EXPECT_EQ(Cookie(cookies, "Vesk-g"), "");

  EXPECT_FALSE(BadOrigin(req({{"Host", "127.0.0.1:7720"}, {"Origin", "http://127.0.0.1:7720"}})));
  // Both names mean this computer, but an origin must match the Host header as written. A request
  // without an Origin passes, while the literal "null" does not.
  EXPECT_TRUE(BadOrigin(req({{"Host", "localhost:7720"}, {"Origin", "http://127.0.0.1:7720"}})));
  EXPECT_TRUE(BadOrigin(req({{"Host", "127.0.0.1:7720"}, {"Origin", "null"}})));
  EXPECT_FALSE(BadOrigin(req({{"Host", "127.0.0.1:7720"}})));

  EXPECT_TRUE(IsZippable("application/problem+json"));
  // An event stream is left alone although other text is compressed, and the charset after the
  // type must not hide that.
  EXPECT_FALSE(IsZippable("text/event-stream; charset=utf-8"));
  EXPECT_FALSE(IsZippable("image/png"));
  // The tag on the left has no quotes, so it does not match the quoted one.
  EXPECT_FALSE(ETagMatches({"abc"}, "\"abc\""));
  EXPECT_TRUE(LocalHost("LOCALHOST:7720", 7720));
  // Without a port the host is refused when the service listens on 7720.
  EXPECT_FALSE(LocalHost("127.0.0.1", 7720));
}

// A stream that ends while the restart notice is being delivered to it must
// not be called after it is gone: `done` waits for the call in flight, and a
// listener that ends itself from inside the call does not wait on itself.
TEST(RestartSignalTest, DoneWaitsForTheCallInFlight) {
  RestartSignal signal;
  std::atomic<int> state = 0;  // 1 while the first listener runs, 2 after
  std::latch inside(1);
  auto first = signal.Subscribe([&] {
    state = 1;
    // Signals from inside the listener, so the other thread calls done() while this call is still
    // running; the sleep then gives done() something to wait for.
    inside.count_down();
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
    state = 2;
  });
  // Declared before it is assigned because the listener refers to it by reference and ends its own
  // subscription.
  RestartSignal::Subscription second;
  second = signal.Subscribe([&] { second.done(); });
  std::thread ender([&] {
    inside.wait();
    first.done();
    // State 2 is set as the listener's last act, so a done() that returned early would see 1 here.
    EXPECT_EQ(state.load(), 2) << "done returned while its listener was still running";
  });
  signal.Broadcast(std::chrono::milliseconds(0));
  ender.join();
  EXPECT_TRUE(signal.Triggered());
}

}  // namespace
}  // namespace vesk::server
