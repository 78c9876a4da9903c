// What the service's own thread records (composer shell commands, runtime
// error notes) share: each has a `Seq`, an `Anchor` (the transcript's end
// offset when it was made) and gives its thread items through `Items()`.
#pragma once

#include <algorithm>
#include <cstdint>
#include <utility>
#include <vector>

#include "transcript/item.h"

namespace vesk::server {

using ItemsAndSeq = std::pair<std::vector<transcript::Item>, int64_t>;

// The items of the records above `cursor`, and the larger of the cursor and
// the highest Seq.
template <class R>
ItemsAndSeq ItemsAfter(const std::vector<R>& records, int64_t cursor) {
  ItemsAndSeq out{{}, cursor};
  for (const R& r : records) {
    if (r.Seq > cursor)
      for (transcript::Item& it : r.Items()) out.first.push_back(std::move(it));
    out.second = std::max(out.second, r.Seq);
  }
  return out;
}

// The items of the records anchored at or after `anchor` (all for 0 or
// less), and the highest Seq of all.
template <class R>
ItemsAndSeq ItemsFromAnchor(const std::vector<R>& records, int64_t anchor) {
  ItemsAndSeq out{{}, 0};
  for (const R& r : records) {
    if (anchor <= 0 || r.Anchor >= anchor)
      for (transcript::Item& it : r.Items()) out.first.push_back(std::move(it));
    out.second = std::max(out.second, r.Seq);
  }
  return out;
}

// A page without items: the newest one shows every record; an older one
// stays as it is. False when the page has items (the caller merges).
template <class R>
bool FillEmptyPage(transcript::Page& page, const std::vector<R>& records, bool latest) {
  if (!page.Items.empty()) return false;
  if (!latest) return true;
  for (const R& r : records)
    for (transcript::Item& it : r.Items()) page.Items.push_back(std::move(it));
  page.Missing = false;
  return true;
}

// The smallest and largest item time above 0 (0 when none).
inline std::pair<double, double> TimeSpan(const std::vector<transcript::Item>& items) {
  double lo = 0, hi = 0;
  for (const transcript::Item& it : items) {
    if (it.Time <= 0) continue;
    lo = lo == 0 ? it.Time : std::min(lo, it.Time);
    hi = std::max(hi, it.Time);
  }
  return {lo, hi};
}

}  // namespace vesk::server
