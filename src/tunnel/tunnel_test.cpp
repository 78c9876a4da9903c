#include "tunnel/tunnel.h"

#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "config/files.h"
#include "group/relay.h"
#include "osutil/process.h"
#include "support/fake_relay/fixture.h"
#include "testkit/testkit.h"

namespace vesk::tunnel {
namespace {

using namespace std::chrono_literals;

std::string pubFields(const std::string& text) {
  std::istringstream in(text);
  std::string a, b;
  in >> a >> b;
  return a + " " + b;
}

class KeyTest : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  testkit::ScopedEnv env{"VESK_HOME", tmp.Path("home")};
  std::string key = tmp.Path("home/tunnel-key");
  std::string pub = key + ".pub";
};

TEST_F(KeyTest, MadeOnceAndKeptAsItIs) {
  auto line = EnsureKey();
  ASSERT_TRUE(line) << line.error().message;
  EXPECT_TRUE(line->starts_with("ssh-ed25519 "));
  EXPECT_EQ(KeyFile(), key);
  std::string priv = testkit::ReadAll(key), pubText = testkit::ReadAll(pub);
  EXPECT_EQ(pubText, *line + " vesk\n");
  EXPECT_TRUE(priv.starts_with("-----BEGIN OPENSSH PRIVATE KEY-----\n"));
  EXPECT_EQ(testkit::ModeOf(key), 0600u);
  EXPECT_EQ(testkit::ModeOf(pub), 0600u);
  EXPECT_EQ(testkit::ModeOf(tmp.Path("home")), 0700u);

  auto again = EnsureKey();
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, *line);
  EXPECT_EQ(testkit::ReadAll(key), priv);
  EXPECT_EQ(testkit::ReadAll(pub), pubText);

  // OpenSSH reads our private file and derives the same public key.
  auto out = osutil::Run({.program = "ssh-keygen", .args = {"-y", "-f", key}}, {.timeout = 10s});
  ASSERT_TRUE(out && out->status.Success()) << (out ? out->err : out.error().message);
  EXPECT_EQ(pubFields(out->out), *line);
  auto signer = LoadSigner();
  ASSERT_TRUE(signer) << signer.error().message;
  EXPECT_EQ(signer->AuthorizedKey(), *line);
}

TEST_F(KeyTest, PublicFileRebuiltOrRefused) {
  std::string line = EnsureKey().value();
  ASSERT_EQ(::unlink(pub.c_str()), 0);
  EXPECT_EQ(EnsureKey().value(), line);
  EXPECT_EQ(testkit::ReadAll(pub), line + " vesk\n");

  testkit::WriteAll(pub, "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQC vesk\n");
  auto bad = EnsureKey();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "隧道公钥无效");

  // Neither public file nor a usable private key.
  ASSERT_EQ(::unlink(pub.c_str()), 0);
  testkit::WriteAll(key, "not a key");
  auto lost = EnsureKey();
  ASSERT_FALSE(lost);
  EXPECT_EQ(lost.error().message, "读不到隧道公钥");
}

