/*
 * Wraps OpenSSL and Nettle calls behind functions that take and return byte strings, and builds
 * P-256 keys that are shared between copies. Hashing in one piece and base64url run on Nettle;
 * streamed hashing, HMAC, HKDF, AES-GCM and the key operations run on OpenSSL. An EcKey holds a
 * shared Impl that starts either with a finished library object or with a bare scalar, and
 * operations that need the object get it through Impl::key(). Failures take two paths: a broken
 * random source, hash, key generation or signature aborts through fatal(), while bad input and
 * most other library failures come back as a failed Result, nullopt, false or an empty string.
 */
#include "devices/crypto.h"

#include "base/random.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/kdf.h>
#include <openssl/obj_mac.h>
#include <openssl/param_build.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include <nettle/base64.h>
#include <nettle/sha2.h>
#include <string.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <mutex>

namespace vesk::devices {

// A key read from its scalar becomes the library's object on first use: the
// service reads its identity at start and, idle, never opens the library.
struct EcKey::Impl {
  // Filled only by FromScalar; keys from Generate and FromPoint leave it empty. It stays in place
  // after the object is made, so key() and Scalar() can keep testing it without a lock.
  std::string scalar;  // 32 bytes while the object is still to be made
  mutable std::once_flag made;
  // Set once, either while the Impl is being built or by key() under `made`. Both members are
  // mutable because EcKey holds its Impl as const. The Impl owns the object, so callers of key()
  // must not free it.
  mutable EVP_PKEY* pkey = nullptr;
  // Recorded separately so that HasPrivate() can answer without making the library object.
  bool priv = false;
  EVP_PKEY* key() const;
  ~Impl() {
    // Still null when the key came from a scalar and was not used with the library.
    if (pkey) EVP_PKEY_free(pkey);
    ::explicit_bzero(scalar.data(), scalar.size());
  }
};

namespace {

// Turns a C free function into a stateless deleter type, so the aliases below release their object
// on every early return. F is part of the type, and no function pointer is stored.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;
using GroupPtr = std::unique_ptr<EC_GROUP, Deleter<EC_GROUP, EC_GROUP_free>>;
using PointPtr = std::unique_ptr<EC_POINT, Deleter<EC_POINT, EC_POINT_free>>;
using PkeyCtxPtr = std::unique_ptr<EVP_PKEY_CTX, Deleter<EVP_PKEY_CTX, EVP_PKEY_CTX_free>>;
using MdCtxPtr = std::unique_ptr<EVP_MD_CTX, Deleter<EVP_MD_CTX, EVP_MD_CTX_free>>;
using CipherCtxPtr = std::unique_ptr<EVP_CIPHER_CTX, Deleter<EVP_CIPHER_CTX, EVP_CIPHER_CTX_free>>;
using SigPtr = std::unique_ptr<ECDSA_SIG, Deleter<ECDSA_SIG, ECDSA_SIG_free>>;
using ParamBldPtr = std::unique_ptr<OSSL_PARAM_BLD, Deleter<OSSL_PARAM_BLD, OSSL_PARAM_BLD_free>>;
using ParamPtr = std::unique_ptr<OSSL_PARAM, Deleter<OSSL_PARAM, OSSL_PARAM_free>>;

// For failures after which no usable result exists. It does not return, so callers need no error
// path after it.
[[noreturn]] void fatal(const char* what) {
  std::fprintf(stderr, "加密库出错：%s\n", what);
  std::abort();
}

// The library's last error as text (and the queue cleared).
std::string libError(std::string_view fallback) {
  // ERR_get_error takes the oldest entry of this thread's queue. An entry left behind by an
  // earlier call would be reported here in place of the current failure, which is why AesGcmOpen
  // and FromPoint clear the queue when they reject input.
  unsigned long e = ERR_get_error();
  ERR_clear_error();
  if (e == 0) return std::string(fallback);
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  return buf;
}

const unsigned char* u8(std::string_view s) { return reinterpret_cast<const unsigned char*>(s.data()); }

const EC_GROUP* p256() {
  // Initialisation of a function-local static runs once even when several threads arrive together,
  // and the group is only read afterwards.
  static EC_GROUP* group = EC_GROUP_new_by_curve_name(NID_X9_62_prime256v1);  // lives for the process
  if (!group) fatal("P-256");
  return group;
}

// Makes a key object from an encoded point and, when `priv` is not null, its private number. The
// caller owns the result; null means failure, with the reason left in the error queue.
EVP_PKEY* fromParams(const std::string& point, const BIGNUM* priv) {
  ParamBldPtr bld(OSSL_PARAM_BLD_new());
  if (!bld) return nullptr;
  if (!OSSL_PARAM_BLD_push_utf8_string(bld.get(), OSSL_PKEY_PARAM_GROUP_NAME, SN_X9_62_prime256v1, 0) ||
      !OSSL_PARAM_BLD_push_octet_string(bld.get(), OSSL_PKEY_PARAM_PUB_KEY, point.data(), point.size()) ||
      (priv && !OSSL_PARAM_BLD_push_BN(bld.get(), OSSL_PKEY_PARAM_PRIV_KEY, priv)))
    return nullptr;
  // The builder refers to the pushed point and number until this call, so both must stay alive up
  // to here.
  ParamPtr params(OSSL_PARAM_BLD_to_param(bld.get()));
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_name(nullptr, "EC", nullptr));
  if (!params || !ctx || EVP_PKEY_fromdata_init(ctx.get()) <= 0) return nullptr;
  EVP_PKEY* out = nullptr;
  if (EVP_PKEY_fromdata(ctx.get(), &out, priv ? EVP_PKEY_KEYPAIR : EVP_PKEY_PUBLIC_KEY, params.get()) <= 0)
    return nullptr;
  return out;
}

// Encodes as one 0x04 byte, then X and Y of 32 bytes each: 1 + 32 + 32 = 65. Any other length
// gives an empty string.
std::string encodePoint(const EC_POINT* pt) {
  std::string out(65, '\0');
  size_t n = EC_POINT_point2oct(p256(), pt, POINT_CONVERSION_UNCOMPRESSED,
                                reinterpret_cast<unsigned char*>(out.data()), out.size(), nullptr);
  if (n != 65) return {};
  return out;
}

}  // namespace

