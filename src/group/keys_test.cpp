// Host keys, signatures and sealed boxes.
#include "group/keys.h"

#include <gtest/gtest.h>

namespace vesk::group {
namespace {

TEST(HostKeys, FromJWKReadsOnlyTheScalar) {
  // A scalar whose first byte is zero, so that `d` can be written with 31 bytes.
  EcKey key;
  // About one random scalar in 256 starts with a zero byte, so this takes some 256 keys on
  // average.
  do key = NewKey();
  while (key.Scalar()[0] != 0);
  PrivateJWK full = ToJWK(key);
  // 32 bytes make 43 base64url characters without padding.
  EXPECT_EQ(full.d.size(), 43u);
  PrivateJWK shortD = full;
  shortD.d = devices::B64(key.Scalar().substr(1));
  PrivateJWK padded = full;
  padded.d += "=";
  PrivateJWK wrongXY = full;
  // An x of another key must go unnoticed, because the point is worked out from `d` alone.
  wrongXY.x = Pub(NewKey()).x;
  for (const PrivateJWK& k : {full, shortD, padded, wrongXY}) {
    auto back = FromJWK(k);
    ASSERT_TRUE(back) << back.error().message;
    // The public point follows from the scalar, so equal points show that the padding restored the
    // right number.
    EXPECT_EQ(back->Point(), key.Point());
  }
  struct Case {
    const char* name;
    PrivateJWK k;
    std::string want;
  } cases[] = {
      {"RSA", {"RSA", "P-256", "", "", full.d}, "不是 P-256 私钥"},
      {"P-384", {"EC", "P-384", "", "", full.d}, "不是 P-256 私钥"},
      {"not base64url", {"EC", "P-256", "", "", "!!"}, "私钥无效"},
      {"33 bytes", {"EC", "P-256", "", "", devices::B64(std::string(33, '\x01'))}, "私钥无效"},
  };
  for (const Case& c : cases) {
    auto r = FromJWK(c.k);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, c.want) << c.name;
  }
  EXPECT_FALSE(FromJWK({"EC", "P-256", "", "", ""}));  // zero is no key
}

TEST(HostKeys, SignatureForm) {
  EcKey key = NewKey();
  std::string sig = Sign(key, "text");
  EXPECT_EQ(sig.size(), 86u);
  // 64 bytes make 86 characters unpadded; Verify has to take the padded form too.
  EXPECT_TRUE(devices::Verify(Pub(key), "text", sig + "="));
}

TEST(HostKeys, VerifyBoxCompactsWhatItChecks) {
  EcKey signer = NewKey();
  auto box = Seal(Pub(NewKey()), jsx::Value("doc"));
  ASSERT_TRUE(box);
  // Signs the compact text, the form VerifyBox rebuilds from whatever layout it is given.
  std::string compact = *jsx::Marshal(jsx::Value(ToJSON(*box)));
  std::string sig = Sign(signer, compact);
  EXPECT_TRUE(VerifyBox(Pub(signer), compact, sig));
  std::string indented = *jsx::MarshalIndent(jsx::Value(ToJSON(*box)));  // as a relay might re-indent it
  EXPECT_TRUE(VerifyBox(Pub(signer), indented, sig));
  Box changed = *box;
  changed.iv = devices::B64(devices::RandomBytes(12));
  EXPECT_FALSE(VerifyBox(Pub(signer), *jsx::Marshal(jsx::Value(ToJSON(changed))), sig));
  // The extra brace makes the text invalid JSON, which is refused before the signature is looked
  // at.
  EXPECT_FALSE(VerifyBox(Pub(signer), compact + "}", sig));
  EXPECT_FALSE(VerifyBox(Pub(NewKey()), compact, sig));
}

TEST(HostKeys, SealAndOpen) {
  EcKey own = NewKey();
  auto value = jsx::Obj({{"a", "<&>"}, {"n", 1}});
  auto one = Seal(Pub(own), jsx::Value(value));
  auto two = Seal(Pub(own), jsx::Value(value));
  ASSERT_TRUE(one && two);
  // The same value sealed twice for the same host must share nothing, as key, salt and IV are new
  // each time.
  EXPECT_NE(one->eph, two->eph);
  EXPECT_NE(one->salt, two->salt);
  EXPECT_NE(one->iv, two->iv);
  EXPECT_NE(one->ct, two->ct);
  // Unpadded lengths: 16 bytes give 22 characters, 12 bytes give 16.
  EXPECT_EQ(one->salt.size(), 22u);
  EXPECT_EQ(one->iv.size(), 16u);
  EXPECT_EQ(one->tag.size(), 22u);
  EXPECT_EQ(Open(own, *one).value_or(""), R"({"a":"<&>","n":1})");

  Box tampered = *one;
  // Swaps in another base64url letter, so the field still decodes and the failure has to come from
  // the tag check.
  tampered.ct[0] = tampered.ct[0] == 'A' ? 'B' : 'A';
  EXPECT_EQ(Open(own, tampered).error().message, "消息认证失败");
  // Another private key leads to another ECDH secret, and so to a key the tag does not match.
  EXPECT_FALSE(Open(NewKey(), *one));

  Box twoBad = *one;
  twoBad.salt = "!";
  twoBad.tag = "*";
  auto both = Open(own, twoBad);
  ASSERT_FALSE(both);
  // Two bad fields make two lines, hence one line break between them.
  EXPECT_EQ(std::count(both.error().message.begin(), both.error().message.end(), '\n'), 1);
  EXPECT_NE(both.error().message.find("salt"), std::string::npos);
  EXPECT_NE(both.error().message.find("tag"), std::string::npos);

  Box offCurve = *one;
  // With y set to x the point is off the curve, but for a negligible chance; both Open and Seal
  // must notice before any key agreement.
  offCurve.eph.y = offCurve.eph.x;
  EXPECT_EQ(Open(own, offCurve).error().message, "公钥无效");
  EXPECT_EQ(Seal(offCurve.eph, jsx::Value(1)).error().message, "公钥无效");
  Box noIV = *one;
  noIV.iv = "";
  EXPECT_FALSE(Open(own, noIV));
}

TEST(HostKeys, Pins) {
  EcKey key = NewKey();
  EXPECT_EQ(Pin(Pub(key)), PinOf(key));
  EXPECT_EQ(Pin(Pub(key)).size(), 43u);
  JWK off = Pub(key);
  off.y = off.x;
  // Pin asks PublicKey first and so gives "" here, while KeyPin still answers for the same JWK.
  EXPECT_EQ(Pin(off), "");
  EXPECT_NE(devices::KeyPin(off), "");  // unlike a device key pin
}

}  // namespace
}  // namespace vesk::group
