// Brings the stored data of the data home up to the current format: an
// ordered table of conversion steps, walked from the first one not yet done,
// with `format.json` recording how far it got: after each step that
// converted, and once at the end for the steps with nothing to do. A step is
// numbered by its place in the table and runs at most once per data home.
#pragma once

#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::migrate {

using LogFn = std::function<void(std::string_view line)>;

struct Step {
  std::string Name;  // the version that brought it and what it does
  std::function<Status(const std::string& home)> Convert;
  std::function<Status(const std::string& home, const LogFn& log)> ConvertWithLog;  // preferred
  // Also runs without config.json, provided the home held earlier data
  // (format.json or sessions.json).
  bool WithoutConfig = false;
};

// The table of this release. Every step is retired: each keeps its place,
// so the step count of existing homes stays meaningful, but converts
// nothing.
std::span<const Step> Steps();

// Walks the table for the data home `config::Home()`; lines go to `log`
// (none: dropped). Never fails: a failed step or a failed write of
// format.json ends the walk with a log line, and the rest waits for the next
// start.
void Run(const LogFn& log);
// The same for a given home and table.
void RunIn(const std::string& home, std::span<const Step> steps, const LogFn& log);

}  // namespace vesk::migrate
