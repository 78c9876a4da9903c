// What one-shot and streaming recognition share about the two services:
// how their refusals read, the redaction of every text taken from them,
// request ids, and the silent clip of the connection test.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "voice/corpus.h"

namespace vesk::voice {

struct Config;

// A clip holds 1 byte to 6 MB; a reply's body is read up to 2 MiB.
inline constexpr size_t kMaxClip = 6291456;
inline constexpr size_t kMaxReplyBody = size_t{2} << 20;
inline constexpr std::string_view kRedacted = "[已脱敏]";

inline constexpr std::string_view kRateLimitedText = "语音识别请求过于频繁，请稍后重试";
inline constexpr std::string_view kOrgExpiredText = "组织语音凭证已失效，请在设置中重新同步";
inline constexpr std::string_view kCanceledText = "语音识别已取消";

// Every occurrence of `secret` replaced by "[已脱敏]"; a result past 160
// bytes cut there (back to the last whole UTF-8 character) and "…" added.
std::string sanitizeSecret(std::string_view text, std::string_view secret);

// A fresh version 4 UUID, lower-case 8-4-4-4-12, from the secure source.
std::string randomUUID();

// `ms` of silence as a canonical 16 kHz, 16-bit mono WAV clip (300 ms for
// 0 or less).
std::string SilentWAV(int ms);

// An HTTP 401 or 403, a status code the services use for a bad key or a
// resource not opened, or a message saying so.
bool isAuthOrResourceError(int httpStatus, std::string_view statusCode, std::string_view message);

// A reply body's "message", else its text "error", redacted of `key`; ""
// for none or a body that is no such record.
std::string extractBodyMessage(std::string_view body, std::string_view key);
// The organisation's "error", else "message", redacted of `token`.
std::string extractOrgErrorMessage(std::string_view body, std::string_view token);
// The organisation's 403: the user's right switched off, voice not enabled
// for the organisation, or its own message.
Error formatOrgForbiddenError(std::string_view body, std::string_view token);

// The JSON body of the cloud one-shot request, the clip in base64 written
// straight into it (the largest clip makes about 8 MB).
std::string doubaoRequestBody(std::string_view wav, const std::optional<Corpus>& corpus);

// Why nothing can recognise with these settings (normalised): by the mode
// and what is known of the organisation.
Error unconfiguredVoiceError(const Config& c);

// Standard base64 with padding.
std::string base64Std(std::string_view bytes);

}  // namespace vesk::voice
