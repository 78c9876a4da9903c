// Strict readers of decoded JSON members for the typed store records: a
// member of the wrong kind fails the whole record, as a typed decoder would;
// null and a missing member leave the field at its zero value.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "jsx/jsx.h"

namespace vesk::sessions::decode {

inline bool String(const jsx::Value& v, std::string& out) {
  if (v.IsAbsent()) return true;
  const std::string* s = v.AsString();
  if (s == nullptr) return false;
  out = *s;
  return true;
}

inline bool Bool(const jsx::Value& v, bool& out) {
  if (v.IsAbsent()) return true;
  const bool* b = v.AsBool();
  if (b == nullptr) return false;
  out = *b;
  return true;
}

inline bool OptionalBool(const jsx::Value& v, std::optional<bool>& out) {
  if (v.IsAbsent()) {
    out.reset();
    return true;
  }
  const bool* b = v.AsBool();
  if (b == nullptr) return false;
  out = *b;
  return true;
}

// A finite double; number text out of the double range fails.
inline bool Double(const jsx::Value& v, double& out) {
  if (v.IsAbsent()) return true;
  if (const auto* n = v.AsNumber()) {
    const char* begin = n->text.c_str();
    char* end = nullptr;
    double d = std::strtod(begin, &end);
    if (end == begin || *end != '\0' || !std::isfinite(d)) return false;
    out = d;
    return true;
  }
  if (const auto* i = v.AsInt()) {
    out = static_cast<double>(*i);
    return true;
  }
  if (const auto* f = v.AsFloat()) {
    if (!std::isfinite(*f)) return false;
    out = *f;
    return true;
  }
  return false;
}

// An integer literal that fits 64 bits; "1.0", "1e3" and out-of-range
// numbers fail.
inline std::optional<int64_t> ParseInt64(const std::string& text) {
  int64_t x = 0;
  const char* b = text.data();
  const char* e = b + text.size();
  auto [p, ec] = std::from_chars(b, e, x);
  if (ec != std::errc() || p != e) return std::nullopt;
  return x;
}

inline bool Int64(const jsx::Value& v, int64_t& out) {
  if (v.IsAbsent()) return true;
  if (const auto* n = v.AsNumber()) {
    auto x = ParseInt64(n->text);
    if (!x) return false;
    out = *x;
    return true;
  }
  if (const auto* i = v.AsInt()) {
    out = *i;
    return true;
  }
  return false;
}

inline bool Strings(const jsx::Value& v, std::vector<std::string>& out) {
  if (v.IsAbsent()) {
    out.clear();
    return true;
  }
  const jsx::List* l = v.AsList();
  if (l == nullptr) return false;
  std::vector<std::string> r;
  r.reserve(l->size());
  for (const jsx::Value& e : *l) {
    std::string s;
    if (!String(e, s)) return false;
    r.push_back(std::move(s));
  }
  out = std::move(r);
  return true;
}

}  // namespace vesk::sessions::decode
