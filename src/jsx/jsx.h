// Loose JSON values whose objects keep the order of their keys, the exact
// text of their numbers, and the JavaScript-style readers through which
// handlers turn any value into a string, a number or a truth value.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"

namespace vesk::jsx {

class Object;
class Value;

// An object is shared by reference; its holder guards it.
using ObjectPtr = std::shared_ptr<Object>;
using List = std::vector<Value>;

// A JSON number exactly as written in the input, not converted.
struct Number {
  std::string text;
  bool operator==(const Number&) const = default;
};

class Value {
 public:
  enum class Kind {
    kAbsent,  // null or a missing key
    kBool,
    kString,  // UTF-8 text
    kNumber,  // number text from decoding
    kList,
    kObject,
    kInt,    // 64-bit integer placed by code
    kFloat,  // double placed by code
  };

  Value() = default;
  Value(std::nullptr_t) {}
  Value(bool b) : v_(b) {}
  Value(std::string s) : v_(std::move(s)) {}
  Value(std::string_view s) : v_(std::string(s)) {}
  Value(const char* s) : v_(std::string(s)) {}
  Value(Number n) : v_(std::move(n)) {}
  Value(List l) : v_(std::move(l)) {}
  Value(ObjectPtr o);  // a null pointer is absent
  Value(int i) : v_(static_cast<int64_t>(i)) {}
  Value(long i) : v_(static_cast<int64_t>(i)) {}
  Value(long long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned long i) : v_(static_cast<int64_t>(i)) {}
  Value(unsigned long long i) : v_(static_cast<int64_t>(i)) {}
  Value(double d) : v_(d) {}

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsAbsent() const { return kind() == Kind::kAbsent; }

  // Typed views: null when the value is of another kind.
  const bool* AsBool() const { return std::get_if<bool>(&v_); }
  const std::string* AsString() const { return std::get_if<std::string>(&v_); }
  const Number* AsNumber() const { return std::get_if<Number>(&v_); }
  const List* AsList() const { return std::get_if<List>(&v_); }
  List* AsList() { return std::get_if<List>(&v_); }
  // The object, or null when the value is not an object.
  Object* AsObject() const;
  // The shared pointer to the object, or an empty one.
  ObjectPtr ObjectRef() const;
  const int64_t* AsInt() const { return std::get_if<int64_t>(&v_); }
  const double* AsFloat() const { return std::get_if<double>(&v_); }

  // Structural equality; objects compare by their keys in order and values.
  bool operator==(const Value& other) const;

 private:
  std::variant<std::monostate, bool, std::string, Number, List, ObjectPtr, int64_t, double> v_;
};

// An order-keeping JSON object: every key once, in insertion order.
class Object {
 public:
  Object() = default;
  Object(const Object&) = default;
  Object& operator=(const Object&) = default;
  Object(Object&&) = default;
  Object& operator=(Object&&) = default;

  // A new key is appended; an existing key keeps its place and only its
  // value changes.
  void Set(std::string_view key, Value value);
  // A missing key is a no-op; the order of the rest is unchanged.
  void Delete(std::string_view key);
  // The value, or absent when the key is missing.
  const Value& Get(std::string_view key) const;
  // A pointer to the stored value for changing it in place, or null.
  Value* Find(std::string_view key);
  bool Has(std::string_view key) const;

  size_t size() const { return entries_.size(); }
  bool empty() const { return entries_.empty(); }
  // The keys in order.
  std::vector<std::string> Keys() const;
  // (key, value) pairs in order.
  const std::vector<std::pair<std::string, Value>>& entries() const { return entries_; }

  // Compact JSON: keys in order, no spaces.
  [[nodiscard]] Result<std::string> MarshalJSON() const;
  // Replaces the contents with the decoded object; "不是 JSON 对象" when the
  // input is valid JSON of another kind.
  [[nodiscard]] Status UnmarshalJSON(std::string_view bytes);

  // A deep copy (nested objects are copied too).
  ObjectPtr Clone() const;

 private:
  friend struct ObjectAccess;  // the decoder sizes `entries_` ahead

  size_t indexOf(std::string_view key) const;  // entries_.size() when missing
  void reindex();
  void indexAdd(uint32_t pos);

