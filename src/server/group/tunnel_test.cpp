// The reverse tunnel through the whole service: the fake relay forwards a
// connection to the tunnel-fed TLS server, which serves only this host's
// relay name with the group's TLS key.
#include "server/group/tunnel.h"

#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include "config/config.h"
#include "devices/crypto.h"
#include "group/group.h"
#include "localipc/localipc.h"
#include "server/server.h"
#include "server/server_state.h"
#include "support/fake_relay/fake_relay.h"
#include "support/in_process_service.h"
#include "testkit/testkit.h"

namespace vesk::server {
namespace {

using namespace std::chrono_literals;

// The slot is fixed at 3, and the non-zero rows fit 20000 + number * 100 + slot: relay 1 gives
// 20103 and relay 99 gives 29903. A result of 0 means no port is worked out from the numbers, as
// for an enrolled host, protocol 2 or a relay number of 100.
TEST(RemotePortTest, Table) {
  group::Relay relay{.tenant = "acme", .number = 1, .domain = "relay.test"};
  group::Identity enrolled{.instanceId = "inst", .userId = "u1", .kind = "personal", .revision = 1};
  ASSERT_TRUE(enrolled.Valid());
  struct Row {
    std::string name;
    int64_t number, protocol;
    group::Identity identity;
    int64_t want;
  } rows[] = {
      {"relay 1, slot 3", 1, 0, {}, 20103},
      {"protocol 1 is the first generation", 1, 1, {}, 20103},
      {"an enrolled host: the relay chooses", 1, 0, enrolled, 0},
      {"second-generation tunnel", 1, 2, {}, 0},
      {"relay number 100", 100, 0, {}, 0},
      {"relay number 99", 99, 0, {}, 29903},
  };
  // One relay object is reused for the whole table, so each pass must overwrite both the number
  // and the protocol or a row would inherit them from the one before.
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    relay.number = r.number;
    relay.tunnel.protocol = r.protocol;
    EXPECT_EQ(RemotePort(3, relay, r.identity), r.want);
  }
}

// base64url without padding of SHA-256 over the certificate's key.
std::string PinOfCert(X509* cert) {
  // The get0 call only borrows the key from the certificate, so it is not freed here. i2d_PUBKEY
  // allocates the buffer because der starts as null, which is why der alone needs OPENSSL_free.
  EVP_PKEY* key = X509_get0_pubkey(cert);
  unsigned char* der = nullptr;
  int n = i2d_PUBKEY(key, &der);
  unsigned char md[32];
  unsigned mdLen = 0;
  EVP_Digest(der, static_cast<size_t>(n), md, &mdLen, EVP_sha256(), nullptr);
  OPENSSL_free(der);
  // 32 digest bytes encode to 44 characters plus a terminating NUL, so 64 leaves room. The resize
  // drops the unused tail, and removing the single '=' leaves a 43-character pin.
  std::string out(64, '\0');
  int len = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), md, 32);
  out.resize(static_cast<size_t>(len));
  while (!out.empty() && out.back() == '=') out.pop_back();
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  return out;
}

// ok records only that the handshake finished. After a failed connect or handshake, pin and reply
// stay empty.
struct TlsResult {
  bool ok = false;
  std::string pin;
  std::string reply;
};

// A TLS client through the relay's port with `sni` (none when empty), one GET.
TlsResult Through(int port, const std::string& sni, const std::string& target) {
  TlsResult r;
  int fd = testkit::ConnectLoopback(port);
  if (fd < 0) return r;
  // A client context does not verify the peer by default, so the handshake succeeds with a
  // certificate from any issuer. Identity is therefore judged by the caller, which compares the
  // returned pin with the group's.
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  SSL* ssl = SSL_new(ctx);
  SSL_set_fd(ssl, fd);
  // With an empty name the extension is left out altogether, which is a different case for the
  // server than a name it does not serve.
  if (!sni.empty()) SSL_set_tlsext_host_name(ssl, sni.c_str());
  if (SSL_connect(ssl) == 1) {
    r.ok = true;
    // The get1 call takes a reference of its own, so the certificate has to be freed here.
    if (X509* cert = SSL_get1_peer_certificate(ssl)) {
      r.pin = PinOfCert(cert);
      X509_free(cert);
    }
    std::string req = fmt::format("GET {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n\r\n", target, sni);
    SSL_write(ssl, req.data(), static_cast<int>(req.size()));
    char buf[4096];
    // The request asks for Connection: close, so reading until SSL_read returns zero or less
    // collects the whole reply without parsing its length.
    for (int n; (n = SSL_read(ssl, buf, sizeof buf)) > 0;) r.reply.append(buf, static_cast<size_t>(n));
  }
  SSL_free(ssl);
  SSL_CTX_free(ctx);
  ::close(fd);
  return r;
}

