// The host certificate, the two peer checks, the dial limiter and the
// client settings.
#include "group/peer.h"

#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "group/group.h"
#include "support/group_seed.h"
#include "testkit/testkit.h"

namespace vesk::group {
namespace {

using namespace std::chrono_literals;

// Owns the parsed certificate. x is null when the bytes do not parse, so tests assert on it before
// reading fields.
struct Parsed {
  X509* x = nullptr;
  explicit Parsed(const std::string& der) {
    const auto* p = reinterpret_cast<const unsigned char*>(der.data());
    x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
  }
  ~Parsed() { X509_free(x); }
  time_t Time(const ASN1_TIME* t) const {
    std::tm tm{};
    ASN1_TIME_to_tm(t, &tm);
    // Certificate times are UTC; mktime would shift them by the local time zone.
    return timegm(&tm);
  }
};

std::chrono::system_clock::time_point utc(int y, int mo, int d, int h) {
  // tm counts months from 0 and years from 1900, so February 2024 is tm_mon 1 and tm_year 124.
  std::tm tm{.tm_hour = h, .tm_mday = d, .tm_mon = mo - 1, .tm_year = y - 1900};
  return std::chrono::system_clock::from_time_t(timegm(&tm));
}

// Runs an ordinary date and a leap day. As 2044 is also a leap year, 29 February must survive the
// 20-year step instead of moving to 1 March.
TEST(HostCertTest, OneNameTwentyYearsAndOnlyServerUse) {
  EcKey key = NewKey();
  for (auto [made, until] : {std::pair{utc(2023, 6, 1, 10), utc(2043, 6, 1, 10)},
                             std::pair{utc(2024, 2, 29, 10), utc(2044, 2, 29, 10)}}) {
    auto cert = MakeHostCert(key, "abcdefghij.relay.test", made);
    ASSERT_TRUE(cert) << cert.error().message;
    Parsed p(cert->der);
    ASSERT_TRUE(p.x);
    EXPECT_EQ(p.Time(X509_get0_notBefore(p.x)), std::chrono::system_clock::to_time_t(made) - 3600);
    EXPECT_EQ(p.Time(X509_get0_notAfter(p.x)), std::chrono::system_clock::to_time_t(until));
    // X509_get_ext_d2i returns a new decoded object that the caller owns, hence GENERAL_NAMES_free
    // below.
    auto* sans = static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(p.x, NID_subject_alt_name, nullptr, nullptr));
    ASSERT_TRUE(sans);
    ASSERT_EQ(sk_GENERAL_NAME_num(sans), 1);
    GENERAL_NAME* n = sk_GENERAL_NAME_value(sans, 0);
    ASSERT_EQ(n->type, GEN_DNS);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(n->d.dNSName))),
              "abcdefghij.relay.test");
    GENERAL_NAMES_free(sans);
    // Both usage checks compare the whole mask, so an additional permitted use fails the test just
    // as a missing one does.
    EXPECT_EQ(X509_get_key_usage(p.x), static_cast<uint32_t>(KU_DIGITAL_SIGNATURE));
    EXPECT_EQ(X509_get_extended_key_usage(p.x), static_cast<uint32_t>(XKU_SSL_SERVER));
    EXPECT_EQ(X509_get_signature_nid(p.x), NID_ecdsa_with_SHA256);
    // Ties the certificate to pinning: the base64 SHA-256 of its SPKI has to equal the pin
    // computed from the key itself.
    EXPECT_EQ(devices::B64(devices::Sha256(CertSPKI(cert->der))), PinOf(key));
    EXPECT_EQ(X509_verify(p.x, X509_get0_pubkey(p.x)), 1) << "self-signed";
    EXPECT_EQ(X509_NAME_cmp(X509_get_subject_name(p.x), X509_get_issuer_name(p.x)), 0);
  }
}

