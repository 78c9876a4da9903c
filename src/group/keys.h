// A host's identity keys (`host-key.json`): signing, box and TLS keys on
// P-256, the host's signature form, and values sealed from one host to
// another (ECDH + HKDF-SHA256 + AES-256-GCM).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "devices/crypto.h"
#include "devices/keys.h"
#include "jsx/jsx.h"

namespace vesk::group {

using devices::EcKey;
using devices::JWK;

// A private key as JSON: kty, crv, x, y and d, all always written.
struct PrivateJWK {
  std::string kty;
  std::string crv;
  std::string x;
  std::string y;
  std::string d;
};
jsx::ObjectPtr ToJSON(const PrivateJWK& k);
PrivateJWK PrivateJWKOf(const jsx::Value& v);

// One value sealed to one host.
struct Box {
  JWK eph;  // the public half of a key made for this box alone
  std::string salt;
  std::string iv;
  std::string ct;   // ciphertext without its tag
  std::string tag;  // 16-byte GCM tag
};
jsx::ObjectPtr ToJSON(const Box& b);
Box BoxOf(const jsx::Value& v);

EcKey NewKey();
JWK Pub(const EcKey& key);
PrivateJWK ToJWK(const EcKey& key);
// The key of `d` ("不是 P-256 私钥", "私钥无效"); x and y are not read.
[[nodiscard]] Result<EcKey> FromJWK(const PrivateJWK& k);

// 86 characters: base64url of r‖s over SHA-256 of `data`.
std::string Sign(const EcKey& key, std::string_view data);
// Checks a signature over the compacted JSON text of a box.
bool VerifyBox(const JWK& signer, std::string_view boxJSON, std::string_view sig);

// The box key: HKDF-SHA256 over the ECDH secret with `salt` and "vesk group".
[[nodiscard]] Result<std::string> BoxKey(const EcKey& own, const EcKey& peer, std::string_view salt);
// Seals the compact JSON of `value` to the recipient's box key.
[[nodiscard]] Result<Box> Seal(const JWK& recipient, const jsx::Value& value);
// Opens a box with this host's box key; the caller decodes the plaintext.
[[nodiscard]] Result<std::string> Open(const EcKey& own, const Box& box);

// The pin of a public key ("" when it cannot be encoded), and of a JWK
// ("" unless `PublicKey` accepts it).
using devices::PinOf;
std::string Pin(const JWK& key);

}  // namespace vesk::group