// Each test gets its own home directory, fake relay and running service. The tunnel is not started
// by SetUp: a test calls StartTunnel once its relay settings are as it wants them, and follows
// progress through the log text in lines.
class TunnelServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto r = e2e::FakeRelay::StartFor(tmp.Path("relay"), "g1");
    ASSERT_TRUE(r) << r.error().message;
    relay = std::move(*r);
    // Named before the start (empty reads as unset): cases dial through it beside the running service.
    env.Set("VESK_RELAY_DIAL", "");
    ASSERT_NO_FATAL_FAILURE(StartService());
    // The reference belongs to the running service. A test that calls Restart has to fetch the
    // group from srv_ again afterwards.
    auto& g = *srv_->state().hostGroup;
    // The relay number picks the forwarded port.
    EXPECT_TRUE(g.SetRelay({.tenant = "acme",
                .number = e2e::FreeRelayNumber(g.Me().slot),
                .domain = "relay.test",
                .tunnel = relay->TunnelAs("g1", 0)}));
    // The address is the first label of the relay name, joined to the domain set just above. The
    // TLS and binding cases depend on this exact name.
    g.SetAddr("abcdefghij");
    ASSERT_EQ(g.MyName(), "abcdefghij.relay.test");
  }
  void TearDown() override {
    // Assigning an empty jthread requests stop and joins the old thread. This must come before the
    // reset, because RunTunnel works on the service that srv_ holds.
    runner = {};
    srv_.Reset();
  }
  // Stops the service, runs `between` on its data home and starts it again.
  void Restart(const std::function<void()>& between) {
    // The same order as in TearDown. The tunnel stays down after a restart until the test calls
    // StartTunnel again.
    runner = {};
    srv_.Reset();
    between();
    ASSERT_NO_FATAL_FAILURE(StartService());
  }
  void StartService() {
    auto started = srv_.Start();
    ASSERT_TRUE(started) << started.error().message;
  }

  // The log callback runs while RunTunnel is working on the runner thread, so it appends under mu
  // and wakes a waiting WaitLine.
  void StartTunnel() {
    runner = std::jthread([this](std::stop_token st) {
      srv_->RunTunnel(st, [this](std::string_view l) {
        std::lock_guard lock(mu);
        lines += l;
        cv.notify_all();
      });
    });
  }
  // Searches everything logged so far, so text from before the call matches at once. A test that
  // needs a fresh line must clear lines under mu first.
  bool WaitLine(std::string_view text, std::chrono::milliseconds limit = 15s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return lines.find(text) != std::string::npos; });
  }

  testkit::TempDir tmp;
  // Built from tmp, so tmp has to be declared before it.
  testkit::ScopedEnv env{"VESK_HOME", tmp.Path("home")};
  std::unique_ptr<e2e::FakeRelay> relay;
  testsupport::InProcessService srv_;
  std::mutex mu;
  std::condition_variable cv;
  std::string lines;  // guarded by mu
  // Declared last so that it is destroyed first: its join finishes before the mutex, the condition
  // variable and the text its callback uses go away.
  std::jthread runner;
};

TEST_F(TunnelServiceTest, TheRelayNameIsServedWithTheGroupKey) {
  StartTunnel();
  auto& g = *srv_->state().hostGroup;
  const int64_t want = g.Relay()->Port(g.Me().slot);
  ASSERT_TRUE(WaitLine(fmt::format("远程服务隧道已建立（127.0.0.1:{} -> 127.0.0.1:7721）", want))) << lines;
  int port = relay->ForwardedPort();
  ASSERT_EQ(port, want);
  const std::string pin = srv_->state().hostGroup->MyPin();
  // The name matches regardless of letter case and with a trailing dot. Another name under the
  // same domain, or no name at all, must fail in the handshake.
  struct Case {
    std::string sni;
    bool ok;
  } cases[] = {
      {"abcdefghij.relay.test", true},
      {"ABCDEFGHIJ.Relay.Test", true},
      {"abcdefghij.relay.test.", true},
      {"other.relay.test", false},
      {"", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sni);
    TlsResult r = Through(port, c.sni, "/api/pair/ping");
    EXPECT_EQ(r.ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(r.pin, pin);
      // Any HTTP status will do: the point is that the request got past TLS to the HTTP server.
      EXPECT_TRUE(r.reply.starts_with("HTTP/1.1 ")) << r.reply;
    }
  }
}

