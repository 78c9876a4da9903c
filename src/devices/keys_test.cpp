// The cryptographic building blocks and the JWK helpers.
#include "devices/keys.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "devices/crypto.h"

namespace vesk::devices {
namespace {

// Takes two digits at a time; an odd last digit is dropped, and `std::stoi` throws on a pair that
// does not start with a hex digit.
std::string unhex(std::string_view hex) {
  std::string out;
  for (size_t i = 0; i + 1 < hex.size(); i += 2) out += static_cast<char>(std::stoi(std::string(hex.substr(i, 2)), nullptr, 16));
  return out;
}

std::string hex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  // The bytes must be unsigned: a negative char shifted right would index before the table.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

TEST(Crypto, HkdfMatchesRfc5869) {
  // RFC 5869, test case 1.
  auto okm = Hkdf(unhex("0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b0b"), unhex("000102030405060708090a0b0c"),
                  unhex("f0f1f2f3f4f5f6f7f8f9"), 42);
  ASSERT_TRUE(okm) << okm.error().message;
  // 42 bytes are more than one 32-byte SHA-256 block, so the expansion has to chain into a second
  // block and cut it short.
  EXPECT_EQ(hex(*okm),
            "3cb25f25faacd57a90434f64d0362f2a2d2d0a90cf1a5a4c5db02d56ecc4c5bf34007208d5b887185865");
}

TEST(Crypto, HmacAndShaMatchKnownValues) {
  // RFC 4231, test case 2.
  EXPECT_EQ(hex(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  EXPECT_EQ(Sha256Hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
}

TEST(Crypto, AesGcmOpensOnlyWhatItSealed) {
  std::string key = RandomBytes(32);
  std::string iv = RandomBytes(12);
  auto sealed = AesGcmSeal(key, iv, "hello");
  ASSERT_TRUE(sealed);
  // The ciphertext is as long as the text, plus a 16-byte tag.
  EXPECT_EQ(sealed->size(), 5u + 16u);
  EXPECT_EQ(AesGcmOpen(key, iv, *sealed).value_or(""), "hello");
  // Flips one bit in each of the 21 bytes in turn, so damage to the ciphertext and to the tag must
  // both be noticed.
  for (size_t i = 0; i < sealed->size(); ++i) {
    std::string bad = *sealed;
    bad[i] ^= 1;
    auto opened = AesGcmOpen(key, iv, bad);
    ASSERT_FALSE(opened) << "byte " << i;
    EXPECT_EQ(opened.error().message, "消息认证失败");
  }
  EXPECT_FALSE(AesGcmOpen(RandomBytes(32), iv, *sealed));
  EXPECT_FALSE(AesGcmSeal(key, "", "x"));  // an empty IV
  // Other IV lengths work when both sides use them.
  auto odd = AesGcmSeal(key, "abc", "x");
  ASSERT_TRUE(odd);
  EXPECT_EQ(AesGcmOpen(key, "abc", *odd).value_or(""), "x");
}

TEST(Crypto, Base64url) {
  // A lone "Q" carries only 6 bits, too few for a byte. "+" and "/" belong to the plain base64
  // alphabet; "-" and "_" take their place here.
  struct Case {
    std::string_view text;
    bool ok;
  } cases[] = {{"", true},        {"QQ", true},   {"QUI", true}, {"QUJD", true}, {"Q", false},
               {"QQ==", false},   {"Q+8", false}, {"Q/8", false}, {"-_8", true},  {"a b", false}};
  for (const Case& c : cases) EXPECT_EQ(UnB64(c.text).has_value(), c.ok) << c.text;
  EXPECT_EQ(UnB64Padded("QQ==").value_or("?"), "A");
  // The explicit length 3 keeps the zero byte, at which a plain C string would end.
  for (std::string bytes : {std::string(), std::string("\xff\xfe\x00", 3), RandomBytes(31), RandomBytes(32)})
    EXPECT_EQ(UnB64(B64(bytes)).value_or("?"), bytes);
  // 256 bits at 6 per character need 43 characters without padding.
  EXPECT_EQ(B64(RandomBytes(32)).size(), 43u);
}

TEST(Crypto, ConstantTimeEqual) {
  EXPECT_TRUE(ConstantTimeEqual("abc", "abc"));
  EXPECT_TRUE(ConstantTimeEqual("", ""));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abd"));
  EXPECT_FALSE(ConstantTimeEqual("abc", "abcd"));
}

TEST(Crypto, SignaturesAndAgreement) {
  EcKey a = EcKey::Generate();
  EcKey b = EcKey::Generate();
  std::string sig = a.Sign("text");
  ASSERT_EQ(sig.size(), 64u);
  EXPECT_TRUE(a.Verify("text", sig));
  EXPECT_FALSE(a.Verify("texT", sig));
  EXPECT_FALSE(b.Verify("text", sig));
  // The point carries only the public half, so the rebuilt key can verify but neither sign nor
  // agree.
  auto pub = EcKey::FromPoint(a.Point());
  ASSERT_TRUE(pub);
  EXPECT_FALSE(pub->HasPrivate());
  EXPECT_TRUE(pub->Verify("text", sig));
  // The fallbacks differ, so two failed agreements cannot pass as equal secrets.
  EXPECT_EQ(a.Agree(b).value_or("1"), b.Agree(a).value_or("2"));
  EXPECT_FALSE(pub->Agree(b));  // a public key cannot agree
  auto again = EcKey::FromScalar(a.Scalar());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Point(), a.Point());
  EXPECT_FALSE(EcKey::FromScalar(std::string(32, '\0')));
  EXPECT_FALSE(EcKey::FromScalar(std::string(32, '\xff')));  // above the group order
}

// Keys of a scalar are checked against the group order at once and made on
// first use: 1 and n-1 (whose points are G and -G) work, n and above do not.
TEST(Crypto, ScalarsAtTheEdgesOfTheRange) {
  const std::string order = *UnB64("_____wAAAAD__________7zm-q2nF56E87nKwvxjJVE");
  const std::string gx = *UnB64("axfR8uEsQkf4vOblY6RA8ncDfYEt6zOg9KE5RdiYwpY");
  std::string below = order;
  below.back() = static_cast<char>(below.back() - 1);
  std::string above = order;
  above.back() = static_cast<char>(above.back() + 1);
  // The value decides, not the length: a single byte "\1" and a 33-byte scalar with a leading zero
  // are accepted, while n-1 behind a leading 1 byte is too large.
  struct Case {
    std::string scalar;
    bool ok;
  } cases[] = {{std::string(31, '\0') + '\1', true}, {"\1", true}, {below, true}, {order, false},
               {above, false}, {std::string(1, '\0') + below, true}, {std::string(1, '\1') + below, false},
               {"", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(B64(c.scalar));
    auto key = EcKey::FromScalar(c.scalar);
    ASSERT_EQ(key.has_value(), c.ok);
    if (!c.ok) {
      EXPECT_EQ(key.error().message, "私钥超出 P-256 的取值范围");
      continue;
    }
    // G and -G share their x and differ only in y, so one expected x serves every accepted scalar,
    // each being 1 or n-1.
    EXPECT_EQ(key->Point().substr(1, 32), gx);
    // The scalar comes back at full width even when it was given as one byte.
    EXPECT_EQ(key->Scalar().size(), 32u);
    EXPECT_TRUE(key->Verify("text", key->Sign("text")));
  }
  // Copies made before first use share one key, made once when several
  // threads first ask for it together.
  EcKey k = *EcKey::FromScalar(RandomBytes(31));
  EcKey peer = EcKey::Generate();
  std::vector<std::string> secrets(8);
  std::vector<std::thread> threads;
  // Each thread holds its own copy of `k` and writes to its own slot. The vector already has its 8
  // elements, so the references stay valid until the joins below.
  for (std::string& out : secrets) threads.emplace_back([&out, k, &peer] { out = k.Agree(peer).value_or(""); });
  for (std::thread& t : threads) t.join();
  // A failed agreement leaves "" in the slot, which matches neither a secret nor "?".
  for (const std::string& s : secrets) EXPECT_EQ(s, peer.Agree(k).value_or("?"));
}

// A key whose X coordinate starts with a zero byte, so that x can be written
// with 31 bytes.
EcKey keyWithShortX() {
  // About one random key in 256 qualifies, so this takes some 256 rounds on average.
  while (true) {
    EcKey k = EcKey::Generate();
    if (k.Point()[1] == 0) return k;
  }
}

TEST(Keys, PublicKeyChecksEveryMember) {
  JWK good = JWKFromKey(EcKey::Generate());
  ASSERT_EQ(good.x.size(), 43u);
  EcKey shortX = keyWithShortX();
  JWK k31 = JWKFromKey(shortX);
  // Offset 2 skips the 0x04 prefix and the zero byte. The temporary point lives to the end of the
  // statement, so the view into it holds while `B64` reads it.
  k31.x = B64(std::string_view(shortX.Point()).substr(2, 31));  // 42 characters
  JWK k33 = good;
  // 44 characters pass the 40 to 48 text check, so only the check of the decoded size can refuse
  // this one.
  k33.x = B64(std::string(1, '\0') + *UnB64(good.x));  // 44 characters, 33 bytes
  JWK offCurve = good;
  offCurve.y = good.x;
  JWK rsa = good;
  rsa.kty = "RSA";
  JWK p384 = good;
  p384.crv = "P-384";
  JWK padded = good;
  // Also 44 characters long, but "=" is outside the alphabet `PublicKey` accepts.
  padded.x += "=";
  struct Case {
    const char* name;
    JWK key;
    bool ok;
  } cases[] = {{"good", good, true},       {"31-byte x", k31, true},   {"33-byte x", k33, false},
               {"off the curve", offCurve, false}, {"RSA", rsa, false}, {"P-384", p384, false},
               {"padded x", padded, false}, {"empty", JWK{}, false}};
  for (const Case& c : cases) EXPECT_EQ(PublicKey(c.key).has_value(), c.ok) << c.name;
  // The missing zero byte is put back, so the short spelling names the very same point.
  EXPECT_EQ(PublicKey(k31)->Point(), shortX.Point());
}

TEST(Keys, CleanKeyReadsLooseObjects) {
  JWK good = JWKFromKey(EcKey::Generate());
  auto [k, ok] = CleanKey(jsx::Value(ToJSON(good)));
  EXPECT_TRUE(ok);
  EXPECT_EQ(k, good);
  auto obj = ToJSON(good);
  obj->Set("x", 5);  // not a string: reads as empty
  auto [k2, ok2] = CleanKey(jsx::Value(obj));
  EXPECT_FALSE(ok2);
  EXPECT_EQ(k2.x, "");
  // A value that is no object reads as four empty members, which are then refused.
  EXPECT_FALSE(CleanKey(jsx::Value("text")).second);
}

TEST(Keys, PinsAndVerify) {
  EcKey key = EcKey::Generate();
  JWK pub = JWKFromKey(key);
  std::string pin = KeyPin(pub);
  EXPECT_EQ(pin.size(), 43u);
  // The private key and its public record give one pin, since the PKIX form covers only the public
  // half.
  EXPECT_EQ(pin, PinOf(key));
  EXPECT_EQ(KeyPin(JWK{.kty = "EC", .crv = "P-256"}), "");
  // The dot stays even with an empty y, so the hashed text is "abc." and not "abc".
  EXPECT_EQ(KeyPin(JWK{.kty = "EC", .crv = "P-256", .x = "abc"}), B64(Sha256("abc.")));

  std::string sig = B64(key.Sign("hello"));
  // 64 bytes are 512 bits, which need 86 characters.
  EXPECT_EQ(sig.size(), 86u);
  EXPECT_TRUE(Verify(pub, "hello", sig));
  // Full padding for 86 characters would be "=="; a single "=" is accepted as well.
  EXPECT_TRUE(Verify(pub, "hello", sig + "="));
  EXPECT_FALSE(Verify(pub, "hellO", sig));
  // 85 is one more than a multiple of four, a length no byte string encodes to.
  EXPECT_FALSE(Verify(pub, "hello", sig.substr(0, 85)));
  EXPECT_FALSE(Verify(JWK{}, "hello", sig));
}

}  // namespace
}  // namespace vesk::devices