// Racing first uses in separate processes (the daemon and a CLI word) end
// with one pair whose public file matches the private key.
TEST_F(KeyTest, RacingProcessesLeaveOneMatchingPair) {
  int go[2], lines[2];
  ASSERT_EQ(::pipe(go), 0);
  ASSERT_EQ(::pipe(lines), 0);
  constexpr int kKids = 6;
  std::vector<pid_t> kids;
  for (int i = 0; i < kKids; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(go[1]);
      char c;
      (void)!::read(go[0], &c, 1);
      auto line = EnsureKey();
      std::string msg = (line ? *line : "ERR " + line.error().message) + "\n";
      (void)!::write(lines[1], msg.data(), msg.size());
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  ::close(go[0]);
  ::close(go[1]);  // all start at once
  ::close(lines[1]);
  for (pid_t pid : kids) ::waitpid(pid, nullptr, 0);
  std::string all;
  char buf[4096];
  for (ssize_t n; (n = ::read(lines[0], buf, sizeof buf)) > 0;) all.append(buf, static_cast<size_t>(n));
  ::close(lines[0]);

  std::string want = LoadSigner(key).value().AuthorizedKey();
  EXPECT_EQ(pubFields(testkit::ReadAll(pub)), want);
  std::istringstream in(all);
  int count = 0;
  for (std::string l; std::getline(in, l); ++count) EXPECT_EQ(l, want);
  EXPECT_EQ(count, kKids);
}

TEST_F(KeyTest, SignerFilesAndKeyLine) {
  // An Ed25519 key in PKCS#8 PEM is read as well.
  std::string pem = tmp.Path("pkcs8.pem");
  auto gen = osutil::Run({.program = "openssl", .args = {"genpkey", "-algorithm", "ed25519", "-out", pem}}, {.timeout = 10s});
  ASSERT_TRUE(gen && gen->status.Success());
  auto s = LoadSigner(pem);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(s->algorithm, "ssh-ed25519");

  auto missing = LoadSigner(tmp.Path("none"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().message.starts_with("读取隧道私钥失败：")) << missing.error().message;
  auto garbage = LoadSigner(tmp.Write("garbage", "-----BEGIN OPENSSH PRIVATE KEY-----\nAAAA\n-----END OPENSSH PRIVATE KEY-----\n"));
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().message.starts_with("解析隧道私钥失败：")) << garbage.error().message;

  group::Relay relay{.tenant = "acme"};
  auto kl = KeyLine(relay, 2);
  ASSERT_TRUE(kl);
  EXPECT_EQ(*kl, "vesk-relay key acme 2 " + EnsureKey().value());
}

TEST(HostKey, Parse) {
  // "ssh-ed25519" + 32 bytes, and the same key named "ssh-rsa".
  const std::string ed = "AAAAC3NzaC1lZDI1NTE5AAAAIJ6nxyJuehpnQ3jyO+DZdUWRwFZ+BGqxwbLSkYcoYI5t";
  const std::string rsaNamed = "AAAAB3NzaC1yc2EAAAAgnqfHIm56GmdDfKI74Nl1RZHAVn4EarHBstKRhyhgjm0=";
  struct Case {
    std::string text, error;
  } cases[] = {
      {"ssh-ed25519 " + ed, ""},
      {"  ssh-ed25519 " + ed + " relay@example  ", ""},
      {"ssh-rsa " + ed, "远程服务器的主机公钥必须是 ssh-ed25519 格式"},
      {"ssh-ed25519", "远程服务器的主机公钥必须是 ssh-ed25519 格式"},
      {"ssh-ed25519 !!!!", "解析远程服务器的主机公钥失败：illegal base64 data"},
      {"ssh-ed25519 " + rsaNamed, "不支持的主机公钥类型：ssh-rsa"},
  };
  for (const Case& c : cases) {
    auto k = ParseHostKey(c.text);
    EXPECT_EQ(k ? "" : k.error().message, c.error) << c.text;
  }
}

TEST(HostKey, StrictCheck) {
  const std::string ed = "AAAAC3NzaC1lZDI1NTE5AAAAIJ6nxyJuehpnQ3jyO+DZdUWRwFZ+BGqxwbLSkYcoYI5t";
  auto check = StrictHostKeyCallback("ssh-ed25519 " + ed).value();
  std::string blob = ParseHostKey("ssh-ed25519 " + ed).value().blob;
  EXPECT_TRUE(check("ssh-ed25519", blob));
  std::string other = blob;
  other.back() ^= 1;
  struct Case {
    std::string algorithm, blob, text;
  } cases[] = {
      {"ssh-ed25519", "", "ssh host key mismatch: empty server host key"},
      {"ssh-rsa", blob, "ssh host key mismatch: unexpected key algorithm ssh-rsa"},
      {"ssh-ed25519", other, "ssh host key mismatch: server host key does not match pinned Ed25519 key"},
      {"ssh-ed25519", blob.substr(1), "ssh host key mismatch: server host key does not match pinned Ed25519 key"},
  };
  for (const Case& c : cases) {
    auto st = check(c.algorithm, c.blob);
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().message, c.text);
    EXPECT_TRUE(Is(st.error(), errHostKeyMismatch()));
  }
}

