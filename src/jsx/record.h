// Typed records to and from JSON values through one list of members per
// record, so that a record's keys, their order and which of them are left
// out when empty are written down once.
//
//   struct Tab { std::string id; bool active = false; std::string note; };
//   namespace vesk::jsx {  // in the .cpp that converts it
//   template <> inline constexpr auto kFields<Tab> = std::tuple{
//       F("id", &Tab::id), F("active", &Tab::active), F("note", &Tab::note, Omit::kEmpty)};
//   }
//   jsx::Value v = jsx::Encode(tab);          // {"id":"…","active":false}
//   TRY(jsx::DecodeInto(v, tab));
//
// Member kinds: std::string, bool, integers, double, std::vector<T>,
// std::optional<T> (left out when absent, whatever the flag), std::array<T, N>,
// `Value` (kept as it is) and other records. A record that reads or writes
// differently defines `FromJSON(const Value&, R&)` / `ToJSON(const R&)` in
// its own namespace; lists and members of that type then use them.
#pragma once

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <vector>

#include <fmt/format.h>

#include "base/error.h"
#include "jsx/jsx.h"

namespace vesk::jsx {

enum class Omit { kNever, kEmpty };

template <class R, class M>
struct Field {
  std::string_view key;
  M R::*member;
  Omit omit = Omit::kNever;
};

template <class R, class M>
constexpr Field<R, M> F(std::string_view key, M R::*member, Omit omit = Omit::kNever) {
  return {key, member, omit};
}

// Specialised for every record with its members in key order.
template <class R>
inline constexpr auto kFields = nullptr;

template <class R>
concept Record = !std::is_same_v<std::remove_cvref_t<decltype(kFields<R>)>, std::nullptr_t>;

namespace record_detail {

template <class T>
struct IsVector : std::false_type {};
template <class T>
struct IsVector<std::vector<T>> : std::true_type {};
template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsArray : std::false_type {};
template <class T, size_t N>
struct IsArray<std::array<T, N>> : std::true_type {};

inline vesk::Status wrongKind(std::string_view key) {
  return Fail(Code::kInvalid, fmt::format("JSON 字段 {} 的类型不对", key));
}

}  // namespace record_detail

template <class T>
Value EncodeValue(const T& v);
template <class T>
vesk::Status DecodeValue(const Value& v, std::string_view key, T& out);

// A record's object with its members in order.
template <Record R>
ObjectPtr EncodeFields(const R& r);
// Fills `r` from an object: absent or null members keep their values,
// members of another kind fail, unknown keys are passed over.
template <Record R>
vesk::Status DecodeFields(const Value& v, R& r);

// The record hooks: a namespace may define its own for a record; these are
// found otherwise.
template <Record R>
Value ToJSON(const R& r) {
  return EncodeFields(r);
}
template <Record R>
vesk::Status FromJSON(const Value& v, R& r) {
  return DecodeFields(v, r);
}

template <class T>
Value EncodeValue(const T& v) {
  using namespace record_detail;
  if constexpr (std::is_same_v<T, Value>) {
    return v;
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Value(v);
  } else if constexpr (std::is_same_v<T, bool>) {
    return Value(v);
  } else if constexpr (std::is_integral_v<T>) {
    return Value(static_cast<long long>(v));
  } else if constexpr (std::is_floating_point_v<T>) {
    return Value(static_cast<double>(v));
  } else if constexpr (IsOptional<T>::value) {
    return v ? EncodeValue(*v) : Value();
  } else if constexpr (IsVector<T>::value || IsArray<T>::value) {
    List out;
    out.reserve(v.size());
    for (const auto& e : v) out.push_back(EncodeValue(e));
    return Value(std::move(out));
  } else {
    return ToJSON(v);
  }
}

template <class T>
bool IsEmptyValue(const T& v) {
  using namespace record_detail;
  if constexpr (std::is_same_v<T, Value>) {
    return v.IsAbsent();
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) {
    return v.empty();
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return false;  // records and arrays are written whole
  }
}

template <class T>
vesk::Status DecodeValue(const Value& v, std::string_view key, T& out) {
  using namespace record_detail;
  if constexpr (std::is_same_v<T, Value>) {
    out = v;
    return {};
  } else if constexpr (IsOptional<T>::value) {
    if (v.IsAbsent()) {
      out.reset();
      return {};
    }
    typename T::value_type inner{};
    TRY(DecodeValue(v, key, inner));
    out = std::move(inner);
    return {};
  } else {
    if (v.IsAbsent()) return {};
    if constexpr (std::is_same_v<T, std::string>) {
      const std::string* s = v.AsString();
      if (!s) return wrongKind(key);
      out = *s;
    } else if constexpr (std::is_same_v<T, bool>) {
      const bool* b = v.AsBool();
      if (!b) return wrongKind(key);
      out = *b;
    } else if constexpr (std::is_integral_v<T>) {
      if (!IsInteger(v)) return wrongKind(key);
      if (const int64_t* i = v.AsInt()) {
        out = static_cast<T>(*i);
      } else {
        const std::string& text = v.AsNumber() ? v.AsNumber()->text : std::string();
        long long n = 0;
        auto [p, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
        out = ec == std::errc() && p == text.data() + text.size() ? static_cast<T>(n)
                                                                    : static_cast<T>(std::llround(Num(v)));
      }
    } else if constexpr (std::is_floating_point_v<T>) {
      if (!IsNumber(v)) return wrongKind(key);
      out = static_cast<T>(Num(v));
    } else if constexpr (IsVector<T>::value) {
      const List* l = v.AsList();
      if (!l) return wrongKind(key);
      T items;
      items.resize(l->size());
      for (size_t i = 0; i < l->size(); ++i) TRY(DecodeValue((*l)[i], key, items[i]));
      out = std::move(items);
    } else if constexpr (IsArray<T>::value) {
      const List* l = v.AsList();
      if (!l || l->size() != out.size()) return wrongKind(key);
      for (size_t i = 0; i < out.size(); ++i) TRY(DecodeValue((*l)[i], key, out[i]));
    } else {
      TRY(FromJSON(v, out));
    }
    return {};
  }
}

template <Record R>
ObjectPtr EncodeFields(const R& r) {
  ObjectPtr o = NewObject();
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              const auto& m = r.*(f.member);
              if (f.omit == Omit::kEmpty && IsEmptyValue(m)) return;
              Value v = EncodeValue(m);
              if (v.IsAbsent()) return;  // an absent optional is left out
              o->Set(f.key, std::move(v));
            }(),
            ...);
      },
      kFields<R>);
  return o;
}

template <Record R>
vesk::Status DecodeFields(const Value& v, R& r) {
  if (v.IsAbsent()) return {};
  const Object* o = v.AsObject();
  if (!o) return record_detail::wrongKind("(对象)");
  vesk::Status st;
  std::apply(
      [&](const auto&... f) {
        (
            [&] {
              if (!st) return;
              st = DecodeValue(o->Get(f.key), f.key, r.*(f.member));
            }(),
            ...);
      },
      kFields<R>);
  return st;
}

// Entry points for callers.
template <class T>
Value Encode(const T& v) {
  return EncodeValue(v);
}
template <class T>
[[nodiscard]] vesk::Status DecodeInto(const Value& v, T& out) {
  return DecodeValue(v, "(值)", out);
}

}  // namespace vesk::jsx