  std::vector<std::pair<std::string, Value>> entries_;
  // Open-addressing table of positions + 1 (0 is an empty slot), hashed by
  // key; kept only once an object grows past a few keys, always in step with
  // `entries_` so that readers never change it. Positions rather than views
  // of the keys, so moving `entries_` or copying the object keeps it valid.
  std::vector<uint32_t> index_;
};

// An empty object.
ObjectPtr NewObject();
// Builds an object from pairs in order: Obj({{"a", 1}, {"b", "x"}}).
ObjectPtr Obj(std::initializer_list<std::pair<std::string_view, Value>> pairs);

// Decoding and encoding.
[[nodiscard]] Result<Value> Decode(std::string_view bytes);
// Which members of the objects a decode builds: each listed key with the
// shape of its value (null keeps the whole value); the elements of a list
// take the shape of the list. Objects of other shapes and all scalars are
// kept whole. Skipped values are still checked, so a document decodes or
// fails exactly as it does without a shape.
struct Keep {
  std::initializer_list<std::pair<std::string_view, const Keep*>> members;
};
// Decode keeping only the members `keep` names: a reader that needs a few
// fields of a large reply pays for those alone.
[[nodiscard]] Result<Value> Decode(std::string_view bytes, const Keep& keep);
// A pull reader over one JSON document, for code that fills its own records
// straight from the bytes instead of building values first. It makes the
// checks `Decode` makes; after the first failure every call reads nothing
// and `Finish` returns the error, so a caller reads on and asks once at the
// end. A read of one kind that meets another passes over that value.
//
//   Reader r(bytes);
//   if (r.EnterObject()) {
//     for (std::string_view key; r.NextMember(key);) {
//       if (key == "name") r.Text(name); else r.Skip();
//     }
//   }
//   if (!r.Finish()) ...  // not one valid JSON document
class Reader {
 public:
  explicit Reader(std::string_view bytes);
  ~Reader();
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  // The next value is an object (a list): enter it and return true, after
  // which `NextMember` (`NextElement`) is called until it returns false;
  // a value of another kind is passed over and false returned.
  bool EnterObject();
  bool EnterList();
  // The next member of the object entered last, its key in `key` (valid
  // until the next call), then one read of its value is due; false at the
  // object's end, which leaves it.
  bool NextMember(std::string_view& key);
  // The next element of the list entered last (one read is then due); false
  // at the list's end, which leaves it.
  bool NextElement();
  // A string's text; another kind gives an empty text.
  void Text(std::string& out);
  // A number as `Num` reads it; another kind gives none.
  std::optional<double> Number();
  // True only for `true`.
  bool Bool();
  // The whole value, as `Decode` builds it.
  Value Read();
  void Skip();
  // The next value's text as it stands in the input (checked as `Skip`
  // checks it), for a reader that hands a member on undecoded. Empty after a
  // failure.
  std::string_view Raw();
  // The document's end: only white space may follow what was read.
  [[nodiscard]] Status Finish();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Compact JSON without HTML escaping and without a final line feed.
[[nodiscard]] Result<std::string> Marshal(const Value& v);
// Two-space indentation, ending with one line feed.
[[nodiscard]] Result<std::string> MarshalIndent(const Value& v);
std::string Quote(std::string_view s);
// JSON text with "<", ">" and "&" written as \u003c, \u003e and \u0026, as
// an HTML-safe encoder writes them (they only occur inside strings).
std::string EscapeHTML(std::string_view json);
std::string QuoteInner(std::string_view s);
// Appends `s` as a JSON string exactly as `Marshal` writes it (for writers
// that build large documents without a value tree).
void AppendQuoted(std::string& out, std::string_view s);
// Appends a finite `x` as `Marshal` writes a double (the caller refuses
// NaN and the infinities, which `Marshal` fails on).
void AppendFloat(std::string& out, double x);

// Loose readers: none of them fails.
std::string Str(const Value& v);
double Num(const Value& v);  // NaN when the value has no numeric reading
bool Truthy(const Value& v);
std::string NumberString(double x);
bool IsNumber(const Value& v);
bool IsInteger(const Value& v);
double Round(double x);
size_t Len(std::string_view s);  // UTF-16 units
std::string_view Slice(std::string_view s, int64_t n);
std::string_view Trim(std::string_view s);
bool IsSpace(char32_t c);
// The member of an object value, absent otherwise.
const Value& Get(const Value& v, std::string_view key);
// Applies `Get` key by key.
const Value& Path(const Value& v, std::initializer_list<std::string_view> keys);

}  // namespace vesk::jsx
