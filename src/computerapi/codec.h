// Private to this package's .cpp files: the field tables from which each
// record's `ToJSON` and `FromJSON` are made, so that a record's keys, order
// and omit-empty rules are written down once.
//
//   constexpr auto kFields = std::tuple{Always("ref", &SnapElement::Ref),
//                                       OmitEmpty("depth", &SnapElement::Depth)};
//   jsx::ObjectPtr ToJSON(const SnapElement& e) { return codec::Encode(e, kFields); }
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <concepts>
#include <limits>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "computerapi/json.h"

namespace vesk::computerapi::codec {

// One row of a record's table: a JSON key bound to a data member through a pointer to member. The
// key is only viewed, not owned, so it must outlive the table; the constexpr tables use string
// literals, which do.
template <class S, class M>
struct Field {
  std::string_view key;
  M S::*member;
  bool omitEmpty;
};

// The omit flag acts on writing only. When read, a missing key is accepted for both kinds of field
// and leaves the member at its default.
template <class S, class M>
constexpr Field<S, M> Always(std::string_view key, M S::*member) {
  return {key, member, false};
}
// Left out when the empty text, zero, false, an empty list or absent.
template <class S, class M>
constexpr Field<S, M> OmitEmpty(std::string_view key, M S::*member) {
  return {key, member, true};
}

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

// A nested type qualifies when both conversions can be called on it. The calls depend on `T`, so
// overloads declared beside the record are found through its namespace even when its header comes
// after this one.
template <class T>
concept Record = requires(const T& t, T& m, const jsx::Value& v) {
  { ToJSON(t) } -> std::same_as<jsx::ObjectPtr>;
  FromJSON(v, m);
};

template <class T>
jsx::Value Encode(const T& v);

// -0.0 compares equal to 0 and counts as empty, while NaN does not. A `std::array` with at least
// one slot is never empty, so an all-zero `Rect` would still be written under `OmitEmpty`.
template <class T>
bool Empty(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return !v;
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == 0;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return v.empty();
  } else if constexpr (std::is_same_v<T, jsx::Value>) {
    return v.IsAbsent();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    return v.empty();
  } else {
    return false;  // a record is never empty
  }
}

// Chooses the conversion at compile time and recurses for optionals, lists and nested records.
// `bool` has to be tested before the integral branch, since it is an integral type too and would
// otherwise be written as a number.
template <class T>
jsx::Value Encode(const T& v) {
  if constexpr (std::is_same_v<T, bool>) {
    return jsx::Value(v);
  } else if constexpr (std::is_integral_v<T>) {
    return jsx::Value(static_cast<int64_t>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return jsx::Value(static_cast<double>(v));
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, jsx::Value>) {
    return jsx::Value(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? Encode(*v) : jsx::Value();
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    jsx::List list;
    list.reserve(v.size());
    for (const auto& e : v) list.push_back(Encode(e));
    return jsx::Value(std::move(list));
  } else {
    // The assertion depends on `T`, so it fires only when a table names a member type that no
    // branch handles, and then stops the build instead of dropping the field.
    static_assert(Record<T>, "a field of a type the codec does not know");
    return jsx::Value(ToJSON(v));
  }
}

// Writes a whole record. The comma fold runs `put` strictly left to right, so the order of the
// table is the order of the `Set` calls.
template <class S, class... M>
jsx::ObjectPtr Encode(const S& s, const std::tuple<Field<S, M>...>& fields) {
  auto o = jsx::NewObject();
  std::apply(
      [&](const auto&... f) {
        auto put = [&](const auto& field) {
          const auto& value = s.*(field.member);
          if (field.omitEmpty && Empty(value)) return;
          o->Set(field.key, Encode(value));
        };
        (put(f), ...);
      },
      fields);
  return o;
}

// An empty key stands for the value as a whole, as when a record was expected and something other
// than an object came.
inline Error WrongType(std::string_view key) {
  return Error(Code::kInvalid, fmt::format("JSON 字段 {} 的类型不符", key.empty() ? "(根)" : key));
}

// An integer as a decoder takes one: an integer literal, not 1.5 or 1e3.
inline std::optional<int64_t> IntOf(const jsx::Value& v) {
  if (const int64_t* i = v.AsInt()) return *i;
  if (const double* d = v.AsFloat()) {
    // The bound lies just below 2^63 (about 9.223e18), which keeps the cast defined. A float
    // holding 3.0 gives 3; 1.5 and NaN fail the `trunc` comparison and infinity fails the bound.
    if (std::trunc(*d) == *d && std::fabs(*d) < 9.2e18) return static_cast<int64_t>(*d);
    return std::nullopt;
  }
  if (const jsx::Number* n = v.AsNumber()) {
    int64_t out = 0;
    const std::string& t = n->text;
    auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), out);
    // The whole literal must be consumed: for "1e3" the parser stops after the 1, so the text is
    // refused. A literal beyond 64 bits is reported through `ec`.
    if (ec == std::errc() && end == t.data() + t.size()) return out;
  }
  return std::nullopt;
}

