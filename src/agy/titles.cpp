#include "agy/titles.h"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <mutex>

#include <fmt/format.h>

#include "agy/paths.h"
#include "config/files.h"
#include "jsx/jsx.h"
#include "transcript/text.h"

namespace vesk::agy {
namespace {

constexpr int64_t kMaxAnnotationBytes = 65536;

std::mutex annotationMu;
std::mutex trustMu;

std::string annotationPath(std::string_view home, std::string_view id) {
  return config::CleanPath(home) + "/annotations/" + std::string(id) + ".pbtxt";
}

bool isOctal(char c) { return c >= '0' && c <= '7'; }
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void appendUTF8(std::string& out, char32_t c) {
  if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
  out += transcript::utf8(std::u32string_view(&c, 1));
}

// Decodes the quoted string starting at `s[i]` (the quote); advances `i`
// past its closing quote. False for a bad escape or a missing close.
bool decodeOne(std::string_view s, size_t& i, std::string& out) {
  const char quote = s[i++];
  while (i < s.size()) {
    const char c = s[i];
    if (c == quote) {
      ++i;
      return true;
    }
    if (c != '\\') {
      out += c;
      ++i;
      continue;
    }
    if (++i >= s.size()) return false;
    const char e = s[i];
    switch (e) {
      case 'a':
        out += '\a';
        ++i;
        continue;
      case 'b':
        out += '\b';
        ++i;
        continue;
      case 'f':
        out += '\f';
        ++i;
        continue;
      case 'n':
        out += '\n';
        ++i;
        continue;
      case 'r':
        out += '\r';
        ++i;
        continue;
      case 't':
        out += '\t';
        ++i;
        continue;
      case 'v':
        out += '\v';
        ++i;
        continue;
      case '"':
      case '\'':
      case '?':
      case '\\':
        out += e;
        ++i;
        continue;
      default:
        break;
    }
    if (isOctal(e)) {
      int v = 0, n = 0;
      while (n < 3 && i < s.size() && isOctal(s[i])) {
        v = v * 8 + (s[i] - '0');
        ++i;
        ++n;
      }
      if (v > 255) return false;
      out += static_cast<char>(v);
      continue;
    }
    if (e == 'x' || e == 'X') {
      ++i;
      int v = 0, n = 0;
      while (n < 2 && i < s.size() && hexValue(s[i]) >= 0) {
        v = v * 16 + hexValue(s[i]);
        ++i;
        ++n;
      }
      if (n == 0) return false;
      out += static_cast<char>(v);
      continue;
    }
    if (e == 'u' || e == 'U') {
      const size_t want = e == 'u' ? 4 : 8;
      ++i;
      if (s.size() - i < want) return false;
      char32_t v = 0;
      for (size_t k = 0; k < want; ++k) {
        const int h = hexValue(s[i + k]);
        if (h < 0) return false;
        v = v * 16 + static_cast<char32_t>(h);
      }
      i += want;
      appendUTF8(out, v);
      continue;
    }
    out += e;  // any other escaped character stands for itself
    ++i;
  }
  return false;
}

size_t skipBlanks(std::string_view s, size_t i) {
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return i;
}

// The value text after "title" and its ":" of a title line.
std::string_view titleValue(std::string_view line) {
  std::string_view t = jsx::Trim(line);
  size_t i = skipBlanks(t, 5);
  return t.substr(i + 1);
}

}  // namespace

std::string NormalizeTitle(std::string_view text) {
  std::u32string out;
  for (char32_t c : transcript::runes(text)) {
    if (c == '\t' || c == '\r' || c == '\n') {
      out += U' ';
    } else if (c >= 0x20 && c != 0x7F) {
      out += c;
    }
  }
  return std::string(jsx::Trim(transcript::utf8(out)));
}

std::string encodeProtoString(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    const auto b = static_cast<unsigned char>(ch);
    switch (ch) {
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      default:
        if (b < 0x20 || b == 0x7F) {
          out += fmt::format("\\x{:02x}", b);
        } else {
          out += ch;
        }
    }
  }
  return out + "\"";
}

std::pair<std::string, bool> decodeProtoStrings(std::string_view value) {
  std::string out;
  bool any = false;
  size_t i = 0;
  for (;;) {
    i = skipBlanks(value, i);
    if (i >= value.size() || (value[i] != '"' && value[i] != '\'')) break;
    if (!decodeOne(value, i, out)) return {"", false};
    any = true;
  }
  if (!any) return {"", false};
  return {out, true};
}

bool isTitleLine(std::string_view line) {
  std::string_view t = jsx::Trim(line);
  if (t.size() < 5 || !t.starts_with("title")) return false;
  size_t i = skipBlanks(t, 5);
  return i < t.size() && t[i] == ':';
}

int braceDelta(std::string_view line) {
  int delta = 0;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      if (c == '\\') {
        ++i;
      } else if (c == quote) {
        quote = 0;
      }
      continue;
    }
    if (c == '"' || c == '\'') {
      quote = c;
    } else if (c == '#') {
      break;
    } else if (c == '{') {
      ++delta;
    } else if (c == '}') {
      --delta;
    }
  }
  return delta;
}

