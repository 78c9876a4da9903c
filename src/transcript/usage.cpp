// Context usage of the last assistant turn, and forward and two-sided
// windows of rows for the search service.
#include "transcript/usage.h"

#include <algorithm>
#include <cmath>
#include <map>
#include <mutex>

#include "transcript/dialects.h"
#include "transcript/scan.h"
#include "transcript/transcript.h"

namespace vesk::transcript {
namespace {

constexpr size_t kUsageCacheMax = 1000;
constexpr int64_t kUsageLook = 64 << 20;
constexpr int64_t kWindowChunk = 2 << 20;
constexpr int64_t kWindowMax = 8 << 20;

struct UsageEntry {
  int64_t size = 0;
  int64_t mod = 0;
  ContextUsage usage;
};

std::mutex usageMu;
std::map<std::string, UsageEntry, std::less<>> usageCache;  // guarded by usageMu

// NaN and infinities count as 0. A NaN in the sum would make `sum <= 0` false, and the line would
// be taken as the last usage.
double num(const jsx::Value& v) {
  double d = jsx::Num(v);
  return std::isfinite(d) ? d : 0;
}

}  // namespace

// Works in two backward scans: the first finds the newest main-chain assistant line with a
// positive input count, the second looks between that line and the end for a compaction. Failing
// to open or stat the file gives the default, which is not ok.
ContextUsage readLastUsage(const std::string& path) {
  Result<File> f = File::Open(path);
  if (!f) return {};
  Result<File::Info> info = f->Stat();
  if (!info) return {};
  const int64_t end = lastNewline(*f, info->size);
  const int64_t floor = end > kUsageLook ? end - kUsageLook : 0;
  ContextUsage out;
  int64_t found = -1;
  backLinesAny(*f, end, floor, {R"("input_tokens")"}, [&](std::string_view line, int64_t off) {
    Result<jsx::Value> v = jsx::Decode(line);
    // The text filter also lets through lines that merely quote the key, so the decoded line
    // decides. Returning false goes on to an older line, true ends the scan.
    if (!v || jsx::Str(jsx::Get(*v, "type")) != "assistant") return false;
    if (jsx::Truthy(jsx::Get(*v, "isSidechain"))) return false;
    const jsx::Value& message = jsx::Get(*v, "message");
    const jsx::Value& usage = jsx::Get(message, "usage");
    if (!usage.AsObject()) return false;
    const double sum = num(jsx::Get(usage, "input_tokens")) +
                       num(jsx::Get(usage, "cache_creation_input_tokens")) +
                       num(jsx::Get(usage, "cache_read_input_tokens"));
    if (sum <= 0) return false;
    out = {.model = jsx::Str(jsx::Get(message, "model")), .ok = true, .tokens = sum};
    found = off;
    return true;
  });
  if (found < 0) return {};
  // Only a compaction after the counted line changes the figure; the back
  // scan may look before its floor to find a line start, so offsets decide.
  backLinesAny(*f, end, found, {R"("compact_boundary")"}, [&](std::string_view line, int64_t off) {
    // A marker at or before the counted line is older than its figure, so reaching one ends the
    // scan with `out` unchanged.
    if (off <= found) return true;
    Result<jsx::Value> v = jsx::Decode(line);
    if (!v || jsx::Str(jsx::Get(*v, "type")) != "system" ||
        jsx::Str(jsx::Get(*v, "subtype")) != "compact_boundary")
      return false;
    const jsx::Value& post = jsx::Path(*v, {"compactMetadata", "postTokens"});
    if (jsx::IsNumber(post) && num(post) > 0) {
      out.tokens = num(post);
    } else {
      // The old count no longer holds and no new one is known; model and tokens stay filled in,
      // only `ok` turns false.
      out.ok = false;
    }
    return true;
  });
  return out;
}

ContextUsage LastUsage(const std::string& path) {
  if (path.empty()) return {};
  Result<File> f = File::Open(path);
  if (!f) return {};
  Result<File::Info> info = f->Stat();
  if (!info) return {};
  {
    std::lock_guard lock(usageMu);
    if (auto it = usageCache.find(path);
        it != usageCache.end() && it->second.size == info->size && it->second.mod == info->mtimeNs)
      return it->second.usage;
  }
  // The file was measured before this scan, so if it grows meanwhile the entry carries the old
  // size and the next call scans again. The lock isn't held here, so two callers may scan the same
  // path at once.
  ContextUsage u = readLastUsage(path);
  std::lock_guard lock(usageMu);
  if (usageCache.size() > kUsageCacheMax) usageCache.clear();
  usageCache[path] = {.size = info->size, .mod = info->mtimeNs, .usage = u};
  return u;
}

jsx::ObjectPtr ToJSON(const Window& w) {
  jsx::ObjectPtr o = ToJSON(w.page);
  o->Set("tail", w.tail);
  return o;
}

Window ReadAfter(Format format, const std::string& path, int64_t offset, int limit) {
  offset = std::max<int64_t>(offset, 0);
  Window w;
  w.page.Start = w.page.End = offset;
  Result<File> f = File::Open(path);
  if (!f) return w;
  Result<File::Info> info = f->Stat();
  if (!info || info->dir) return w;
  const int64_t last = lastNewline(*f, info->size);
  offset = std::min(offset, last);
  const bool inAgent = isAgent(format, path);
  std::vector<Item> rows;
  int64_t pos = offset;
  int64_t chunk = kWindowChunk;
  // `limit` is tested only between chunks, so more rows than asked for may come back; a limit of 0
  // or less reads none.
  while (pos < last && rows.size() < static_cast<size_t>(std::max(limit, 0)) &&
         pos - offset < kWindowMax) {
    const int64_t to = std::min(pos + chunk, last);
    Range r = readRange(format, *f, path, pos, to, inAgent);
    if (r.next <= pos) {
      // One line longer than the chunk: grow it, unless it already reached
      // the end (then the file changed under us and nothing more is there).
      if (to >= last) break;
      // `pos` stays put while the chunk goes from 2 to 4 to 8 MiB and on, so the cap on `pos -
      // offset` doesn't stop a long line from being read whole.
      chunk *= 2;
      continue;
    }
    for (Item& it : r.items) rows.push_back(std::move(it));
    pos = r.next;
    chunk = kWindowChunk;
  }
  if (format.dialect() == Dialect::kClaude) rows = foldClaude(*f, path, offset, std::move(rows), inAgent, pos).rows;
  w.page.Items = CleanTurnErrorNotes(std::move(rows));
  w.page.Start = offset;
  w.page.End = pos;
  w.tail = pos >= last;
  return w;
}

Window ReadAround(Format format, const std::string& path, int64_t offset, int limit) {
  // Without a limit the backward page would walk the whole file.
  Page before = limit > 0 ? ReadPage(format, path, offset, 0, limit) : Page{};
  Window after = ReadAfter(format, path, offset, limit);
  const bool beforeEmpty = before.Items.empty();
  std::vector<Item> rows = std::move(before.Items);
  for (Item& it : after.page.Items) rows.push_back(std::move(it));
  Window w;
  // ReadAfter cleaned only its own rows; this pass also sees neighbours across the seam at
  // `offset`.
  w.page.Items = CleanTurnErrorNotes(std::move(rows));
  // An empty page ending at 0 has no start to offer, so the window starts where the forward half
  // does.
  w.page.Start = beforeEmpty && before.End == 0 ? after.page.Start : before.Start;
  w.page.End = after.page.End;
  w.tail = after.tail;
  return w;
}

}  // namespace vesk::transcript
