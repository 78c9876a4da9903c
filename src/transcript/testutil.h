// Line builders shared by the transcript tests (temporary folders come from
// testkit/testkit.h).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "jsx/jsx.h"

namespace vesk::transcript::testing {

// The result carries its own quotation marks, so the templates below place it without adding any.
inline std::string Q(std::string_view s) { return jsx::Quote(s); }

// One Claude Code user line whose content is a plain text.
inline std::string UserLine(std::string_view text, std::string_view ts = "2025-01-02T03:04:05.678Z") {
  // Doubled braces come out of fmt as single ones. The closing line feed matters because the
  // readers take complete lines only.
  return fmt::format(R"({{"type":"user","timestamp":{},"message":{{"role":"user","content":{}}}}})",
                     Q(ts), Q(text)) + "\n";
}

// The message id is fixed, so several of these lines in one transcript share the id "m1".
inline std::string AssistantText(std::string_view text, std::string_view ts = "2025-01-02T03:04:06Z") {
  return fmt::format(
             R"({{"type":"assistant","timestamp":{},"message":{{"id":"m1","content":[{{"type":"text","text":{}}}]}}}})",
             Q(ts), Q(text)) + "\n";
}

// `inputJSON` goes in as it stands and must be valid JSON, whereas `id` and `name` are quoted
// here.
inline std::string ToolUse(std::string_view id, std::string_view name, std::string_view inputJSON,
                           std::string_view ts = "2025-01-02T03:04:07Z") {
  return fmt::format(
             R"({{"type":"assistant","timestamp":{},"message":{{"content":[{{"type":"tool_use","id":{},"name":{},"input":{}}}]}}}})",
             Q(ts), Q(id), Q(name), inputJSON) + "\n";
}

// `id` must equal that of the ToolUse line it answers. `extra` is inserted raw after the message
// object, so a non-empty value has to start with a comma, as in `,"k":1`.
inline std::string ToolResult(std::string_view id, std::string_view text, bool isError = false,
                              std::string_view extra = "",
                              std::string_view ts = "2025-01-02T03:04:08Z") {
  return fmt::format(
             R"({{"type":"user","timestamp":{},"message":{{"content":[{{"type":"tool_result","tool_use_id":{},"content":{},"is_error":{}}}]}}{}}})",
             Q(ts), Q(id), Q(text), isError ? "true" : "false", extra) + "\n";
}

// Differs from AssistantText by the top-level error flag and by having no message id.
inline std::string ApiError(std::string_view text, std::string_view ts = "2025-01-02T03:04:09Z") {
  return fmt::format(
             R"({{"type":"assistant","isApiErrorMessage":true,"timestamp":{},"message":{{"content":[{{"type":"text","text":{}}}]}}}})",
             Q(ts), Q(text)) + "\n";
}

// Turns three bytes into four characters and pads the last group: the single byte "M" becomes
// "TQ==".
inline std::string Base64(std::string_view in) {
  static constexpr char kAlpha[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // The casts to uint8_t keep bytes from 0x80 up from being sign-extended over their neighbours.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += kAlpha[v & 63];
  }
  if (i + 1 == in.size()) {
    uint32_t v = uint8_t(in[i]) << 16;
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == in.size()) {
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8);
    out += kAlpha[v >> 18];
    out += kAlpha[(v >> 12) & 63];
    out += kAlpha[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

// The first bytes of a PNG of the given size (enough for its header).
inline std::string PngHeader(uint32_t w, uint32_t h) {
  std::string b("\x89PNG\r\n\x1a\n", 8);
  // The explicit length keeps the zero bytes, at the first of which a plain literal would end. The
  // length field 0x0d is 13: two four-byte sizes plus the five bytes added below.
  b += std::string("\0\0\0\x0dIHDR", 8);
  // Sizes are written high byte first: 640 becomes 00 00 02 80.
  for (uint32_t v : {w, h}) {
    b.push_back(char(v >> 24));
    b.push_back(char(v >> 16));
    b.push_back(char(v >> 8));
    b.push_back(char(v));
  }
  b += std::string("\x08\x06\0\0\0", 5);
  b += std::string("\0\0\0\0", 4);  // crc (not checked)
  return b;
}

// Gives a content block, not a line: it has no line feed and belongs inside a message's content
// array. `bytes` are raw and get encoded here.
inline std::string ImageBlock(std::string_view bytes, std::string_view media = "image/png") {
  return fmt::format(R"({{"type":"image","source":{{"type":"base64","media_type":{},"data":{}}}}})",
                     Q(media), Q(Base64(bytes)));
}

}  // namespace vesk::transcript::testing