TEST(Texts, UpgradeAndCommonArgs) {
  for (std::string_view t : {"CLIENT_TOO_OLD", "x Upgrade Required", "upgrade_required", "请先需要升级客户端", "请升级"})
    EXPECT_TRUE(UpgradeRequired(t)) << t;
  for (std::string_view t : {"", "upgrade", "client too old", "已是最新"}) EXPECT_FALSE(UpgradeRequired(t)) << t;

  auto args = SSHCommonArgs(R"(C:\Users\A B\known hosts)");
  ASSERT_EQ(args.size(), 6u);
  EXPECT_EQ(args[0], "-F");
  EXPECT_EQ(args[1], "/dev/null");
  EXPECT_EQ(args[3], R"(UserKnownHostsFile="C:/Users/A B/known hosts")");
  EXPECT_EQ(args[5], "GlobalKnownHostsFile=/dev/null");
}

// ---- against the fake relay ---------------------------------------------------------

class RelayTest : public e2e::FakeRelayTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(FakeRelayTest::SetUp());
    line = EnsureKey().value();
  }

  SSHOptions options() const {
    return {.Host = "127.0.0.1", .Port = fake->SSHPort(), .User = "g1", .HostKey = fake->HostKey()};
  }

  std::string line;
};

TEST_F(RelayTest, DialTable) {
  // Nothing listens here: a case that dials would fail with a refused connection.
  const int closedPort = testkit::FreePort();
  // Accepts and never speaks.
  int silent = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{.sin_family = AF_INET, .sin_port = 0, .sin_addr = {htonl(INADDR_LOOPBACK)}, .sin_zero = {}};
  ASSERT_EQ(::bind(silent, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(silent, 4), 0);
  socklen_t len = sizeof addr;
  ::getsockname(silent, reinterpret_cast<sockaddr*>(&addr), &len);
  const int silentPort = ntohs(addr.sin_port);
  osutil::UniqueFd silentFd(silent);

  const std::string otherKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIJ6nxyJuehpnQ3jyO+DZdUWRwFZ+BGqxwbLSkYcoYI5t";
  struct Case {
    std::string name;
    std::function<void(SSHOptions&)> change;
    std::string error;  // "" for success; a prefix of the message otherwise
    std::optional<Error> sentinel = std::nullopt;
    std::function<Status()> before = nullptr;
  } cases[] = {
      {"pin with a comment", [&](SSHOptions& o) { o.HostKey += " relay@fake"; }, ""},
      {"IPv6 literal", [](SSHOptions& o) { o.Host = "::1"; }, ""},
      {"Target dialled, Host named", [](SSHOptions& o) { o.Host = "relay.invalid"; o.Target = " 127.0.0.1 "; }, ""},
      {"another Ed25519 key", [&](SSHOptions& o) { o.HostKey = otherKey; },
       "ssh host key mismatch: server host key does not match pinned Ed25519 key", errHostKeyMismatch()},
      {"ssh-rsa pin, refused before dialling",
       [&](SSHOptions& o) { o.HostKey = "ssh-rsa AAAAB3NzaC1yc2E"; o.Port = closedPort; },
       "远程服务器的主机公钥必须是 ssh-ed25519 格式"},
      {"refused login", [](SSHOptions& o) { o.User = "stranger"; }, "ssh authentication denied: ", errAuthDenied()},
      {"silent server", [&](SSHOptions& o) { o.Port = silentPort; o.Timeout = 300ms; },
       "SSH 握手超时：context deadline exceeded"},
      {"disconnect client_too_old", [](SSHOptions&) {}, "远程服务器要求升级，请先更新 Vesk 客户端再连接",
       errUpgradeRequired(),
       [&] { return fake->Override(jsx::Obj({{"at", "auth"}, {"disconnect", "client_too_old"}})); }},
      {"port 0", [](SSHOptions& o) { o.Port = 0; }, "SSH 端口无效：0"},
      {"port 65536", [](SSHOptions& o) { o.Port = 65536; }, "SSH 端口无效：65536"},
      {"empty host", [](SSHOptions& o) { o.Host = "  "; }, "SSH 主机地址为空"},
      {"empty user", [](SSHOptions& o) { o.User = ""; }, "SSH 用户名为空"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.before) {
      ASSERT_TRUE(c.before());
    }
    SSHOptions o = options();
    c.change(o);
    auto client = DialSSH({}, o);
    if (c.error.empty()) {
      ASSERT_TRUE(client) << client.error().message;
      (*client)->Close();
      continue;
    }
    ASSERT_FALSE(client);
    EXPECT_TRUE(client.error().message.starts_with(c.error)) << client.error().message;
    if (c.sentinel) {
      EXPECT_TRUE(Is(client.error(), *c.sentinel)) << client.error().message;
    }
  }

  // What the relay saw of us: our version and an Ed25519-only host-key offer.
  ExecResult r = Exec({}, options(), "capabilities", std::nullopt);
  ASSERT_TRUE(r.error) << r.error.error().message;
  auto log = fake->Log().value();
  ASSERT_FALSE(log.empty());
  for (const jsx::Value& e : log) {
    EXPECT_EQ(jsx::Str(jsx::Get(e, "clientVersion")), "SSH-2.0-Vesk_2");
    EXPECT_EQ(jsx::Marshal(jsx::Get(e, "hostKeyAlgs")).value(), R"(["ssh-ed25519"])");
  }
}

TEST_F(RelayTest, ExecCollectsOutputsAndStatus) {
  ASSERT_TRUE(fake->Override(jsx::Obj({{"word", "echo"}, {"stdout", "out\n"}, {"stderr", "err\n"}, {"exit", 0}})));
  ExecResult ok = Exec({}, options(), "echo", std::string_view("{\"a\":1}\n"));
  ASSERT_TRUE(ok.error) << ok.error.error().message;
  EXPECT_EQ(ok.out, "out\n");
  EXPECT_EQ(ok.err, "err\n");
  EXPECT_EQ(ok.status, 0);

  // An empty command is a shell request; the fake does not know it (exit 4).
  ExecResult shell = Exec({}, options(), "", std::string_view("{\"invite\":\"x\"}\n"));
  EXPECT_EQ(shell.status, 4);
  ASSERT_FALSE(shell.error);
  EXPECT_EQ(shell.error.error().message, "Process exited with status 4");
  EXPECT_EQ(shell.err, "unsupported command\n");

  auto log = fake->Log().value();
  ASSERT_EQ(log.size(), 2u);
  EXPECT_EQ(jsx::Str(jsx::Get(log[0], "stdin")), "{\"a\":1}\n");
  EXPECT_TRUE(jsx::Get(log[1], "command").IsAbsent());
  EXPECT_EQ(jsx::Str(jsx::Get(log[1], "stdin")), "{\"invite\":\"x\"}\n");

  // A command that hangs ends with the caller's deadline.
  ASSERT_TRUE(fake->Override(jsx::Obj({{"word", "slow"}, {"hang", true}})));
  Context ctx;
  ctx.deadline = std::chrono::steady_clock::now() + 1500ms;
  ExecResult hung = Exec(ctx, options(), "slow", std::nullopt);
  ASSERT_FALSE(hung.error);
  EXPECT_EQ(hung.error.error().message, "context deadline exceeded");

  // And with the caller's stop.
  ASSERT_TRUE(fake->Override(jsx::Obj({{"word", "slow"}, {"hang", true}})));
  std::stop_source stop;
  std::jthread stopper([&] {
    std::this_thread::sleep_for(300ms);
    stop.request_stop();
  });
  ExecResult stopped = Exec({.stop = stop.get_token()}, options(), "slow", std::nullopt);
  ASSERT_FALSE(stopped.error);
  EXPECT_EQ(stopped.error.error().message, "context canceled");

  // The relay drops the connection with an upgrade demand mid-command.
  ASSERT_TRUE(fake->Override(jsx::Obj({{"word", "identity"}, {"disconnect", "upgrade required"}})));
  ExecResult up = Exec({}, options(), "identity", std::nullopt);
  ASSERT_FALSE(up.error);
  EXPECT_EQ(up.error.error().message, errUpgradeRequired().message);
}

TEST_F(RelayTest, StreamReadsToTheEndOrStopsTheCommand) {
  // More than the stream keeps unread, so reading paces the channel.
  std::string big;
  for (int i = 0; big.size() < (size_t{3} << 20); ++i) big += std::to_string(i) + "\n";
  ASSERT_TRUE(fake->Override(jsx::Obj({{"word", "watch"}, {"stdout", big}, {"stderr", "note\n"}, {"exit", 0}})));
  auto s = StartStream({}, options(), "watch");
  ASSERT_TRUE(s) << s.error().message;
  std::string got;
  char buf[7000];
  for (;;) {
    auto n = s->out->Read(buf, sizeof buf);
    ASSERT_TRUE(n) << n.error().message;
    if (*n == 0) break;
    got.append(buf, *n);
  }
  EXPECT_EQ(got.size(), big.size());
  EXPECT_TRUE(got == big);
  EXPECT_TRUE(s->wait());
  EXPECT_TRUE(s->wait());  // the same result again
  EXPECT_EQ(s->err->String(), "note\n");

  // Closed before its end: the remote command is stopped and wait returns.
  ASSERT_TRUE(fake->Override(jsx::Obj({{"word", "watch"}, {"hang", true}})));
  auto h = StartStream({}, options(), "watch");
  ASSERT_TRUE(h) << h.error().message;
  h->out->Close();
  auto done = std::async(std::launch::async, [&] { return h->wait(); });
  ASSERT_EQ(done.wait_for(10s), std::future_status::ready);

  // A refused login fails the start.
  SSHOptions stranger = options();
  stranger.User = "stranger";
  auto refused = StartStream({}, stranger, "watch");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), errAuthDenied()));
}

