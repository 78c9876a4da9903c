// Typed reads of JSON members for the group's records: a member that is
// missing or null keeps the field's value; one of another kind makes the
// whole record fail to decode.
#pragma once

#include <cmath>
#include <cstdint>
#include <string>
#include <string_view>

#include "jsx/jsx.h"

namespace vesk::group::fields {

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
    double d = jsx::Num(v);
    if (!jsx::IsInteger(v) || std::fabs(d) > 9.007199254740992e15) {
      ok_ = false;
      return;
    }
    out = static_cast<Int>(d);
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
