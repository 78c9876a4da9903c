/*
 * Loose key text becomes a usable P-256 key only through the four-string `PublicKey`, which checks
 * type, curve and text before it builds a point. `KeyPin`, `FactsOf`, `CleanKey` and the JWK form
 * of `Verify` all go through it, so they agree on which keys count. `JWKFromKey` goes the other
 * way, from a point to text. The functions share no state, and they report a refused key through
 * an empty optional, false or an empty or fallback string.
 */
#include "devices/keys.h"

namespace vesk::devices {
namespace {

// "^[\w-]{40,48}$"
bool coordText(std::string_view s) {
  if (s.size() < 40 || s.size() > 48) return false;
  for (char c : s) {
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-'))
      return false;
  }
  return true;
}

std::string strOf(const jsx::Value& v, std::string_view key) {
  const std::string* s = jsx::Get(v, key).AsString();
  return s ? *s : std::string();
}

}  // namespace

jsx::ObjectPtr ToJSON(const JWK& k) { return jsx::Obj({{"kty", k.kty}, {"crv", k.crv}, {"x", k.x}, {"y", k.y}}); }

JWK JWKOf(const jsx::Value& v) { return {strOf(v, "kty"), strOf(v, "crv"), strOf(v, "x"), strOf(v, "y")}; }

std::optional<EcKey> PublicKey(std::string_view kty, std::string_view crv, std::string_view x,
                               std::string_view y) {
  if (kty != "EC" || crv != "P-256" || !coordText(x) || !coordText(y)) return std::nullopt;
  auto xb = UnB64(x);
  auto yb = UnB64(y);
  // The text check is not enough: 44 characters can decode to 33 bytes, and 32 - size below would
  // then wrap around.
  if (!xb || !yb || xb->size() > 32 || yb->size() > 32) return std::nullopt;
  std::string point(65, '\0');
  point[0] = 0x04;
  // Coordinates are right-aligned in their 32-byte fields: a 31-byte x lands at offset 2 and
  // leaves byte 1 zero.
  point.replace(1 + 32 - xb->size(), xb->size(), *xb);
  point.replace(33 + 32 - yb->size(), yb->size(), *yb);
  return EcKey::FromPoint(point);
}

std::pair<JWK, bool> CleanKey(const JWK& k) { return {k, PublicKey(k).has_value()}; }

std::pair<JWK, bool> CleanKey(const jsx::Value& v) { return CleanKey(JWKOf(v)); }

JWK JWKFromKey(const EcKey& key) {
  std::string p = key.Point();
  if (p.size() != 65) return {};
  return {"EC", "P-256", B64(std::string_view(p).substr(1, 32)), B64(std::string_view(p).substr(33, 32))};
}

std::string PinOf(const EcKey& key) {
  std::string der = key.PKIX();
  if (der.empty()) return {};
  return B64(Sha256(der));
}

std::string KeyPin(const JWK& k) {
  if (auto key = PublicKey(k)) return PinOf(*key);
  if (k.x.empty() && k.y.empty()) return {};
  return B64(Sha256(k.x + "." + k.y));
}

std::shared_ptr<const KeyFacts> FactsOf(const JWK& k) {
  auto f = std::make_shared<KeyFacts>();
  f->key = k;
  f->ec = PublicKey(k);
  // Pins the key just parsed; calling `KeyPin` here would parse it a second time.
  if (f->ec) f->pin = PinOf(*f->ec);
  else if (!k.x.empty() || !k.y.empty()) f->pin = KeyPin(k);
  return f;
}

bool Verify(const std::optional<EcKey>& key, std::string_view text, std::string_view sig) {
  if (!key) return false;
  auto rs = UnB64Padded(sig);
  if (!rs || rs->size() != 64) return false;
  return key->Verify(text, *rs);
}

bool Verify(const JWK& k, std::string_view text, std::string_view sig) { return Verify(PublicKey(k), text, sig); }

}  // namespace vesk::devices
