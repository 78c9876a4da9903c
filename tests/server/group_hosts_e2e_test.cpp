// Two real `vesk` services of one seeded host group, each in a home of its
// own, reaching each other's TLS entry through the router that plays the
// relay's routing of host names: the served certificate, pinned clients,
// host-signed requests from the command line and a page's requests passed
// on under /h/<slot>/.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <future>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "devices/crypto.h"
#include "group/peer.h"
#include "group/relay.h"
#include "localipc/localipc.h"
#include "osutil/procgroup.h"
#include "osutil/process.h"
#include "support/device_client.h"
#include "support/e2e_util.h"
#include "support/host_group.h"
#include "support/tls_peer.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::Not;

constexpr const char* kNameA = "aaaaaaaaa1.relay.test";
constexpr const char* kNameB = "bbbbbbbbb2.relay.test";
constexpr const char* kNameStalled = "ccccccccc3.relay.test";

int ConnectLoopback(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  return fd;
}

// Reads from `fd` until `want` appears (true) or the peer stops sending.
bool ReadUntil(int fd, std::string& got, std::string_view want) {
  testkit::ChildSignalBlocked quiet;
  char buf[16384];
  while (got.find(want) == std::string::npos) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return false;
    got.append(buf, static_cast<size_t>(n));
  }
  return true;
}

class GroupHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Twenty seconds of an ordinary forward are three here.
    auto hosts = HostGroup::Make(a_.Root(), {&a_, &b_}, "150");
    ASSERT_TRUE(hosts) << hosts.error().message;
    hosts_ = std::move(*hosts);
    seeds_ = hosts_->Seeds();  // desk, studio
    seeds_.push_back({.home = stalledHome_.Path("home"), .id = "cccc0003", .slot = 3, .addr = "ccccccccc3", .name = "stuck"});
    hosts_->Seed(seeds_);

    // A target that takes connections and never answers.
    stalledPort_ = testkit::FreePort();
    stalled_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(stalledPort_));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ASSERT_EQ(::bind(stalled_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(stalled_, 16), 0);

    hosts_->Route(kNameStalled, stalledPort_);
    auto started = hosts_->StartAll();
    ASSERT_TRUE(started) << started.error().message;
  }
  void TearDown() override {
    hosts_.reset();  // the services stop before the stalled target goes
    if (stalled_ >= 0) ::close(stalled_);
  }

  CliResult run(VeskCli& cli, const std::vector<std::string>& args) {
    auto r = cli.Run(args, {.timeout = 60s});
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : CliResult{};
  }
  static int tlsPort(VeskCli& cli) { return HostGroup::TLSPort(cli); }
  static int port(VeskCli& cli) { return HostGroup::Port(cli); }
  static Result<localipc::Response> admin(VeskCli& cli, std::string method, std::string target, std::string body = {}) {
    return HostGroup::Admin(cli, std::move(method), std::move(target), std::move(body));
  }
  // One request of the device on A's loopback port.
  jsx::Value page(const DeviceClient& dev, jsx::ObjectPtr in) {
    in->Set("base", fmt::format("http://127.0.0.1:{}", port(a_)));
    auto r = dev.Op("request", jsx::Value(in));
    EXPECT_TRUE(r) << r.error().message;
    return r ? *r : jsx::Value();
  }
  static int status(const jsx::Value& a) { return static_cast<int>(jsx::Num(jsx::Get(a, "status"))); }
  static std::string field(const jsx::Value& a, std::string_view key) {
    auto v = jsx::Decode(jsx::Str(jsx::Get(a, "body")));
    return v ? jsx::Str(jsx::Get(*v, key)) : std::string();
  }
  // A raw request on A's loopback port: the whole answer, or as much as came
  // before `until` appeared.
  std::string raw(std::string_view text, std::string_view until = "") {
    int fd = ConnectLoopback(port(a_));
    EXPECT_GE(fd, 0);
    if (fd < 0) return {};
    (void)!::write(fd, text.data(), text.size());
    std::string got;
    ReadUntil(fd, got, until.empty() ? std::string_view("\x01\x02never") : until);
    ::close(fd);
    return got;
  }

  // The browser's input channel of B opened through A's page entry, signed
  // by the device with B's boot id.
  static boost::system::error_code openInput(boost::beast::websocket::stream<boost::beast::tcp_stream>& input,
                                             const DeviceClient& dev, int pagePort, const std::string& token,
                                             const std::string& boot) {
    namespace ws = boost::beast::websocket;
    boost::system::error_code ec;
    auto sig = dev.Op("sign-header", jsx::Obj({{"method", "GET"}, {"path", "/api/browser/input-ws"},
                                               {"boot", boot}, {"body", ""}}));
    if (!sig) return boost::asio::error::invalid_argument;
    boost::beast::get_lowest_layer(input).connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(pagePort)}, ec);
    if (ec) return ec;
    boost::beast::get_lowest_layer(input).expires_after(30s);
    input.set_option(ws::stream_base::decorator([=](ws::request_type& req) {
      req.set("Cookie", "vesk-bbbb0002=" + token);
      req.set("Origin", fmt::format("http://127.0.0.1:{}", pagePort));
    }));
    input.read_message_max(1 << 20);
    input.handshake(fmt::format("127.0.0.1:{}", pagePort),
                    "/h/2/api/browser/input-ws?sign=" + jsx::Str(jsx::Get(*sig, "header")), ec);
    return ec;
  }

  VeskCli a_, b_;
  testkit::TempDir stalledHome_;
  std::vector<testsupport::SeedHost> seeds_;
  std::unique_ptr<HostGroup> hosts_;
  int stalledPort_ = 0, stalled_ = -1;
};

