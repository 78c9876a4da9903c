// Three real `vesk` services of one seeded host group, each publishing its
// TLS entry on loopback as its direct address, with the router that plays
// the relay behind them: forwarded requests take the direct link, survive
// the router's end, skip a dead first address, fall back to the relay when
// the direct port goes, and a bridged WebSocket whose link breaks makes the
// next one probe again. An agent's allowing key is not forwarded.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "localipc/localipc.h"
#include "support/device_client.h"
#include "support/e2e_util.h"
#include "support/host_group.h"
#include "support/tls_peer.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk::e2e {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;

int listenOn(const char* ip, int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, ip, &a.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A host's direct port that the test can break or close: every connection
// is spliced to the host's TLS entry.
class DirectPort {
 public:
  DirectPort(int port, int target) : port_(port), target_(target) {
    listener_ = listenOn("127.0.0.1", port);
    acceptor_ = std::thread([this] {
      for (;;) {
        int in = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
        if (in < 0) return;
        int out = connectTo(target_);
        std::lock_guard lock(mu_);
        if (out < 0 || closed_) {
          ::close(in);
          if (out >= 0) ::close(out);
          continue;
        }
        open_.insert(in);
        open_.insert(out);
        pumps_.emplace_back([this, in, out] { splice(in, out); });
      }
    });
  }
  ~DirectPort() {
    Close();
    std::vector<std::thread> pumps;
    {
      std::lock_guard lock(mu_);
      pumps.swap(pumps_);
    }
    for (auto& t : pumps) t.join();
  }
  bool Listening() const { return listener_ >= 0; }
  // Cuts every spliced connection; new ones are still taken.
  void Break() {
    std::lock_guard lock(mu_);
    for (int fd : open_) ::shutdown(fd, SHUT_RDWR);
  }
  // Closes the port: dials to it are refused from now on.
  void Close() {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    if (listener_ >= 0) ::shutdown(listener_, SHUT_RDWR);
    if (acceptor_.joinable()) acceptor_.join();
    if (listener_ >= 0) ::close(listener_);
    listener_ = -1;
    Break();
  }

 private:
  void splice(int a, int b) {
    char buf[65536];
    pollfd p[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    for (;;) {
      if (::poll(p, 2, -1) < 0) break;
      bool over = false;
      for (int i = 0; i < 2 && !over; ++i) {
        if (!(p[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(p[i].fd, buf, sizeof buf);
        if (n <= 0 || ::send(p[1 - i].fd, buf, static_cast<size_t>(n), MSG_NOSIGNAL) != n) over = true;
      }
      if (over) break;
    }
    std::lock_guard lock(mu_);
    for (int fd : {a, b}) {
      open_.erase(fd);
      ::close(fd);
    }
  }

  int port_, target_;
  int listener_ = -1;
  std::thread acceptor_;
  std::mutex mu_;
  bool closed_ = false;            // guarded by mu_
  std::set<int> open_;             // guarded by mu_
  std::vector<std::thread> pumps_;  // guarded by mu_
};

class DirectHostsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::signal(SIGPIPE, SIG_IGN);
    auto hosts = HostGroup::Make(a_.Root(), {&a_, &b_, &c_}, "150");
    ASSERT_TRUE(hosts) << hosts.error().message;
    hosts_ = std::move(*hosts);
    closedPort_ = testkit::FreePort();
    fwdPort_ = testkit::FreePort();
    const std::vector<std::string> directA = {addr(tlsPort(a_))};
    // B's first address answers nobody; its second is its TLS entry.
    const std::vector<std::string> directB = {fmt::format("127.0.0.2:{}", closedPort_), addr(tlsPort(b_))};
    const std::vector<std::string> directC = {addr(fwdPort_)};
    seeds_ = hosts_->Seeds();  // desk, studio, lab
    seeds_[0].direct = directA;
    seeds_[1].direct = directB;
    seeds_[2].direct = directC;
    hosts_->Seed(seeds_);
    a_.SetEnv("VESK_DIRECT_ADDRS", join(directA));
    b_.SetEnv("VESK_DIRECT_ADDRS", join(directB));
    c_.SetEnv("VESK_DIRECT_ADDRS", join(directC));
    fwd_ = std::make_unique<DirectPort>(fwdPort_, tlsPort(c_));
    ASSERT_TRUE(fwd_->Listening());
    auto started = hosts_->StartAll();
    ASSERT_TRUE(started) << started.error().message;
  }
  void TearDown() override {
    hosts_.reset();  // the services stop before their direct port goes
    fwd_.reset();
  }

  static std::string addr(int port) { return fmt::format("127.0.0.1:{}", port); }
  static std::string join(const std::vector<std::string>& v) {
    std::string out;
    for (const auto& s : v) out += (out.empty() ? "" : ",") + s;
    return out;
  }
  static int tlsPort(VeskCli& cli) { return HostGroup::TLSPort(cli); }
  static int port(VeskCli& cli) { return HostGroup::Port(cli); }
  static Result<localipc::Response> admin(VeskCli& cli, std::string method, std::string target, std::string body = {}) {
    return HostGroup::Admin(cli, std::move(method), std::move(target), std::move(body));
  }
  int logCount(std::string_view line) {
    std::string log = testkit::ReadAll(a_.Home() + "/server.log");
    int n = 0;
    for (size_t at = log.find(line); at != std::string::npos; at = log.find(line, at + 1)) ++n;
    return n;
  }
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

  VeskCli a_, b_, c_;
  std::vector<testsupport::SeedHost> seeds_;
  std::unique_ptr<HostGroup> hosts_;
  std::unique_ptr<DirectPort> fwd_;
  int closedPort_ = 0, fwdPort_ = 0;
};

TEST_F(DirectHostsTest, ForwardedRequestsGoDirectPastADeadFirstAddressAndOutliveTheRelay) {
  auto listed = admin(a_, "GET", "/h/2/api/sessions");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->status, 200) << listed->body;
  const std::string hit = fmt::format("主机「studio」直连命中 {}", addr(tlsPort(b_)));
  EXPECT_TRUE(Eventually([&] { return logCount(hit) == 1; }, 10s)) << testkit::ReadAll(a_.Home() + "/server.log");
  EXPECT_EQ(logCount("127.0.0.2"), 0) << "the dead first address never wins";

  // The relay goes; the direct link carries on.
  hosts_->EndRouter();
  for (int i = 0; i < 3; ++i) {
    auto again = admin(a_, "GET", "/h/2/api/sessions");
    ASSERT_TRUE(again);
    EXPECT_EQ(again->status, 200) << again->body;
  }
  auto signedPost = admin(a_, "POST", "/h/2/api/profile", R"({"name":"书房那台"})");
  ASSERT_TRUE(signedPost);
  EXPECT_EQ(signedPost->status, 200) << signedPost->body;
  EXPECT_EQ(logCount(hit), 1);

  // B takes what A forwards as A's own: a process with a session's marker,
  // as an agent's tools have, may deny there but not allow.
  for (auto [key, refused] : {std::pair{"enter", true}, {"esc", false}}) {
    SCOPED_TRACE(key);
    const std::string cmd = fmt::format(
        "VESK_SESSION_ID=agent00001 curl -sS --max-time 20 --unix-socket '{}' -X POST "
        "-H 'Content-Type: application/json' --data '{{\"key\":\"{}\"}}' -w '\\n%{{http_code}}' "
        "http://vesk/h/2/api/sessions/s1/key",
        a_.Root() + "/run/" + localipc::SocketName(a_.Home()), key);
    std::string got;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) got.append(buf, n);
      ::pclose(f);
    }
    if (refused) {
      EXPECT_THAT(got, ::testing::EndsWith("\n403"));
      EXPECT_THAT(got, HasSubstr("Agent 不能替你允许待确认的操作，请在 Vesk 中处理"));
    } else {
      EXPECT_THAT(got, Not(::testing::EndsWith("\n403")));
      EXPECT_THAT(got, HasSubstr("会话不存在")) << "B's own answer";
    }
  }

  // Over the direct link an upload may be twice the relay's 25 MiB: 40 MiB
  // reach B, which answers for itself.
  {
    int fd = connectTo(port(a_));
    ASSERT_GE(fd, 0);
    const size_t size = size_t{40} << 20;
    std::string head = fmt::format(
        "POST /h/2/api/sessions/s1/upload HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n"
        "Content-Type: application/octet-stream\r\nConnection: close\r\n\r\n",
        port(a_), size);
    std::thread writer([fd, head, size] {
      if (::send(fd, head.data(), head.size(), MSG_NOSIGNAL) < 0) return;
      const std::string block(1 << 20, 'u');
      for (size_t sent = 0; sent < size; sent += block.size())
        if (::send(fd, block.data(), block.size(), MSG_NOSIGNAL) < 0) return;
    });
    timeval tv{.tv_sec = 60, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string answer = testkit::ReadToEnd(fd);
    ::shutdown(fd, SHUT_RDWR);
    writer.join();
    ::close(fd);
    EXPECT_THAT(answer, Not(HasSubstr("413"))) << answer;
    EXPECT_THAT(answer, Not(HasSubstr("电脑未连接"))) << answer;
    EXPECT_THAT(answer, HasSubstr("HTTP/1.1 ")) << "B's own answer";
  }

  // The doctor shows the route as the local network.
  auto doctor = admin(a_, "GET", "/local/doctor");
  ASSERT_TRUE(doctor);
  auto report = jsx::Decode(doctor->body);
  ASSERT_TRUE(report);
  const jsx::List* hosts = jsx::Get(*report, "hosts").AsList();
  ASSERT_TRUE(hosts && hosts->size() == 3) << doctor->body;
  EXPECT_EQ(jsx::Str(jsx::Get((*hosts)[1], "transport")), "lan") << doctor->body;
  EXPECT_EQ(jsx::Num(jsx::Get((*hosts)[1], "lanCandidates")), 2);
  EXPECT_TRUE(jsx::Truthy(jsx::Get((*hosts)[1], "reachable")));
  EXPECT_EQ(jsx::Str(jsx::Get((*hosts)[0], "transport")), "local");
}

TEST_F(DirectHostsTest, ABrokenBridgeProbesAgainAndAClosedPortFallsBackToTheRelay) {
  // A page of A pairs with C and signs in, all over C's direct port.
  DeviceClient phone(a_.Root() + "/phone.json");
  auto code = c_.Run({"_code"});
  ASSERT_TRUE(code);
  const std::string pairCode(jsx::Trim(code->out));
  auto jwk = phone.Op("jwk");
  ASSERT_TRUE(jwk);
  auto paired = page(phone, jsx::Obj({{"method", "POST"}, {"path", "/h/3/pair"},
                                      {"body", jsx::Obj({{"key", *jwk}, {"code", pairCode}, {"name", "浏览器"}})}}));
  ASSERT_EQ(status(paired), 200) << jsx::Str(jsx::Get(paired, "body"));
  const std::string hit = fmt::format("主机「lab」直连命中 {}", addr(fwdPort_));
  EXPECT_TRUE(Eventually([&] { return logCount(hit) == 1; }, 10s));
  const std::string setCookie = jsx::Str(jsx::Get(paired, "setCookie"));
  const std::string token = setCookie.substr(14, setCookie.find(';') - 14);
  jsx::List cookie{jsx::Value("vesk-cccc0003"), jsx::Value(token)};
  auto stale = page(phone, jsx::Obj({{"method", "POST"}, {"path", "/h/3/api/device/rename"}, {"cookie", cookie},
                                     {"boot", ""}, {"signPath", "/api/device/rename"},
                                     {"body", jsx::Obj({{"id", field(paired, "device")}, {"name", "x"}})}}));
  ASSERT_EQ(status(stale), 403);

  namespace beast = boost::beast;
  namespace ws = beast::websocket;
  auto openInput = [&](ws::stream<beast::tcp_stream>& input) {
    auto sig = phone.Op("sign-header", jsx::Obj({{"method", "GET"}, {"path", "/api/browser/input-ws"},
                                                 {"boot", field(stale, "boot")}, {"body", ""}}));
    ASSERT_TRUE(sig);
    beast::get_lowest_layer(input).connect(
        {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port(a_))});
    beast::get_lowest_layer(input).expires_after(30s);
    input.set_option(ws::stream_base::decorator([&](ws::request_type& req) {
      req.set("Cookie", "vesk-cccc0003=" + token);
      req.set("Origin", fmt::format("http://127.0.0.1:{}", port(a_)));
    }));
    boost::system::error_code ec;
    input.handshake(fmt::format("127.0.0.1:{}", port(a_)),
                    "/h/3/api/browser/input-ws?sign=" + jsx::Str(jsx::Get(*sig, "header")), ec);
    ASSERT_FALSE(ec) << ec.message();
    input.text(true);
    input.write(boost::asio::buffer(std::string(
                    R"({"profile":"default","inputStream":"s1","inputTarget":"tab1","inputSeq":1,"events":[]})")),
                ec);
    ASSERT_FALSE(ec) << ec.message();
    beast::flat_buffer buf;
    input.read(buf, ec);
    ASSERT_FALSE(ec) << ec.message();
    EXPECT_THAT(beast::buffers_to_string(buf.data()), HasSubstr("\"inputSeq\":1"));
  };

  boost::asio::io_context ioc;
  {
    ws::stream<beast::tcp_stream> input(ioc);
    ASSERT_NO_FATAL_FAILURE(openInput(input));
    // The direct connection under the bridge breaks: the bridge ends and
    // drops the link.
    fwd_->Break();
    beast::flat_buffer buf;
    boost::system::error_code ec;
    input.read(buf, ec);
    EXPECT_TRUE(ec);
  }
  {
    ws::stream<beast::tcp_stream> input(ioc);
    ASSERT_NO_FATAL_FAILURE(openInput(input));
    EXPECT_TRUE(Eventually([&] { return logCount(hit) == 2; }, 10s)) << "the next bridge probed again";
    // An orderly end of a bridge leaves the link standing.
    boost::system::error_code ec;
    input.close(ws::close_code::normal, ec);
  }
  auto after = admin(a_, "GET", "/h/3/api/sessions");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200) << after->body;
  EXPECT_EQ(logCount(hit), 2) << "no new probe after an orderly close";

  // The direct port closes: an upload that streams finds it refused and
  // goes through the relay instead. (The group's own sync at start may have
  // fallen back once already, before C's entry was up.)
  const int fallbacks = logCount("主机「lab」直连不可达，回退到远程服务");
  fwd_->Close();
  const std::string body(300 * 1024, 'u');
  int fd = connectTo(port(a_));
  ASSERT_GE(fd, 0);
  std::string req = fmt::format(
      "POST /h/3/api/sessions/s1/upload HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nCookie: vesk-cccc0003={}\r\n"
      "Content-Type: application/octet-stream\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
      port(a_), token, body.size());
  req += body;
  ASSERT_EQ(::send(fd, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  timeval tv{.tv_sec = 30, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  std::string answer = testkit::ReadToEnd(fd);
  ::close(fd);
  EXPECT_THAT(answer, Not(HasSubstr("电脑未连接"))) << answer;
  EXPECT_THAT(answer.substr(0, 12), Not(HasSubstr("502"))) << answer;
  EXPECT_EQ(logCount("主机「lab」直连不可达，回退到远程服务"), fallbacks + 1)
      << testkit::ReadAll(a_.Home() + "/server.log");

  // With only the relay left, an upload over its 25 MiB is refused before
  // any of it is read (a direct link would take up to 50 MiB).
  fd = connectTo(port(a_));
  ASSERT_GE(fd, 0);
  std::string big = fmt::format(
      "POST /h/3/api/sessions/s1/upload HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Length: {}\r\n"
      "Connection: close\r\n\r\n",
      port(a_), 40 << 20);
  ASSERT_EQ(::send(fd, big.data(), big.size(), MSG_NOSIGNAL), static_cast<ssize_t>(big.size()));
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  answer = testkit::ReadToEnd(fd);
  ::close(fd);
  EXPECT_THAT(answer, HasSubstr("HTTP/1.1 413"));
  EXPECT_THAT(answer, HasSubstr("文件超过 25 MB，无法上传"));
}

TEST_F(DirectHostsTest, ABridgeDialsOnlyTheTargetsOwnKey) {
  // C's direct port is gone and its relay name leads to a stranger with a
  // key of its own: the bridge refuses it before a byte of the request.
  fwd_->Close();
  auto stranger = testsupport::TlsPeer::Start(group::NewKey(), "ccccccccc3.relay.test", true, testkit::FreePort());
  ASSERT_TRUE(stranger) << stranger.error().message;
  hosts_->Route("ccccccccc3.relay.test", (*stranger)->Port());
  namespace beast = boost::beast;
  namespace ws = beast::websocket;
  boost::asio::io_context ioc;
  ws::stream<beast::tcp_stream> input(ioc);
  beast::get_lowest_layer(input).connect(
      {boost::asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port(a_))});
  beast::get_lowest_layer(input).expires_after(30s);
  input.set_option(ws::stream_base::decorator([&](ws::request_type& req) {
    req.set("Cookie", "vesk-cccc0003=secret");
    req.set("Origin", fmt::format("http://127.0.0.1:{}", port(a_)));
  }));
  ws::response_type res;
  boost::system::error_code ec;
  input.handshake(res, fmt::format("127.0.0.1:{}", port(a_)), "/h/3/api/browser/input-ws", ec);
  EXPECT_TRUE(ec);
  EXPECT_EQ(res.result_int(), 502u);
  EXPECT_THAT(res.body(), HasSubstr("无法连接目标电脑"));
  EXPECT_EQ((*stranger)->Requests(), 0) << "the login went to a host of another key";
}

}  // namespace
}  // namespace vesk::e2e
