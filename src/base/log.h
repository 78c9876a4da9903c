// One-line logging. The service installs a sink (stdout plus the doctor's
// ring buffer); until then lines go to standard error.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include <fmt/format.h>

namespace vesk {

using LogSink = std::function<void(std::string_view line)>;

// Replaces the process-wide sink; an empty function restores the default.
void SetLogSink(LogSink sink);

// Writes one line (without its line break) through the sink.
void Log(std::string_view line);

template <class... Args>
void Logf(fmt::format_string<Args...> f, Args&&... args) {
  Log(fmt::format(f, std::forward<Args>(args)...));
}

}  // namespace vesk