TEST_F(TunnelServiceTest, RefusedKeyIsLoggedAndRenewalReconnects) {
  auto& g = *srv_->state().hostGroup;
  group::Relay r = *g.Relay();
  // The fake relay was set up for g1, so this user is refused at login while the rest of the relay
  // settings stay valid.
  r.tunnel.user = "stranger";
  EXPECT_TRUE(g.SetRelay(r));
  StartTunnel();
  ASSERT_TRUE(WaitLine("远程服务器拒绝使用隧道密钥登录：ssh authentication denied")) << lines;
  r.tunnel.user = "g1";
  EXPECT_TRUE(g.SetRelay(r));
  RetryTunnel(srv_->state());  // cuts the 5 s wait short
  // The limit is shorter than the 5 s retry wait, so a tunnel that merely waited it out would fail
  // here.
  ASSERT_TRUE(WaitLine("远程服务隧道已建立", 4s)) << lines;
}

// A status of 0 means the call itself failed and no reply came back.
struct Got {
  int status = 0;
  jsx::Value json;
};
// Calls the service's local endpoint from the test's own process, which the service treats as the
// person's call. A reply body that does not decode keeps its status and leaves json at its
// default.
Got AdminCall(std::string_view method, std::string_view body = {}) {
  localipc::Request req{.method = std::string(method), .target = "/api/relay", .body = std::string(body)};
  auto res = localipc::Call(config::Home(), req, {.deadline = localipc::After(std::chrono::seconds(20))});
  if (!res) return {};
  return {res->status, jsx::Decode(res->body).value_or(jsx::Value())};
}
// Builds the one-line access string the endpoint accepts: the fixed prefix followed by the encoded
// JSON of the relay.
std::string AccessString(const group::Relay& r) {
  return "vesk-relay:" + devices::B64(*jsx::Marshal(jsx::Value(group::ToJSON(r))));
}
std::string ConfigBody(const std::string& text) { return *jsx::Marshal(jsx::Value(jsx::Obj({{"config", text}}))); }

TEST_F(TunnelServiceTest, RelayEndpointShowsAndAppliesTheBinding) {
  auto& g = *srv_->state().hostGroup;
  // This copy hides the fixture's fake relay of the same name for the rest of the test, and keeps
  // the original settings for comparison after they change.
  const group::Relay relay = *g.Relay();
  // Nothing answers for the relay name here, so `reachable` is false.
  Got got = AdminCall("GET");
  ASSERT_EQ(got.status, 200);
  EXPECT_EQ(jsx::Num(jsx::Get(got.json, "slot")), static_cast<double>(g.Me().slot));
  EXPECT_EQ(jsx::Str(jsx::Get(got.json, "host")), "abcdefghij.relay.test");
  EXPECT_EQ(jsx::Str(jsx::Get(got.json, "pin")), g.MyPin());
  EXPECT_EQ(jsx::Num(jsx::Get(got.json, "port")), static_cast<double>(relay.Port(g.Me().slot)));
  EXPECT_EQ(jsx::Str(jsx::Get(got.json, "key")), tunnel::KeyLine(relay, g.Me().slot).value());
  // AsBool yields a pointer, so this first proves that the field is present and a boolean; the
  // next line may then dereference it.
  ASSERT_TRUE(jsx::Get(got.json, "reachable").AsBool());
  EXPECT_FALSE(*jsx::Get(got.json, "reachable").AsBool());
  EXPECT_EQ(jsx::Str(jsx::Get(jsx::Get(got.json, "relay"), "tenant")), "acme");

  // The same configuration again still renews the tunnel.
  StartTunnel();
  ASSERT_TRUE(WaitLine("远程服务隧道已建立")) << lines;
  int clears = 0;
  srv_->state().tunnel.clearOrgVoice = [&] { ++clears; };
  {
    // The first connection already logged the same text. Without clearing it, the wait after the
    // POST would succeed even if nothing had reconnected.
    std::lock_guard lock(mu);
    lines.clear();
  }
  got = AdminCall("POST", ConfigBody(AccessString(relay)));
  EXPECT_EQ(got.status, 200);
  ASSERT_TRUE(WaitLine("远程服务隧道已建立", 5s)) << lines;
  EXPECT_EQ(clears, 0);

  // Another relay drops the organisation's voice settings.
  group::Relay other = relay;
  // A different tenant alone makes it another relay, though domain, number and tunnel settings are
  // unchanged.
  other.tenant = "beta";
  got = AdminCall("POST", ConfigBody(AccessString(other)));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(clears, 1);
  EXPECT_EQ(g.Relay()->tenant, "beta");

  // Refusals.
  got = AdminCall("POST", ConfigBody("vesk-relay:!!!!"));
  EXPECT_EQ(got.status, 400);
  EXPECT_EQ(jsx::Str(jsx::Get(got.json, "error")), "接入配置无法解析，请照 vesk-relay add 的输出整行复制");
  got = AdminCall("DELETE");
  EXPECT_EQ(got.status, 405);
  EXPECT_EQ(jsx::Str(jsx::Get(got.json, "error")), "不支持的请求方法");
}