TEST_F(GroupHostsTest, EachHostServesItsOwnKeyAndPinnedClientsCheckIt) {
  auto openssl = [&](std::string_view name) {
    osutil::Command c{.program = "sh",
                      .args = {"-c", fmt::format("openssl s_client -connect 127.0.0.1:{} -servername {} </dev/null "
                                                 "2>/dev/null | openssl x509 -noout -text -pubkey",
                                                 tlsPort(b_), name)}};
    auto r = osutil::Run(std::move(c), {.timeout = 20s});
    EXPECT_TRUE(r);
    return r ? r->out : std::string();
  };
  const std::string text = openssl(kNameB);
  EXPECT_THAT(text, HasSubstr(fmt::format("Subject: CN = {}", kNameB)));
  EXPECT_THAT(text, HasSubstr(fmt::format("X509v3 Subject Alternative Name: \n                DNS:{}\n", kNameB)));
  EXPECT_THAT(text, HasSubstr("X509v3 Key Usage: critical\n                Digital Signature\n"));
  EXPECT_THAT(text, HasSubstr("X509v3 Extended Key Usage: \n                TLS Web Server Authentication\n"));
  EXPECT_THAT(text, HasSubstr("ecdsa-with-SHA256"));
  // The served key is the one whose pin B's pairing strings carry.
  auto info = jsx::Decode(run(b_, {"_pair", "copy"}).out);
  ASSERT_TRUE(info);
  auto pairing = group::ParsePairInfo(jsx::Str(jsx::Get(*info, "info")));
  ASSERT_TRUE(pairing);
  EXPECT_EQ(pairing->host, kNameB);
  const std::string_view kBegin = "-----BEGIN PUBLIC KEY-----", kEnd = "-----END PUBLIC KEY-----";
  size_t begin = text.find(kBegin), end = text.find(kEnd);
  ASSERT_TRUE(begin != std::string::npos && end != std::string::npos);
  std::string b64;
  for (char ch : text.substr(begin + kBegin.size(), end - begin - kBegin.size())) {
    if (ch == '+') b64 += '-';
    else if (ch == '/') b64 += '_';
    else if (ch != '=' && ch != '\n') b64 += ch;
  }
  auto spki = devices::UnB64(b64);
  ASSERT_TRUE(spki);
  EXPECT_EQ(devices::B64(devices::Sha256(*spki)), pairing->pin);
  EXPECT_THAT(openssl("other.relay.test"), Not(HasSubstr("Subject:"))) << "another name fails the handshake";

  // Clients of this process dial through the router too.
  ::setenv("VESK_RELAY_DIAL", hosts_->Router().Dial().c_str(), 1);
  auto get = [](const group::PeerClient& c) {
    return c.Do({.method = "GET", .url = fmt::format("https://{}/hosts", kNameB)});
  };
  auto ok = get(group::PinnedClient(pairing->pin, 10s));
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->status, 200);
  auto wrong = get(group::PinnedClient(group::PinOf(seeds_[0].tls), 10s));
  ASSERT_FALSE(wrong);
  EXPECT_THAT(wrong.error().message, HasSubstr(fmt::format("{} 的身份和配对信息里的不一致", kNameB)));
  ::unsetenv("VESK_RELAY_DIAL");
}

