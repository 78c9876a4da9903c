// Enrolment and host linking against the fake relay (its HTTPS entry
// document under the test CA, the "veskenroll" shell answer, the link words
// and the "vesktunnel" poll), with real groups in data homes of their own.
#include "relay/enroll.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>

#include "group/group.h"
#include "support/fake_relay/fake_relay.h"
#include "testkit/testkit.h"
#include "tunnel/tunnel.h"

namespace vesk::relay {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;

// Codes are compared after clean-up: spaces, tabs and hyphens drop out and letters become upper
// case, so " abcd-EFGH\t" gives "ABCDEFGH". I, L, O, U, 0 and 1 are refused as characters. Length
// is judged without the separators: "ABCD-EFGHJ" counts 9 and fails. Text made of separators alone
// gets the message for an empty code, not the one for a wrong length.
TEST(ParseCodeTest, Table) {
  struct Row {
    std::string in, code, error;
  } rows[] = {
      {"abcd efgh", "ABCDEFGH", ""},
      {" abcd-EFGH\t", "ABCDEFGH", ""},
      {"2345-6789", "23456789", ""},
      {"ABCD-EFGI", "", "邀请码包含无效字符，请核对管理员提供的 8 位邀请码"},
      {"ABCD-EFGL", "", "邀请码包含无效字符，请核对管理员提供的 8 位邀请码"},
      {"ABCD-EFGO", "", "邀请码包含无效字符，请核对管理员提供的 8 位邀请码"},
      {"ABCD-EFGU", "", "邀请码包含无效字符，请核对管理员提供的 8 位邀请码"},
      {"ABCD-EFG0", "", "邀请码包含无效字符，请核对管理员提供的 8 位邀请码"},
      {"ABCD-EFG1", "", "邀请码包含无效字符，请核对管理员提供的 8 位邀请码"},
      {"ABC", "", "邀请码应为 8 位字符（如 XXXX-XXXX）"},
      {"ABCD-EFGHJ", "", "邀请码应为 8 位字符（如 XXXX-XXXX）"},
      {" - -  ", "", "请输入 8 位邀请码"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.in);
    auto got = ParseCode(r.in);
    // An empty `error` marks a row that must parse. The ASSERTs come before the value or the error
    // is read, since only one of the two exists; a failed ASSERT also ends the test, so later rows
    // are then not run.
    if (r.error.empty()) {
      ASSERT_TRUE(got) << got.error().message;
      EXPECT_EQ(*got, r.code);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message, r.error);
    }
  }
}

// Walks the sources from the weakest to the strongest. Both variables are cleared first, because
// either one left over from the caller's environment would win over the domain argument.
TEST(EntryURLTest, SourcesAndScheme) {
  testkit::ScopedEnv env;
  env.Set("VESK_ENROLL_ENTRY_URL", nullptr);
  env.Set("VESK_UPDATE_SITE", nullptr);
  EXPECT_EQ(*EntryURL(" relay.example "), "https://relay.example/enroll-entry.json");
  // An empty domain falls back to the same name as `Enroller::kDefaultDomain`.
  EXPECT_EQ(*EntryURL(""), "https://vesk.app/enroll-entry.json");
  // An update site replaces the domain altogether. Its path is kept and its trailing slashes are
  // dropped, so "updates//" still yields a single slash before the file name.
  env.Set("VESK_UPDATE_SITE", "https://site.example/updates//");
  EXPECT_EQ(*EntryURL("relay.example"), "https://site.example/updates/enroll-entry.json");
  // `VESK_UPDATE_SITE` is still set here, which shows that the entry variable outranks it. The
  // address is taken whole apart from the outer spaces: no file name is appended and the query
  // stays.
  env.Set("VESK_ENROLL_ENTRY_URL", " https://entry.example/x.json?a=1 ");
  EXPECT_EQ(*EntryURL("relay.example"), "https://entry.example/x.json?a=1");
  // The document pins the SSH host key: nothing but https.
  for (const char* url : {"http://entry.example/x.json", "ftp://entry.example/x", "entry.example/x", "https://"}) {
    SCOPED_TRACE(url);
    env.Set("VESK_ENROLL_ENTRY_URL", url);
    auto got = EntryURL("relay.example");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "远程服务入口地址无效，请联系管理员");
  }
  // The stronger variable has to go first, or the site would not be looked at. The https rule then
  // applies to the site as well.
  env.Set("VESK_ENROLL_ENTRY_URL", nullptr);
  env.Set("VESK_UPDATE_SITE", "http://site.example");
  EXPECT_FALSE(EntryURL("relay.example"));
}

