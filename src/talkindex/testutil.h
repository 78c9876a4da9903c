// Shared helpers of the index tests: transcript lines.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "jsx/jsx.h"

namespace vesk::talkindex::testing {

inline std::string Q(std::string_view s) { return jsx::Quote(s); }

inline std::string UserLine(std::string_view text, std::string_view uuid,
                            std::string_view ts = "2025-01-02T03:04:05.678Z") {
  return fmt::format(
             R"({{"type":"user","uuid":{},"timestamp":{},"message":{{"role":"user","content":{}}}}})",
             Q(uuid), Q(ts), Q(text)) +
         "\n";
}

inline std::string ReplyLine(std::string_view text, std::string_view uuid,
                             std::string_view ts = "2025-01-02T03:04:06Z") {
  return fmt::format(
             R"({{"type":"assistant","uuid":{},"timestamp":{},"message":{{"content":[{{"type":"text","text":{}}}]}}}})",
             Q(uuid), Q(ts), Q(text)) +
         "\n";
}

inline std::string AgyLine(int step, std::string_view type, std::string_view content,
                           std::string_view ts = "2025-01-02T03:04:05Z") {
  return fmt::format(R"({{"step_index":{},"type":"{}","created_at":{},"content":{}}})", step, type,
                     Q(ts), Q(content)) +
         "\n";
}

}  // namespace vesk::talkindex::testing