TEST_F(GroupHostsTest, TheCommandLineReachesTheOtherHostSignedAsThisHost) {
  auto listed = admin(a_, "GET", "/h/2/api/sessions");
  ASSERT_TRUE(listed) << listed.error().message;
  ASSERT_EQ(listed->status, 200) << listed->body;
  EXPECT_THAT(listed->body, HasSubstr("\"sessions\""));
  // B's answer, not A's: its own slot.
  auto hosts = admin(a_, "GET", "/h/2/hosts");
  ASSERT_TRUE(hosts);
  EXPECT_THAT(hosts->body, HasSubstr("\"me\":2"));

  // B's own refusal of a host comes back whole.
  auto refused = admin(a_, "GET", "/h/2/api/devices");
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 403);
  EXPECT_THAT(refused->body, HasSubstr("只能在电脑上操作"));

  // The doctor reaches this host through the relay as another host would.
  auto doctor = admin(a_, "GET", "/local/doctor");
  ASSERT_TRUE(doctor);
  EXPECT_THAT(doctor->body, HasSubstr("\"state\":\"已连通\"")) << doctor->body;

  auto big = admin(a_, "POST", "/h/2/api/profile", std::string(300 * 1024, 'x'));
  ASSERT_TRUE(big);
  EXPECT_EQ(big->status, 413);
  EXPECT_THAT(big->body, HasSubstr("内容过长"));

  auto unknown = admin(a_, "GET", "/h/7/api/sessions");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->status, 502);
  EXPECT_THAT(unknown->body, HasSubstr("电脑未连接"));
}

TEST_F(GroupHostsTest, APageOfThisHostPairsAndWorksWithTheOtherHost) {
  DeviceClient phone(a_.Root() + "/phone.json");
  std::string code(jsx::Trim(run(b_, {"_code"}).out));
  ASSERT_EQ(code.size(), 22u) << code;
  auto jwk = phone.Op("jwk");
  ASSERT_TRUE(jwk);
  auto paired = page(phone, jsx::Obj({{"method", "POST"}, {"path", "/h/2/pair"},
                                      {"body", jsx::Obj({{"key", *jwk}, {"code", code}, {"name", "浏览器"}})}}));
  ASSERT_EQ(status(paired), 200) << jsx::Str(jsx::Get(paired, "body"));
  const std::string setCookie = jsx::Str(jsx::Get(paired, "setCookie"));
  EXPECT_THAT(setCookie, ::testing::StartsWith("vesk-bbbb0002="));
  EXPECT_THAT(setCookie, Not(HasSubstr("Secure")));
  const std::string token = setCookie.substr(14, setCookie.find(';') - 14);
  jsx::List cookie{jsx::Value("vesk-bbbb0002"), jsx::Value(token)};

  auto listed = page(phone, jsx::Obj({{"method", "GET"}, {"path", "/h/2/api/sessions"}, {"cookie", cookie}}));
  EXPECT_EQ(status(listed), 200) << jsx::Str(jsx::Get(listed, "body"));
  // Without B's login B answers for itself.
  EXPECT_EQ(status(page(phone, jsx::Obj({{"method", "GET"}, {"path", "/h/2/api/sessions"}}))), 401);

  // A signed change: the first try learns B's boot id.
  auto rename = [&](const std::string& boot) {
    return page(phone, jsx::Obj({{"method", "POST"}, {"path", "/h/2/api/device/rename"}, {"cookie", cookie},
                                 {"boot", boot}, {"signPath", "/api/device/rename"},
                                 {"body", jsx::Obj({{"id", field(paired, "device")}, {"name", "书房的浏览器"}})}}));
  };
  auto stale = rename("");
  ASSERT_EQ(status(stale), 403);
  auto renamed = rename(field(stale, "boot"));
  EXPECT_EQ(status(renamed), 200) << jsx::Str(jsx::Get(renamed, "body"));
  EXPECT_THAT(run(b_, {"devices"}).out, HasSubstr("书房的浏览器"));

  // B's event stream stays open and brings B's changes.
  int fd = ConnectLoopback(port(a_));
  ASSERT_GE(fd, 0);
  std::string req = fmt::format("GET /h/2/api/events HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: vesk-bbbb0002={}\r\n\r\n",
                                port(a_), token);
  (void)!::write(fd, req.data(), req.size());
  std::string got;
  ASSERT_TRUE(ReadUntil(fd, got, "event: overview")) << got;
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 200"));
  std::this_thread::sleep_for(4s);  // past any ordinary deadline
  auto changed = admin(b_, "POST", "/api/profile", R"({"name":"书房那台"})");
  ASSERT_TRUE(changed);
  ASSERT_EQ(changed->status, 200) << changed->body;
  EXPECT_TRUE(ReadUntil(fd, got, "书房那台")) << got;
  ::close(fd);

  // Open streams hold no request worker: more of them than there are
  // workers, and an ordinary request still gets through.
  std::vector<int> streams;
  for (int i = 0; i < 40; ++i) {
    int s = ConnectLoopback(port(a_));
    ASSERT_GE(s, 0);
    (void)!::write(s, req.data(), req.size());
    std::string head;
    ASSERT_TRUE(ReadUntil(s, head, "event: overview")) << i;
    streams.push_back(s);
  }
  auto during = page(phone, jsx::Obj({{"method", "GET"}, {"path", "/h/2/api/sessions"}, {"cookie", cookie}}));
  EXPECT_EQ(status(during), 200);
  for (int s : streams) ::close(s);

  // A megabyte streams through to B, which reads it whole before refusing
  // a paste from afar.
  auto pasted = page(phone, jsx::Obj({{"method", "POST"}, {"path", "/h/2/api/paste"}, {"cookie", cookie},
                                      {"body", std::string(1 << 20, 'p')},
                                      {"headers", jsx::Obj({{"Content-Type", "image/png"}})}}));
  EXPECT_EQ(status(pasted), 403);
  EXPECT_EQ(field(pasted, "error"), "只能在电脑上操作");

  // The browser's input channel of B, bridged: B lets it in only with its
  // own origin, which the bridge puts in place of this page's.
  namespace beast = boost::beast;
  namespace ws = beast::websocket;
  boost::asio::io_context ioc;
  ws::stream<beast::tcp_stream> input(ioc);
  boost::system::error_code ec = openInput(input, phone, port(a_), token, field(stale, "boot"));
  ASSERT_FALSE(ec) << ec.message();
  input.text(true);
  input.write(boost::asio::buffer(std::string(
      R"({"profile":"default","inputStream":"s1","inputTarget":"tab1","inputSeq":1,"events":[]})")), ec);
  ASSERT_FALSE(ec) << ec.message();
  beast::flat_buffer buf;
  input.read(buf, ec);
  ASSERT_FALSE(ec) << ec.message();
  EXPECT_THAT(beast::buffers_to_string(buf.data()), HasSubstr("\"inputSeq\":1")) << "the batch's acknowledgement";
  buf.consume(buf.size());
  // A message past 256 KiB ends the bridge.
  input.write(boost::asio::buffer(std::string(300 * 1024, 'x')), ec);
  input.read(buf, ec);
  EXPECT_TRUE(ec) << "still open after an oversized message";
  // Through the admin socket the input channels are refused.
  auto byAdmin = localipc::CallEndpoint(
      a_.Root() + "/run/" + localipc::SocketName(a_.Home()),
      {.target = "/h/2/api/browser/input-ws",
       .headers = {{"Upgrade", "websocket"}, {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}}},
      {.deadline = localipc::After(20s)});
  ASSERT_TRUE(byAdmin);
  EXPECT_EQ(byAdmin->status, 403);

  // An upload past the relay's limit is refused before any of it is sent.
  std::string upload = raw(fmt::format("POST /h/2/api/sessions/s1/upload HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n"
                                       "Origin: http://127.0.0.1:{}\r\nContent-Length: {}\r\n\r\n",
                                       port(a_), port(a_), 40 << 20),
                           "}");
  EXPECT_THAT(upload, HasSubstr("HTTP/1.1 413"));
  EXPECT_THAT(upload, HasSubstr("文件超过 25 MB，无法上传"));
}

