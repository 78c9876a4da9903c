#include "core/json.h"

#include <glib.h>
#include <locale.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

namespace vesk::desktop {

JsonValue::JsonValue(JsonArray a) : v_(std::make_unique<JsonArray>(std::move(a))) {}
JsonValue::JsonValue(JsonObject o) : v_(std::make_unique<JsonObject>(std::move(o))) {}
JsonValue::JsonValue(const JsonValue& o) { *this = o; }

JsonValue& JsonValue::operator=(const JsonValue& o) {
  if (this == &o) return *this;
  switch (o.kind()) {
    case Kind::kNull:
      v_ = std::monostate{};
      break;
    case Kind::kBool:
      v_ = o.Bool();
      break;
    case Kind::kNumber:
      v_ = o.Number();
      break;
    case Kind::kString:
      v_ = o.String();
      break;
    case Kind::kArray:
      v_ = std::make_unique<JsonArray>(o.Array());
      break;
    case Kind::kObject:
      v_ = std::make_unique<JsonObject>(o.Object());
      break;
  }
  return *this;
}

JsonValue& JsonValue::operator=(JsonValue&& o) noexcept {
  if (this != &o) {
    v_ = std::move(o.v_);
    o.v_ = std::monostate{};
  }
  return *this;
}

JsonValue& JsonValue::operator[](const std::string& key) {
  if (!IsObject()) v_ = std::make_unique<JsonObject>();
  return Object()[key];
}

bool JsonValue::operator==(const JsonValue& o) const {
  if (kind() != o.kind()) return false;
  switch (kind()) {
    case Kind::kNull:
      return true;
    case Kind::kBool:
      return Bool() == o.Bool();
    case Kind::kNumber:
      return Number() == o.Number();
    case Kind::kString:
      return String() == o.String();
    case Kind::kArray:
      return Array() == o.Array();
    case Kind::kObject:
      return Object() == o.Object();
  }
  return false;
}

namespace {

constexpr int kMaxDepth = 64;

struct Parser {
  std::string_view s;
  size_t i = 0;

  bool End() const { return i >= s.size(); }
  void Space() {
    while (!End() && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r')) ++i;
  }
  bool Word(std::string_view w) {
    if (s.substr(i, w.size()) != w) return false;
    i += w.size();
    return true;
  }

  static int Hex(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  }
  // Four hex digits after "\u".
  std::optional<uint32_t> Hex4() {
    if (s.size() - i < 4) return std::nullopt;
    uint32_t v = 0;
    for (int k = 0; k < 4; ++k) {
      int h = Hex(s[i + k]);
      if (h < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(h);
    }
    i += 4;
    return v;
  }
  static void Utf8(std::string& out, uint32_t cp) {
    if (cp < 0x80) {
      out += static_cast<char>(cp);
    } else if (cp < 0x800) {
      out += static_cast<char>(0xC0 | (cp >> 6));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      out += static_cast<char>(0xE0 | (cp >> 12));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (cp >> 18));
      out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (cp & 0x3F));
    }
  }

  std::optional<std::string> String() {
    ++i;  // the opening quote
    std::string out;
    while (true) {
      if (End()) return std::nullopt;
      unsigned char c = static_cast<unsigned char>(s[i++]);
      if (c == '"') return out;
      if (c < 0x20) return std::nullopt;
      if (c != '\\') {
        out += static_cast<char>(c);
        continue;
      }
      if (End()) return std::nullopt;
      char e = s[i++];
      switch (e) {
        case '"':
          out += '"';
          break;
        case '\\':
          out += '\\';
          break;
        case '/':
          out += '/';
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          auto cp = Hex4();
          if (!cp) return std::nullopt;
          if (*cp >= 0xD800 && *cp <= 0xDBFF) {
            if (!Word("\\u")) return std::nullopt;
            auto lo = Hex4();
            if (!lo || *lo < 0xDC00 || *lo > 0xDFFF) return std::nullopt;
            *cp = 0x10000 + ((*cp - 0xD800) << 10) + (*lo - 0xDC00);
          }
          Utf8(out, *cp);
          break;
        }
        default:
          return std::nullopt;
      }
    }
  }

