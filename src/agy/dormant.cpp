/*
 * Works out from a transcript on disk which model, effort and context use a session had last, and
 * its stopped text. UsageFromTranscript, StoppedFromTranscript and DormantFacts stat the file,
 * then go through cachedFact, which answers from a shared table while size and modification time
 * match and otherwise reads the file. The two facts share one entry per path but are filled
 * separately. ApplyPersistedUsage reads no transcript; it lays the saved choice over a usage and
 * recomputes the context share.
 */
#include "agy/dormant.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cmath>
#include <functional>
#include <list>
#include <mutex>
#include <unordered_map>

#include "agy/models.h"
#include "base/strings.h"
#include "commands/models.h"
#include "jsx/jsx.h"
#include "osutil/fileutil.h"
#include "osutil/unique_fd.h"
#include "transcript/transcript.h"

namespace vesk::agy {
namespace {

constexpr int64_t kReadWindow = 2097152;

struct cachedTranscriptUsage {
  int64_t size = 0;
  struct timespec mod {};
  // A filled outer with an empty inner means read and nothing found, which spares rescanning an
  // unchanged transcript that has no answer.
  std::optional<std::optional<usage::Usage>> usage;  // outer: read yet
  std::optional<std::string> stopped;
};

// A least-recently-used table: a session list cycles through its rows on
// every build, so emptying the table when it fills would lose every hit of
// a list longer than the table at once.
struct usageCache {
  std::mutex mu;
  // Holds the path too, because eviction starts from the last node and needs its key in byPath.
  // List iterators survive splices, so the map can keep them.
  std::list<std::pair<std::string, cachedTranscriptUsage>> order;  // most recent first
  std::unordered_map<std::string, decltype(order)::iterator> byPath;
};

// Never freed, so it stays valid while statics are destroyed at exit.
usageCache& cache() {
  static usageCache* c = new usageCache;
  return *c;
}

std::atomic<uint64_t> reads{0};

double pct(double tokens, double size) {
  return std::clamp(std::round(100.0 * tokens / size), 0.0, 100.0);
}

bool sameTime(const timespec& a, const timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

}  // namespace

// Outside Gemini the size is inferred from use: 190,000 tokens give a window of 200,000 (95%),
// 210,000 one of 1,000,000 (21%).
int64_t contextWindowFor(std::string_view provider, std::string_view model, double tokens) {
  if (provider == "gemini" || AsciiLower(model).find("gemini") != std::string::npos) return 1048576;
  return tokens > 200000 ? 1000000 : 200000;
}

std::tuple<std::string, std::string, std::string> resolveTranscriptModel(std::string_view model) {
  std::string_view text = jsx::Trim(model);
  if (text.empty()) return {};
  if (auto m = lookupModel(text)) return {m->model.Provider, m->model.Label, m->effort};
  const std::string lower = AsciiLower(text);
  for (const std::string& level : effortOrder()) {
    const std::string suffix = "-" + level;
    // The strict size test keeps a text that is only a suffix from leaving an empty model name.
    if (lower.size() > suffix.size() && lower.ends_with(suffix)) {
      commands::ModelName n = commands::NormalizeModel(text.substr(0, text.size() - suffix.size()), "");
      return {n.provider, n.label, level};
    }
  }
  commands::ModelName n = commands::NormalizeModel(text, "");
  return {n.provider, n.label, ""};
}

// Scans lines from the end, and the callback returns true to stop, so the first answer accepted is
// the last usable one in the window. Bytes appended after the caller's stat are ignored, in step
// with the cache key.
std::optional<usage::Usage> readTranscriptUsage(const std::string& path, int64_t size) {
  osutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  ++reads;
  std::optional<usage::Usage> out;
  bool checkpoint = false;
  osutil::ScanBackLines(fd.Get(), std::max<int64_t>(0, size - kReadWindow), size,
                        [&](std::string_view line) {
    // A cheap text search spares decoding other lines. The words may also occur inside content, so
    // the decoded type decides below.
    const bool planner = line.find("\"PLANNER_RESPONSE\"") != std::string_view::npos;
    if (!planner && line.find("\"CHECKPOINT\"") == std::string_view::npos) return false;
    Result<jsx::Value> v = jsx::Decode(line);
    if (!v || !v->AsObject()) return false;
    const std::string type = jsx::Str(jsx::Get(*v, "type"));
    if (type == "CHECKPOINT") {
      // Met before an answer when scanning backwards, so it lies after that answer in the file.
      // The answer then reports its model and effort but no Context.
      checkpoint = true;
      return false;
    }
    if (type != "PLANNER_RESPONSE") return false;
    auto num = [&](std::string_view k) {
      double d = jsx::Num(jsx::Get(*v, k));
      return std::isnan(d) ? 0.0 : d;
    };
    const double tokens = num("input_tokens") + num("cache_read_tokens");
    const std::string model = jsx::Str(jsx::Get(*v, "model"));
    if (model.empty() && tokens <= 0) return false;
    auto [provider, label, effort] = resolveTranscriptModel(model);
    if (label.empty() && tokens <= 0) return false;
    usage::Usage u{.Provider = provider, .Model = label, .Effort = effort};
    if (!checkpoint && tokens > 0) {
      const double window = static_cast<double>(contextWindowFor(provider, model, tokens));
      u.Context = usage::Context{.Used = pct(tokens, window), .Size = window, .Tokens = tokens};
    }
    out = std::move(u);
    return true;
  });
  return out;
}

namespace {

// Looks the file up in the table; `want` answers from an entry whose
// member it needs is filled, `fill` computes that member outside the lock.
bool usable(const std::string& path, struct stat& st) {
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// `read` runs without the lock, so a slow file does not hold up other lookups. Two threads may
// then read the same file, and the later store wins.
template <class T>
T cachedFact(const std::string& path, const struct stat& st,
             const std::function<const std::optional<T>*(const cachedTranscriptUsage&)>& want,
             const std::function<T(int64_t size)>& read,
             const std::function<void(cachedTranscriptUsage&, T)>& store) {
  usageCache& c = cache();
  {
    std::lock_guard lock(c.mu);
    if (auto it = c.byPath.find(path); it != c.byPath.end()) {
      const cachedTranscriptUsage& e = it->second->second;
      if (e.size == st.st_size && sameTime(e.mod, st.st_mtim)) {
        c.order.splice(c.order.begin(), c.order, it->second);
        if (const std::optional<T>* got = want(e); got && *got) return **got;  // a copy
      }
    }
  }
  T value = read(st.st_size);
  std::lock_guard lock(c.mu);
  // Looked up anew: another thread may have added or evicted the entry while the lock was free.
  auto it = c.byPath.find(path);
  if (it == c.byPath.end()) {
    c.order.emplace_front(path, cachedTranscriptUsage{});
    it = c.byPath.emplace(path, c.order.begin()).first;
    if (c.order.size() > kUsageCacheEntries) {
      // The map goes first, as the key is read from the node that pop_back destroys.
      c.byPath.erase(c.order.back().first);
      c.order.pop_back();
    }
  } else {
    c.order.splice(c.order.begin(), c.order, it->second);
  }
  cachedTranscriptUsage& e = it->second->second;
  // A changed file resets both facts, so an old stopped text cannot sit beside new usage; an
  // unchanged one keeps the other fact.
  if (e.size != st.st_size || !sameTime(e.mod, st.st_mtim)) e = {.size = st.st_size, .mod = st.st_mtim};
  store(e, value);
  return value;
}

}  // namespace

namespace {

std::optional<usage::Usage> usageOf(const std::string& path, const struct stat& st) {
  using U = std::optional<usage::Usage>;
  return cachedFact<U>(
      path, st, [](const cachedTranscriptUsage& e) { return &e.usage; },
      [&](int64_t size) { return readTranscriptUsage(path, size); },
      [](cachedTranscriptUsage& e, U u) { e.usage = std::move(u); });
}

std::string stoppedOf(const std::string& path, const struct stat& st) {
  return cachedFact<std::string>(
      path, st, [](const cachedTranscriptUsage& e) { return &e.stopped; },
      [&](int64_t) { return transcript::Stopped(transcript::Format("agy"), path); },
      [](cachedTranscriptUsage& e, std::string s) { e.stopped = std::move(s); });
}

}  // namespace

std::optional<usage::Usage> UsageFromTranscript(const std::string& path) {
  struct stat st {};
  return usable(path, st) ? usageOf(path, st) : std::nullopt;
}

std::string StoppedFromTranscript(const std::string& path) {
  struct stat st {};
  return usable(path, st) ? stoppedOf(path, st) : "";
}

std::optional<DormantTranscript> DormantFacts(const std::string& path) {
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return std::nullopt;
  DormantTranscript out{.modMs = static_cast<double>(st.st_mtim.tv_sec) * 1000.0 +
                                 static_cast<double>(st.st_mtim.tv_nsec / 1000000)};
  // A directory or an empty file still reports its time, with both facts empty.
  if (S_ISREG(st.st_mode) && st.st_size > 0) {
    out.usage = usageOf(path, st);
    out.stopped = stoppedOf(path, st);
  }
  return out;
}

std::optional<usage::Usage> ApplyPersistedUsage(const std::optional<usage::Usage>& u,
                                                std::string_view model, std::string_view effort) {
  model = jsx::Trim(model);
  effort = jsx::Trim(effort);
  if (model.empty() && effort.empty()) return u;
  std::optional<usage::Usage> copy = u;
  // An effort alone does not create a usage where there is none.
  if (model.empty()) {
    if (copy && !effort.empty()) copy->Effort = std::string(effort);
    return copy;
  }
  auto [provider, label, modelEffort] = resolveTranscriptModel(model);
  if (label.empty()) return u;
  usage::Usage r = copy.value_or(usage::Usage{});
  const bool changed = !(u && AsciiEqualFold(u->Model, label) && (provider.empty() || u->Provider == provider));
  if (!provider.empty()) r.Provider = provider;
  r.Model = label;
  if (!effort.empty()) {
    r.Effort = std::string(effort);
  } else if (!modelEffort.empty()) {
    r.Effort = modelEffort;
  } else {
    // With no effort chosen or named, the transcript's survives only if the model is the same and
    // is not known to take none.
    auto m = lookupModel(model);
    if ((m && m->model.Efforts.empty()) || changed) r.Effort.clear();
  }
  // The tokens stay and the window follows the new model: 150,000 of 200,000 is 75%, and of
  // Gemini's 1,048,576 it is 14%.
  if (r.Context && r.Context->Tokens > 0) {
    const double window = static_cast<double>(contextWindowFor(r.Provider, model, r.Context->Tokens));
    r.Context->Size = window;
    r.Context->Used = pct(r.Context->Tokens, window);
  }
  return r;
}

uint64_t TranscriptUsageReadsForTesting() { return reads.load(); }

// The map's iterators point into the list, so both are cleared under one lock. The read counter
// keeps its value.
void ResetUsageCacheForTesting() {
  usageCache& c = cache();
  std::lock_guard lock(c.mu);
  c.order.clear();
  c.byPath.clear();
}

}  // namespace vesk::agy