class PeerTest : public ::testing::Test {
 protected:
  // The seeds cover the special cases: slots 2 and 3 share one address under different keys, and
  // slot 4 has none. The tests look at the group from slot 1, through a_.
  void SetUp() override {
    seeds_ = {{.home = tmp_ / "a", .id = "aaaa0001", .slot = 1, .addr = "aaaaaaaaa1", .name = "desk"},
              {.home = tmp_ / "b", .id = "bbbb0002", .slot = 2, .addr = "bbbbbbbbb2", .name = "studio"},
              {.home = tmp_ / "c", .id = "cccc0003", .slot = 3, .addr = "bbbbbbbbb2", .name = "twin"},
              {.home = tmp_ / "d", .id = "dddd0004", .slot = 4, .addr = "", .name = "offline"}};
    testsupport::SeedGroup(seeds_);
    a_ = std::move(*Group::New(seeds_[0].home, "desk"));
  }
  std::string certOf(const EcKey& key, std::string_view name) {
    return MakeHostCert(key, name, std::chrono::system_clock::now())->der;
  }

  testkit::TempDir tmp_;
  std::vector<testsupport::SeedHost> seeds_;
  std::unique_ptr<Group> a_;
};

// Each new certificate gets a random serial, so equal DER shows that the cached one was returned.
// Asking for another name replaces it, which is why the last request for the first name yields
// different bytes.
TEST_F(PeerTest, HostCertIsCachedForOneName) {
  ASSERT_EQ(a_->MyName(), "aaaaaaaaa1.relay.test");
  auto first = a_->HostCert(a_->MyName());
  auto again = a_->HostCert(a_->MyName());
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->der, again->der);
  EXPECT_EQ(devices::B64(devices::Sha256(CertSPKI(first->der))), a_->MyPin());
  auto other = a_->HostCert("zzzzzzzzzz.relay.test");
  ASSERT_TRUE(other);
  EXPECT_NE(other->der, first->der);
  EXPECT_NE(a_->HostCert(a_->MyName())->der, first->der) << "one certificate is cached at a time";
}

TEST_F(PeerTest, VerifyPeerComparesTheRecordedKeyOfTheNameAskedFor) {
  const std::string twin = "bbbbbbbbb2.relay.test";
  // server is the name the client asked for and der is what the peer presented. The upper-case and
  // IP address rows offer a key that passes under the twin name, so only the name can cause their
  // refusal. The "its own name" row carries a certificate made for "x" and still passes, because
  // the key decides.
  struct Case {
    std::string name;
    std::string server;
    std::string der;
    std::string error;  // "" accepted
  } cases[] = {
      // Two entries share the address: the later entry's key is the one.
      {"the later entry's key", twin, certOf(seeds_[2].tls, twin), ""},
      {"the earlier entry's key", twin, certOf(seeds_[1].tls, twin), twin + " 的证书和组里记的公钥不符"},
      {"a key of no host", twin, certOf(NewKey(), twin), twin + " 的证书和组里记的公钥不符"},
      {"its own name", "aaaaaaaaa1.relay.test", certOf(seeds_[0].tls, "x"), ""},
      {"upper case", "BBBBBBBBB2.relay.test", certOf(seeds_[2].tls, twin), "BBBBBBBBB2.relay.test 不是组里的主机"},
      {"an address", "127.0.0.1", certOf(seeds_[2].tls, twin), "127.0.0.1 不是组里的主机"},
      {"no certificate", twin, "", "对方没有给证书"},
  };
  for (const Case& c : cases) {
    Status st = a_->VerifyPeer(c.server, c.der);
    EXPECT_EQ(st ? std::string() : st.error().message, c.error) << c.name;
  }
}