// The same request from a process the service started, as an agent's tools
// are: curl, a child of this test, which runs the service.
Got AgentCall(std::string_view body) {
  // Uses the same endpoint, method and target as AdminCall, so only the calling process differs.
  testkit::CurlReply got = testkit::CurlOverSocket(localipc::Endpoint(config::Home()), "POST", "/api/relay", body,
                                                   config::Home() + "/agent-relay-body");
  Got out;
  out.status = got.status;
  if (auto v = jsx::Decode(got.body)) out.json = std::move(*v);
  return out;
}

// An agent may not move the host, and with it the group, to a relay of its
// choosing: refused before anything changes, while the person's call applies.
TEST_F(TunnelServiceTest, AnAgentsProcessCannotSetTheRelay) {
  auto& g = *srv_->state().hostGroup;
  const group::Relay relay = *g.Relay();
  int clears = 0;
  srv_->state().tunnel.clearOrgVoice = [&] { ++clears; };
  group::Relay theirs = relay;
  theirs.tenant = "agent";
  theirs.domain = "agent.example";
  Got got = AgentCall(ConfigBody(AccessString(theirs)));
  EXPECT_EQ(got.status, 403);
  EXPECT_EQ(jsx::Str(jsx::Get(got.json, "error")),
            "Agent 不能让这台电脑加入主机组或接入远程服务，请在电脑上的 Vesk 中操作");
  EXPECT_EQ(g.Relay()->domain, "relay.test");
  EXPECT_EQ(g.Relay()->tenant, "acme");
  EXPECT_EQ(clears, 0);

  // The same kind of change is accepted from the test's own process, which shows that the refusal
  // above depends on who calls and not on the request's form.
  group::Relay mine = relay;
  mine.tenant = "beta";
  got = AdminCall("POST", ConfigBody(AccessString(mine)));
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(g.Relay()->tenant, "beta");
}

