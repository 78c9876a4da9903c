// The texts an agent names its page actions with, read without a browser:
// the target of a click or of typing, a key combination, a batch step's
// action word and a wait's condition. For the browser component's own
// files and tests.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "browser/automation.h"
#include "browserapi/records.h"

namespace vesk::browser {

// What a pointer or key action did: its result, which comes also with a
// failure once input was sent (a click whose wait-gone failed).
struct actionOutcome {
  browserapi::ActionPointResult result;
  std::optional<Error> error;
};

enum class TargetKind { kSelector, kNumber, kPoint };

struct targetSpec {
  TargetKind kind = TargetKind::kSelector;
  int64_t index = 0;     // kNumber
  std::string selector;  // kSelector: the trimmed text
  double x = 0;          // kPoint, CSS pixels of the top-level viewport
  double y = 0;
};

// "12" or "[ 12 ]", leading zeros allowed; none for a sign, zero or overflow.
std::optional<int64_t> parseSnapshotIndex(std::string_view text);
// "x,y": exactly one comma, two finite numbers.
std::optional<std::pair<double, double>> parseCoordTarget(std::string_view text);
// "[" a signed integer "]".
bool isBracketIntLiteral(std::string_view text);
// A comma-separated part that reads as a try at a coordinate.
bool looksLikeCoordPart(std::string_view part);
// A snapshot number, a point or a CSS selector; the errors quote `text` as given.
[[nodiscard]] Result<targetSpec> parseTargetSpec(std::string_view text);

// Modifier bits of a key stroke, as the DevTools input events count them.
inline constexpr int kModAlt = 1;
inline constexpr int kModCtrl = 2;
inline constexpr int kModMeta = 4;
inline constexpr int kModShift = 8;

// One key stroke.
struct keyDef {
  std::string key;
  std::string code;
  int keyCode = 0;  // the Windows virtual key code; 0 when none
  int modifiers = 0;
  std::string text;  // what the key types; empty when nothing
  std::vector<std::string> commands;  // editing commands sent with the key-down
  bool operator==(const keyDef&) const = default;
};

// "Ctrl+Shift+A", "Enter", "F5", "a" ...
[[nodiscard]] Result<keyDef> parseKeyCombo(std::string_view text);
// The stroke of a named key ("Enter", "Backspace"); it must be in the table.
keyDef namedKey(std::string_view name);

// A batch step's action, trimmed, lower-cased and with aliases replaced.
std::string normalizeBatchAction(std::string_view action);

// The conditions of a wait as its messages name them.
std::string describeWaitCondition(const WaitOptions& o);

}  // namespace vesk::browser
