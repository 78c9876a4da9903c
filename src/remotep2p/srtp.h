// SRTP and SRTCP with the keys of the link's DTLS handshake (RFC 5764,
// AES-128 counter mode with an 80-bit HMAC-SHA1 tag).
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::remotep2p {

inline constexpr std::string_view kSrtpProfile = "SRTP_AES128_CM_SHA1_80";
inline constexpr size_t kSrtpKeyingBytes = 60;  // two keys of 16 bytes, two salts of 14

class SrtpSession {
 public:
  // `keying` is the exported "EXTRACTOR-dtls_srtp" material; the DTLS client
  // sends with the client's half.
  static Result<std::unique_ptr<SrtpSession>> make(std::string_view keying, bool client);
  ~SrtpSession();

  Result<std::string> protectRtp(std::string_view packet);
  Result<std::string> protectRtcp(std::string_view packet);
  Result<std::string> unprotectRtcp(std::string_view packet);
  Result<std::string> unprotectRtp(std::string_view packet);

 private:
  SrtpSession() = default;
  std::mutex mu_;  // libsrtp's contexts are not safe across threads
  void* tx_ = nullptr;
  void* rx_ = nullptr;
};

}  // namespace vesk::remotep2p