// A host's relay name answered on a loopback port by a TLS server with that
// host's certificate: every request gets one scripted reply.
class ScriptedPeer {
 public:
  // The memory BIOs read straight from the PEM strings, so cert is needed only during
  // construction. The context takes its own references to the certificate and key, which lets the
  // local ones be freed.
  explicit ScriptedPeer(const group::HostCertificate& cert) {
    ctx_ = SSL_CTX_new(TLS_server_method());
    BIO* c = BIO_new_mem_buf(cert.certPem.data(), static_cast<int>(cert.certPem.size()));
    BIO* k = BIO_new_mem_buf(cert.keyPem.data(), static_cast<int>(cert.keyPem.size()));
    X509* x = PEM_read_bio_X509(c, nullptr, nullptr, nullptr);
    EVP_PKEY* key = PEM_read_bio_PrivateKey(k, nullptr, nullptr, nullptr);
    SSL_CTX_use_certificate(ctx_, x);
    SSL_CTX_use_PrivateKey(ctx_, key);
    X509_free(x);
    EVP_PKEY_free(key);
    BIO_free(c);
    BIO_free(k);
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    port_ = testkit::FreePort();
    sockaddr_in a{.sin_family = AF_INET, .sin_port = htons(static_cast<uint16_t>(port_)),
                  .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
    // A failed bind or listen is reported as port 0, which a test can check before using the peer.
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 8) != 0) port_ = 0;
    // Started last, since serve uses the context, the socket and the scripted reply.
    accepter_ = std::jthread([this] { serve(); });
  }
  // Shutting down the listening socket wakes the blocked accept with an error, which ends serve.
  // The descriptor is closed and the context freed only after the join, when the thread no longer
  // uses them.
  ~ScriptedPeer() {
    ::shutdown(fd_, SHUT_RDWR);
    accepter_.join();
    ::close(fd_);
    SSL_CTX_free(ctx_);
  }
  int Port() const { return port_; }
  // Takes effect from the next reply that is put together, so it is called before the request it
  // is meant for.
  void Answer(int status, std::string body) {
    std::lock_guard lock(mu_);
    status_ = status;
    body_ = std::move(body);
  }

 private:
  // Handles one connection at a time. A client that breaks off the handshake, as one may on seeing
  // the wrong key, only has its connection closed, and the loop goes on to the next.
  void serve() {
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0;) {
      SSL* ssl = SSL_new(ctx_);
      SSL_set_fd(ssl, c);
      if (SSL_accept(ssl) == 1) {
        std::string head;
        char buf[4096];
        // Reads up to the blank line that ends the headers; a request body is ignored.
        for (int n; head.find("\r\n\r\n") == std::string::npos && (n = SSL_read(ssl, buf, sizeof buf)) > 0;)
          head.append(buf, static_cast<size_t>(n));
        std::string reply;
        {
          // The lock covers only the formatting, so Answer never waits on network traffic and
          // status and body always come from the same call.
          std::lock_guard lock(mu_);
          reply = fmt::format("HTTP/1.1 {} X\r\nContent-Type: application/json\r\nContent-Length: {}\r\n"
                              "Connection: close\r\n\r\n{}",
                              status_, body_.size(), body_);
        }
        SSL_write(ssl, reply.data(), static_cast<int>(reply.size()));
        SSL_shutdown(ssl);
      }
      SSL_free(ssl);
      ::close(c);
    }
  }

  SSL_CTX* ctx_ = nullptr;
  int fd_ = -1, port_ = 0;
  std::mutex mu_;
  int status_ = 200;  // guarded by mu_
  std::string body_;  // guarded by mu_
  std::jthread accepter_;
};

// `{"me":<me>,"pad":"…"}` padded to exactly `size` bytes.
std::string HostsBody(int64_t me, size_t size) {
  std::string body = fmt::format(R"({{"me":{},"pad":""}})", me);
  // Two from the end is the gap between the quotes of pad. With me = 3 the skeleton is 17 bytes,
  // so a size of 4096 inserts 4079 characters. size must not be less than the skeleton, or the
  // unsigned subtraction wraps.
  body.insert(body.size() - 2, std::string(size - body.size(), 'x'));
  return body;
}

