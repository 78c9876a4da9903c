// Host-signed requests between two hosts of one seeded group: what the
// verifier accepts and refuses, the nonce memory, and a header made by the
// Python test device.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <thread>

#include "devices/crypto.h"
#include "osutil/procgroup.h"
#include "group/group.h"
#include "support/device_client.h"
#include "support/group_seed.h"
#include "testkit/testkit.h"

namespace vesk::group {
namespace {

// One fixed time in milliseconds. The verifier's clock stands still at it, so the tests can hit
// the edges of the time window to the millisecond.
constexpr int64_t kNow = 1'760'000'000'000;

// Two groups opened on two seeded homes of one group: a_ signs and b_ verifies, each from its own
// saved document and with its own clock.
class HostSignTest : public ::testing::Test {
 protected:
  void SetUp() override {
    seeds_ = {{.home = tmp_ / "a", .id = "aaaa0001", .slot = 1, .addr = "aaaaaaaaa1", .name = "desk"},
              {.home = tmp_ / "b", .id = "bbbb0002", .slot = 2, .addr = "bbbbbbbbb2", .name = "studio"}};
    testsupport::SeedGroup(seeds_);
    a_ = std::move(*Group::New(seeds_[0].home, "desk"));
    b_ = std::move(*Group::New(seeds_[1].home, "studio"));
    // The lambda reads aNow_ at each call, so a test shifts the signer's time by assigning the
    // member before it signs. The verifier's clock below is never moved.
    a_->SetSignClock([this] { return aNow_; });
    b_->SetSignClock([this] { return kNow; });
  }
  std::string sign(std::string_view method, std::string_view path, std::string_view query, std::string_view body) {
    // The 2 is the slot of the target, host b_. The false asks for the current form; true would
    // ask for the legacy one.
    auto h = a_->SignHostRequest(2, method, path, query, false, body);
    EXPECT_TRUE(h) << h.error().message;
    // After a failed signing the empty string goes on as the header, so the test reports the error
    // above instead of reading a value that is not there.
    return h ? *h : std::string();
  }
  bool verify(std::string_view method, std::string_view path, std::string_view query, std::string_view header,
              std::string_view body) {
    auto who = b_->VerifyHostRequest(method, path, query, header, body);
    // Every header accepted through this helper must also name a_ as its signer, so the tests
    // themselves need to look only at the returned bool.
    if (who) { EXPECT_EQ(who->id, "aaaa0001"); }
    return who.has_value();
  }