// A body without a length is counted as it streams: past the relay's limit
// the transfer ends with 413, however much the target would still read.
TEST_F(GroupHostsTest, AChunkedUploadIsCutAtTheRelaysLimit) {
  auto sink = testsupport::TlsPeer::Start(seeds_[2].tls, kNameStalled);
  ASSERT_TRUE(sink) << sink.error().message;
  (*sink)->SetScript([](const testsupport::TlsPeer::Seen&) { return testsupport::TlsPeer::Act::kSwallow; });
  hosts_->Route(kNameStalled, (*sink)->Port());
  int fd = ConnectLoopback(port(a_));
  ASSERT_GE(fd, 0);
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  const std::string head = fmt::format(
      "POST /h/3/api/sessions/s1/upload HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nOrigin: http://127.0.0.1:{}\r\n"
      "Content-Type: application/octet-stream\r\nX-Vesk-Filename: big.bin\r\nTransfer-Encoding: chunked\r\n\r\n",
      port(a_), port(a_));
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  const std::string chunk = fmt::format("{:x}\r\n{}\r\n", 1 << 20, std::string(1 << 20, 'u'));
  int sent = 0;
  for (; sent < 40; ++sent) {
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    if (::poll(&p, 1, 0) > 0) break;  // answered already
    std::string_view rest = chunk;
    while (!rest.empty()) {
      const ssize_t n = ::send(fd, rest.data(), rest.size(), MSG_NOSIGNAL);
      if (n <= 0) break;
      rest.remove_prefix(static_cast<size_t>(n));
    }
    if (!rest.empty()) break;
  }
  if (sent == 40) (void)!::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
  std::string got;
  ReadUntil(fd, got, "}");
  ::close(fd);
  EXPECT_THAT(got, HasSubstr("HTTP/1.1 413")) << got.substr(0, 300);
  EXPECT_THAT(got, HasSubstr("文件超过 25 MB，无法上传"));
  EXPECT_LT(sent, 40) << "the rest of the body was not taken";
}

