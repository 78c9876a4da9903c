// How the records of this package convert: every record type `T` has
// `ToJSON(const T&)` and `FromJSON(value, T&)` beside its declaration, and
// `FromJSON<T>(value)` reads one as a result. Reading fails on a member of
// the wrong JSON type; null and missing members leave the field at its zero
// value; unknown members are ignored. Writing follows each record's
// omit-empty rules, with the keys in the record's order.
#pragma once

#include <string_view>

#include "base/error.h"
#include "jsx/jsx.h"

namespace vesk::computerapi {

template <class T>
[[nodiscard]] Result<T> FromJSON(const jsx::Value& v) {
  T out{};
  TRY(FromJSON(v, out));
  return out;
}

template <class T>
[[nodiscard]] Result<T> ParseJSON(std::string_view bytes) {
  jsx::Value v = TRY(jsx::Decode(bytes));
  return FromJSON<T>(v);
}

}  // namespace vesk::computerapi