std::string RandomBytes(size_t n) {
  std::string out(n, '\0');
  if (!SystemRandom({reinterpret_cast<unsigned char*>(out.data()), n})) fatal("随机数来源不可用");
  return out;
}

namespace {

std::string lowerHex(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned type matters: a negative char would index outside the table. Byte 0xAF gives 0xAF
  // >> 4 = 10, 'a', and 0xAF & 15 = 15, 'f'.
  for (unsigned char c : bytes) {
    out += kHex[c >> 4];
    out += kHex[c & 15];
  }
  return out;
}

}  // namespace

// The text is twice as long as `n`: 16 random bytes become 32 digits.
std::string RandomHex(size_t n) { return lowerHex(RandomBytes(n)); }

// With Nettle, which the program carries: the reply tags of the web app hash
// with it, and serving the app opens no OpenSSL.
std::string Sha256(std::string_view data) {
  std::string out(SHA256_DIGEST_SIZE, '\0');
  sha256_ctx ctx;
  sha256_init(&ctx);
  sha256_update(&ctx, data.size(), u8(data));
  sha256_digest(&ctx, out.size(), reinterpret_cast<uint8_t*>(out.data()));
  return out;
}

std::string Sha256Hex(std::string_view data) { return lowerHex(Sha256(data)); }

// Allocation may leave `md` null; the constructor below checks it before use, and EVP_MD_CTX_free
// accepts null.
struct Sha256Stream::Ctx {
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  ~Ctx() { EVP_MD_CTX_free(md); }
};

Sha256Stream::Sha256Stream() : ctx_(std::make_unique<Ctx>()) {
  if (!ctx_->md || EVP_DigestInit_ex(ctx_->md, EVP_sha256(), nullptr) != 1) fatal("SHA-256");
}
// Defined here because Ctx is incomplete in the header, and unique_ptr needs the full type to
// delete it.
Sha256Stream::~Sha256Stream() = default;

// How the data is cut does not affect the digest: "ab" then "c" gives the same result as "abc". No
// piece may follow HexDigest(), which finalises the context.
void Sha256Stream::Update(std::string_view piece) {
  if (EVP_DigestUpdate(ctx_->md, piece.data(), piece.size()) != 1) fatal("SHA-256");
}

