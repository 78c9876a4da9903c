/*
 * Carries JSON members that the program does not know through a read and a later write, and keeps
 * files of a newer format or with unreadable content from being overwritten unnoticed.
 * `NewSchemaGuard` takes the version and the unknown members from the bytes read, and
 * `MarshalIndent` merges those members back. `ReadStore` and `DecodeFailed` record trouble in the
 * guard's flags, which its `WriteFile` consults, so reading and writing a store must go through
 * the same guard. List items get the same treatment without a guard.
 */
#include "config/schema.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>

#include "base/log.h"
#include "config/files.h"

namespace vesk::config {
namespace {

std::string_view trimJSONSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

bool isKnown(KnownKeys known, std::string_view key) {
  for (std::string_view k : known) {
    if (!k.empty() && k == key) return true;  // an empty name knows nothing
  }
  return false;
}

// The object in `bytes` when, trimmed, they start with "{" and decode as one.
jsx::ObjectPtr decodeObject(std::string_view bytes) {
  bytes = trimJSONSpace(bytes);
  if (bytes.empty() || bytes.front() != '{') return nullptr;
  auto value = jsx::Decode(bytes);
  if (!value) return nullptr;
  return value->ObjectRef();
}

// A positive whole number that fits 64 bits, from its JSON text.
int64_t versionFromText(std::string_view text) {
  // Text without a fraction or exponent is read as an integer to stay exact: as a double,
  // 9007199254740993 would become 9007199254740992.
  const bool integral = text.find_first_of(".eE") == std::string_view::npos;
  std::string s(text);
  if (integral) {
    // `strtoll` sets `errno` on overflow but does not clear it on success, so an old value would
    // look like an overflow.
    errno = 0;
    char* end = nullptr;
    long long v = std::strtoll(s.c_str(), &end, 10);
    if (errno == 0 && end && *end == '\0') return v > 0 ? v : 0;
    // Out of range: fall through to the floating reading, which refuses it.
  }
  char* end = nullptr;
  double x = std::strtod(s.c_str(), &end);
  if (!end || *end != '\0' || !std::isfinite(x)) return 0;
  // The bound is 2^63, the first double beyond `int64_t`, for which the cast below would be
  // undefined. "3.0" and "3e0" give 3; "2.5" and "0" give 0.
  if (x < 1 || x != std::floor(x) || x >= 9223372036854775808.0) return 0;
  return static_cast<int64_t>(x);
}

// `schemaVersion` read from a member's value.
int64_t parseSchemaVersion(const jsx::Value& v) {
  if (const jsx::Number* n = v.AsNumber()) return versionFromText(trimJSONSpace(n->text));
  if (const int64_t* i = v.AsInt()) return *i > 0 ? *i : 0;
  if (const double* d = v.AsFloat()) {
    double x = *d;
    if (!std::isfinite(x) || x < 1 || x != std::floor(x) || x >= 9223372036854775808.0) return 0;
    return static_cast<int64_t>(x);
  }
  return 0;
}

RawMap extrasOf(const jsx::Object& obj, KnownKeys known, bool skipVersion) {
  RawMap out;
  for (const auto& [key, value] : obj.entries()) {
    // At the top level the version is left out because the guard keeps it separately; in a list
    // item `schemaVersion` is a member like the others.
    if (isKnown(known, key) || (skipVersion && key == "schemaVersion")) continue;
    auto text = jsx::Marshal(value);
    if (text) out.emplace(key, std::move(*text));
  }
  return out;
}

// Decodes a kept raw text back into a value for re-encoding.
Result<jsx::Value> rawValue(std::string_view key, std::string_view text) {
  auto v = jsx::Decode(text);
  if (!v) return Fail(Code::kInvalid, fmt::format("成员 {} 不是有效的 JSON：{}", key, v.error().message));
  return std::move(*v);
}

// An object from sorted members.
jsx::ObjectPtr sortedObject(std::map<std::string, jsx::Value>& members) {
  auto obj = jsx::NewObject();
  for (auto& [key, value] : members) obj->Set(key, std::move(value));
  return obj;
}

}  // namespace

Error ErrFutureSchema() { return Error(Code::kPermission, std::string(kErrFutureSchemaText)); }

// Goes by the end of the message, since `CheckWritable` puts the file name and versions before
// this text. A message that adds words after it is no longer recognised.
bool IsFutureSchema(const Error& err) { return std::string_view(err.message).ends_with(kErrFutureSchemaText); }

int64_t InspectSchemaVersion(std::string_view bytes) {
  jsx::ObjectPtr obj = decodeObject(bytes);
  return obj ? parseSchemaVersion(obj->Get("schemaVersion")) : 0;
}

void SchemaGuard::EnterReadOnly(int64_t version) {
  if (version > version_) version_ = version;
  readOnly_ = true;
}

int64_t SchemaGuard::EffectiveVersion() const { return version_ >= 2 ? version_ : kSchemaVersion; }

Status SchemaGuard::CheckWritable(std::string_view fileName) const {
  if (!readOnly_) return {};
  return Fail(Code::kPermission,
              fmt::format("{} 含高版本格式（schemaVersion={} > {}），为防止丢失新版配置已拒绝降级覆写：{}",
                          fileName.empty() ? std::string_view("配置文件") : fileName, version_, kSchemaVersion,
                          kErrFutureSchemaText));
}

Result<std::string> SchemaGuard::MarshalIndent(const jsx::Object& record, std::string_view fileName,
                                               std::initializer_list<RawMap> overlays) const {
  TRY(CheckWritable(fileName));
  // Later sources win, except that extras only fill gaps. With record {"a":1,"b":5}, an overlay of
  // a as "2" and b as "", and extras a "9" and c "3", the result has a 2, c 3 and the version, but
  // no b.
  std::map<std::string, jsx::Value> members;
  for (const auto& [key, value] : record.entries()) members.insert_or_assign(key, value);
  for (const RawMap& overlay : overlays) {
    for (const auto& [key, raw] : overlay) {
      std::string_view text = trimJSONSpace(raw);
      if (text.empty()) {
        members.erase(key);
        continue;
      }
      members.insert_or_assign(key, TRY(rawValue(key, text)));
    }
  }
  // Set after the overlays, so neither they nor the record can change the version written.
  members.insert_or_assign("schemaVersion", jsx::Value(EffectiveVersion()));
  for (const auto& [key, raw] : extras_) {
    std::string_view text = trimJSONSpace(raw);
    if (text.empty() || members.contains(key)) continue;
    members.emplace(key, TRY(rawValue(key, text)));
  }
  std::string out = TRY(jsx::MarshalIndent(jsx::Value(sortedObject(members))));
  while (!out.empty() && out.back() == '\n') out.pop_back();
  return out;
}

void SchemaGuard::DecodeFailed(std::string_view fileName, int64_t version) {
  if (version >= 2) {
    EnterReadOnly(version);
    Logf("{} 含高版本格式（schemaVersion={} > {}），已进入只读兼容保护，不覆写原文件", fileName, version,
         kSchemaVersion);
    return;
  }
  MarkDamaged();
}

std::string SchemaGuard::ReadStore(const std::string& path) {
  auto bytes = ReadFile(path);
  if (bytes) return std::move(*bytes);
  // A missing file is a normal first start. After another read error the caller also gets "", but
  // the mark makes the next `WriteFile` copy the original before replacing it.
  if (bytes.error().code != Code::kNotFound) MarkDamaged();
  return "";
}

Status SchemaGuard::WriteFile(const std::string& path, std::string_view bytes) {
  const std::string name(BaseOf(path));
  // Checked before the copy, so a read-only store gains no `.corrupt-` file.
  TRY(CheckWritable(name));
  if (damaged_) {
    auto aside = KeepAside(path);
    if (!aside && aside.error().code != Code::kNotFound) {
      return Fail(aside.error().code,
                  fmt::format("{} 无法解析，且无法另存原文件，已拒绝覆写：{}", name, aside.error().message));
    }
    // Cleared once the original is kept or found missing, so later writes make no further copies.
    damaged_ = false;
  }
  // The qualifier is needed: a plain `WriteFile` here would call this method again without end.
  return config::WriteFile(path, bytes);
}

SchemaGuard NewSchemaGuard(std::string_view bytes, KnownKeys known) {
  SchemaGuard guard;
  jsx::ObjectPtr obj = decodeObject(bytes);
  if (!obj) return guard;
  // A high version is only remembered here; the guard turns read-only through `EnterReadOnly`.
  guard.version_ = parseSchemaVersion(obj->Get("schemaVersion"));
  guard.extras_ = extrasOf(*obj, known, /*skipVersion=*/true);
  return guard;
}

SchemaGuard NewSchemaGuard(std::string_view bytes, std::initializer_list<std::string_view> known) {
  return NewSchemaGuard(bytes, KnownKeys(known.begin(), known.size()));
}

RawMap CaptureItemExtras(const jsx::Object& item, KnownKeys known) {
  return extrasOf(item, known, /*skipVersion=*/false);
}

RawMap CaptureItemExtras(const jsx::Object& item, std::initializer_list<std::string_view> known) {
  return CaptureItemExtras(item, KnownKeys(known.begin(), known.size()));
}

RawMap CaptureItemExtras(std::string_view itemBytes, KnownKeys known) {
  jsx::ObjectPtr obj = decodeObject(itemBytes);
  return obj ? CaptureItemExtras(*obj, known) : RawMap();
}

RawMap CaptureItemExtras(std::string_view itemBytes, std::initializer_list<std::string_view> known) {
  return CaptureItemExtras(itemBytes, KnownKeys(known.begin(), known.size()));
}

Result<std::string> MarshalItemWithExtras(const jsx::Object& item, const RawMap& extras) {
  bool adds = false;
  for (const auto& [key, raw] : extras) {
    if (!item.Has(key) && !trimJSONSpace(raw).empty()) adds = true;
  }
  // Without extras the record keeps its own member order.
  if (!adds) return item.MarshalJSON();
  // Merging sorts the members by name: {"b":1,"a":2} with extra c "3" gives {"a":2,"b":1,"c":3}.
  // The item's own value wins over an extra of the same name.
  std::map<std::string, jsx::Value> members;
  for (const auto& [key, value] : item.entries()) members.insert_or_assign(key, value);
  for (const auto& [key, raw] : extras) {
    std::string_view text = trimJSONSpace(raw);
    if (text.empty() || members.contains(key)) continue;
    members.emplace(key, TRY(rawValue(key, text)));
  }
  return jsx::Marshal(jsx::Value(sortedObject(members)));
}

Result<std::string> MarshalRawSlice(std::span<const std::string> items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    std::string_view text = trimJSONSpace(items[i]);
    // A blank item becomes null so that those after it keep their positions: "1", " ", "{}" gives
    // [1,null,{}]. An invalid item fails the whole call, named by its index.
    if (text.empty()) {
      out += "null";
      continue;
    }
    jsx::Value v = TRY(rawValue(fmt::format("[{}]", i), text));
    out += TRY(jsx::Marshal(v));
  }
  out += ']';
  return out;
}

}  // namespace vesk::config
