// The shell's own JSON: a small value model with members in key order, a
// strict parser and a compact writer whose output may stand inside script
// text ("<", ">", "&", U+2028 and U+2029 are escaped) and is always UTF-8
// (bytes that are none become U+FFFD).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace vesk::desktop {

class JsonValue;
using JsonArray = std::vector<JsonValue>;
// Keys compare as bytes as unsigned values, a prefix first.
using JsonObject = std::map<std::string, JsonValue, std::less<>>;

class JsonValue {
 public:
  enum class Kind { kNull, kBool, kNumber, kString, kArray, kObject };

  JsonValue() = default;
  JsonValue(std::nullptr_t) {}
  JsonValue(bool b) : v_(b) {}
  JsonValue(double n) : v_(n) {}
  JsonValue(int n) : v_(static_cast<double>(n)) {}
  JsonValue(int64_t n) : v_(static_cast<double>(n)) {}
  JsonValue(std::string s) : v_(std::move(s)) {}
  JsonValue(std::string_view s) : v_(std::string(s)) {}
  JsonValue(const char* s) : v_(std::string(s)) {}
  JsonValue(JsonArray a);
  JsonValue(JsonObject o);

  JsonValue(const JsonValue& o);
  JsonValue& operator=(const JsonValue& o);
  JsonValue(JsonValue&& o) noexcept : v_(std::move(o.v_)) { o.v_ = std::monostate{}; }
  JsonValue& operator=(JsonValue&& o) noexcept;

  Kind kind() const { return static_cast<Kind>(v_.index()); }
  bool IsNull() const { return kind() == Kind::kNull; }
  bool IsBool() const { return kind() == Kind::kBool; }
  bool IsNumber() const { return kind() == Kind::kNumber; }
  bool IsString() const { return kind() == Kind::kString; }
  bool IsArray() const { return kind() == Kind::kArray; }
  bool IsObject() const { return kind() == Kind::kObject; }

  // Valid only for the matching kind.
  bool Bool() const { return std::get<bool>(v_); }
  double Number() const { return std::get<double>(v_); }
  const std::string& String() const { return std::get<std::string>(v_); }
  JsonArray& Array() { return *std::get<Box<JsonArray>>(v_); }
  const JsonArray& Array() const { return *std::get<Box<JsonArray>>(v_); }
  JsonObject& Object() { return *std::get<Box<JsonObject>>(v_); }
  const JsonObject& Object() const { return *std::get<Box<JsonObject>>(v_); }

  // Insert-or-access: a non-object becomes an empty object first.
  JsonValue& operator[](const std::string& key);

  bool operator==(const JsonValue& o) const;

 private:
  template <class T>
  using Box = std::unique_ptr<T>;
  std::variant<std::monostate, bool, double, std::string, Box<JsonArray>, Box<JsonObject>> v_;
};

// The outcome of a page request computed off the UI thread: the result's
// JSON text when ok, else the error message as a JSON string.
struct ActResult {
  bool ok = false;
  std::string json;
};

// The whole text as one value, white space around it allowed; none on any
// fault (nesting deeper than 64 levels included).
std::optional<JsonValue> ParseJson(std::string_view text);
void WriteJson(std::string& out, const JsonValue& value);
std::string ToJsonText(const JsonValue& value);
void EscapeJsonString(std::string& out, std::string_view bytes);

// Readers that never fail: a value of another kind gives a shared empty one.
const JsonArray& AsArray(const JsonValue& value);
const JsonObject& AsObject(const JsonValue& value);
const std::string& AsString(const JsonValue& value);
const JsonValue* FindField(const JsonValue& value, std::string_view key);
int64_t IntegerField(const JsonValue& value, std::string_view key);
std::string StringField(const JsonValue& value, std::string_view key, std::string_view def = {});
ActResult ErrorResult(std::string_view message);

}  // namespace vesk::desktop