std::string Sha256Stream::HexDigest() {
  std::string out(32, '\0');
  unsigned int len = 0;
  if (EVP_DigestFinal_ex(ctx_->md, reinterpret_cast<unsigned char*>(out.data()), &len) != 1) fatal("SHA-256");
  return lowerHex(out);
}

// Returns the raw 32-byte tag, not hex. Compare a received tag with ConstantTimeEqual, not with
// ==, which may stop at the first difference.
std::string HmacSha256(std::string_view key, std::string_view data) {
  std::string out(32, '\0');
  unsigned int len = 0;
  if (!HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), u8(data), data.size(),
            reinterpret_cast<unsigned char*>(out.data()), &len))
    fatal("HMAC-SHA256");
  return out;
}

bool ConstantTimeEqual(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  // Two empty inputs count as equal, so a caller for whom an empty value means "absent" has to
  // test for that first.
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

// Base64url with Nettle, which the program carries itself: a start that
// reads keys and tokens opens no other library.
std::string B64(std::string_view bytes) {
  // The buffer is sized for the worst case, including the tail written by the final call, and is
  // cut to the real length below.
  std::string out(BASE64_ENCODE_LENGTH(bytes.size()) + BASE64_ENCODE_FINAL_LENGTH, '\0');
  base64_encode_ctx ctx;
  base64url_encode_init(&ctx);
  size_t n = base64_encode_update(&ctx, out.data(), bytes.size(), u8(bytes));
  // Writes the bits left over from an incomplete group, plus padding. For the single byte "A",
  // update yields "Q" and final yields "Q==", so n is 4 and stripping "=" leaves "QQ".
  n += base64_encode_final(&ctx, out.data() + n);
  out.resize(n);
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

Result<std::string> UnB64(std::string_view text) {
  auto bad = [] { return Fail(Code::kInvalid, "base64url 编码无效"); };
  // Each character carries 6 bits, so one character left over after groups of four cannot hold a
  // byte. Remainders 2 and 3 give one and two bytes.
  if (text.size() % 4 == 1) return bad();
  // Nettle would pass over white space: only the alphabet gets through.
  for (char c : text)
    if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_'))
      return bad();
  std::string out(BASE64_DECODE_LENGTH(text.size()), '\0');
  base64_decode_ctx ctx;
  base64url_decode_init(&ctx);
  // Goes in as the room available in `out` and comes back as the number of bytes written.
  size_t n = out.size();
  // Without padding the last bits of a short group stay in the decoder; they
  // are not checked, as they never were.
  if (base64_decode_update(&ctx, &n, reinterpret_cast<uint8_t*>(out.data()), text.size(), text.data()) != 1)
    return bad();
  out.resize(n);
  return out;
}

Result<std::string> UnB64Padded(std::string_view text) {
  while (!text.empty() && text.back() == '=') text.remove_suffix(1);
  // The number of "=" is not checked: "QQ", "QQ=" and "QQ==" all decode to the same byte.
  return UnB64(text);
}

Result<std::string> Hkdf(std::string_view secret, std::string_view salt, std::string_view info, size_t length) {
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_HKDF, nullptr));
  std::string out(length, '\0');
  // Passed in as the room available and set to the length produced; anything but the requested
  // length counts as failure.
  size_t outLen = length;
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_CTX_set_hkdf_md(ctx.get(), EVP_sha256()) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_salt(ctx.get(), u8(salt), static_cast<int>(salt.size())) <= 0 ||
      EVP_PKEY_CTX_set1_hkdf_key(ctx.get(), u8(secret), static_cast<int>(secret.size())) <= 0 ||
      EVP_PKEY_CTX_add1_hkdf_info(ctx.get(), u8(info), static_cast<int>(info.size())) <= 0 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &outLen) <= 0 || outLen != length)
    return Fail(Code::kUnknown, libError("HKDF 失败"));
  return out;
}

