// Typed reads of JSON members for the group's records: a member that is
// missing or null keeps the field's value; one of another kind makes the
// whole record fail to decode.
#pragma once

#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "jsx/jsx.h"

namespace vesk::group::fields {

// The integer a number value holds, exactly: its written digits when they
// fit `Int` (so every counter the writer writes reads back), else a whole
// double within 2^53; none for a fraction or anything larger.
template <class Int>
std::optional<Int> ExactInteger(const jsx::Value& v) {
  if (const jsx::Number* n = v.AsNumber()) {
    Int out{};
    const char* end = n->text.data() + n->text.size();
    if (auto [p, ec] = std::from_chars(n->text.data(), end, out); ec == std::errc() && p == end) return out;
  }
  if (const int64_t* i = v.AsInt()) {
    if (std::in_range<Int>(*i)) return static_cast<Int>(*i);
    return std::nullopt;
  }
  const double d = jsx::Num(v);
  if (!jsx::IsInteger(v) || std::fabs(d) > 9.007199254740992e15 || !std::in_range<Int>(static_cast<int64_t>(d)))
    return std::nullopt;
  return static_cast<Int>(d);
}

class Reader {
 public:
  explicit Reader(const jsx::Object& o) : o_(o) {}

  void Text(std::string_view key, std::string& out) {
    const jsx::Value& v = o_.Get(key);
    if (v.IsAbsent()) return;
    if (const std::string* s = v.AsString()) out = *s;
    else ok_ = false;
  }
  template <class Int>
  void Integer(std::string_view key, Int& out) {
    const jsx::Value& v = o_.Get(key);
    if (v.IsAbsent()) return;
    if (auto n = ExactInteger<Int>(v)) out = *n;
    else ok_ = false;
  }
  void Number(std::string_view key, double& out) {
    const jsx::Value& v = o_.Get(key);
    if (v.IsAbsent()) return;
    if (!jsx::IsNumber(v)) {
      ok_ = false;
      return;
    }
    out = jsx::Num(v);
  }
  void Bool(std::string_view key, bool& out) {
    const jsx::Value& v = o_.Get(key);
    if (v.IsAbsent()) return;
    if (const bool* b = v.AsBool()) out = *b;
    else ok_ = false;
  }
  // An object member (null and missing give null).
  const jsx::Object* Object(std::string_view key) {
    const jsx::Value& v = o_.Get(key);
    if (v.IsAbsent()) return nullptr;
    if (const jsx::Object* obj = v.AsObject()) return obj;
    ok_ = false;
    return nullptr;
  }
  void Fail() { ok_ = false; }
  bool ok() const { return ok_; }

 private:
  const jsx::Object& o_;
  bool ok_ = true;
};

}  // namespace vesk::group::fields