namespace {

// Calls `fn(line, depth)` for every line with the depth at its start.
template <class Fn>
void walkLines(const std::vector<std::string_view>& lines, Fn&& fn) {
  int depth = 0;
  for (std::string_view line : lines) {
    fn(line, depth);
    depth = std::max(0, depth + braceDelta(line));
  }
}

std::vector<std::string_view> splitLines(std::string_view text) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t nl = text.find('\n', start);
    out.push_back(text.substr(start, nl == std::string_view::npos ? nl : nl - start));
    if (nl == std::string_view::npos) return out;
    start = nl + 1;
  }
}

}  // namespace

std::string parseAnnotationTitle(std::string_view text) {
  std::string found;
  walkLines(splitLines(text), [&](std::string_view line, int depth) {
    if (!found.empty() || depth != 0 || !isTitleLine(line)) return;
    auto [decoded, ok] = decodeProtoStrings(titleValue(line));
    if (ok) found = NormalizeTitle(decoded);
  });
  return found;
}

std::string annotationTitleIn(std::string_view home, std::string_view id) {
  if (home.empty() || !ValidSessionID(id)) return {};
  const std::string path = annotationPath(home, id);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size > kMaxAnnotationBytes)
    return {};
  Result<std::string> text = config::ReadFile(path);
  if (!text || static_cast<int64_t>(text->size()) > kMaxAnnotationBytes) return {};
  return parseAnnotationTitle(*text);
}

std::string annotationTitleOf(const std::vector<std::string>& homes, std::string_view id) {
  if (!ValidSessionID(id)) return {};
  for (const std::string& home : homes) {
    if (std::string t = annotationTitleIn(home, id); !t.empty()) return t;
  }
  return {};
}

std::string AnnotationTitle(std::string_view id) {
  if (!ValidSessionID(id)) return {};
  return annotationTitleOf(sessionHomes(), id);
}

std::string upsertAnnotationTitle(std::string_view text, std::string_view title) {
  const std::string line = "title:" + encodeProtoString(title);
  if (text.empty()) return line + "\n";
  std::vector<std::string_view> lines = splitLines(text);
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  std::vector<std::string_view> out;
  bool replaced = false;
  walkLines(lines, [&](std::string_view l, int depth) {
    if (depth == 0 && isTitleLine(l)) {
      if (!replaced) out.push_back(line);
      replaced = true;
      return;
    }
    out.push_back(l);
  });
  if (!replaced) out.push_back(line);
  std::string result;
  for (std::string_view l : out) {
    result += l;
    result += '\n';
  }
  return result;
}

Status WriteAnnotationTitle(std::string_view id, std::string_view title) {
  if (!ValidSessionID(id))
    return Fail(Code::kInvalid, "无效的 Antigravity 会话编号：" + jsx::Quote(id));
  std::string home = WritableSessionHome(id);
  if (home.empty()) {
    if (hasExternalReadOnlySession(id)) return {};
    home = Home();
  }
  std::lock_guard lock(annotationMu);
  const std::string path = annotationPath(home, id);
  std::string old;
  if (Result<std::string> r = config::ReadFile(path); r) {
    old = std::move(*r);
  } else if (r.error().code != Code::kNotFound) {
    return std::unexpected(r.error());
  }
  TRY(config::MakeDirs(config::DirOf(path)));
  return config::WriteFile(path, upsertAnnotationTitle(old, title));
}

Status TrustWorkspace(std::string_view folder) { return TrustWorkspaceIn(Home(), folder); }

Status TrustWorkspaceIn(std::string_view home, std::string_view folder) {
  if (home.empty() || folder.empty()) return {};
  const std::string dir = config::CleanPath(home);
  const std::string path = dir + "/settings.json";
  std::lock_guard lock(trustMu);
  std::string text;
  if (Result<std::string> r = config::ReadFile(path); r) {
    text = std::move(*r);
  } else if (r.error().code != Code::kNotFound) {
    return std::unexpected(r.error());
  }
  jsx::ObjectPtr doc = jsx::NewObject();
  if (!jsx::Trim(text).empty()) {
    Result<jsx::Value> v = jsx::Decode(text);
    if (!v) return std::unexpected(v.error());
    if (jsx::ObjectPtr o = v->ObjectRef()) {
      doc = std::move(o);
    } else if (!v->IsAbsent()) {  // `null` reads like an empty file
      return Fail(Code::kInvalid, "settings.json 不是 JSON 对象");
    }
  }
  jsx::Value* list = doc->Find("trustedWorkspaces");
  if (list && list->AsList()) {
    for (const jsx::Value& m : *list->AsList()) {
      if (const std::string* s = m.AsString(); s && *s == folder) return {};
    }
    list->AsList()->push_back(jsx::Value(folder));
  } else {
    doc->Set("trustedWorkspaces", jsx::List{jsx::Value(folder)});
  }
  Result<std::string> out = jsx::MarshalIndent(jsx::Value(doc));
  if (!out) return std::unexpected(out.error());
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  if (ec) return Fail(Code::kIO, "mkdir " + dir + ": " + ec.message());
  return config::WriteFile(path, *out);
}

}  // namespace vesk::agy
