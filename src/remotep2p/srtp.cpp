/*
 * Encrypts what one end of a DTLS-keyed link sends and decrypts what it receives. `make` cuts the
 * exported bytes into a key and a salt per end and builds one libsrtp context per direction. The
 * four packet methods share `apply`, which works on a copy of the packet and holds the session's
 * mutex only around the libsrtp call.
 */
#include "remotep2p/srtp.h"

#include <srtp2/srtp.h>

#include <cstring>

namespace vesk::remotep2p {
namespace {

bool initSrtp() {
  // The static is initialised once per process, even with concurrent callers; a failed start is
  // remembered and fails later sessions too.
  static const bool ok = srtp_init() == srtp_err_status_ok;
  return ok;
}

Result<srtp_t> create(std::string_view key, std::string_view salt, bool outbound) {
  unsigned char master[30];
  // The copies trust their views: 16 and 14 bytes must be there, which `make` ensures by checking
  // the total length first.
  std::memcpy(master, key.data(), 16);
  std::memcpy(master + 16, salt.data(), 14);
  srtp_policy_t p{};
  srtp_crypto_policy_set_rtp_default(&p.rtp);
  srtp_crypto_policy_set_rtcp_default(&p.rtcp);
  p.ssrc.type = outbound ? ssrc_any_outbound : ssrc_any_inbound;
  p.key = master;
  p.window_size = 1024;
  p.allow_repeat_tx = 1;
  srtp_t s = nullptr;
  srtp_err_status_t err = srtp_create(&s, &p);
  // The stack copy is wiped on failure as well, before the error is looked at.
  std::memset(master, 0, sizeof master);
  if (err != srtp_err_status_ok) return Fail(Code::kUnknown, "srtp: cannot create session");
  return s;
}

}  // namespace

Result<std::unique_ptr<SrtpSession>> SrtpSession::make(std::string_view keying, bool client) {
  if (keying.size() != kSrtpKeyingBytes) return Fail(Code::kInvalid, "srtp: keying material");
  if (!initSrtp()) return Fail(Code::kUnknown, "srtp: init");
  // Layout: client key 0-15, server key 16-31, client salt 32-45, server salt 46-59.
  std::string_view clientKey = keying.substr(0, 16), serverKey = keying.substr(16, 16);
  std::string_view clientSalt = keying.substr(32, 14), serverSalt = keying.substr(46, 14);
  std::unique_ptr<SrtpSession> s(new SrtpSession());
  s->tx_ = TRY(create(client ? clientKey : serverKey, client ? clientSalt : serverSalt, true));
  s->rx_ = TRY(create(client ? serverKey : clientKey, client ? serverSalt : clientSalt, false));
  return s;
}

SrtpSession::~SrtpSession() {
  if (tx_) srtp_dealloc(static_cast<srtp_t>(tx_));
  if (rx_) srtp_dealloc(static_cast<srtp_t>(rx_));
}

namespace {
template <class Fn>
Result<std::string> apply(std::mutex& mu, void* ctx, std::string_view in, size_t room, Fn fn, const char* what) {
  // libsrtp works in place and appends, so `room` is spare space; a 19-byte RTP packet comes back
  // as 29.
  std::string buf(in.size() + room, '\0');
  std::memcpy(buf.data(), in.data(), in.size());
  int len = static_cast<int>(in.size());
  srtp_err_status_t err;
  {
    std::lock_guard lk(mu);
    err = fn(static_cast<srtp_t>(ctx), buf.data(), &len);
  }
  if (err != srtp_err_status_ok) return Fail(Code::kInvalid, std::string("srtp: ") + what);
  buf.resize(static_cast<size_t>(len));
  return buf;
}
}  // namespace

Result<std::string> SrtpSession::protectRtp(std::string_view p) {
  return apply(mu_, tx_, p, SRTP_MAX_TRAILER_LEN, srtp_protect, "protect");
}
Result<std::string> SrtpSession::protectRtcp(std::string_view p) {
  // SRTCP also appends a 4-byte index word.
  return apply(mu_, tx_, p, SRTP_MAX_TRAILER_LEN + 4, srtp_protect_rtcp, "protect rtcp");
}
Result<std::string> SrtpSession::unprotectRtcp(std::string_view p) {
  return apply(mu_, rx_, p, 0, srtp_unprotect_rtcp, "unprotect rtcp");
}
Result<std::string> SrtpSession::unprotectRtp(std::string_view p) {
  return apply(mu_, rx_, p, 0, srtp_unprotect, "unprotect");
}

}  // namespace vesk::remotep2p
