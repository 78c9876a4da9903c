/*
 * Turns identity keys and sealed boxes into JSON and back, and signs, checks, seals and opens with
 * the primitives of `devices`. A box travels from Seal to Open: both get its AES key from BoxKey,
 * one from the ephemeral private key and the recipient's public key, the other from the
 * recipient's private key and `eph`. The two must therefore keep the same salt bytes, info text
 * and place of the tag. No state is shared between calls.
 */
#include "group/keys.h"

namespace vesk::group {
namespace {

// Anything but a string reads as "", so the JSON readers below cannot fail; a bad field shows only
// when the key or box is used.
std::string strOf(const jsx::Value& v, std::string_view key) {
  const std::string* s = jsx::Get(v, key).AsString();
  return s ? *s : std::string();
}

// Puts one fixed message in place of the error PublicKey gives, so Seal and Open report a bad key
// alike.
Result<EcKey> ecdhPublic(const JWK& k) {
  auto key = devices::PublicKey(k);
  if (!key) return Fail(Code::kInvalid, "公钥无效");
  return *key;
}

}  // namespace

jsx::ObjectPtr ToJSON(const PrivateJWK& k) {
  return jsx::Obj({{"kty", k.kty}, {"crv", k.crv}, {"x", k.x}, {"y", k.y}, {"d", k.d}});
}

PrivateJWK PrivateJWKOf(const jsx::Value& v) {
  return {strOf(v, "kty"), strOf(v, "crv"), strOf(v, "x"), strOf(v, "y"), strOf(v, "d")};
}

jsx::ObjectPtr ToJSON(const Box& b) {
  return jsx::Obj({{"eph", devices::ToJSON(b.eph)}, {"salt", b.salt}, {"iv", b.iv}, {"ct", b.ct}, {"tag", b.tag}});
}

Box BoxOf(const jsx::Value& v) {
  return {devices::JWKOf(jsx::Get(v, "eph")), strOf(v, "salt"), strOf(v, "iv"), strOf(v, "ct"), strOf(v, "tag")};
}

EcKey NewKey() { return EcKey::Generate(); }

JWK Pub(const EcKey& key) { return devices::JWKFromKey(key); }

PrivateJWK ToJWK(const EcKey& key) {
  JWK p = Pub(key);
  return {p.kty, p.crv, p.x, p.y, devices::B64(key.Scalar())};
}

Result<EcKey> FromJWK(const PrivateJWK& k) {
  if (k.kty != "EC" || k.crv != "P-256") return Fail(Code::kInvalid, "不是 P-256 私钥");
  auto d = devices::UnB64Padded(k.d);
  if (!d || d->size() > 32) return Fail(Code::kInvalid, "私钥无效");
  // Zeros go in front, where they leave the number unchanged: a 31-byte `d` gains one, an empty
  // `d` becomes 32 zero bytes and is left for FromScalar to judge.
  std::string scalar = std::string(32 - d->size(), '\0') + *d;
  return EcKey::FromScalar(scalar);
}

std::string Sign(const EcKey& key, std::string_view data) { return devices::B64(key.Sign(data)); }

bool VerifyBox(const JWK& signer, std::string_view boxJSON, std::string_view sig) {
  // The loop below knows only strings and white space, and would turn the malformed `1 2` into
  // `12`.
  if (!jsx::Decode(boxJSON)) return false;
  // White space outside strings goes; every other byte stays as it was sent.
  std::string compact;
  // `escaped` covers just the byte after a backslash: the quote in `\"` stays inside the string,
  // while the one after `\\` ends it.
  bool inString = false, escaped = false;
  for (char c : boxJSON) {
    if (inString) {
      compact += c;
      if (escaped) escaped = false;
      else if (c == '\\') escaped = true;
      else if (c == '"') inString = false;
    } else if (c == '"') {
      inString = true;
      compact += c;
    } else if (c != ' ' && c != '\t' && c != '\n' && c != '\r') {
      compact += c;
    }
  }
  return devices::Verify(signer, compact, sig);
}

// ECDH gives both sides the same secret, so own and peer may trade places between the two hosts.
// `salt` is the raw bytes, not their base64url text.
Result<std::string> BoxKey(const EcKey& own, const EcKey& peer, std::string_view salt) {
  std::string secret = TRY(own.Agree(peer));
  return devices::Hkdf(secret, salt, "vesk group", 32);
}

Result<Box> Seal(const JWK& recipient, const jsx::Value& value) {
  EcKey peer = TRY(ecdhPublic(recipient));
  // Only the public half leaves this function, so the sender cannot derive the box key again
  // later.
  EcKey eph = NewKey();
  std::string salt = devices::RandomBytes(16);
  std::string iv = devices::RandomBytes(12);
  std::string key = TRY(BoxKey(eph, peer, salt));
  std::string plain = TRY(jsx::Marshal(value));
  std::string sealed = TRY(devices::AesGcmSeal(key, iv, plain));
  // The tag is the last 16 bytes: 10 bytes of plaintext give 26 sealed ones, 0 to 9 for `ct` and
  // 10 to 25 for `tag`.
  std::string_view sv(sealed);
  return Box{.eph = Pub(eph),
             .salt = devices::B64(salt),
             .iv = devices::B64(iv),
             .ct = devices::B64(sv.substr(0, sv.size() - 16)),
             .tag = devices::B64(sv.substr(sv.size() - 16))};
}

Result<std::string> Open(const EcKey& own, const Box& box) {
  EcKey eph = TRY(ecdhPublic(box.eph));
  if (!own.HasPrivate()) return Fail(Code::kInvalid, "私钥无效");
  std::string errors;
  // Gathers the errors of all four fields, one per line, instead of stopping at the first; the ""
  // returned for a bad field is not used, since `errors` ends the call first.
  auto decode = [&](std::string_view name, const std::string& text) {
    auto bytes = devices::UnB64(text);
    if (bytes) return std::move(*bytes);
    if (!errors.empty()) errors += '\n';
    errors += fmt::format("{}：{}", name, bytes.error().message);
    return std::string();
  };
  std::string salt = decode("salt", box.salt);
  std::string iv = decode("iv", box.iv);
  std::string ct = decode("ct", box.ct);
  std::string tag = decode("tag", box.tag);
  if (!errors.empty()) return Fail(Code::kInvalid, errors);
  std::string key = TRY(BoxKey(own, eph, salt));
  if (iv.empty()) return Fail(Code::kInvalid, "IV 长度无效");
  // Joined in the order in which Seal split them.
  return devices::AesGcmOpen(key, iv, ct + tag);
}

std::string Pin(const JWK& key) {
  auto k = devices::PublicKey(key);
  return k ? devices::PinOf(*k) : std::string();
}

}  // namespace vesk::group
