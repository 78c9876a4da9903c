// Content types from a file's first bytes: the picture signatures the store
// trusts, and the WHATWG MIME Sniffing Standard's rules for an unknown type
// (without the scriptable-content exemption), for what has no other type.
#include <algorithm>
#include <array>

#include "base/strings.h"
#include "files/files.h"

namespace vesk::files {
namespace {

// One pattern of the standard: bytes where the mask is 0xFF must match,
// leading white space is skipped when `ws` is set.
struct Pattern {
  // `mask` must be at least as long as `bytes`, for Matches indexes both together. Where the mask
  // is zero the pattern byte must be zero too, since it is compared with the masked input.
  std::string_view bytes, mask, type;
  bool ws = false;
};

bool IsWS(unsigned char c) { return c == 0x09 || c == 0x0A || c == 0x0C || c == 0x0D || c == 0x20; }

// White space is skipped only for patterns that ask for it; the others must match from the very
// first byte.
bool Matches(std::string_view head, const Pattern& p) {
  size_t at = 0;
  if (p.ws)
    while (at < head.size() && IsWS(static_cast<unsigned char>(head[at]))) ++at;
  // `at` never exceeds the size, so the subtraction cannot wrap. A head shorter than the pattern
  // does not match.
  if (head.size() - at < p.bytes.size()) return false;
  for (size_t i = 0; i < p.bytes.size(); ++i) {
    const auto m = static_cast<unsigned char>(p.mask[i]);
    // For "RIFF", four length bytes and "WAVE", the zero mask turns any length into zeros, which
    // equal the pattern's zeros.
    if ((static_cast<unsigned char>(head[at + i]) & m) != static_cast<unsigned char>(p.bytes[i])) return false;
  }
  return true;
}

// "<TAG" followed by a tag-terminating byte (space or ">"), any case.
bool HtmlTag(std::string_view head, std::string_view tag) {
  size_t at = 0;
  while (at < head.size() && IsWS(static_cast<unsigned char>(head[at]))) ++at;
  // The extra one is for the terminating byte: a head that ends right after "<P" is not a match.
  if (head.size() - at < tag.size() + 1) return false;
  for (size_t i = 0; i < tag.size(); ++i) {
    const char c = head[at + i];
    // Only the input is raised to upper case, so the tags in the table must be written in upper
    // case.
    if ((c >= 'a' && c <= 'z' ? c - 32 : c) != tag[i]) return false;
  }
  const char end = head[at + tag.size()];
  return end == ' ' || end == '>';
}

using namespace std::string_view_literals;
constexpr std::string_view kFF4 = "\xFF\xFF\xFF\xFF"sv;

// Tried from the top, and the first match wins. The sv suffix keeps the zero bytes, where a plain
// literal would end at the first. Some literals are split because a hex escape takes every hex
// digit after it: the "A" of "AIFF" would join the \x00 before it.
const Pattern kPatterns[] = {
    {"<?xml"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "text/xml", true},
    {"%PDF-"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/pdf"},
    {"%!PS-Adobe-"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/postscript"},
    {"\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"},
    {"\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"},
    {"\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"},
    {"\x00\x00\x01\x00"sv, kFF4, "image/x-icon"},
    {"\x00\x00\x02\x00"sv, kFF4, "image/x-icon"},
    {"BM"sv, "\xFF\xFF"sv, "image/bmp"},
    {"GIF87a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"GIF89a"sv, "\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/gif"},
    {"RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/webp"},
    {"\x89PNG\r\n\x1A\n"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "image/png"},
    {"\xFF\xD8\xFF"sv, "\xFF\xFF\xFF"sv, "image/jpeg"},
    {"FORM\x00\x00\x00\x00"
     "AIFF"sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"},
    {"ID3"sv, "\xFF\xFF\xFF"sv, "audio/mpeg"},
    {"OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"},
    {"MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"},
    {"RIFF\x00\x00\x00\x00"
     "AVI "sv,
     "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"},
    {"RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"},
    {"\x1A\x45\xDF\xA3"sv, kFF4, "video/webm"},
    {"wOFF"sv, kFF4, "font/woff"},
    {"wOF2"sv, kFF4, "font/woff2"},
    {"\x00\x01\x00\x00"sv, kFF4, "font/ttf"},
    {"OTTO"sv, kFF4, "font/otf"},
    {"ttcf"sv, kFF4, "font/collection"},
    {"\x1F\x8B\x08"sv, "\xFF\xFF\xFF"sv, "application/x-gzip"},
    {"PK\x03\x04"sv, kFF4, "application/zip"},
    {"Rar!\x1A\x07\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
    {"Rar!\x1A\x07\x01\x00"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "application/x-rar-compressed"},
    {"\x00\x61\x73\x6D"sv, kFF4, "application/wasm"},
};

constexpr std::string_view kHtmlTags[] = {"<!DOCTYPE HTML", "<HTML", "<HEAD", "<SCRIPT", "<IFRAME", "<H1", "<DIV",
                                          "<FONT", "<TABLE", "<A", "<STYLE", "<TITLE", "<B", "<BODY", "<BR", "<P"};

// "ftyp" at offset 4 of a box whose size covers it, with an "mp4" brand.
bool Mp4(std::string_view h) {
  // Twelve bytes cover the box size, "ftyp" and the major brand, so the fixed offsets below stay
  // in range.
  if (h.size() < 12) return false;
  const uint32_t box = static_cast<uint32_t>(static_cast<unsigned char>(h[0])) << 24 |
                       static_cast<uint32_t>(static_cast<unsigned char>(h[1])) << 16 |
                       static_cast<uint32_t>(static_cast<unsigned char>(h[2])) << 8 |
                       static_cast<uint32_t>(static_cast<unsigned char>(h[3]));
  // The size is big-endian and must fit in the head, which also bounds the brand loop: 00 00 00 18
  // is 24, so brands at 16 and 20 are looked at.
  if (box > h.size() || box % 4 != 0 || h.substr(4, 4) != "ftyp") return false;
  if (h.substr(8, 3) == "mp4") return true;
  // Starts at 16 because bytes 12 to 15 hold the minor version, not a brand.
  for (size_t at = 16; at + 3 <= box; at += 4)
    if (h.substr(at, 3) == "mp4") return true;
  return false;
}

// Tab, line feed, form feed, carriage return and escape are not counted, nor are bytes from 0x80
// up, so UTF-8 text stays text.
bool Binary(unsigned char c) {
  return c <= 0x08 || c == 0x0B || (c >= 0x0E && c <= 0x1A) || (c >= 0x1C && c <= 0x1F);
}

}  // namespace

std::pair<std::string, std::string> SniffImageMIME(std::string_view b) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return {"image/png", ".png"};
  if (b.starts_with("\xFF\xD8\xFF")) return {"image/jpeg", ".jpg"};
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return {"image/gif", ".gif"};
  // The length must be tested first: substr(8, 4) throws when the view is shorter than 8 bytes.
  if (b.size() >= 12 && b.starts_with("RIFF") && b.substr(8, 4) == "WEBP") return {"image/webp", ".webp"};
  return {};
}

// Goes from specific to general: HTML, signatures, MP4, then binary or text. An empty head matches
// nothing and has no binary byte, so it comes out as plain text.
std::string SniffContent(std::string_view head) {
  head = head.substr(0, 512);
  for (std::string_view tag : kHtmlTags)
    if (HtmlTag(head, tag)) return "text/html; charset=utf-8";
  // A comment opener needs no terminating byte after it, so it cannot go through HtmlTag.
  if (size_t at = head.find_first_not_of(" \t\n\f\r"); at != std::string_view::npos && head.substr(at, 4) == "<!--")
    return "text/html; charset=utf-8";
  for (const Pattern& p : kPatterns)
    if (Matches(head, p)) return std::string(p.type);
  if (Mp4(head)) return "video/mp4";
  if (std::any_of(head.begin(), head.end(), [](char c) { return Binary(static_cast<unsigned char>(c)); }))
    return "application/octet-stream";
  return "text/plain; charset=utf-8";
}

// Content decides before the name, so JPEG bytes in a file called x.png give image/jpeg. The
// extension is a fallback for when the bytes settle nothing.
std::string DetectImageMIME(std::string_view b, std::string_view name) {
  if (std::string t = SniffImageMIME(b).first; !t.empty()) return t;
  if (!b.empty()) {
    const std::string s = SniffContent(b);
    // Other answers, image/bmp among them, do not count here and fall through to the name.
    if (s == "image/gif" || s == "image/png" || s == "image/jpeg" || s == "image/webp") return s;
  }
  const size_t dot = name.rfind('.');
  // A separator after the last dot means the dot belongs to a folder: "a.b/c" has no extension.
  if (dot == std::string_view::npos || name.find_first_of("/\\", dot) != std::string_view::npos) return {};
  const std::string e = AsciiLower(name.substr(dot));
  if (e == ".gif") return "image/gif";
  if (e == ".jpg" || e == ".jpeg") return "image/jpeg";
  if (e == ".png") return "image/png";
  if (e == ".webp") return "image/webp";
  return {};
}

}  // namespace vesk::files
