// The argument forms of desktop actions (pointer targets, screen regions,
// durations) and the two high-risk tests: clicking an element by its role
// and label, and sending a keyboard shortcut. Pure functions shared by the
// command line, the service and the computer manager; their error texts
// reach the user unchanged.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::computerapi {

// "@e12", "@E12", "e12", "E12" or "@12" (blanks around allowed): the index,
// above 0, of an element of the latest UI snapshot.
std::optional<int64_t> ParseElementRef(std::string_view s);

struct Point {
  double x = 0;
  double y = 0;
  bool operator==(const Point&) const = default;
};
// "x,y" of two finite numbers, each trimmed.
std::optional<Point> ParsePoint(std::string_view s);

// An element reference, a logical point, or a point in percent (each
// number from 0 to 100 once every "%" is removed).
[[nodiscard]] vesk::Status ValidateTarget(std::string_view s);

struct Region {
  double x = 0;
  double y = 0;
  double width = 0;
  double height = 0;
  bool operator==(const Region&) const = default;
};
// "x,y,w,h": four finite numbers, width and height in (0, 16384].
[[nodiscard]] Result<Region> ParseRegion(std::string_view s);

// A duration with units ("300ms", "1h2m3.5s", "-5s", a lone "0"), or a bare
// number counted in `unit` ("1.5" with 1 s is 1.5 s). Only durations above
// 0 are accepted.
[[nodiscard]] Result<std::chrono::nanoseconds> ParseDurationFlex(std::string_view s,
                                                                 std::chrono::nanoseconds unit);

// Whether `phrase` occurs in `lower` with an ASCII word boundary (anything
// but a-z, A-Z, 0-9 and "_") on both sides.
bool matchesASCIIWordPhrase(std::string_view lower, std::string_view phrase);

struct Risk {
  bool high = false;
  std::string_view reason;  // one of the fixed reasons; empty when not high-risk
  bool operator==(const Risk&) const = default;
};
// Whether clicking an element of this role and visible label sends,
// pays, deletes or changes credentials or security settings.
Risk DetectHighRiskAction(std::string_view role, std::string_view label);

// A modified Delete or Backspace, or a modified Enter or Return.
Risk IsHighRiskShortcut(std::string_view keys);

}  // namespace vesk::computerapi
