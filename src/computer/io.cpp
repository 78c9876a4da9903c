#include "computer/io.h"

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

namespace vesk::computer {
namespace {

constexpr std::string_view kEOF = "EOF";
constexpr std::string_view kUnexpectedEOF = "unexpected EOF";

// Length of the valid UTF-8 sequence of two to four bytes at `s`, else 0.
size_t Utf8Run(std::string_view s) {
  const auto b = [&](size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char c = b(0);
  size_t n = 0;
  uint32_t cp = 0;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
    cp = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    cp = c & 0x0F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    cp = c & 0x07;
  } else {
    return 0;
  }
  if (s.size() < n) return 0;
  for (size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return 0;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  if ((n == 3 && cp < 0x800) || (n == 4 && (cp < 0x10000 || cp > 0x10FFFF)) || (cp >= 0xD800 && cp <= 0xDFFF))
    return 0;
  return n;
}

}  // namespace

Result<size_t> StringReader::Read(char* out, size_t n) {
  const size_t k = std::min(n, in_.size());
  if (k > 0) std::memcpy(out, in_.data(), k);
  in_.remove_prefix(k);
  return k;
}

Error EndOfStream() { return Error(Code::kUnavailable, std::string(kEOF)); }
bool IsEndOfStream(const Error& e) { return e.code == Code::kUnavailable && e.message == kEOF; }
Error UnexpectedEnd() { return Error(Code::kInvalid, std::string(kUnexpectedEOF)); }
bool IsUnexpectedEnd(const Error& e) { return e.code == Code::kInvalid && e.message == kUnexpectedEOF; }

Status ReadFull(ByteReader& r, char* out, size_t n, ReadAt at) {
  size_t got = 0;
  while (got < n) {
    Result<size_t> k = r.Read(out + got, n - got);
    if (!k) return Fail(std::move(k).error());
    if (*k == 0) return Fail(got == 0 && at == ReadAt::kPacketStart ? EndOfStream() : UnexpectedEnd());
    got += *k;
  }
  return {};
}

std::string QuoteBytes(std::string_view b) {
  std::string out = "\"";
  for (size_t i = 0; i < b.size();) {
    const unsigned char c = static_cast<unsigned char>(b[i]);
    if (c >= 0x80) {
      if (size_t n = Utf8Run(b.substr(i)); n > 0) {
        out.append(b.substr(i, n));
        i += n;
      } else {
        out += fmt::format("\\x{:02x}", c);
        ++i;
      }
      continue;
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7F) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace vesk::computer