  static bool Digit(char c) { return c >= '0' && c <= '9'; }
  std::optional<double> Number() {
    size_t start = i;
    if (s[i] == '-') ++i;
    if (End()) return std::nullopt;
    if (s[i] == '0') {
      ++i;
    } else if (s[i] >= '1' && s[i] <= '9') {
      while (!End() && Digit(s[i])) ++i;
    } else {
      return std::nullopt;
    }
    if (!End() && s[i] == '.') {
      ++i;
      if (End() || !Digit(s[i])) return std::nullopt;
      while (!End() && Digit(s[i])) ++i;
    }
    if (!End() && (s[i] == 'e' || s[i] == 'E')) {
      ++i;
      if (!End() && (s[i] == '+' || s[i] == '-')) ++i;
      if (End() || !Digit(s[i])) return std::nullopt;
      while (!End() && Digit(s[i])) ++i;
    }
    // The C locale's "." whatever locale the window toolkit set; an
    // underflow is kept as the nearest value, an overflow fails below.
    static const locale_t cLocale = newlocale(LC_ALL_MASK, "C", nullptr);
    std::string text(s.substr(start, i - start));
    char* endp = nullptr;
    double v = strtod_l(text.c_str(), &endp, cLocale);
    if (endp != text.c_str() + text.size() || std::isinf(v)) return std::nullopt;
    return v;
  }

  std::optional<JsonValue> Value(int depth) {
    if (depth > kMaxDepth || End()) return std::nullopt;
    char c = s[i];
    if (c == '"') {
      auto str = String();
      if (!str) return std::nullopt;
      return JsonValue(std::move(*str));
    }
    if (c == '-' || Digit(c)) {
      auto n = Number();
      if (!n) return std::nullopt;
      return JsonValue(*n);
    }
    if (c == 't') return Word("true") ? std::optional<JsonValue>(JsonValue(true)) : std::nullopt;
    if (c == 'f') return Word("false") ? std::optional<JsonValue>(JsonValue(false)) : std::nullopt;
    if (c == 'n') return Word("null") ? std::optional<JsonValue>(JsonValue()) : std::nullopt;
    if (c == '[') {
      ++i;
      JsonArray arr;
      Space();
      if (!End() && s[i] == ']') {
        ++i;
        return JsonValue(std::move(arr));
      }
      while (true) {
        Space();
        auto v = Value(depth + 1);
        if (!v) return std::nullopt;
        arr.push_back(std::move(*v));
        Space();
        if (End()) return std::nullopt;
        if (s[i] == ']') {
          ++i;
          return JsonValue(std::move(arr));
        }
        if (s[i++] != ',') return std::nullopt;
      }
    }
    if (c == '{') {
      ++i;
      JsonObject obj;
      Space();
      if (!End() && s[i] == '}') {
        ++i;
        return JsonValue(std::move(obj));
      }
      while (true) {
        Space();
        if (End() || s[i] != '"') return std::nullopt;
        auto key = String();
        if (!key) return std::nullopt;
        Space();
        if (End() || s[i++] != ':') return std::nullopt;
        Space();
        auto v = Value(depth + 1);
        if (!v) return std::nullopt;
        obj.insert_or_assign(std::move(*key), std::move(*v));
        Space();
        if (End()) return std::nullopt;
        if (s[i] == '}') {
          ++i;
          return JsonValue(std::move(obj));
        }
        if (s[i++] != ',') return std::nullopt;
      }
    }
    return std::nullopt;
  }
};

void WriteNumber(std::string& out, double n) {
  if (!std::isfinite(n)) {
    out += "null";
    return;
  }
  // "%.0f" and "%.17g", without the locale's decimal point.
  char buf[64];
  bool integral = std::trunc(n) == n && std::fabs(n) <= 9007199254740991.0;
  auto r = integral ? std::to_chars(buf, buf + sizeof buf, n, std::chars_format::fixed, 0)
                    : std::to_chars(buf, buf + sizeof buf, n, std::chars_format::general, 17);
  out.append(buf, r.ptr);
}

bool PlainByte(unsigned char c) {
  return c >= 0x20 && c < 0x80 && c != '"' && c != '\\' && c != '&' && c != '<' && c != '>';
}

// The UTF-8 form of a UTF-16 half (ED A0..BF 80..BF), which the parser makes
// of a lone "\udc00"; its code when the three bytes at `i` are one.
std::optional<uint32_t> EncodedSurrogate(std::string_view b, size_t i) {
  if (b.size() - i < 3) return std::nullopt;
  auto u = [&](size_t k) { return static_cast<unsigned char>(b[i + k]); };
  if (u(0) != 0xED || u(1) < 0xA0 || u(1) > 0xBF || u(2) < 0x80 || u(2) > 0xBF) return std::nullopt;
  return 0xD000u | ((u(1) & 0x3Fu) << 6) | (u(2) & 0x3Fu);
}

}  // namespace

