// Public P-256 keys as JSON Web Keys: the record shared by device keys, host
// keys and the ephemeral keys of sealed boxes, and the helpers that check,
// pin and verify with them.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "devices/crypto.h"
#include "jsx/jsx.h"

namespace vesk::devices {

struct JWK {
  std::string kty;
  std::string crv;
  std::string x;
  std::string y;
  bool operator==(const JWK&) const = default;
};

// {kty, crv, x, y}, all four always written.
jsx::ObjectPtr ToJSON(const JWK& k);
// The four string members of an object value (missing or not a string: "").
JWK JWKOf(const jsx::Value& v);

// The key when it is "EC" on "P-256" with x and y of 40 to 48 base64url
// characters that decode to at most 32 bytes each and name a point on the
// curve.
std::optional<EcKey> PublicKey(std::string_view kty, std::string_view crv, std::string_view x,
                               std::string_view y);
inline std::optional<EcKey> PublicKey(const JWK& k) { return PublicKey(k.kty, k.crv, k.x, k.y); }

// The four members as found, and whether `PublicKey` accepts them.
std::pair<JWK, bool> CleanKey(const jsx::Value& v);
std::pair<JWK, bool> CleanKey(const JWK& k);

// The public form of a key: x and y cut from its uncompressed point.
JWK JWKFromKey(const EcKey& key);

// base64url of SHA-256 over the key's PKIX encoding; for a key `PublicKey`
// refuses: "" when x and y are both empty, else the hash of x + "." + y.
std::string KeyPin(const JWK& k);
// base64url of SHA-256 over the PKIX encoding; "" when it cannot be encoded.
std::string PinOf(const EcKey& key);

// What a key gives once parsed, worked out once per record: parsing a point
// and encoding it take OpenSSL's global locks, far too dear for every
// request of a signed-in device.
struct KeyFacts {
  JWK key;                  // the key these facts belong to
  std::optional<EcKey> ec;  // `PublicKey` of it
  std::string pin;          // `KeyPin` of it
};
std::shared_ptr<const KeyFacts> FactsOf(const JWK& k);

// An ECDSA P-256 / SHA-256 signature `sig` (64 bytes r‖s in base64url,
// trailing "=" tolerated) over `text` by the key `k`.
bool Verify(const JWK& k, std::string_view text, std::string_view sig);
// The same with a key parsed before; false without one.
bool Verify(const std::optional<EcKey>& key, std::string_view text, std::string_view sig);

}  // namespace vesk::devices
