// Versioned JSON stores. Every store file carries `schemaVersion`, is never
// overwritten when it comes from a newer format that this build cannot
// decode, and keeps the members it does not know through a rewrite, both at
// the top level and inside list items.
//
// A store's load follows one protocol:
//   auto bytes = guard.ReadStore(path);          // "" when missing
//   int64_t v = InspectSchemaVersion(bytes);
//   if (<bytes decode in the store's shape>) {
//     guard = NewSchemaGuard(bytes, kKnownKeys);
//     // per list item: CaptureItemExtras(item, kItemKeys)
//   } else if (!bytes.empty()) {
//     guard.DecodeFailed("sessions.json", v);    // read-only when v >= 2
//   }
// and every change calls `CheckWritable` first, every save goes through
// `guard.MarshalIndent` and `guard.WriteFile`.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "jsx/jsx.h"

namespace vesk::config {

// The schema version this build writes.
inline constexpr int64_t kSchemaVersion = 1;

// The text of the refusal to overwrite a newer file.
inline constexpr std::string_view kErrFutureSchemaText =
    "配置文件版本高于当前支持版本，已进入只读兼容保护，请升级后再修改";
// The shared refusal (`Code::kPermission`).
Error ErrFutureSchema();
// True for `ErrFutureSchema` and every refusal that wraps it.
bool IsFutureSchema(const Error& err);

// Member name → raw JSON text (trimmed), in key order.
using RawMap = std::map<std::string, std::string, std::less<>>;
// The member names a store's record knows (its JSON keys plus any extra
// known keys).
using KnownKeys = std::span<const std::string_view>;

// The file's `schemaVersion`: a positive integer, or a whole number of at
// least 1 that fits 64 bits (2.0, 1e1); 0 when absent, of another kind, or
// when the bytes are not a JSON object.
int64_t InspectSchemaVersion(std::string_view bytes);

class SchemaGuard {
 public:
  // The version read from the file (0 when absent), raised by `EnterReadOnly`.
  int64_t Version() const { return version_; }
  // While set, nothing may be written to the file.
  bool ReadOnly() const { return readOnly_; }
  // Top-level members of the file that the record does not know.
  const RawMap& Extras() const { return extras_; }

  void EnterReadOnly(int64_t version);
  // `Version` when it is 2 or more, else 1.
  int64_t EffectiveVersion() const;

  // None unless read-only; then "<file> 含高版本格式（schemaVersion=N > 1），
  // 为防止丢失新版配置已拒绝降级覆写：…" wrapping `ErrFutureSchema`
  // ("配置文件" when `fileName` is empty).
  [[nodiscard]] Status CheckWritable(std::string_view fileName) const;

  // Encodes `record` for its file: each overlay applied in order (non-empty
  // text sets the member, empty text removes it), `schemaVersion` set to
  // `EffectiveVersion`, the kept extras the result lacks added; top-level
  // keys sorted, two-space indentation, no final line feed. Refused by
  // `CheckWritable` first.
  [[nodiscard]] Result<std::string> MarshalIndent(
      const jsx::Object& record, std::string_view fileName,
      std::initializer_list<RawMap> overlays = {}) const;

  // The file exists but could not be read, or did not decode in the store's
  // shape: the first `WriteFile` keeps its bytes aside before replacing it.
  void MarkDamaged() { damaged_ = true; }
  bool Damaged() const { return damaged_; }

  // The load step after a failed decode: a file of version 2 or more makes
  // the guard read-only and logs "<file> 含高版本格式（schemaVersion=N > 1），
  // 已进入只读兼容保护，不覆写原文件"; an older one marks it damaged.
  void DecodeFailed(std::string_view fileName, int64_t version);

  // Reads the store file: "" when it is missing; a file that exists but
  // cannot be read gives "" and marks the guard damaged.
  std::string ReadStore(const std::string& path);

  // The guarded store writer: `CheckWritable` with the file's base name,
  // the damaged file kept aside once (`KeepAside`), then `config::WriteFile`.
  [[nodiscard]] Status WriteFile(const std::string& path, std::string_view bytes);

 private:
  friend SchemaGuard NewSchemaGuard(std::string_view, KnownKeys);

  int64_t version_ = 0;
  bool readOnly_ = false;
  bool damaged_ = false;
  RawMap extras_;
};

// A guard for file bytes that decode as a JSON object: `Version` from its
// `schemaVersion`, writable, `Extras` the members that are neither in `known`
// nor `schemaVersion`. Otherwise the zero guard. Never fails.
SchemaGuard NewSchemaGuard(std::string_view bytes, KnownKeys known);
SchemaGuard NewSchemaGuard(std::string_view bytes, std::initializer_list<std::string_view> known);

// The members of one list item that are not in `known`; empty when the item
// is not a JSON object or has no such member.
RawMap CaptureItemExtras(std::string_view itemBytes, KnownKeys known);
RawMap CaptureItemExtras(std::string_view itemBytes, std::initializer_list<std::string_view> known);
RawMap CaptureItemExtras(const jsx::Object& item, KnownKeys known);
RawMap CaptureItemExtras(const jsx::Object& item, std::initializer_list<std::string_view> known);

// The compact encoding of `item` with every extra whose key it lacks added.
[[nodiscard]] Result<std::string> MarshalItemWithExtras(const jsx::Object& item, const RawMap& extras);

// A compact JSON array of raw JSON texts ("[]" when empty).
[[nodiscard]] Result<std::string> MarshalRawSlice(std::span<const std::string> items);

}  // namespace vesk::config