  testkit::TempDir tmp_;
  std::vector<testsupport::SeedHost> seeds_;
  std::unique_ptr<Group> a_, b_;
  int64_t aNow_ = kNow;
};

TEST_F(HostSignTest, TheVerifierAcceptsOnlyAFreshExactSignatureOfAnotherMember) {
  // The defaults describe a request that passes. Each refused row changes one thing, so its
  // refusal has one cause.
  struct Case {
    std::string name;
    int64_t skew = 0;  // the signer's clock against the verifier's
    std::function<std::string(std::string)> edit = [](std::string h) { return h; };
    std::string body = "{\"x\":1}";  // what the verifier reads
    bool accepted;
  };
  // Rebuilds a header from its first `keep` fields between dots. The header has four (sender id,
  // time, nonce, signature), so 3 drops the signature, and 4 followed by ".x" makes a well-signed
  // header with one field too many.
  auto fields = [](std::string h, int keep) {
    std::vector<std::string> f;
    for (size_t start = 0;;) {
      size_t dot = h.find('.', start);
      f.push_back(h.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
      if (dot == std::string::npos) break;
      start = dot + 1;
    }
    std::string out;
    for (int i = 0; i < keep; ++i) out += (i ? "." : "") + (i < static_cast<int>(f.size()) ? f[i] : f.back());
    return out;
  };
  // The window includes its edges: 300000 ms off in either direction passes and 300001 ms does
  // not. The empty field is a second dot put after the first one, giving "aaaa0001..". The unknown
  // sender replaces just the eight characters of the id, so time, nonce and signature stay as
  // signed.
  const std::vector<Case> cases = {
      {.name = "fresh", .accepted = true},
      {.name = "300000 ms ahead", .skew = 300'000, .accepted = true},
      {.name = "300000 ms behind", .skew = -300'000, .accepted = true},
      {.name = "300001 ms ahead", .skew = 300'001, .accepted = false},
      {.name = "300001 ms behind", .skew = -300'001, .accepted = false},
      {.name = "three fields", .edit = [&](std::string h) { return fields(h, 3); }, .accepted = false},
      {.name = "five fields", .edit = [&](std::string h) { return fields(h, 4) + ".x"; }, .accepted = false},
      {.name = "an empty field", .edit = [](std::string h) { return h.insert(h.find('.') + 1, 1, '.'); },
       .accepted = false},
      {.name = "a changed body", .body = "{\"x\":2}", .accepted = false},
      {.name = "an unknown sender", .edit = [](std::string h) { return "cccc0003" + h.substr(8); },
       .accepted = false},
  };
  for (const Case& c : cases) {
    // The clock has to be set before signing, because the time is written into the header then.
    // Each round signs anew, so no row can be refused as a replay of an earlier one.
    aNow_ = kNow + c.skew;
    std::string header = c.edit(sign("POST", "/api/sessions", "a=1", "{\"x\":1}"));
    EXPECT_EQ(verify("POST", "/api/sessions", "a=1", header, c.body), c.accepted) << c.name;
  }
  aNow_ = kNow;
  // Method, path and query are signed too.
  std::string header = sign("POST", "/api/sessions", "a=1", "");
  EXPECT_FALSE(verify("PUT", "/api/sessions", "a=1", header, ""));
  EXPECT_FALSE(verify("POST", "/api/session", "a=1", header, ""));
  EXPECT_FALSE(verify("POST", "/api/sessions", "a=2", header, ""));
  // The untouched request comes last: it shows that the header itself was good and the three
  // refusals came from the changed parts. Put first, it would use up the nonce, and the others
  // would be refused for that reason instead.
  EXPECT_TRUE(verify("POST", "/api/sessions", "a=1", header, ""));
}

TEST_F(HostSignTest, ANonceServesOnceAndOnlyAnAcceptedOneIsUsedUp) {
  std::string header = sign("GET", "/api/sessions", "", "");
  // Refused for a wrong body: the nonce stays unused.
  EXPECT_FALSE(verify("GET", "/api/sessions", "", header, "x"));
  // The same header passes after a refusal, which holds only if the nonce is recorded after the
  // other checks have succeeded.
  EXPECT_TRUE(verify("GET", "/api/sessions", "", header, ""));
  EXPECT_FALSE(verify("GET", "/api/sessions", "", header, "")) << "a replay";
  // Three attempts leave one entry: neither the refused body nor the replay added another.
  EXPECT_EQ(b_->NonceCount(), 1u);
}

TEST_F(HostSignTest, AHeaderNamingTheVerifierItselfIsRefused) {
  // Signed by B's own key, as if B had called itself.
  Doc doc = b_->Snapshot();
  // The header is put together by hand here, since SignHostRequest refuses the signer's own slot.
  // Time and nonce must be the same strings in the signed text and in the header.
  const std::string time = std::to_string(kNow), nonce = "AAAAAAAAAAAAAAAA";
  std::string text = HostSignPayload("GET", "/api/sessions", "", time, nonce, doc.groupId, &doc.hosts[1],
                                     &doc.hosts[1], "");
  std::string header = "bbbb0002." + time + "." + nonce + "." + Sign(b_->SignKey(), text);
  // Calls the group directly because verify() expects a_ as the signer. The key and the time both
  // fit, so what is left to refuse is the sender being the verifier.
  EXPECT_FALSE(b_->VerifyHostRequest("GET", "/api/sessions", "", header, ""));
}

TEST_F(HostSignTest, TheTimeIsSignedAsWritten) {
  // A leading zero: the verifier takes the field byte for byte.
  Doc doc = a_->Snapshot();
  // Gives "01760000000000", the same number as kNow and so inside the window. A verifier that
  // rebuilt the text from the parsed number would lose the zero and find a different signature.
  const std::string time = "0" + std::to_string(kNow), nonce = "BBBBBBBBBBBBBBBB";
  std::string text = HostSignPayload("GET", "/x", "", time, nonce, doc.groupId, &doc.hosts[0], &doc.hosts[1], "");
  // The body has the last line of the signed text, and that line is there even when the body is
  // empty, as here.
  EXPECT_THAT(text, ::testing::EndsWith("\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"));
  std::string header = "aaaa0001." + time + "." + nonce + "." + Sign(a_->SignKey(), text);
  EXPECT_TRUE(verify("GET", "/x", "", header, ""));
}

TEST_F(HostSignTest, TheNonceMemoryKeepsTheLatestThousandOnceFull) {
  // The signing times run from kNow - 2000 to kNow - 1, all well inside the 300000 ms window, so
  // no nonce has expired when the memory fills up.
  for (int i = 0; i < 2000; ++i) {
    aNow_ = kNow - 2000 + i;  // each expires a millisecond after the one before
    ASSERT_TRUE(verify("GET", "/", "", sign("GET", "/", "", ""), ""));
  }
  EXPECT_EQ(b_->NonceCount(), 2000u);
  aNow_ = kNow;
  // The 2001st nonce finds 2000 stored. The memory is cut to the latest 1000 and the new one is
  // added, which gives 1001.
  EXPECT_TRUE(verify("GET", "/", "", sign("GET", "/", "", ""), ""));
  EXPECT_EQ(b_->NonceCount(), 1001u);
}

TEST_F(HostSignTest, SigningNeedsAnotherHostInTheSlot) {
  // Slot 1 is a_'s own. Signing fails at once, so such a header is never made.
  auto own = a_->SignHostRequest(1, "GET", "/", "", false, "");
  ASSERT_FALSE(own);
  EXPECT_EQ(own.error().message, "主机不在主机组里");
  // A group with a group id of its own never uses the legacy form.
  auto legacy = a_->SignHostRequest(2, "GET", "/", "", true, "");
  ASSERT_FALSE(legacy);
  EXPECT_EQ(legacy.error().message, "该主机不能使用旧版签名");
}

TEST_F(HostSignTest, AHeaderOfThePythonDeviceIsAccepted) {
  // The device signs with a_'s private key at kNow. The body holds text outside ASCII, so this
  // also checks that both programs turn the same characters into the same bytes.
  e2e::DeviceClient py(tmp_ / "unused.json");
  auto out = py.Op("host-sign", jsx::Obj({{"key", ToJSON(ToJWK(seeds_[0].sign))},
                                          {"method", "POST"},
                                          {"path", "/api/handoff/accept"},
                                          {"query", "v=1"},
                                          {"body", "{\"a\":\"中文\"}"},
                                          {"groupId", testsupport::kSeedGroupId},
                                          {"signer", jsx::Obj({{"id", "aaaa0001"}, {"epoch", 0}})},
                                          {"target", jsx::Obj({{"id", "bbbb0002"}, {"epoch", 0}})},
                                          {"time", kNow}}));
  ASSERT_TRUE(out) << out.error().message;
  std::string header = jsx::Str(jsx::Get(*out, "header"));
  EXPECT_TRUE(verify("POST", "/api/handoff/accept", "v=1", header, "{\"a\":\"中文\"}"));
}

// A host of an older version knows only the legacy form: it refuses the
// current one with "主机签名无效", gets the legacy form once more, and then
// for a while the legacy form straight away.
TEST(HostRequestTest, AnOldPeerIsAskedOnceMoreInTheLegacyForm) {
  testkit::TempDir tmp;
  std::vector<testsupport::SeedHost> seeds = {
      {.home = tmp / "a", .id = "aaaa0001", .slot = 1, .addr = "aaaaaaaaa1", .name = "desk"},
      {.home = tmp / "b", .id = "bbbb0002", .slot = 2, .addr = "bbbbbbbbb2", .name = "old"}};
  testsupport::SeedGroup(seeds);
  // A document from before group ids: its id is derived from the hosts.
  auto doc = jsx::Decode(testkit::ReadAll(tmp / "a/group.json"));
  // The member must go before Group::New reads the file. With a group id of its own, the group
  // would refuse to sign in the legacy form at all.
  doc->AsObject()->Delete("groupId");
  testkit::WriteAll(tmp / "a/group.json", *jsx::MarshalIndent(*doc));
  auto a = std::move(*Group::New(seeds[0].home, "desk"));
  ASSERT_EQ(a->GroupID(), LegacyGroupID(a->Snapshot().hosts));

  // The address of slot 2 under the relay's domain. The certificate is made for this name and on
  // that host's seeded TLS key, so the script stands in for the listed host.
  const std::string name = "bbbbbbbbb2.relay.test";
  auto cert = MakeHostCert(seeds[1].tls, name, std::chrono::system_clock::now());
  ASSERT_TRUE(cert);
  testkit::WriteAll(tmp / "cert.pem", cert->certPem);
  testkit::WriteAll(tmp / "key.pem", cert->keyPem);
  const int port = testkit::FreePort();
  // An ASSERT further down returns before the Kill at the end of the test; dieWithParent then ends
  // the script with the test process.
  auto old = osutil::StartProcGroup(
      {.program = "python3",
       .args = {VESK_OLD_HOST, "--port", std::to_string(port), "--cert", tmp / "cert.pem", "--key", tmp / "key.pem",
                "--id", "bbbb0002", "--signer", *jsx::Marshal(jsx::Value(devices::ToJSON(Pub(seeds[0].sign))))},
       .dieWithParent = true});
  ASSERT_TRUE(old) << old.error().message;
  bool up = false;
  // Waits for the script to listen: at most 200 tries with 50 ms between them, about ten seconds.
  for (int i = 0; i < 200 && !up; ++i) {
    int fd = testkit::ConnectLoopback(port);
    up = fd >= 0;
    if (up) ::close(fd);
    else std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_TRUE(up);
  ::setenv("VESK_RELAY_DIAL", fmt::format("127.0.0.1:{}", port).c_str(), 1);
  // The variable is set only while the client is made, and the client keeps using the local port
  // after it is unset.
  PeerClient client = a->Client(std::chrono::seconds(10));
  ::unsetenv("VESK_RELAY_DIAL");

  // The request is passed as a function, so that each send can get a fresh body. The "{}" given
  // for signing and the one in the request must stay equal, and bodySize is its length.
  auto call = [&](std::string path) {
    return a->DoHostRequest({}, 2, client, "POST", path, "", "{}", [&](const std::string& base) {
      return Result<directnet::Request>(directnet::Request{
          .method = "POST", .url = base + path, .body = directnet::StringBody("{}"), .bodySize = 2});
    });
  };
  // Asks the script how many host requests it has seen; asking does not raise the number. A failed
  // query gives -1, which matches no expected count.
  auto count = [&] {
    auto r = client.Do({.url = "https://" + name + "/count"});
    return r ? jsx::Num(jsx::Get(*jsx::Decode(r->body), "count")) : -1;
  };
  // A refusal for another reason is the caller's, whole, without a retry.
  auto other = call("/other");
  ASSERT_TRUE(other) << other.error().message;
  EXPECT_EQ(other->status, 403);
  EXPECT_THAT(other->body, ::testing::HasSubstr("别的原因"));
  EXPECT_EQ(count(), 1);

  auto first = call("/api/handoff/accept");
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->status, 200) << first->body;
  // One request from "/other" and two from this call make 3. The next call adds a single one and
  // reaches 4.
  EXPECT_EQ(count(), 3) << "the current form, then the legacy one";
  auto second = call("/api/handoff/accept");
  ASSERT_TRUE(second);
  EXPECT_EQ(second->status, 200);
  EXPECT_EQ(count(), 4) << "only the legacy form while it is confirmed";
  (void)old.value()->Kill();
  (void)old.value()->WaitFor(std::chrono::seconds(10));
}

}  // namespace
}  // namespace vesk::group