// `reachable`: the host's own relay name through the tunnel answers with its
// own slot; a peer holding the right key but answering with another slot, a
// non-200 status or a body past 4096 bytes does not count.
TEST_F(TunnelServiceTest, ReachableNeedsTheOwnSlotWithin4096Bytes) {
  auto& g = *srv_->state().hostGroup;
  const int64_t me = g.Me().slot;
  // Points the service's dial of its relay name at the given loopback port for one GET. It works
  // through the environment because the service runs in this process. A missing or non-boolean
  // field counts as false.
  auto reachable = [&](int port) {
    testkit::ScopedEnv dial("VESK_RELAY_DIAL", fmt::format("127.0.0.1:{}", port));
    Got got = AdminCall("GET");
    EXPECT_EQ(got.status, 200);
    const bool* b = jsx::Get(got.json, "reachable").AsBool();
    return b && *b;
  };

  StartTunnel();
  ASSERT_TRUE(WaitLine("远程服务隧道已建立")) << lines;
  EXPECT_TRUE(reachable(relay->ForwardedPort())) << "the service itself, through the relay";

  // The peer gets the certificate for this host's own name, so the rows below can fail only on the
  // reply.
  auto cert = g.HostCert(g.MyName());
  ASSERT_TRUE(cert) << cert.error().message;
  ScriptedPeer peer(*cert);
  ASSERT_NE(peer.Port(), 0);
  // The two padded rows pin the limit from both sides: 4096 bytes still count and one more does
  // not. The string row shows that the slot must be a JSON number.
  struct Row {
    std::string name;
    int status;
    std::string body;
    bool want;
  } rows[] = {
      {"the own slot", 200, fmt::format(R"({{"me":{}}})", me), true},
      {"another slot", 200, fmt::format(R"({{"me":{}}})", me + 1), false},
      {"the slot as a string", 200, fmt::format(R"({{"me":"{}"}})", me), false},
      {"a refusal", 403, fmt::format(R"({{"me":{}}})", me), false},
      {"a server error", 500, fmt::format(R"({{"me":{}}})", me), false},
      {"4096 bytes", 200, HostsBody(me, 4096), true},
      {"4097 bytes", 200, HostsBody(me, 4097), false},
      {"not JSON", 200, "me=1", false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    peer.Answer(r.status, r.body);
    EXPECT_EQ(reachable(peer.Port()), r.want);
  }

  // The same answers under a key the group does not record: never reachable.
  auto stranger = group::MakeHostCert(devices::EcKey::Generate(), g.MyName(), std::chrono::system_clock::now());
  ASSERT_TRUE(stranger);
  // Name, status and slot are all right here, leaving the key as the only reason to refuse.
  ScriptedPeer impostor(*stranger);
  impostor.Answer(200, fmt::format(R"({{"me":{}}})", me));
  EXPECT_FALSE(reachable(impostor.Port()));
}

// A group file of a newer version: POST /api/relay refuses with 409 and
// neither the stored relay nor the file changes.
TEST_F(TunnelServiceTest, ReadOnlyGroupRefusesANewRelay) {
  const std::string file = config::Home() + "/group.json";
  ASSERT_NO_FATAL_FAILURE(Restart([&] {
    auto doc = jsx::Decode(testkit::ReadAll(file));
    ASSERT_TRUE(doc);
    // A schema version of 2 is what makes the group read-only when the service loads the file
    // again.
    doc->AsObject()->Set("schemaVersion", 2);
    testkit::WriteAll(file, *jsx::MarshalIndent(*doc));
  }));
  auto& g = *srv_->state().hostGroup;
  ASSERT_TRUE(g.ReadOnly());
  const group::Relay before = *g.Relay();
  // Read after the restart, so anything the service writes while starting is not mistaken for an
  // effect of the POST.
  const std::string bytes = testkit::ReadAll(file);
  auto renewals = std::make_shared<std::atomic<int>>(0);
  // Fires if the tunnel's current stop token is triggered, which is how a renewal would show. The
  // callback shares ownership of the counter.
  std::stop_callback renewed(Tunnel(srv_->state()).first.group, [renewals] { ++*renewals; });

  group::Relay other = before;
  other.tenant = "beta";
  Got got = AdminCall("POST", ConfigBody(AccessString(other)));
  EXPECT_EQ(got.status, 409);
  EXPECT_EQ(jsx::Str(jsx::Get(got.json, "error")), "主机组配置版本较新，请先升级 Vesk");
  EXPECT_TRUE(*g.Relay() == before);
  EXPECT_EQ(testkit::ReadAll(file), bytes);
  EXPECT_EQ(*renewals, 0) << "the tunnel was not renewed";
  // A bad string is still a 400 first.
  EXPECT_EQ(AdminCall("POST", ConfigBody("vesk-relay:!!!!")).status, 400);
}

// Without a relay the binding is only {"relay": null}, with the enrolment
// status once it has a state.
TEST_F(TunnelServiceTest, RelayEndpointWithoutARelay) {
  const std::string file = config::Home() + "/group.json";
  ASSERT_NO_FATAL_FAILURE(Restart([&] {
    auto doc = jsx::Decode(testkit::ReadAll(file));
    ASSERT_TRUE(doc);
    // SetUp stored a relay, so it is taken out of the file while the service is stopped.
    doc->AsObject()->Delete("relay");
    testkit::WriteAll(file, *jsx::MarshalIndent(*doc));
  }));
  ASSERT_FALSE(srv_->state().hostGroup->Relay());
  // Called directly and not through AdminCall, because the raw body is compared and AdminCall
  // returns only the decoded value.
  localipc::Request req{.method = "GET", .target = "/api/relay"};
  auto res = localipc::Call(config::Home(), req, {.deadline = localipc::After(std::chrono::seconds(10))});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"relay":null})");

  // Until this hook reports a state, the reply has no enroll member, as the exact comparison above
  // shows.
  srv_->state().tunnel.enrollStatus = [] { return jsx::Value(jsx::Obj({{"state", "failed"}, {"error", "邀请码已失效"}})); };
  Got got = AdminCall("GET");
  EXPECT_EQ(got.status, 200);
  EXPECT_EQ(*jsx::Marshal(got.json), R"({"relay":null,"enroll":{"state":"failed","error":"邀请码已失效"}})");
}

}  // namespace
}  // namespace vesk::server
