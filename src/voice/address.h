// The addresses of the recognition services: which one a request goes to,
// and the rules of an isolated instance (`VESK_HOME` set), which has no
// default address and reaches organisation servers only on this computer
// unless `VESK_VOICE_ALLOW_REMOTE` is set.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::voice {

struct Config;

// The speech service's own addresses, for an instance that is not isolated.
inline constexpr std::string_view kDefaultFlashEndpoint =
    "https://openspeech.bytedance.com/api/v3/auc/bigmodel/recognize/flash";
inline constexpr std::string_view kDefaultStreamEndpoint = "wss://openspeech.bytedance.com/api/v3/sauc/bigmodel_async";

// The marker of a stream that failed before its first text, on which
// callers fall back to one-shot recognition. Its text leads, `detail`
// following after "：" (`rest` as it is); the marker itself is the code
// kUnsupported, which no other failure of this component carries, so it
// survives every wrap that keeps the code. Test with `IsStreamUnsupported`,
// never by text.
inline constexpr std::string_view kStreamUnsupportedText = "暂不支持流式识别，已切换为单次识别";
Error ErrStreamUnsupported(std::string_view detail = {});
Error StreamUnsupportedWith(std::string_view rest);
bool IsStreamUnsupported(const Error& err);

// `VESK_HOME` is set: an isolated instance.
bool isolatedInstance();
// Empty passes; a control byte, a scheme other than http or https, no
// host, or http to a host other than this computer fails.
[[nodiscard]] Status validateHTTPURL(std::string_view address);
// The same with ws and wss allowed too (letter case ignored; ws, like http,
// only to this computer).
[[nodiscard]] Status validateWSOrHTTPURL(std::string_view address);
// "localhost" or a loopback address (127.0.0.0/8, ::1), trimmed, any case.
bool isLoopbackHost(std::string_view host);
// Trimmed, without bytes below 32 or 127, trimmed again.
std::string cleanHeaderValue(std::string_view text);
// The host name of an address (no port, no brackets); "" when it does not
// parse.
std::string hostOf(std::string_view address);
// ws and wss kept, http → ws, https → wss, written out again; ws only to
// this computer.
[[nodiscard]] Result<std::string> toWebSocketURL(std::string_view address);

// The organisation address to call: checked, and on an isolated instance
// only a loopback host unless remote ones are allowed.
[[nodiscard]] Result<std::string> resolveOrgURL(std::string_view address);
// The organisation's stream address: its own, or the transcription
// address ending in "/voice/transcribe" with "/voice/stream" in its place;
// under the same isolation rule.
[[nodiscard]] Result<std::string> resolveOrgStreamURL(const Config& c);
// The speech service's stream address: `given`, else
// `VESK_VOICE_STREAM_ENDPOINT`, else the default when not isolated.
[[nodiscard]] Result<std::string> resolveStreamEndpoint(std::string_view given);
// The one-shot address: `given`, else `VESK_VOICE_ENDPOINT`, else the
// default when not isolated; http only to this computer.
[[nodiscard]] Result<std::string> resolveFlashEndpoint(std::string_view given);

}  // namespace vesk::voice
