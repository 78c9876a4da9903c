/*
 * Makes self-signed TLS certificates from an existing key and recognises a peer by its key instead
 * of by a chain of signatures. MakeHostCert builds a certificate, CertSPKI and CertECKey read the
 * key back out of one, and CheckPinned compares a hash of that key with a pin. PeerClient applies
 * its overall limit to a request, then sends it through a transport or a supplied function.
 * Clients with a transport give it their peer check and a hook into the one DialLimiter of the
 * process, so their new connections draw on the same budget.
 */
#include "group/peer.h"

#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/obj_mac.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdlib>
#include <ctime>
#include <random>
#include <thread>

#include <fmt/format.h>

namespace vesk::group {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using X509Ptr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using BnPtr = std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>>;

// Reports the oldest queued OpenSSL error and drops the rest, so leftovers do not describe a later
// failure on this thread. With an empty queue the message ends after the colon.
Error sslError(std::string_view what) {
  unsigned long e = ERR_get_error();
  char buf[256] = {0};
  if (e) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return Error{Code::kUnknown, fmt::format("{}：{}", what, buf)};
}

// Null when the bytes do not parse; the errors this queues are cleared so that a later sslError
// does not report them.
X509Ptr parseDer(std::string_view der) {
  const auto* p = reinterpret_cast<const unsigned char*>(der.data());
  X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
  ERR_clear_error();
  return x;
}

std::string bioText(BIO* b) {
  char* data = nullptr;
  long n = BIO_get_mem_data(b, &data);
  return n > 0 ? std::string(data, static_cast<size_t>(n)) : std::string();
}

bool addExt(X509* x, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx_nodb(&v3);
  X509V3_set_ctx(&v3, x, x, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &v3, nid, value);
  if (!ext) return false;
  // X509_add_ext stores a copy, so ext is freed here whether or not adding it worked.
  bool ok = X509_add_ext(x, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

// `now` plus 20 calendar years (29 February moves on to 1 March).
time_t twentyYearsOn(time_t now) {
  std::tm tm{};
  gmtime_r(&now, &tm);
  // timegm normalises a day the target year lacks: 29 February 2024 stays 29 February in 2044, but
  // 29 February 2080 becomes 1 March 2100, as 2100 is no leap year.
  tm.tm_year += 20;
  return timegm(&tm);
}

}  // namespace

Result<HostCertificate> MakeHostCert(const devices::EcKey& key, std::string_view name,
                                     std::chrono::system_clock::time_point now) {
  std::string priv = key.PrivateDER();
  if (priv.empty()) return Fail(Code::kInvalid, "证书需要私钥");
  const auto* p = reinterpret_cast<const unsigned char*>(priv.data());
  PkeyPtr pkey(d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(priv.size())));
  if (!pkey) return Fail(sslError("读取证书密钥失败"));

  X509Ptr x(X509_new());
  // The version field counts from zero: 2 means v3, the version that allows the extensions added
  // below.
  if (!x || X509_set_version(x.get(), 2) != 1) return Fail(sslError("生成证书失败"));
  std::string serial = devices::RandomBytes(15);  // 0 to 2^120 - 1
  BnPtr bn(BN_bin2bn(reinterpret_cast<const unsigned char*>(serial.data()), static_cast<int>(serial.size()), nullptr));
  if (!bn || !BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(x.get()))) return Fail(sslError("生成证书失败"));
  const time_t at = std::chrono::system_clock::to_time_t(now);
  if (!ASN1_TIME_set(X509_getm_notBefore(x.get()), at - 3600) ||
      !ASN1_TIME_set(X509_getm_notAfter(x.get()), twentyYearsOn(at)))
    return Fail(sslError("生成证书失败"));
  X509_NAME* subject = X509_get_subject_name(x.get());
  std::string cn(name);
  // The subject belongs to x, so the entry goes straight into the certificate. The issuer is
  // copied from it and must therefore follow the CN. Length -1 makes OpenSSL look for a
  // terminating NUL, which cn has and a string_view need not.
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()),
                                 -1, -1, 0) != 1 ||
      X509_set_issuer_name(x.get(), subject) != 1 || X509_set_pubkey(x.get(), pkey.get()) != 1)
    return Fail(sslError("生成证书失败"));
  std::string san = "DNS:" + cn;
  if (!addExt(x.get(), NID_subject_alt_name, san.c_str()) ||
      !addExt(x.get(), NID_key_usage, "critical,digitalSignature") ||
      !addExt(x.get(), NID_ext_key_usage, "serverAuth"))
    return Fail(sslError("生成证书失败"));
  // Signing follows every field and extension because the signature covers them; a later change
  // would invalidate it.
  if (X509_sign(x.get(), pkey.get(), EVP_sha256()) <= 0) return Fail(sslError("签发证书失败"));

  HostCertificate out{.name = cn};
  unsigned char* der = nullptr;
  // Given a null der, i2d_X509 allocates the buffer, which has to be released with OPENSSL_free
  // after copying.
  int n = i2d_X509(x.get(), &der);
  if (n <= 0) return Fail(sslError("生成证书失败"));
  out.der.assign(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  BioPtr cb(BIO_new(BIO_s_mem())), kb(BIO_new(BIO_s_mem()));
  // The null cipher writes the private key unencrypted, so keyPem loads without a passphrase and
  // must be handled as a secret.
  if (!cb || !kb || PEM_write_bio_X509(cb.get(), x.get()) != 1 ||
      PEM_write_bio_PrivateKey(kb.get(), pkey.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return Fail(sslError("生成证书失败"));
  out.certPem = bioText(cb.get());
  out.keyPem = bioText(kb.get());
  return out;
}

// Covers the algorithm and public key but no name, date or serial, so a certificate reissued with
// the same key keeps its pin.
std::string CertSPKI(std::string_view certDer) {
  X509Ptr x = parseDer(certDer);
  if (!x) return {};
  unsigned char* der = nullptr;
  int n = i2d_X509_PUBKEY(X509_get_X509_PUBKEY(x.get()), &der);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(der), static_cast<size_t>(n));
  OPENSSL_free(der);
  return out;
}

std::optional<devices::EcKey> CertECKey(std::string_view certDer) {
  X509Ptr x = parseDer(certDer);
  if (!x) return std::nullopt;
  // Borrowed from x, so k must not be freed or outlive it.
  EVP_PKEY* k = X509_get0_pubkey(x.get());
  if (!k || EVP_PKEY_get_base_id(k) != EVP_PKEY_EC) return std::nullopt;
  char curve[64] = {0};
  size_t len = 0;
  if (EVP_PKEY_get_group_name(k, curve, sizeof curve, &len) != 1 || std::string_view(curve) != SN_X9_62_prime256v1)
    return std::nullopt;
  unsigned char point[65];
  size_t plen = 0;
  // The uncompressed form, whichever one the certificate carries.
  EVP_PKEY_set_utf8_string_param(k, "point-format", "uncompressed");
  // An uncompressed P-256 point is 65 bytes: one format byte and two 32-byte coordinates. Any
  // other length is refused before FromPoint sees it.
  if (EVP_PKEY_get_octet_string_param(k, "encoded-pub-key", point, sizeof point, &plen) != 1 || plen != 65) {
    ERR_clear_error();
    return std::nullopt;
  }
  return devices::EcKey::FromPoint(std::string_view(reinterpret_cast<char*>(point), plen));
}

Status CheckPinned(std::string_view pin, std::string_view serverName, std::string_view certDer) {
  std::string spki = certDer.empty() ? std::string() : CertSPKI(certDer);
  // An empty spki, from a missing or unparsable certificate, is refused before hashing. The server
  // name only fills the message; it is not compared with the certificate.
  if (!spki.empty() && devices::B64(devices::Sha256(spki)) == pin) return {};
  return Fail(Code::kPermission, fmt::format("{} 的身份和配对信息里的不一致", serverName));
}

// ---- the dial limiter ------------------------------------------------------

DialLimiter::DialLimiter(Options o) : o_(std::move(o)) {
  if (!o_.now) o_.now = [] { return Clock::now(); };
  if (!o_.sleep) {
    o_.sleep = [](const directnet::Context& ctx, Clock::duration d) {
      const auto until = Clock::now() + d;
      // Sleeps in steps of at most 5 ms so that an ended context is noticed soon: 22 ms becomes
      // roughly 5, 5, 5, 5 and 2.
      while (!ctx.Done()) {
        auto now = Clock::now();
        if (now >= until) return true;
        std::this_thread::sleep_for(std::min<Clock::duration>(until - now, std::chrono::milliseconds(5)));
      }
      return false;
    };
  }
  if (!o_.jitter) {
    o_.jitter = [] {
      thread_local std::mt19937_64 rng{std::random_device{}()};
      std::uniform_int_distribution<int64_t> us(0, 39'999);
      return std::chrono::duration_cast<Clock::duration>(std::chrono::microseconds(us(rng)));
    };
  }
}

// A window opens with the first caller after the previous one ended, not on a fixed grid. Waiters
// hold no reserved place: after sleeping they compete again and may wait more than once.
Status DialLimiter::Wait(const directnet::Context& ctx) {
  for (;;) {
    Clock::duration left;
    {
      std::lock_guard lock(mu_);
      const auto now = o_.now();
      if (now >= end_) {
        end_ = now + kWindow;
        count_ = 0;
      }
      if (count_ < kPerWindow) {
        ++count_;
        return {};
      }
      left = end_ - now;
    }
    // Sleeps after mu_ is released, so other callers can still be counted or start their own wait.
    // The jitter keeps waiters from all waking at the window's end.
    if (!o_.sleep(ctx, left + o_.jitter())) {
      if (ctx.stop.stop_requested()) return Fail(Code::kCanceled, "context canceled");
      return Fail(Code::kTimeout, "context deadline exceeded");
    }
  }
}

DialLimiter& DialLimiter::Process() {
  // Never deleted, so threads still dialling while statics are destroyed can go on using it.
  static DialLimiter* limiter = new DialLimiter();  // lives as long as the process
  return *limiter;
}

// ---- clients -----------------------------------------------------------------

Result<directnet::Response> PeerClient::Do(directnet::Request req) const {
  if (!Valid()) return Fail(Code::kUnavailable, "主机组的连接未初始化");
  // A limit of 0 leaves the request's own context as the only bound.
  if (limit_.count() > 0) req.ctx = req.ctx.Within(limit_);
  if (roundTrip_) return (*roundTrip_)(std::move(req));
  return transport_->RoundTrip(std::move(req));
}

PeerClient PeerClient::FromRoundTrip(std::chrono::milliseconds limit, std::chrono::milliseconds header, RoundTrip rt) {
  PeerClient c;
  c.limit_ = limit;
  c.header_ = header;
  // transport_ stays null here, so Do takes the function and CloseIdle does nothing.
  c.roundTrip_ = std::make_shared<const RoundTrip>(std::move(rt));
  return c;
}

PeerClient PeerClient::WithTimeouts(std::chrono::milliseconds limit, std::chrono::milliseconds handshake,
                                    std::chrono::milliseconds header, PeerCheck check) {
  using namespace std::chrono_literals;
  PeerClient c;
  c.limit_ = limit;
  c.handshake_ = handshake.count() > 0 ? handshake : 5000ms;
  c.header_ = header.count() > 0 ? header : 10000ms;
  const char* dial = std::getenv("VESK_RELAY_DIAL");
  c.dial_ = dial ? dial : "";
  directnet::Transport::Options o{
      .pinned = true,
      .handshakeTimeout = c.handshake_,
      .before = [](const directnet::Context& ctx) { return DialLimiter::Process().Wait(ctx); },
      .connectTo = c.dial_,
      .peerCheck = std::move(check),
      .compress = false,
      // The dial itself gets the usual 10 s, the handshake its own limit.
      .connectTimeout = 10000ms + c.handshake_,
      .headerTimeout = c.header_,
  };
  c.transport_ = std::make_shared<directnet::Transport>(std::move(o));
  return c;
}

PeerClient PeerClient::WithLimit(std::chrono::milliseconds limit, PeerCheck check) {
  using namespace std::chrono_literals;
  // A 30 s limit gives a 30 s header wait, while 8 s still gives 10 s, so there the overall limit
  // ends first.
  return WithTimeouts(limit, 5000ms, limit > 10000ms ? limit : 10000ms, std::move(check));
}

PeerClient PinnedClient(std::string pin, std::chrono::milliseconds limit) {
  // The callback owns the pin, which therefore lives as long as the client's transport needs it.
  return PeerClient::WithLimit(limit, [pin = std::move(pin)](std::string_view name, std::string_view der) {
    return CheckPinned(pin, name, der);
  });
}

void PeerClient::CloseIdle() const {
  if (transport_) transport_->CloseIdleConnections();
}

}  // namespace vesk::group