inline std::optional<double> FloatOf(const jsx::Value& v) {
  if (!jsx::IsNumber(v)) return std::nullopt;
  const double d = jsx::Num(v);
  if (std::isnan(d)) return std::nullopt;
  return d;
}

// Reads one member. An absent value succeeds without touching `out`, which is how defaults
// survive. `key` serves only the error message and is passed on unchanged to elements, so a bad
// entry is reported under its list's key.
template <class T>
vesk::Status Decode(const jsx::Value& v, std::string_view key, T& out) {
  if (v.IsAbsent()) return {};
  if constexpr (std::is_same_v<T, bool>) {
    const bool* b = v.AsBool();
    if (!b) return Fail(WrongType(key));
    out = *b;
  } else if constexpr (std::is_integral_v<T>) {
    auto i = IntOf(v);
    // The range is checked before narrowing, so 300 for an 8-bit member is an error rather than a
    // wrapped number.
    if (!i || *i < std::numeric_limits<T>::min() || *i > std::numeric_limits<T>::max()) return Fail(WrongType(key));
    out = static_cast<T>(*i);
  } else if constexpr (std::is_floating_point_v<T>) {
    auto d = FloatOf(v);
    if (!d) return Fail(WrongType(key));
    out = static_cast<T>(*d);
  } else if constexpr (std::is_same_v<T, std::string>) {
    const std::string* s = v.AsString();
    if (!s) return Fail(WrongType(key));
    out = *s;
  } else if constexpr (std::is_same_v<T, jsx::Value>) {
    out = v;
  } else if constexpr (IsOptional<T>::value) {
    typename T::value_type inner{};
    TRY(Decode(v, key, inner));
    out = std::move(inner);
  } else if constexpr (IsVector<T>::value) {
    const jsx::List* list = v.AsList();
    if (!list) return Fail(WrongType(key));
    // The list is built aside and moved in only when each element has been read, so a failure
    // leaves `out` as it was. An absent element keeps its value-initialised state and its
    // position.
    T items(list->size());
    for (size_t i = 0; i < list->size(); ++i) TRY(Decode((*list)[i], key, items[i]));
    out = std::move(items);
  } else if constexpr (IsArray<T>::value) {
    // As many elements as the array holds; the rest are dropped, missing
    // ones stay zero.
    const jsx::List* list = v.AsList();
    if (!list) return Fail(WrongType(key));
    T items{};
    // For a `Rect`, [1,2] gives {1,2,0,0}, and a fifth number is not even checked for its type.
    for (size_t i = 0; i < list->size() && i < items.size(); ++i) TRY(Decode((*list)[i], key, items[i]));
    out = items;
  } else {
    static_assert(Record<T>, "a field of a type the codec does not know");
    T r{};
    TRY(FromJSON(v, r));
    out = std::move(r);
  }
  return {};
}

// Reads a whole record. An absent value keeps the old content of `out`, but an empty object
// replaces it with a default record, because the members are read into a fresh `S`.
template <class S, class... M>
vesk::Status Decode(const jsx::Value& v, S& out, const std::tuple<Field<S, M>...>& fields) {
  if (v.IsAbsent()) return {};
  const jsx::Object* o = v.AsObject();
  if (!o) return Fail(WrongType(""));
  S s{};
  vesk::Status st;
  std::apply(
      [&](const auto&... f) {
        auto get = [&](const auto& field) {
          // The fold visits each field regardless, so this test keeps the first error and turns
          // the remaining visits into no-ops.
          if (st) st = Decode(o->Get(field.key), field.key, s.*(field.member));
        };
        (get(f), ...);
      },
      fields);
  if (!st) return st;
  // Reached only when no field failed, so a caller never sees a half-read record.
  out = std::move(s);
  return {};
}

}  // namespace vesk::computerapi::codec

// Defines `ToJSON` and `FromJSON` of one record from its field table.
#define VESK_COMPUTERAPI_JSON(Type, fields)                                                    \
  jsx::ObjectPtr ToJSON(const Type& r) { return codec::Encode(r, fields); }                   \
  vesk::Status FromJSON(const jsx::Value& v, Type& out) { return codec::Decode(v, out, fields); }
