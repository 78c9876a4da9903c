// Measuring recognised audio: how long a WAV clip lasts, and the duration
// the speech service reports in the last frame of a stream.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::voicemeter {

// One counter pair of the usage ledger.
struct Usage {
  int64_t calls = 0;
  double seconds = 0;
  bool operator==(const Usage&) const = default;
};

// The clip's duration from its "fmt " byte rate and its "data" size; 0 when
// the bytes are no RIFF/WAVE clip, a chunk runs past the end, or no "data"
// chunk follows a "fmt " chunk with a byte rate.
double WAVSeconds(std::string_view wav);

// The audio duration in ms that a final full server response reports
// ("audio_info" → "duration"); 0 for any other frame, a damaged one, or a
// payload past 2 MiB once inflated.
int64_t StreamDurationMS(std::string_view frame);

// The gzip data inflated, or nothing for a damaged stream or one that
// inflates to more than `limit` bytes.
std::optional<std::string> Gunzip(std::string_view data, size_t limit);
// The same with the reason: "语音响应体超过大小限制" (kTooLarge) once more than
// `limit` bytes come out (no more than `limit` + 1 are inflated), else the
// inflater's own text ("gzip: …") for a damaged or cut stream.
[[nodiscard]] Result<std::string> GunzipLimited(std::string_view data, size_t limit);

}  // namespace vesk::voicemeter