namespace {

// Prepares a context for one message in either direction. The order of the three calls matters:
// the cipher has to be chosen before its IV length can be set, and the length has to be set before
// the IV itself is read, or GCM would take its default of 12 bytes.
Result<CipherCtxPtr> gcm(std::string_view key, std::string_view iv, bool encrypt) {
  if (key.size() != 32) return Fail(Code::kInvalid, "密钥长度无效");
  if (iv.empty()) return Fail(Code::kInvalid, "IV 长度无效");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx || EVP_CipherInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, nullptr, nullptr, encrypt) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_IVLEN, static_cast<int>(iv.size()), nullptr) != 1 ||
      EVP_CipherInit_ex(ctx.get(), nullptr, nullptr, u8(key), u8(iv), encrypt) != 1)
    return Fail(Code::kUnknown, libError("AES-GCM 初始化失败"));
  return ctx;
}

}  // namespace

Result<std::string> AesGcmSeal(std::string_view key, std::string_view iv, std::string_view plain) {
  return AesGcmSeal(key, iv, plain, {});
}

// The IV is not part of the output, so the caller must keep or send it along. A given key must not
// be used twice with the same IV, since GCM then loses both secrecy and authentication.
Result<std::string> AesGcmSeal(std::string_view key, std::string_view iv, std::string_view plain,
                               std::string_view aad) {
  CipherCtxPtr ctx = TRY(gcm(key, iv, true));
  // GCM ciphertext is as long as the plaintext, so a 10-byte message gives 26 bytes with the tag
  // at offset 10.
  std::string out(plain.size() + 16, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, fin = 0, an = 0;
  // A null output pointer marks the input as additional data, which must go in before the
  // plaintext. It is authenticated but does not appear in the result.
  if ((!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &an, u8(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_CipherUpdate(ctx.get(), o, &n, u8(plain), static_cast<int>(plain.size())) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &fin) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, 16, o + plain.size()) != 1)
    return Fail(Code::kUnknown, libError("AES-GCM 加密失败"));
  return out;
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view iv, std::string_view sealed) {
  return AesGcmOpen(key, iv, sealed, {});
}

Result<std::string> AesGcmOpen(std::string_view key, std::string_view iv, std::string_view sealed,
                               std::string_view aad) {
  // Exactly 16 bytes is valid: a lone tag over an empty message.
  if (sealed.size() < 16) return Fail(Code::kInvalid, "消息认证失败");
  CipherCtxPtr ctx = TRY(gcm(key, iv, false));
  std::string_view ct = sealed.substr(0, sealed.size() - 16);
  // Copied because the control call below takes a pointer to non-const data.
  std::string tag(sealed.substr(ct.size()));
  std::string out(ct.size(), '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  int n = 0, fin = 0, an = 0;
  // Update already writes plaintext into `out`, but only the final call compares the tag. The tag
  // must therefore be set before it, and `out` must not leave this method unless it succeeds.
  if ((!aad.empty() && EVP_CipherUpdate(ctx.get(), nullptr, &an, u8(aad), static_cast<int>(aad.size())) != 1) ||
      EVP_CipherUpdate(ctx.get(), o, &n, u8(ct), static_cast<int>(ct.size())) != 1 ||
      EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, 16, tag.data()) != 1 ||
      EVP_CipherFinal_ex(ctx.get(), o + n, &fin) != 1) {
    // Failures in this chain share one message, so the caller does not learn which step refused.
    ERR_clear_error();
    return Fail(Code::kInvalid, "消息认证失败");
  }
  return out;
}

// ---- P-256 keys ---------------------------------------------------------------

EcKey EcKey::Generate() {
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", SN_X9_62_prime256v1);
  if (!pkey) fatal("生成 P-256 密钥失败");
  auto impl = std::make_shared<Impl>();
  // With `scalar` left empty, key() skips its lazy path and returns this object directly.
  impl->pkey = pkey;
  impl->priv = true;
  return EcKey(std::move(impl));
}

namespace {

// The order n of P-256, big-endian.
constexpr unsigned char kP256Order[32] = {0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x00, 0x00, 0xFF, 0xFF, 0xFF,
                                          0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xBC, 0xE6, 0xFA, 0xAD, 0xA7, 0x17,
                                          0x9E, 0x84, 0xF3, 0xB9, 0xCA, 0xC2, 0xFC, 0x63, 0x25, 0x51};

// Derives the public point as d·G: EC_POINT_mul multiplies the generator by its third argument,
// and the null arguments add no second point. The caller owns the result, null on failure.
EVP_PKEY* pkeyOfScalar(const std::string& scalar32) {
  BnPtr d(BN_bin2bn(u8(scalar32), static_cast<int>(scalar32.size()), nullptr));
  if (!d) return nullptr;
  PointPtr pub(EC_POINT_new(p256()));
  if (!pub || EC_POINT_mul(p256(), pub.get(), d.get(), nullptr, nullptr, nullptr) != 1) return nullptr;
  return fromParams(encodePoint(pub.get()), d.get());
}

}  // namespace

EVP_PKEY* EcKey::Impl::key() const {
  // Reading `scalar` needs no lock because it does not change once the key is handed out. Threads
  // using copies of the same key meet in call_once: one builds the object and the others wait
  // until it is ready.
  if (!scalar.empty()) {
    // The scalar was checked to be within 1..n-1, so only a fault of the
    // library itself fails here.
    std::call_once(made, [this] {
      pkey = pkeyOfScalar(scalar);
      if (!pkey) fatal(libError("私钥无效").c_str());
    });
  }
  return pkey;
}

Result<EcKey> EcKey::FromScalar(std::string_view scalar32) {
  // Leading zero bytes are dropped, so length is judged by the value: 33 bytes starting with one
  // zero are accepted. For input made up of zeros the search gives npos, min() clamps it to the
  // size, and the empty rest is refused as zero.
  std::string_view digits = scalar32.substr(std::min(scalar32.find_first_not_of('\0'), scalar32.size()));
  if (digits.empty()) return Fail(Code::kInvalid, "私钥超出 P-256 的取值范围");
  if (digits.size() > 32) return Fail(Code::kInvalid, "私钥超出 P-256 的取值范围");
  auto impl = std::make_shared<Impl>();
  // Pads back to 32 bytes, so 31 significant bytes get one zero in front. Both key() and Scalar()
  // rely on this fixed width.
  impl->scalar = std::string(32 - digits.size(), '\0');
  impl->scalar += digits;
  // At equal width, big-endian bytes sort like the numbers they encode, so memcmp decides whether
  // the scalar is below n. The value n itself is refused.
  if (std::memcmp(impl->scalar.data(), kP256Order, 32) >= 0) return Fail(Code::kInvalid, "私钥超出 P-256 的取值范围");
  impl->priv = true;
  return EcKey(std::move(impl));
}

std::optional<EcKey> EcKey::FromPoint(std::string_view point) {
  // The first byte 0x04 marks the uncompressed form; compressed points are refused here.
  if (point.size() != 65 || point[0] != 0x04) return std::nullopt;
  PointPtr pt(EC_POINT_new(p256()));
  if (!pt || EC_POINT_oct2point(p256(), pt.get(), u8(point), point.size(), nullptr) != 1 ||
      EC_POINT_is_on_curve(p256(), pt.get(), nullptr) != 1 || EC_POINT_is_at_infinity(p256(), pt.get())) {
    ERR_clear_error();
    return std::nullopt;
  }
  EVP_PKEY* pkey = fromParams(std::string(point), nullptr);
  if (!pkey) {
    ERR_clear_error();
    return std::nullopt;
  }
  auto impl = std::make_shared<Impl>();
  // `priv` stays false, so Scalar() and PrivateDER() return empty strings and Sign() aborts for
  // this key.
  impl->pkey = pkey;
  return EcKey(std::move(impl));
}

bool EcKey::HasPrivate() const { return impl_ && impl_->priv; }

// For a key from a scalar this may be the first use that makes the library object, since the point
// has to be computed. A default-constructed key gives an empty string.
std::string EcKey::Point() const {
  if (!impl_) return {};
  std::string out(65, '\0');
  size_t len = 0;
  if (EVP_PKEY_get_octet_string_param(impl_->key(), OSSL_PKEY_PARAM_PUB_KEY,
                                      reinterpret_cast<unsigned char*>(out.data()), out.size(), &len) != 1 ||
      len != 65)
    return {};
  return out;
}

std::string EcKey::Scalar() const {
  if (!HasPrivate()) return {};
  // Answers from the stored bytes without making the library object.
  if (!impl_->scalar.empty()) return impl_->scalar;
  BIGNUM* raw = nullptr;
  if (EVP_PKEY_get_bn_param(impl_->key(), OSSL_PKEY_PARAM_PRIV_KEY, &raw) != 1) return {};
  // The library allocated a new number for `raw`; from here on BnPtr frees it.
  BnPtr d(raw);
  std::string out(32, '\0');
  // Pads with leading zeros, so a small scalar still comes out as 32 bytes.
  if (BN_bn2binpad(d.get(), reinterpret_cast<unsigned char*>(out.data()), 32) != 32) return {};
  return out;
}

std::string EcKey::PKIX() const {
  if (!impl_) return {};
  unsigned char* der = nullptr;
  // With a null `der` the library allocates the buffer, which is copied and then released with
  // OPENSSL_free.
  int n = i2d_PUBKEY(impl_->key(), &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string EcKey::PrivateDER() const {
  if (!HasPrivate()) return {};
  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(impl_->key(), &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::string EcKey::Sign(std::string_view message) const {
  // Calling this without a private key ends the process, so check HasPrivate() first when the
  // key's origin is not known.
  if (!HasPrivate()) fatal("签名需要私钥");
  MdCtxPtr md(EVP_MD_CTX_new());
  size_t len = 0;
  if (!md || EVP_DigestSignInit(md.get(), nullptr, EVP_sha256(), nullptr, impl_->key()) != 1 ||
      EVP_DigestSign(md.get(), nullptr, &len, u8(message), message.size()) != 1)
    fatal("ECDSA 签名失败");
  std::string der(len, '\0');
  if (EVP_DigestSign(md.get(), reinterpret_cast<unsigned char*>(der.data()), &len, u8(message), message.size()) != 1)
    fatal("ECDSA 签名失败");
  const unsigned char* p = u8(der);
  SigPtr sig(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(len)));
  if (!sig) fatal("ECDSA 签名失败");
  std::string out(64, '\0');
  auto* o = reinterpret_cast<unsigned char*>(out.data());
  // DER integers vary in length, while the 64-byte form needs fixed halves: an r that fits in 31
  // bytes gets one leading zero.
  if (BN_bn2binpad(ECDSA_SIG_get0_r(sig.get()), o, 32) != 32 ||
      BN_bn2binpad(ECDSA_SIG_get0_s(sig.get()), o + 32, 32) != 32)
    fatal("ECDSA 签名失败");
  return out;
}

bool EcKey::Verify(std::string_view message, std::string_view rs) const {
  if (!impl_ || rs.size() != 64) return false;
  SigPtr sig(ECDSA_SIG_new());
  BIGNUM* r = BN_bin2bn(u8(rs), 32, nullptr);
  BIGNUM* s = BN_bin2bn(u8(rs) + 32, 32, nullptr);
  // On success the signature object takes over r and s, so they are freed by hand only when this
  // step fails. BN_free accepts null.
  if (!sig || !r || !s || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
    BN_free(r);
    BN_free(s);
    return false;
  }
  unsigned char* der = nullptr;
  // EVP_DigestVerify expects the DER form, so the two halves are encoded again before checking.
  int n = i2d_ECDSA_SIG(sig.get(), &der);
  if (n <= 0) return false;
  MdCtxPtr md(EVP_MD_CTX_new());
  bool ok = md && EVP_DigestVerifyInit(md.get(), nullptr, EVP_sha256(), nullptr, impl_->key()) == 1 &&
            EVP_DigestVerify(md.get(), der, static_cast<size_t>(n), u8(message), message.size()) == 1;
  OPENSSL_free(der);
  ERR_clear_error();
  return ok;
}

// Both sides get the same value, each from its own private key and the other's public point. The
// result is the raw coordinate; a key for a cipher should be derived from it, for example with
// Hkdf.
Result<std::string> EcKey::Agree(const EcKey& peer) const {
  if (!HasPrivate() || !peer.Valid()) return Fail(Code::kInvalid, "公钥无效");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new(impl_->key(), nullptr));
  std::string out(32, '\0');
  size_t len = out.size();
  if (!ctx || EVP_PKEY_derive_init(ctx.get()) <= 0 || EVP_PKEY_derive_set_peer(ctx.get(), peer.impl_->key()) <= 0 ||
      EVP_PKEY_derive(ctx.get(), reinterpret_cast<unsigned char*>(out.data()), &len) <= 0 || len != 32)
    return Fail(Code::kUnknown, libError("密钥协商失败"));
  return out;
}

}  // namespace vesk::devices