TEST_F(PeerTest, PinnedCheckAndBase) {
  // Issued for "x" but checked as h.relay.test, so acceptance rests on the key alone.
  const std::string der = certOf(seeds_[1].tls, "x");
  EXPECT_TRUE(CheckPinned(PinOf(seeds_[1].tls), "h.relay.test", der));
  Status other = CheckPinned(PinOf(seeds_[2].tls), "h.relay.test", der);
  ASSERT_FALSE(other);
  EXPECT_EQ(other.error().message, "h.relay.test 的身份和配对信息里的不一致");
  EXPECT_FALSE(CheckPinned(PinOf(seeds_[1].tls), "h.relay.test", ""));

  EXPECT_EQ(a_->Base(2).value_or(""), "https://bbbbbbbbb2.relay.test");
  // Slot 4 is seeded without an address and slot 9 is not seeded at all; both give the same error.
  EXPECT_EQ(a_->Base(4).error().message, "那台主机还没开通远程服务");
  EXPECT_EQ(a_->Base(9).error().message, "那台主机还没开通远程服务");
  // This home was not seeded, so the missing relay setup is reported instead of a missing host.
  auto lone = Group::New(tmp_ / "lone", "x");
  ASSERT_TRUE(lone);
  EXPECT_EQ((*lone)->Base(1).error().message, "尚未配置远程服务");
}

TEST(DialLimiterTest, ThirtyTwoOfThirtyThreeStartsPassInOneWindow) {
  // A hand-driven clock makes the waits exact. The fake sleep has to advance it, or Wait would
  // find the same full window again and loop forever.
  auto now = DialLimiter::Clock::time_point{} + 1h;
  std::vector<DialLimiter::Clock::duration> slept;
  DialLimiter limiter({.now = [&] { return now; },
                       .sleep =
                           [&](const directnet::Context&, DialLimiter::Clock::duration d) {
                             slept.push_back(d);
                             now += d;
                             return true;
                           },
                       .jitter = [] { return std::chrono::milliseconds(7); }});
  directnet::Context ctx;
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(limiter.Wait(ctx));
  EXPECT_TRUE(slept.empty());
  now += 5ms;
  // The 33rd start comes 5 ms into the window, so it sleeps 15 + 7 = 22 ms. That puts the clock at
  // 27 ms, past the 20 ms end, and the retry opens a new window.
  ASSERT_TRUE(limiter.Wait(ctx));
  // The rest of the window (15 ms) and the random delay.
  EXPECT_EQ(slept, (std::vector<DialLimiter::Clock::duration>{22ms}));

  // A caller whose context ends while it waits gets no connection.
  DialLimiter stopped({.now = [&] { return now; },
                       .sleep = [](const directnet::Context&, DialLimiter::Clock::duration) { return false; }});
  // Fills the window while the clock stands still, so the next call has to sleep, and this sleep
  // reports an ended context at once.
  for (int i = 0; i < 32; ++i) ASSERT_TRUE(stopped.Wait(ctx));
  std::stop_source stop;
  // Without the stop request the same failed sleep would be reported as kTimeout instead of
  // kCanceled.
  stop.request_stop();
  Status st = stopped.Wait({.stop = stop.get_token()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().code, Code::kCanceled);
}

// Only stored settings are read and nothing is sent, so the placeholder pin and the null peer
// check are never used.
TEST(PeerClientTest, HeaderWaitFollowsTheLimit) {
  EXPECT_EQ(PinnedClient("p", 30s).HeaderTimeout(), 30s);
  EXPECT_EQ(PinnedClient("p", 8s).HeaderTimeout(), 10s);
  EXPECT_EQ(PinnedClient("p", 8s).HandshakeTimeout(), 5s);
  // WithTimeouts takes the header wait as given, even when the overall limit is 0, which Do treats
  // as no limit.
  auto fwd = PeerClient::WithTimeouts(0ms, 5s, 45s, nullptr);
  EXPECT_EQ(fwd.Limit(), 0ms);
  EXPECT_EQ(fwd.HeaderTimeout(), 45s);
}

}  // namespace
}  // namespace vesk::group