std::optional<JsonValue> ParseJson(std::string_view text) {
  Parser p{text};
  p.Space();
  auto v = p.Value(0);
  if (!v) return std::nullopt;
  p.Space();
  if (!p.End()) return std::nullopt;
  return v;
}

void EscapeJsonString(std::string& out, std::string_view b) {
  out += '"';
  for (size_t i = 0; i < b.size(); ++i) {
    // Runs of bytes that stay as they are go in one append (a file's base64
    // is megabytes of them).
    size_t run = i;
    while (run < b.size() && PlainByte(static_cast<unsigned char>(b[run]))) ++run;
    if (run > i) {
      out.append(b.data() + i, run - i);
      i = run;
      if (i == b.size()) break;
    }
    unsigned char c = static_cast<unsigned char>(b[i]);
    switch (c) {
      case '\b':
        out += "\\b";
        continue;
      case '\t':
        out += "\\t";
        continue;
      case '\n':
        out += "\\n";
        continue;
      case '\f':
        out += "\\f";
        continue;
      case '\r':
        out += "\\r";
        continue;
      case '"':
        out += "\\\"";
        continue;
      case '\\':
        out += "\\\\";
        continue;
      case '&':
        out += "\\u0026";
        continue;
      case '<':
        out += "\\u003c";
        continue;
      case '>':
        out += "\\u003e";
        continue;
      default:
        break;
    }
    if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
      continue;
    }
    // The text is read by the page's script engine, which refuses a script
    // that is not UTF-8 (file names are bytes): a character that is valid
    // goes as it is, a lone UTF-16 half as its escape, and every other byte
    // as U+FFFD.
    gunichar cp = g_utf8_get_char_validated(b.data() + i, static_cast<gssize>(b.size() - i));
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
      i += 2;
    } else if (cp < 0x110000) {
      size_t len = static_cast<size_t>(g_utf8_skip[c]);
      out.append(b.data() + i, len);
      i += len - 1;
    } else if (auto half = EncodedSurrogate(b, i)) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", *half);
      out += buf;
      i += 2;
    } else {
      out += "\\ufffd";
    }
  }
  out += '"';
}

void WriteJson(std::string& out, const JsonValue& v) {
  using K = JsonValue::Kind;
  switch (v.kind()) {
    case K::kNull:
      out += "null";
      return;
    case K::kBool:
      out += v.Bool() ? "true" : "false";
      return;
    case K::kNumber:
      WriteNumber(out, v.Number());
      return;
    case K::kString:
      EscapeJsonString(out, v.String());
      return;
    case K::kArray: {
      out += '[';
      bool first = true;
      for (const auto& m : v.Array()) {
        if (!first) out += ',';
        first = false;
        WriteJson(out, m);
      }
      out += ']';
      return;
    }
    case K::kObject: {
      out += '{';
      bool first = true;
      for (const auto& [k, m] : v.Object()) {
        if (!first) out += ',';
        first = false;
        EscapeJsonString(out, k);
        out += ':';
        WriteJson(out, m);
      }
      out += '}';
      return;
    }
  }
}

std::string ToJsonText(const JsonValue& value) {
  std::string out;
  WriteJson(out, value);
  return out;
}

// Function-local statics: made once, thread-safe, never changed.
const JsonArray& AsArray(const JsonValue& v) {
  static const JsonArray empty;
  return v.IsArray() ? v.Array() : empty;
}

const JsonObject& AsObject(const JsonValue& v) {
  static const JsonObject empty;
  return v.IsObject() ? v.Object() : empty;
}

const std::string& AsString(const JsonValue& v) {
  static const std::string empty;
  return v.IsString() ? v.String() : empty;
}

const JsonValue* FindField(const JsonValue& v, std::string_view key) {
  if (!v.IsObject()) return nullptr;
  auto it = v.Object().find(key);
  return it == v.Object().end() ? nullptr : &it->second;
}

int64_t IntegerField(const JsonValue& v, std::string_view key) {
  const JsonValue* m = FindField(v, key);
  if (!m || !m->IsNumber()) return 0;
  double n = std::trunc(m->Number());
  // Out of range (or NaN) would be undefined as a conversion.
  if (!(n >= -9223372036854775808.0 && n < 9223372036854775808.0)) return 0;
  return static_cast<int64_t>(n);
}

std::string StringField(const JsonValue& v, std::string_view key, std::string_view def) {
  const JsonValue* m = FindField(v, key);
  if (!m || !m->IsString()) return std::string(def);
  return m->String();
}

ActResult ErrorResult(std::string_view message) {
  ActResult r;
  EscapeJsonString(r.json, message);
  return r;
}

}  // namespace vesk::desktop