// The message is picked from the error and the detail together, so a generic "exit status 255"
// still reads as a time-out when ssh's output says so. The cause joins both: the error text, then
// in brackets the first two lines of the detail with "；" between them; the third line is dropped.
TEST(FriendlyNetErrorTest, Table) {
  struct Row {
    std::string name;
    std::optional<Error> err;
    std::string detail, message, cause;
  } rows[] = {
      {"deadline by code", Error(Code::kTimeout, "curl: Timeout was reached"), "", "连接远程服务超时，请检查网络或暂时关闭代理 / VPN 后重试",
       "curl: Timeout was reached"},
      {"time-out in the detail", Error("exit status 255"), "ssh: connect to host x port 22: Connection timed out\nmore\nthird",
       "连接远程服务超时，请检查网络或暂时关闭代理 / VPN 后重试", "exit status 255 (ssh: connect to host x port 22: Connection timed out；more)"},
      {"name resolution", Error(Code::kUnavailable, "curl: Couldn't resolve host name"), "",
       "无法解析远程服务地址，请检查网络连接或 DNS 设置后重试", "curl: Couldn't resolve host name"},
      {"lookup", Error("dial tcp: lookup relay.example: no such host"), "", "无法解析远程服务地址，请检查网络连接或 DNS 设置后重试", ""},
      {"certificate", Error("curl: SSL peer certificate or SSH remote key was not OK"), "",
       "远程服务安全连接失败，请检查系统时间或网络代理设置后重试", ""},
      {"refused", Error("dial tcp 127.0.0.1:9: connect: connection refused"), "",
       "无法连接到远程服务，请检查网络或暂时关闭代理 / VPN 后重试", ""},
      {"curl could not connect", Error(Code::kUnavailable, "curl: Couldn't connect to server"), "",
       "无法连接到远程服务，请检查网络或暂时关闭代理 / VPN 后重试", ""},
      {"end of stream", Error("unexpected EOF"), "", "无法连接到远程服务，请检查网络或暂时关闭代理 / VPN 后重试", ""},
      {"only a detail", std::nullopt, "kex_exchange_identification: read: Connection reset by peer",
       "无法连接到远程服务，请检查网络或暂时关闭代理 / VPN 后重试", "kex_exchange_identification: read: Connection reset by peer"},
      {"anything else", Error("exit status 1"), "", "无法连接远程服务，请检查网络后重试", "exit status 1"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // The error may be null when only the detail is known, and the detail then becomes the whole
    // cause.
    UserError u = friendlyNetError(r.err ? &*r.err : nullptr, r.detail);
    EXPECT_EQ(u.message, r.message);
    // An empty `cause` in a row means that the cause is not checked, not that it has to be empty.
    if (!r.cause.empty()) { EXPECT_EQ(u.cause, r.cause); }
  }
}

// A fake relay, its test CA trusted, and a data home with a group.
class EnrollTest : public ::testing::Test {
 protected:
  // The order matters: the CA file and the entry address come from the started relay, so those
  // variables can be set only after `Start`. The ssh and site overrides are cleared so that
  // settings of the machine running the tests do not leak in.
  void SetUp() override {
    env_.Set("SSL_CERT_FILE", "");
    env_.Set("VESK_SSH", nullptr);
    env_.Set("VESK_UPDATE_SSH", nullptr);
    env_.Set("VESK_UPDATE_SITE", nullptr);
    auto r = e2e::FakeRelay::Start(tmp_.Path("relay"));
    ASSERT_TRUE(r) << r.error().message;
    relay_ = std::move(*r);
    env_.Set("SSL_CERT_FILE", relay_->CAFile().c_str());
    env_.Set("VESK_ENROLL_ENTRY_URL", relay_->EnrolmentURL().c_str());
    ASSERT_TRUE(relay_->ServeEnrolment());
    // An ASSERT inside a helper returns from that helper only. The wrapper is what stops `SetUp`
    // when the group could not be made.
    ASSERT_NO_FATAL_FAILURE(Home("a"));
  }

  // Switches to the data home `name` (made on first use) and its group.
  void Home(const std::string& name) {
    const std::string home = tmp_.Path(name);
    std::filesystem::create_directories(home);
    // The variable is process-wide, so it has to move together with `group_` and `home_` on every
    // switch.
    env_.Set("VESK_HOME", home.c_str());
    // `operator[]` inserts a null pointer on first use, which the check below fills. A later
    // switch to the same name finds the same group again with its binding and identity, which the
    // link tests need when they go back and forth between "a" and "b".
    auto& g = groups_[name];
    if (!g) {
      auto made = group::Group::New(home, "主机" + name);
      ASSERT_TRUE(made) << made.error().message;
      g = std::move(*made);
    }
    home_ = home;
    group_ = g.get();
  }
  // `Enroller` holds mutexes and can be neither copied nor moved, so it has to be returned as a
  // temporary that is built in place. It takes the current group and home at this moment; a later
  // `Home` call does not redirect an existing enroller.
  Enroller NewEnroller() {
    return Enroller(group_, home_, [this](std::string_view line) { lines_.emplace_back(line); });
  }
  // Starts from the relay's valid document and replaces or adds the given members. In
  // `Entry({{"v", 3}})` the version is thus the only thing that can cause a refusal.
  std::string Entry(std::initializer_list<std::pair<std::string_view, jsx::Value>> change) {
    auto doc = jsx::Decode(relay_->EntryDocument())->ObjectRef();
    for (auto& [k, v] : change) doc->Set(k, v);
    return *jsx::Marshal(jsx::Value(doc));
  }
  // Counts logins the relay turned away for this user, which leave no session behind. An
  // unreadable state or an absent list counts as 0.
  int Refused(std::string_view user) {
    auto st = relay_->State();
    int n = 0;
    if (const jsx::List* l = st ? jsx::Get(*st, "refused").AsList() : nullptr)
      for (const jsx::Value& u : *l) n += jsx::Str(u) == user;
    return n;
  }
  // Counts logged sessions whose user and command both match exactly. An empty command stands for
  // the plain shell session, the way an enrolment is sent; the link steps and the poll carry a
  // word such as "link-claim" or "identity".
  int Sessions(std::string_view user, std::string_view command) {
    int n = 0;
    for (const jsx::Value& e : relay_->Log().value_or(jsx::List{}))
      if (jsx::Str(jsx::Get(e, "user")) == user && jsx::Str(jsx::Get(e, "command")) == command) ++n;
    return n;
  }

  // Members are destroyed in reverse order, so the groups and the relay are gone before the
  // environment and the directory they work in. Keep these two first.
  testkit::TempDir tmp_;
  testkit::ScopedEnv env_;
  std::unique_ptr<e2e::FakeRelay> relay_;
  std::map<std::string, std::unique_ptr<group::Group>> groups_;
  std::string home_;
  // Not owned: points into `groups_`, whose entries stay until the fixture ends.
  group::Group* group_ = nullptr;
  // Log lines of all enrollers made by this fixture, in order of arrival; tests read the last one.
  std::vector<std::string> lines_;
};

TEST_F(EnrollTest, EntryDocumentChecks) {
  // A path of its own leaves the regular entry document in place, which the redirect row needs as
  // its target.
  const std::string url = relay_->HTTPSURL("/entry-case.json");
  auto fetch = [&](int status, const std::string& body, const jsx::Value& headers = {}) {
    EXPECT_TRUE(relay_->ServeHTTPS("/entry-case.json", status, body, headers));
    return FetchEntry(Context{}, url);
  };
  // The unchanged document has to pass first; only then do the refusals below point to the part
  // each row changed.
  auto ok = fetch(200, relay_->EntryDocument());
  ASSERT_TRUE(ok) << ok.error().message << " " << ok.error().cause;
  EXPECT_EQ(ok->host, "127.0.0.1");
  EXPECT_EQ(ok->v, 2);
  EXPECT_EQ(ok->instanceId, "inst-fake");

  const std::string invalid = "远程服务入口配置内容无效，请联系管理员";
  // Two kinds of failure are kept apart. Text that does not decode, or a member of the wrong kind
  // such as port "22", is a format error; a decoded value outside its range, such as port 0, is
  // invalid content. The redirect row carries a good body and a good target, so only its status
  // can fail it.
  struct Row {
    std::string name;
    int status;
    std::string body;
    jsx::Value headers;
    std::string want;
  } rows[] = {
      {"a redirect is the answer", 302, relay_->EntryDocument(),
       jsx::Value(jsx::Obj({{"Location", relay_->HTTPSURL("/enroll-entry.json")}})), "获取远程服务入口配置失败（HTTP 302）"},
      {"426 asks for a newer client", 426, "", {}, "远程服务器要求升级，请先更新 Vesk 客户端再连接"},
      {"404", 404, "{}", {}, "获取远程服务入口配置失败（HTTP 404）"},
      {"v 3", 200, Entry({{"v", 3}}), {}, invalid},
      {"port 0", 200, Entry({{"port", 0}}), {}, invalid},
      {"upper-case host", 200, Entry({{"host", "Relay.Example"}}), {}, invalid},
      {"an RSA host key", 200, Entry({{"hostKey", "ssh-rsa AAAAB3NzaC1yc2EAAAADAQABAAABAQ=="}}), {}, invalid},
      {"not JSON", 200, "<html>", {}, "远程服务入口配置格式无效"},
      {"a member of the wrong kind", 200, Entry({{"port", "22"}}), {}, "远程服务入口配置格式无效"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    auto got = fetch(r.status, r.body, r.headers);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, r.want);
  }
  // Cut at 16 KiB: a longer document no longer decodes.
  std::string padded = Entry({{"pad", std::string(16384 - relay_->EntryDocument().size() - 9, 'x')}});
  // The 9 bytes taken off are the cost of the extra member around its text: a comma, "pad" with
  // its quotes, a colon and two more quotes, 1 + 5 + 1 + 2. The document thus fills the limit
  // without passing it, and also shows that an unknown member is ignored.
  ASSERT_LE(padded.size(), 16384u);
  EXPECT_TRUE(fetch(200, padded)) << padded.size();
  // The cut falls inside the long string, leaving it unterminated, hence a format error rather
  // than one about size.
  std::string longer = Entry({{"pad", std::string(20000, 'x')}});
  auto cut = fetch(200, longer);
  ASSERT_FALSE(cut);
  EXPECT_EQ(cut.error().message, "远程服务入口配置格式无效");

  // http is refused before any connection; an unknown CA fails the check.
  auto plain = FetchEntry(Context{}, "http://127.0.0.1:1/enroll-entry.json");
  ASSERT_FALSE(plain);
  // The address message, not a network one, shows that the scheme was judged before anything was
  // dialled.
  EXPECT_EQ(plain.error().message, "远程服务入口地址无效，请联系管理员");
  // Swaps the test CA for the system's bundle. This comes last because the fake relay is no longer
  // trusted for the rest of the test.
  env_.Set("SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt");
  auto untrusted = fetch(200, relay_->EntryDocument());
  ASSERT_FALSE(untrusted);
  EXPECT_EQ(untrusted.error().message, "远程服务安全连接失败，请检查系统时间或网络代理设置后重试");
}

TEST_F(EnrollTest, EnrolBindsTheGroup) {
  Enroller e = NewEnroller();
  EnrollStatus st = e.Enroll(Context{}, "abcd-efgh", false, "书房");
  ASSERT_EQ(st.state, "done") << st.error;
  EXPECT_EQ(st.name, "书房");
  group::Binding b = group_->Binding();
  ASSERT_TRUE(b.relay);
  EXPECT_EQ(b.relay->tunnel.user, "vesktunnel");
  EXPECT_EQ(b.relay->tunnel.protocol, 2);
  EXPECT_EQ(b.identity.userId, "u-acme");
  EXPECT_TRUE(b.identity.Valid());
  EXPECT_THAT(group_->MyName(), ::testing::EndsWith(".relay.test"));
  // Compares every field of the status, `at` and `pending` included, so the returned and the
  // stored status have to be the same record.
  EXPECT_EQ(e.Status(), st);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/enroll.json"));
  // The request the relay got: sorted members, this host's group and slot.
  auto log = relay_->Log().value();
  // The last log entry is the enrolment only as long as nothing else has contacted the relay, so
  // it is read before the identity request below.
  auto req = jsx::Decode(jsx::Str(jsx::Get(log.back(), "stdin")));
  ASSERT_TRUE(req);
  EXPECT_EQ(req->AsObject()->Keys(),
            (std::vector<std::string>{"groupId", "hostId", "invite", "name", "replace", "slot", "v"}));
  // The code was typed as "abcd-efgh"; the relay gets the normalised form.
  EXPECT_EQ(jsx::Str(jsx::Get(*req, "invite")), "ABCDEFGH");
  EXPECT_THAT(lines_.back(), HasSubstr("已开通：用户 acme 的 1 号主机，地址 "));
  // The bound tunnel user may now run relay commands with this host's key.
  auto id = FetchIdentity(Context{}, b.groupId, *b.relay);
  EXPECT_TRUE(id) << id.error().message;
}

// An entry of version 2 marks the relay's tunnel as the second protocol,
// whatever the answer said; version 1 keeps the answer's.
TEST_F(EnrollTest, EntryVersionSetsTheProtocol) {
  // The tunnel here has no `protocol` member, so what the answer itself brings is 0. Any 2 found
  // in the binding must then come from the entry.
  auto firstGeneration = jsx::Obj({{"tenant", "acme"}, {"number", 1}, {"domain", "relay.test"},
                                   {"tunnel", jsx::Obj({{"host", "127.0.0.1"}, {"port", relay_->SSHPort()},
                                                        {"user", "vesktunnel"}, {"hostKey", relay_->HostKey()}})}});
  ASSERT_TRUE(relay_->SetEnroll(jsx::Obj({{"relay", firstGeneration}})));
  for (int v : {1, 2}) {
    SCOPED_TRACE(v);
    // Each version gets a fresh home, so neither run sees a relay bound by the other.
    ASSERT_NO_FATAL_FAILURE(Home("v" + std::to_string(v)));
    ASSERT_TRUE(relay_->ServeHTTPS("/enroll-entry.json", 200, Entry({{"v", v}})));
    Enroller e = NewEnroller();
    // With `replace` set, a slot already held by the first home's key cannot end the second run in
    // a conflict.
    ASSERT_EQ(e.Enroll(Context{}, "ABCDEFGH", true, "").state, "done");
    EXPECT_EQ(group_->Relay()->tunnel.protocol, v == 2 ? 2 : 0);
  }
}

TEST_F(EnrollTest, AnswersJudged) {
  // `want` is a substring of the shown error. The trailing underscore in `stdout_` is needed
  // because `stdout` is a macro.
  struct Row {
    std::string name;
    std::string stdout_;
    std::string want;
  } rows[] = {
      {"a 9-character address",
       R"({"ok":true,"slot":1,"addr":"abcdefghi","relay":{"tenant":"acme","number":1,"domain":"relay.test","tunnel":{"host":"relay.test","port":22,"user":"vesktunnel","hostKey":"ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"}}})",
       "远程服务的回应无法解析"},
      {"a refusal", R"({"ok":false,"status":403,"error":"invite spent"})", "远程服务拒绝开通：invite spent"},
      {"an answer that is no JSON", "hello", "远程服务 127.0.0.1:"},
      {"a relay that does not check", R"({"ok":true,"slot":1,"addr":"abcdefghij","relay":{"tenant":"relay"}})",
       "远程服务回的接入信息无效："},
      {"an upgrade demand", R"({"ok":false,"status":426,"error":"old"})", "远程服务器要求升级，请先更新 Vesk 客户端再连接"},
  };
  // The address is judged before the relay: the first row fails with 9 characters although its
  // relay is complete, while the row with the unusable relay has 10 characters and so gets past
  // that check.
  Enroller e = NewEnroller();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // An override answers one session and is then used up, so it is set again for each row; the
    // enrolments after the loop get the relay's own answers.
    ASSERT_TRUE(relay_->Override(jsx::Obj({{"word", ""}, {"user", "veskenroll"}, {"stdout", r.stdout_ + "\n"}})));
    EnrollStatus st = e.Enroll(Context{}, "ABCDEFGH", false, "");
    EXPECT_EQ(st.state, "failed");
    EXPECT_THAT(st.error, HasSubstr(r.want));
    // No refused answer may leave a half-made binding behind.
    EXPECT_FALSE(group_->Relay());
  }
  EXPECT_THAT(lines_.back(), HasSubstr("开通没成功："));
  // An invite the relay does not know, and a refused login.
  EXPECT_EQ(e.Enroll(Context{}, "ZZZZ-ZZZZ", false, "").error, "远程服务拒绝开通：invite unknown");
  ASSERT_TRUE(relay_->SetEnroll(jsx::Obj({{"refuse", true}})));
  EXPECT_THAT(e.Enroll(Context{}, "ABCDEFGH", false, "").error, HasSubstr("拒绝登录开通账号，请联系管理员"));
  // Logins have to work again, or the next case would fail at the login instead of at the host
  // key.
  ASSERT_TRUE(relay_->SetEnroll(jsx::Obj({{"refuse", false}})));
  // The entry document names another host key than the relay shows.
  ASSERT_TRUE(relay_->ServeHTTPS("/enroll-entry.json", 200,
                                 Entry({{"hostKey", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"}})));
  EnrollStatus mismatch = e.Enroll(Context{}, "ABCDEFGH", false, "");
  EXPECT_THAT(mismatch.error, HasSubstr("的主机公钥和入口配置里的不一致，已取消开通，请联系管理员"));
  EXPECT_FALSE(group_->Relay());
}

TEST_F(EnrollTest, ConflictSurvivesARestartAndReplaceResolvesIt) {
  // Slot 1 of the tenant holds another host's key.
  ASSERT_TRUE(relay_->SetEnroll(jsx::Obj({{"slots", jsx::Obj({{"1", "ssh-ed25519 OTHER"}})}})));
  {
    // The inner scope ends the first enroller. The second one can then know of the conflict only
    // from the file.
    Enroller e = NewEnroller();
    EnrollStatus st = e.Enroll(Context{}, "ABCDEFGH", false, "");
    ASSERT_EQ(st.state, "conflict") << st.error;
    EXPECT_THAT(st.error, HasSubstr("用户 acme 已有 1 号主机。"));
    ASSERT_TRUE(st.pending);
    EXPECT_EQ(st.pending->tenant, "acme");
    EXPECT_TRUE(std::filesystem::exists(home_ + "/enroll.json"));
    EXPECT_FALSE(group_->Relay());
  }
  Enroller again = NewEnroller();
  // No enrolment has run on this object yet; the state, the text and the pending account were all
  // restored by the constructor.
  EnrollStatus restored = again.Status();
  EXPECT_EQ(restored.state, "conflict");
  EXPECT_THAT(restored.error, HasSubstr("用户 acme 已有 1 号主机。请在已有电脑的 Vesk 里复制配对信息"));
  ASSERT_TRUE(restored.pending);
  // A failed run keeps the pending account and its file.
  ASSERT_TRUE(relay_->Override(jsx::Obj({{"word", ""}, {"user", "veskenroll"}, {"stdout", "x\n"}})));
  EnrollStatus failed = again.Enroll(Context{}, "ABCDEFGH", false, "");
  // State and pending account are independent: the latest run reads "failed" while the account
  // from the earlier conflict is still remembered.
  EXPECT_EQ(failed.state, "failed");
  EXPECT_TRUE(failed.pending);
  EXPECT_TRUE(std::filesystem::exists(home_ + "/enroll.json"));

  // Success with `replace` is what clears the pending account, and its file goes with it.
  EnrollStatus replaced = again.Enroll(Context{}, "ABCDEFGH", true, "");
  ASSERT_EQ(replaced.state, "done") << replaced.error;
  EXPECT_FALSE(replaced.pending);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/enroll.json"));
  EXPECT_TRUE(group_->Relay());

  // Inside a group (a relay is bound), a conflict names the slot and keeps nothing.
  ASSERT_TRUE(relay_->SetEnroll(jsx::Obj({{"slots", jsx::Obj({{"1", "ssh-ed25519 OTHER"}})}})));
  // The replacement gave slot 1 to this host, so the other key had to be put back above to provoke
  // a conflict again. As the group now has a relay, the text advises `--replace` instead of
  // pairing, and no account is kept as pending.
  EnrollStatus inGroup = again.Enroll(Context{}, "ABCDEFGH", false, "");
  EXPECT_EQ(inGroup.state, "conflict");
  EXPECT_EQ(inGroup.error, "远程服务上用户 acme 的 1 号主机已登记其他主机公钥。确认旧主机不再使用后，请加 --replace 顶替它");
  EXPECT_FALSE(inGroup.pending);
  EXPECT_FALSE(std::filesystem::exists(home_ + "/enroll.json"));

  // A demand for another group is ignored and the conflict stays; the one for this group
  // overwrites it.
  again.UpgradeRequired("another group");
  EXPECT_EQ(again.Status().state, "conflict");
  again.UpgradeRequired(group_->GroupID());
  EXPECT_EQ(again.Status().error, "远程服务器要求升级，请先更新 Vesk 客户端再连接");
  again.Forget();
  EXPECT_EQ(again.Status().state, "");
}

TEST_F(EnrollTest, SystemSSHLeavesNoKnownHosts) {
  // Runs the system's ssh client in place of the default, so the test needs that program on the
  // machine.
  env_.Set("VESK_SSH", "/usr/bin/ssh");
  Enroller e = NewEnroller();
  // A host key the entry does not pin: ssh refuses before sending anything.
  const std::string good = relay_->EntryDocument();
  ASSERT_TRUE(relay_->ServeHTTPS("/enroll-entry.json", 200,
                                 Entry({{"hostKey", "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl"}})));
  EnrollStatus refused = e.Enroll(Context{}, "ABCD-EFGH", false, "");
  EXPECT_THAT(refused.error, HasSubstr("的主机公钥和入口配置里的不一致，已取消开通，请联系管理员"));
  // The known-hosts file has to be gone after a refusal as well as after a success, which the
  // second half checks.
  EXPECT_FALSE(std::filesystem::exists(home_ + "/enroll-known-hosts"));
  // Zero shell sessions show that the connection ended at the host key, before the invite was
  // sent.
  EXPECT_EQ(Sessions("veskenroll", ""), 0);

  ASSERT_TRUE(relay_->ServeHTTPS("/enroll-entry.json", 200, good));
  EnrollStatus st = e.Enroll(Context{}, "ABCD-EFGH", false, "");
  ASSERT_EQ(st.state, "done") << st.error;
  EXPECT_TRUE(group_->Relay());
  EXPECT_FALSE(std::filesystem::exists(home_ + "/enroll-known-hosts"));
  EXPECT_EQ(Sessions("veskenroll", ""), 1);
}

// ---- linking ----------------------------------------------------------------------

class LinkTest : public EnrollTest {
 protected:
  // Host "a" enrolled; "b" is the one to link.
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(EnrollTest::SetUp());
    // This enroller can go out of scope, since the binding it made lives in the group of "a".
    Enroller e = NewEnroller();
    ASSERT_EQ(e.Enroll(Context{}, "ABCDEFGH", false, "").state, "done");
  }
  // Leaves the fixture switched to "a", so callers go to "b" afterwards. The revision passed has
  // to be the group's current one, or the step is refused.
  Result<LinkResult> Begin() {
    Home("a");
    Enroller e = NewEnroller();
    return e.Link(Context{}, "begin", {.revision = group_->Identity().revision});
  }
};

TEST_F(LinkTest, StepsRefusedBeforeTraffic) {
  // Drops the session logged by the enrolment in `SetUp`; without this the check for an empty log
  // further down would fail.
  ASSERT_TRUE(relay_->Clear());
  Enroller a = NewEnroller();
  auto stale = a.Link(Context{}, "begin", {.revision = group_->Identity().revision + 1});
  ASSERT_FALSE(stale);
  EXPECT_EQ(stale.error().message, "请重新核对主机组和目标主机指纹");
  auto noClaim = a.Link(Context{}, "confirm", {.revision = group_->Identity().revision, .fingerprint = "fp"});
  EXPECT_EQ(noClaim.error().message, "请重新核对主机组和目标主机指纹");
  // A claim belongs on a host without a relay, and "a" is bound. On "b", which is unbound, the
  // claim below fails for its missing credential, and "begin" is unsupported there because no
  // group relay exists to link into.
  auto onBound = a.Link(Context{}, "claim", {.credential = "cred"});
  EXPECT_EQ(onBound.error().message, "请在未开通的主机上使用关联凭证");
  EXPECT_EQ(a.Link(Context{}, "other", {}).error().message, errUnsupported().message);
  Home("b");
  Enroller b = NewEnroller();
  EXPECT_EQ(b.Link(Context{}, "claim", {}).error().message, "请在未开通的主机上使用关联凭证");
  EXPECT_EQ(b.Link(Context{}, "begin", {}).error().message, errUnsupported().message);
  EXPECT_TRUE(relay_->Log().value().empty());
  // A claim the relay refuses (status 403, exit 1): the session's error.
  auto unknown = b.Link(Context{}, "claim", {.credential = "cred-nothing"});
  ASSERT_FALSE(unknown);
  EXPECT_THAT(unknown.error().message, HasSubstr("status 1"));
  EXPECT_EQ(Sessions("veskenroll", "link-claim"), 1);
  // Claim results without what the poll needs.
  EXPECT_EQ(b.AwaitLink(Context{}, {.ok = true, .claimId = "c"}).error().message, errUnsupported().message);
  EXPECT_EQ(b.AwaitLink(Context{}, {.ok = true, .expires = 1}).error().message, errUnsupported().message);
}

TEST_F(LinkTest, ClaimConfirmAndPoll) {
  auto begun = Begin();
  ASSERT_TRUE(begun) << begun.error().message;
  ASSERT_FALSE(begun->credential.empty());
  // Copied before the switch, because `group_` points to the other host from the next line on.
  const group::Relay groupRelay = *group_->Relay();

  Home("b");
  Enroller b = NewEnroller();
  b.SetPollInterval(300ms);
  auto claim = b.Link(Context{}, "claim", {.credential = begun->credential});
  ASSERT_TRUE(claim) << claim.error().message;
  ASSERT_TRUE(claim->entry);
  EXPECT_EQ(claim->groupId, group_->GroupID());
  EXPECT_EQ(jsx::Str(jsx::Get(jsx::Value(ToJSON(*claim)), "claimId")), claim->claimId);
  // The entry is held in the result for the poll but is left out of the JSON reply.
  EXPECT_FALSE(jsx::Value(ToJSON(*claim)).AsObject()->Has("entry"));

  // The poll runs through refused logins until the relay confirms the
  // claim (here through the fake's control: the confirming host's own step
  // is in the refusal table below).
  std::thread confirm([&, claimId = claim->claimId] {
    // One second at a poll every 300 ms leaves room for about three tries before the confirmation;
    // the test asks for at least two refused ones. A thread is needed because `AwaitLink` blocks
    // until the claim is confirmed.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(relay_->Control("POST", "/confirm", jsx::Obj({{"claimId", claimId}})));
  });
  b.UpgradeRequired(group_->GroupID());  // a status the finished link forgets
  ASSERT_EQ(b.Status().state, "failed");
  auto st = b.AwaitLink(Context{}, *claim);
  // Joined before the result is asserted: leaving the test with the thread still joinable would
  // terminate the process.
  confirm.join();
  ASSERT_TRUE(st) << st.error().message;
  EXPECT_GE(Refused("vesktunnel"), 2);
  // Refused logins open no session, so the one session is the poll that succeeded.
  EXPECT_EQ(Sessions("vesktunnel", "identity"), 1);
  ASSERT_TRUE(group_->Relay());
  EXPECT_EQ(group_->Relay()->tunnel, groupRelay.tunnel);
  EXPECT_TRUE(group_->Identity().Valid());
  EXPECT_FALSE(group_->MyName().empty());
  EXPECT_EQ(b.Status().state, "");
}

TEST_F(LinkTest, PollRefusals) {
  auto begun = Begin();
  ASSERT_TRUE(begun);
  Home("b");
  Enroller b = NewEnroller();
  // Takes a new claim on the same credential, with a lifetime in seconds set by the caller. A
  // failed claim is reported and yields an empty result instead of dereferencing an error.
  auto claimAgain = [&](int ttl) {
    EXPECT_TRUE(relay_->SetModel(jsx::Obj({{"claimTtl", ttl}})));
    auto c = b.Link(Context{}, "claim", {.credential = begun->credential});
    EXPECT_TRUE(c) << c.error().message;
    return c ? *c : LinkResult{};
  };

  // Never confirmed: a try every 2 s until the claim lapses.
  ASSERT_TRUE(relay_->Clear());
  // At the default interval of 2 s, a 6 s claim is tried after 2 s and 4 s and has lapsed by the
  // next turn, hence two refused logins. The first try waits too.
  LinkResult shortClaim = claimAgain(6);
  const auto t0 = std::chrono::steady_clock::now();
  auto lapsed = b.AwaitLink(Context{}, shortClaim);
  ASSERT_FALSE(lapsed);
  EXPECT_EQ(lapsed.error().code, Code::kTimeout);
  // The bound is below 6 s because `expires` counts whole seconds, which can shorten the wait by
  // almost one.
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 4500ms);
  EXPECT_EQ(Refused("vesktunnel"), 2);
  // Ordinary refusals of the relay are polled through the same way.
  ASSERT_TRUE(relay_->AddHomeKey("vesktunnel", tmp_.Path("b")));
  LinkResult pending = claimAgain(4);
  auto stillPending = b.AwaitLink(Context{}, pending);
  EXPECT_EQ(stillPending.error().code, Code::kTimeout);
  // With 4 s there is time for one try, after 2 s. The key is now accepted, so it shows up as a
  // session rather than a refused login.
  EXPECT_EQ(Sessions("vesktunnel", "identity"), 1);

  b.SetPollInterval(200ms);
  // Answers that do not name the poll target, once confirmed.
  struct Row {
    // Each answer departs from the claimed target in one respect: the tunnel user, the protocol,
    // the group or the relay instance. One mismatch is enough to refuse the link.
    std::string name;
    jsx::Value answer;
  } rows[] = {
      {"another tunnel user", jsx::Value(jsx::Obj({{"relay", jsx::Obj({{"tenant", "acme"}, {"number", 1}, {"domain", "relay.test"},
                                                    {"tunnel", jsx::Obj({{"protocol", 2}, {"host", "127.0.0.1"}, {"port", relay_->SSHPort()},
                                                                         {"user", "g-other"}, {"hostKey", relay_->HostKey()}})}})}}))},
      {"protocol 1", jsx::Value(jsx::Obj({{"relay", jsx::Obj({{"tenant", "acme"}, {"number", 1}, {"domain", "relay.test"},
                                              {"tunnel", jsx::Obj({{"protocol", 1}, {"host", "127.0.0.1"}, {"port", relay_->SSHPort()},
                                                                   {"user", "vesktunnel"}, {"hostKey", relay_->HostKey()}})}})}}))},
      {"another group", jsx::Value(jsx::Obj({{"groupId", "g-elsewhere"}}))},
      {"another relay instance", jsx::Value(jsx::Obj({{"identity", jsx::Obj({{"instanceId", "inst-other"}, {"userId", "u"},
                                                                           {"kind", "personal"}, {"revision", 1}})}}))},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // 600 s is far beyond the length of the test, so a lapsed claim cannot be the reason for the
    // failure.
    LinkResult c = claimAgain(600);
    ASSERT_TRUE(relay_->SetModel(jsx::Obj({{"pollAnswer", r.answer}})));
    {
      Home("a");
      Enroller a = NewEnroller();
      // The confirmation has to come from the bound host "a" and needs the current revision, the
      // claim and its fingerprint together. The fixture goes back to "b" before the poll, since
      // the last check of the loop reads `group_`.
      ASSERT_TRUE(a.Link(Context{}, "confirm", {.revision = group_->Identity().revision, .claimId = c.claimId,
                                                 .fingerprint = c.fingerprint}));
      Home("b");
    }
    auto st = b.AwaitLink(Context{}, c);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "关联回应与目标主机或远程服务不符");
    EXPECT_FALSE(group_->Relay());
  }
  // Clears the altered answer, so that the last case can fail only because of the group.
  ASSERT_TRUE(relay_->SetModel(jsx::Obj({{"pollAnswer", jsx::Obj({})}})));

  // The host's group changes during the poll.
  LinkResult c = claimAgain(600);
  // Binds "b" between the claim and its poll. This claim is not confirmed, so the changed group is
  // noticed without waiting for the relay's consent.
  EXPECT_TRUE(group_->SetRelay(*groups_["a"]->Relay()));
  auto changed = b.AwaitLink(Context{}, c);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().message, "主机组或接入配置已变更");
}

}  // namespace
}  // namespace vesk::relay
