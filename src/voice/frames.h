// The binary frames of streaming recognition: every WebSocket message holds
// one frame, a 4-byte header (version and header size, message type and
// flags, serialisation and compression), a big-endian sequence number where
// the type carries one, a payload size and the payload, gzip'ed or plain.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "voice/corpus.h"

namespace vesk::voice {

// Incoming messages and inflated payloads are limited to 2 MiB.
inline constexpr size_t kMaxStreamPayload = size_t{2} << 20;

// Gzip at the default level.
[[nodiscard]] Result<std::string> gzipCompress(std::string_view data);
// Inflates reading no more than `limit` + 1 bytes: "语音响应体超过大小限制"
// past the limit, the inflater's own text for a damaged stream.
[[nodiscard]] Result<std::string> gunzipLimited(std::string_view data, size_t limit);

// The request that opens a stream (type 1, flags 1, JSON, sequence 1); the
// payload gzip'ed when `compress` and not empty.
[[nodiscard]] Result<std::string> encodeFullClientRequest(std::string_view json, bool compress);
// An audio frame (type 2) with sequence `seq` (flags 1), or the last one
// (flags 3) with the sequence negated, a `seq` of 0 or less counting as 1.
[[nodiscard]] Result<std::string> encodeAudioOnlyRequest(std::string_view audio, int32_t seq, bool last,
                                                         bool compress);

// The JSON of the opening request: PCM of 16 kHz, 16 bits, one channel, the
// "bigmodel" with its options, and the corpus when there is one.
[[nodiscard]] Result<std::string> streamRequestJSON(const std::optional<Corpus>& corpus);

struct ServerFrame {
  int msgType = 0, flags = 0;  // 4-bit values
  int32_t seq = 0;
  bool final = false;    // the last result (flags 2 or 3, or a negative sequence)
  bool isError = false;  // an error frame, or a result whose code is not success
  uint32_t code = 0;
  std::string message;  // of an error, redacted and shortened
  std::string text;     // recognised so far, trimmed
};

// Reads a frame from the service; `secret` is removed from every message
// taken from it. Fails with "语音流帧长度无效", "语音流帧头无效",
// "语音流序列号截断", "语音流数据不完整", "语音流数据异常",
// "语音流识别结果解析失败" or the inflater's failure.
[[nodiscard]] Result<ServerFrame> decodeServerFrame(std::string_view frame, std::string_view secret);

}  // namespace vesk::voice
