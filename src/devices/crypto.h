// The cryptography of paired devices and host groups, on OpenSSL 3 (kept out
// of this header): P-256 keys for ECDSA and ECDH, SHA-256, HMAC-SHA256,
// HKDF-SHA256, AES-256-GCM, the system's random source and base64url.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::devices {

// `n` bytes from the system's cryptographic random source. A failing random
// source aborts the process: nothing here may go on without it.
std::string RandomBytes(size_t n);
// Lower-case hexadecimal digits of `n` random bytes.
std::string RandomHex(size_t n);

std::string Sha256(std::string_view data);     // 32 raw bytes
std::string Sha256Hex(std::string_view data);  // 64 lower-case hex digits
// SHA-256 over data that arrives in pieces (a body streamed to disk).
class Sha256Stream {
 public:
  Sha256Stream();
  ~Sha256Stream();
  Sha256Stream(const Sha256Stream&) = delete;
  Sha256Stream& operator=(const Sha256Stream&) = delete;
  void Update(std::string_view piece);
  std::string HexDigest();  // ends the stream

 private:
  struct Ctx;
  std::unique_ptr<Ctx> ctx_;
};
std::string HmacSha256(std::string_view key, std::string_view data);
// Compares every byte of equal-length texts; texts of different length
// differ at once (the length of a MAC is not secret).
bool ConstantTimeEqual(std::string_view a, std::string_view b);

// Base64url without padding; the decoder refuses padding and stray bytes.
std::string B64(std::string_view bytes);
[[nodiscard]] Result<std::string> UnB64(std::string_view text);
// The same after removing every trailing "=".
[[nodiscard]] Result<std::string> UnB64Padded(std::string_view text);

// HKDF-SHA256 (RFC 5869).
[[nodiscard]] Result<std::string> Hkdf(std::string_view secret, std::string_view salt, std::string_view info,
                                       size_t length);
// AES-256-GCM without additional data: the ciphertext followed by the
// 16-byte tag. Any IV length above zero is accepted.
[[nodiscard]] Result<std::string> AesGcmSeal(std::string_view key, std::string_view iv, std::string_view plain);
// The same with additional authenticated data.
[[nodiscard]] Result<std::string> AesGcmSeal(std::string_view key, std::string_view iv, std::string_view plain,
                                             std::string_view aad);
// A changed byte or a wrong key or tag fails with "消息认证失败".
[[nodiscard]] Result<std::string> AesGcmOpen(std::string_view key, std::string_view iv, std::string_view sealed);
[[nodiscard]] Result<std::string> AesGcmOpen(std::string_view key, std::string_view iv, std::string_view sealed,
                                             std::string_view aad);

// A P-256 key, public or with its private half. Cheap to copy: copies share
// one immutable key.
class EcKey {
 public:
  EcKey() = default;

  // A new key pair from the system's random source.
  static EcKey Generate();
  // The private key of a 32-byte big-endian scalar (1 to n-1); the public
  // point is derived from it.
  [[nodiscard]] static Result<EcKey> FromScalar(std::string_view scalar32);
  // The public key of a 65-byte uncompressed point on the curve; nullopt
  // for any other bytes.
  static std::optional<EcKey> FromPoint(std::string_view uncompressed65);

  bool Valid() const { return impl_ != nullptr; }
  bool HasPrivate() const;
  std::string Point() const;   // the 65-byte uncompressed point
  std::string Scalar() const;  // the 32-byte private scalar, "" for a public key
  std::string PKIX() const;    // DER SubjectPublicKeyInfo, "" when it cannot be encoded
  std::string PrivateDER() const;  // DER private key (SEC 1), "" for a public key
  // ECDSA over SHA-256 of `message`, as 64 bytes r‖s.
  std::string Sign(std::string_view message) const;
  // Checks a 64-byte r‖s signature over SHA-256 of `message`.
  bool Verify(std::string_view message, std::string_view rs) const;
  // The 32-byte X coordinate of the ECDH agreement with `peer`.
  [[nodiscard]] Result<std::string> Agree(const EcKey& peer) const;

 private:
  struct Impl;
  explicit EcKey(std::shared_ptr<const Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<const Impl> impl_;
};

}  // namespace vesk::devices
