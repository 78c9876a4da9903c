// Message parts: the display text and the agent's parts of one message.
#include "server/sessions/parts.h"

#include <sys/stat.h>

#include <algorithm>

#include "config/files.h"
#include "files/files.h"

namespace vesk::server {
namespace {

constexpr size_t kMaxParts = 200;
constexpr size_t kMaxText = 50000;  // UTF-16 units

// Tab, line feed and carriage return are not counted, so they survive in message text. Bytes from
// 0x80 up pass too, which keeps multi-byte UTF-8 intact.
bool Control(unsigned char c) {
  return c <= 0x08 || c == 0x0b || c == 0x0c || (c >= 0x0e && c <= 0x1f) || c == 0x7f;
}

std::string StripControl(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s)
    if (!Control(static_cast<unsigned char>(c))) out.push_back(c);
  return out;
}

bool UnicodeSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0d) || c == 0x20 || c == 0x85 || c == 0xa0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200a) || c == 0x2028 || c == 0x2029 || c == 0x202f || c == 0x205f || c == 0x3000;
}

// The code point that starts at `s[i]` and its length (a bad byte is itself).
std::pair<char32_t, size_t> DecodeAt(std::string_view s, size_t i) {
  unsigned char c = static_cast<unsigned char>(s[i]);
  // The lead byte gives the length; a stray continuation byte counts as one, so callers always
  // advance.
  size_t n = c < 0x80 ? 1 : c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 1;
  if (i + n > s.size()) return {c, 1};
  if (n == 1) return {c, 1};
  // The mask keeps the payload bits of the lead byte. For E3 80 80 it leaves 3, and two shifts by
  // six give 0x3000.
  char32_t cp = c & (0x3f >> (n - 1));
  for (size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3f);
  return {cp, n};
}

bool StartsWithSpace(std::string_view s) { return !s.empty() && UnicodeSpace(DecodeAt(s, 0).first); }

bool EndsWithSpace(std::string_view s) {
  if (s.empty()) return false;
  // Steps back over continuation bytes to the lead byte of the last character.
  size_t i = s.size() - 1;
  while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
  return UnicodeSpace(DecodeAt(s, i).first);
}

std::string_view TrimLeftSpace(std::string_view s) {
  while (StartsWithSpace(s)) s.remove_prefix(DecodeAt(s, 0).second);
  return s;
}

std::string_view TrimRightSpace(std::string_view s) {
  while (EndsWithSpace(s)) {
    size_t i = s.size() - 1;
    while (i > 0 && (static_cast<unsigned char>(s[i]) & 0xc0) == 0x80) --i;
    s = s.substr(0, i);
  }
  return s;
}

bool ImageExt(std::string_view path) {
  // Only the last path element is searched for a dot, so a dotted folder name does not count as an
  // extension.
  size_t sep = path.find_last_of("/\\");
  std::string_view name = sep == std::string_view::npos ? path : path.substr(sep + 1);
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos) return false;
  std::string ext(name.substr(dot));
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == ".png" || ext == ".jpg" || ext == ".jpeg" || ext == ".gif" || ext == ".webp";
}

std::string_view LastElement(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  return config::BaseOf(path);
}

BuiltMessage Refuse(std::string why) { return {.refusal = std::move(why)}; }

// The final text's checks, shared by both forms.
std::optional<std::string> CheckText(std::string_view text) {
  if (text.empty()) return "消息不能为空";
  if (jsx::Len(text) > kMaxText) return "内容过长";
  return std::nullopt;
}

}  // namespace


// A non-empty parts list is used alone and text is ignored. While looping, all collects the
// display text and cur the text since the last picture; both get the same additions except the
// picture marker.
BuiltMessage SendParts(const jsx::Value& rawParts, std::string_view text) {
  const jsx::List* list = rawParts.AsList();
  if (!list || list->empty()) {
    std::string clean = StripControl(text);
    std::string trimmed(jsx::Trim(clean));
    if (auto why = CheckText(trimmed)) return Refuse(*why);
    return {.text = std::move(trimmed)};
  }
  if (list->size() > kMaxParts) return Refuse("附件过多");

  std::string all, cur;
  std::vector<agent::Part> out;
  int n = 0;
  bool afterMention = false;
  for (const jsx::Value& el : *list) {
    if (const std::string* t = jsx::Get(el, "text").AsString()) {
      std::string clean = StripControl(*t);
      // Returning to the loop here leaves afterMention set, so a part of nothing but control
      // characters cannot swallow the pending space.
      if (clean.empty()) continue;
      if (afterMention && !StartsWithSpace(clean)) {
        all += ' ';
        cur += ' ';
      }
      all += clean;
      cur += clean;
      afterMention = false;
      continue;
    }
    std::string path = jsx::Str(jsx::Get(el, "image"));
    bool fromFile = false;
    if (path.empty()) {
      path = jsx::Str(jsx::Get(el, "file"));
      fromFile = true;
    }
    // Line breaks are tested separately because Control lets them through. An element with neither
    // image nor file has an empty path and is refused here too.
    bool clean = !path.empty() && path.front() == '/' &&
                 std::none_of(path.begin(), path.end(), [](char c) {
                   return c == '\r' || c == '\n' || Control(static_cast<unsigned char>(c));
                 });
    if (!clean) return Refuse("附件的路径无效");
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return Refuse("附件不存在：" + std::string(LastElement(path)));
    const bool dir = S_ISDIR(st.st_mode);
    // An image element that is a folder or has another extension becomes a mention instead of a
    // picture.
    if (fromFile || dir || !ImageExt(path)) {
      // Looks at all, not cur: right after a picture cur is empty, but all ends in "]" and the
      // mention still needs its space.
      if (!all.empty() && !EndsWithSpace(all)) {
        all += ' ';
        cur += ' ';
      }
      std::string mention = files::Escape(path, dir);
      all += mention;
      cur += mention;
      afterMention = true;
      continue;
    }
    if (afterMention) {
      all += ' ';
      cur += ' ';
    }
    // Pushed even when empty, so text and pictures strictly alternate: one picture gives three
    // parts, two give five.
    out.push_back({.Text = std::move(cur)});
    out.push_back({.Image = path});
    cur.clear();
    ++n;
    all += "[Image #" + std::to_string(n) + "]";
    afterMention = false;
  }
  std::string trimmed(jsx::Trim(all));
  // The limit applies to the whole display text, markers and escaped paths included.
  if (auto why = CheckText(trimmed)) return Refuse(*why);
  if (n == 0) return {.text = std::move(trimmed)};
  out.push_back({.Text = std::move(cur)});
  // Only the outer ends are trimmed, matching the trimmed display text; spaces next to pictures
  // inside the message stay. This has to follow the last push, which supplies the back element.
  out.front().Text = std::string(TrimLeftSpace(out.front().Text));
  out.back().Text = std::string(TrimRightSpace(out.back().Text));
  return {.text = std::move(trimmed), .parts = std::move(out)};
}

}  // namespace vesk::server