TEST_F(RelayTest, KeepaliveTimesOutWhenTheRelayStopsAnswering) {
  auto client = DialSSH({}, options());
  ASSERT_TRUE(client) << client.error().message;
  std::promise<std::string> failed;
  std::atomic<int> calls{0};
  std::stop_source scope;
  // Answers may stay away for up to six seconds: the fake relay is slow to
  // answer on a loaded machine (the sanitizer run's start), and three seconds
  // failed the first phase there.
  StartKeepalive({.stop = scope.get_token()}, *client, 500ms, 2s, 3, [&](const Error& e) {
    if (calls++ == 0) failed.set_value(e.message);
  });
  // Answered: the connection stays up over several requests.
  auto f = failed.get_future();
  for (int i = 0; i < 100; ++i) {
    auto st = fake->State().value();
    if (jsx::Num(jsx::Get(st, "keepalives")) >= 2) break;
    std::this_thread::sleep_for(100ms);
  }
  EXPECT_GE(jsx::Num(jsx::Get(fake->State().value(), "keepalives")), 2);
  EXPECT_EQ(f.wait_for(0s), std::future_status::timeout);
  EXPECT_FALSE((*client)->Closed());

  ASSERT_TRUE(fake->AnswerKeepalives(false));
  ASSERT_EQ(f.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(f.get(), "SSH 心跳连续 3 次超时（6s 无响应）");
  EXPECT_TRUE((*client)->Closed());
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(calls.load(), 1);
}

// The failure callback may hold the last reference to the connection.
TEST_F(RelayTest, KeepaliveCallbackMayReleaseTheConnection) {
  ASSERT_TRUE(fake->AnswerKeepalives(false));
  std::promise<std::string> failed;
  {
    auto client = DialSSH({}, options());
    ASSERT_TRUE(client) << client.error().message;
    std::shared_ptr<Client> held = *client;
    StartKeepalive({}, *client, 500ms, 300ms, 1, [&failed, held](const Error& e) mutable {
      held.reset();
      failed.set_value(e.message);
    });
  }
  auto f = failed.get_future();
  ASSERT_EQ(f.wait_for(15s), std::future_status::ready);
  EXPECT_EQ(f.get(), "SSH 心跳连续 1 次超时（300ms 无响应）");
}

// Keepalives asked for in the options watch a running command too: the
// stream ends and its wait reports the time-out.
TEST_F(RelayTest, StreamEndsWhenKeepalivesGoUnanswered) {
  ASSERT_TRUE(fake->AnswerKeepalives(false));
  ASSERT_TRUE(fake->Override(jsx::Obj({{"word", "watch"}, {"hang", true}})));
  SSHOptions o = options();
  o.KeepaliveInterval = 500ms;
  o.KeepaliveTimeout = 300ms;
  o.KeepaliveCount = 1;
  auto s = StartStream({}, o, "watch");
  ASSERT_TRUE(s) << s.error().message;
  char buf[64];
  auto n = s->out->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 0u);
  Status end = s->wait();
  ASSERT_FALSE(end);
  EXPECT_EQ(end.error().message, "SSH 心跳连续 1 次超时（300ms 无响应）");
}

}  // namespace
}  // namespace vesk::tunnel
