// How full the model's context is in a Claude Code session, and windows of
// rows read forward from, or around, a byte offset.
#pragma once

#include <cstdint>
#include <string>

#include "jsx/jsx.h"
#include "transcript/item.h"

namespace vesk::transcript {

// The model and context tokens of the last main-chain assistant turn,
// corrected by a later compaction. `ok` is false when the tokens are unknown.
struct ContextUsage {
  std::string model;
  bool ok = false;
  double tokens = 0;
  bool operator==(const ContextUsage&) const = default;
};
ContextUsage LastUsage(const std::string& path);
// The same without the cache.
ContextUsage readLastUsage(const std::string& path);

// A page that also says whether it reaches the end of the complete lines.
struct Window {
  Page page;
  bool tail = false;
  bool operator==(const Window&) const = default;
};
// {items, start, end, missing (left out when false), tail}.
jsx::ObjectPtr ToJSON(const Window& w);

// Rows of the lines from `offset` on: at least `limit` rows when there are
// that many, read whole lines at a time, at most 8 MiB past the offset.
Window ReadAfter(Format format, const std::string& path, int64_t offset, int limit);
// Up to `limit` rows before `offset` followed by `ReadAfter` from it.
Window ReadAround(Format format, const std::string& path, int64_t offset, int limit);

}  // namespace vesk::transcript