TEST_F(GroupHostsTest, AnUnansweredForwardEndsWithATimeOut) {
  const auto start = std::chrono::steady_clock::now();
  std::string answer = raw(fmt::format("GET /h/3/api/sessions HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", port(a_)), "}");
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 504"));
  EXPECT_THAT(answer, HasSubstr("目标电脑响应超时，请检查网络或 Vesk 服务状态后重试"));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s) << "the deadline passes through Tick";
  // On the TLS entry nothing is passed on.
  DeviceClient phone(a_.Root() + "/phone.json");
  auto r = phone.Op("request", jsx::Obj({{"base", fmt::format("https://127.0.0.1:{}", tlsPort(a_))}, {"sni", kNameA},
                                         {"method", "GET"}, {"path", "/h/2/api/sessions"}}));
  ASSERT_TRUE(r);
  EXPECT_EQ(status(*r), 404);
  EXPECT_EQ(field(*r, "error"), "请直接连接目标电脑");
}

// A bridged WebSocket belongs to the group it was opened in: when this host
// leaves the group the bridge ends, with a normal close to the page.
TEST_F(GroupHostsTest, ABridgedWebSocketEndsWhenThisHostLeavesTheGroup) {
  namespace beast = boost::beast;
  namespace ws = beast::websocket;
  DeviceClient phone(a_.Root() + "/phone.json");
  std::string code(jsx::Trim(run(b_, {"_code"}).out));
  auto jwk = phone.Op("jwk");
  ASSERT_TRUE(jwk);
  auto paired = page(phone, jsx::Obj({{"method", "POST"}, {"path", "/h/2/pair"},
                                      {"body", jsx::Obj({{"key", *jwk}, {"code", code}, {"name", "浏览器"}})}}));
  ASSERT_EQ(status(paired), 200) << jsx::Str(jsx::Get(paired, "body"));
  const std::string setCookie = jsx::Str(jsx::Get(paired, "setCookie"));
  const std::string token = setCookie.substr(14, setCookie.find(';') - 14);
  auto stale = page(phone, jsx::Obj({{"method", "POST"}, {"path", "/h/2/api/device/rename"},
                                     {"cookie", jsx::List{jsx::Value("vesk-bbbb0002"), jsx::Value(token)}},
                                     {"boot", ""}, {"signPath", "/api/device/rename"},
                                     {"body", jsx::Obj({{"id", field(paired, "device")}, {"name", "x"}})}}));
  ASSERT_EQ(status(stale), 403);

  boost::asio::io_context ioc;
  ws::stream<beast::tcp_stream> input(ioc);
  boost::system::error_code ec = openInput(input, phone, port(a_), token, field(stale, "boot"));
  ASSERT_FALSE(ec) << ec.message();
  input.text(true);
  input.write(boost::asio::buffer(std::string(
      R"({"profile":"default","inputStream":"s1","inputTarget":"tab1","inputSeq":1,"events":[]})")), ec);
  ASSERT_FALSE(ec) << ec.message();
  beast::flat_buffer buf;
  input.read(buf, ec);
  ASSERT_FALSE(ec) << ec.message();
  buf.consume(buf.size());

  auto left = admin(a_, "POST", "/api/host/remove", R"({"id":"aaaa0001"})");
  ASSERT_TRUE(left);
  ASSERT_EQ(left->status, 200) << left->body;
  // A blocking read has no expiry of its own: a bridge still open after 20 s
  // has its socket shut, which fails the read otherwise than by a close.
  std::promise<void> read;
  std::thread guard([&, fd = beast::get_lowest_layer(input).socket().native_handle(), f = read.get_future()] {
    if (f.wait_for(20s) == std::future_status::timeout) ::shutdown(fd, SHUT_RDWR);
  });
  input.read(buf, ec);
  read.set_value();
  guard.join();
  EXPECT_EQ(ec, ws::error::closed) << ec.message();
  EXPECT_EQ(input.reason().code, ws::close_code::normal);
}

}  // namespace
}  // namespace vesk::e2e
