// What a session row shows of a Codex thread that is not live: the newest
// turn settings and token counts of its rollout file, and what this runtime
// remembers of it (its last usage and its chosen model, effort and tier).
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <filesystem>

#include "base/strings.h"
#include "codex/runtime.h"
#include "osutil/fileutil.h"

namespace vesk::codex {

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Limits how often an unknown id can cause a new scan. A known path is served at any age while its
// file exists.
constexpr auto kIndexFresh = 30s;
// 2 << 20 is 2,097,152 bytes: settings written further from the end of a rollout are not seen.
constexpr int64_t kTailBytes = 2 << 20;
// Tested before an insert, so the cache can reach 1001 entries; the next insert then empties it
// whole.
constexpr size_t kMaxCached = 1000;

bool isSessionID(std::string_view s) {
  if (s.size() < 8 || s.size() > 64) return false;
  return std::all_of(s.begin(), s.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
           c == '-';
  });
}

// Size and modification time together tell whether the entry still fits the file. An empty `usage`
// is kept too, so a file without settings is not read again until it changes.
struct cachedRolloutUsage {
  int64_t size = 0;
  int64_t mod = 0;  // ns
  std::optional<usage::Usage> usage;
};

// One index and one cache for every runtime of the process.
struct rolloutState {
  // Guards the other fields. Scans and file reads run with it released, so a slow disk does not
  // hold up other threads.
  std::mutex mu;
  std::string home;
  std::chrono::steady_clock::time_point builtAt;
  bool built = false;
  std::map<std::string, std::string> paths;
  std::map<std::string, cachedRolloutUsage> usage;
};
rolloutState& rollouts() {
  // Not freed, so it stays valid for threads that still run while the process exits.
  static auto* s = new rolloutState();
  return *s;
}

std::map<std::string, std::string> scanRolloutPaths(const std::string& home) {
  std::map<std::string, std::string> out;
  std::error_code ec;
  const fs::path root = fs::path(home) / "sessions";
  std::vector<fs::path> files;
  // A missing "sessions" folder sets `ec` at once and the loop body does not run; an error on the
  // way ends the walk and keeps the files found so far.
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end; it.increment(ec)) {
    std::error_code e2;
    if (!it->is_regular_file(e2)) continue;
    const std::string name = it->path().filename().string();
    if (name.starts_with("rollout-") && name.ends_with(".jsonl")) files.push_back(it->path());
  }
  // When two files carry the same id, the last path in sort order wins, whatever order the
  // directory was read in.
  std::sort(files.begin(), files.end());
  for (const auto& f : files)
    if (std::string id = rolloutSessionID(f.filename().string()); !id.empty()) out[id] = f.string();
  return out;
}

std::string rolloutPathFor(std::string_view id) {
  const std::string home = codexHomeDir();
  if (home.empty()) return "";
  auto& rs = rollouts();
  {
    std::string found;
    bool fresh = false;
    {
      std::lock_guard lk(rs.mu);
      if (rs.built && rs.home == home) {
        if (auto it = rs.paths.find(std::string(id)); it != rs.paths.end()) found = it->second;
        // Freshness is judged for the same home only; after a change of home the index counts as
        // unbuilt.
        fresh = std::chrono::steady_clock::now() - rs.builtAt < kIndexFresh;
      }
    }
    if (!found.empty()) {
      std::error_code ec;
      if (fs::exists(found, ec)) return found;
      std::lock_guard lk(rs.mu);
      // The file is gone from its known place. Dropping the entry leads on to a new scan even
      // while the index is fresh, which finds a moved file.
      rs.paths.erase(std::string(id));
    } else if (fresh) {
      return "";
    }
  }
  // Two threads may scan at the same time; the one that finishes last replaces the index.
  auto paths = scanRolloutPaths(home);
  std::lock_guard lk(rs.mu);
  rs.paths = std::move(paths);
  rs.home = home;
  rs.builtAt = std::chrono::steady_clock::now();
  rs.built = true;
  auto it = rs.paths.find(std::string(id));
  return it == rs.paths.end() ? "" : it->second;
}

double num(const jsx::Value& v, std::string_view key) {
  double d = jsx::Num(jsx::Get(v, key));
  // NaN is the one value unequal to itself; it becomes 0 so that the `<= 0` fallbacks take effect.
  return d == d ? d : 0;
}
std::string trimmedStr(const jsx::Value& v, std::string_view key) {
  return std::string(jsx::Trim(jsx::Str(jsx::Get(v, key))));
}

// Reads from the newest line back, so the first value met for a field is the one that counts, and
// older lines just fill fields still empty.
std::optional<usage::Usage> readRolloutUsage(const std::string& path, int64_t size) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string model, effort;
  bool fast = false, fastDecided = false, compacted = false;
  std::optional<usage::Context> ctx;
  osutil::ScanBackLines(fd, std::max<int64_t>(0, size - kTailBytes), size, [&](std::string_view line) {
    // A cheap text search spares most of the JSON decoding. A line that merely quotes the word
    // passes here and is sorted out by its "type".
    const bool turnCtx = line.find("\"turn_context\"") != std::string_view::npos;
    if (!turnCtx && line.find("\"event_msg\"") == std::string_view::npos) return false;
    auto rec = jsx::Decode(line);
    if (!rec || !rec->AsObject()) return false;
    const std::string type = jsx::Str(jsx::Get(*rec, "type"));
    const jsx::Value& p = jsx::Get(*rec, "payload");
    if (!p.AsObject()) return false;
    if (type == "event_msg") {
      const std::string pt = jsx::Str(jsx::Get(p, "type"));
      // Met before any count, a compaction is newer than the counts further back. Those are then
      // ignored and the context stays empty.
      if (pt == "context_compacted" && !ctx) {
        compacted = true;
      } else if (pt == "token_count" && !ctx && !compacted) {
        const jsx::Value& info = jsx::Get(p, "info");
        const jsx::Value& last = jsx::Get(info, "last_token_usage");
        if (info.AsObject() && last.AsObject()) {
          double tokens = num(last, "total_tokens");
          if (tokens <= 0)
            tokens = num(last, "input_tokens") + num(last, "cached_input_tokens") +
                     num(last, "output_tokens");
          if (tokens > 0) {
            double window = num(info, "model_context_window");
            if (window <= 0) window = 200000;
            // 50000 tokens in a window of 200000 give 25; 250000 would give 125 and are held at
            // 100.
            double used = std::clamp(std::round(100 * tokens / window), 0.0, 100.0);
            ctx = usage::Context{.Used = used, .Size = window, .Tokens = tokens};
          }
        }
      }
    } else if (type == "turn_context" && (model.empty() || effort.empty() || !fastDecided)) {
      const jsx::Value& settings = jsx::Path(p, {"collaboration_mode", "settings"});
      // The newest turn_context settles this even when it names no tier, so an older turn's tier
      // is not carried forward.
      if (!fastDecided) {
        std::string tier = trimmedStr(p, "service_tier");
        if (tier.empty()) tier = trimmedStr(p, "serviceTier");
        if (tier.empty()) tier = trimmedStr(settings, "service_tier");
        fast = IsFastServiceTier(tier);
        fastDecided = true;
      }
      if (model.empty()) {
        model = trimmedStr(p, "model");
        if (model.empty()) model = trimmedStr(settings, "model");
      }
      if (effort.empty()) {
        effort = trimmedStr(p, "effort");
        if (effort.empty()) effort = trimmedStr(p, "reasoning_effort");
        if (effort.empty()) effort = trimmedStr(settings, "reasoning_effort");
      }
    }
    // Effort does not hold up the walk: if it is still empty once model and context are settled,
    // it stays empty.
    return !model.empty() && (ctx || compacted);
  });
  ::close(fd);
  if (model.empty() && effort.empty() && !ctx && !fast) return std::nullopt;
  auto name = commands::NormalizeModel(model, model);
  return usage::Usage{.Provider = name.provider.empty() ? "openai" : name.provider,
                      .Model = name.label,
                      .Effort = AsciiLower(effort),
                      .Fast = fast,
                      .Context = ctx};
}

std::optional<usage::Usage> usageFromRolloutFile(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size <= 0) return std::nullopt;
  const int64_t mod = int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  auto& rs = rollouts();
  {
    std::lock_guard lk(rs.mu);
    if (auto it = rs.usage.find(path);
        it != rs.usage.end() && it->second.size == st.st_size && it->second.mod == mod)
      return it->second.usage;
  }
  auto u = readRolloutUsage(path, st.st_size);
  std::lock_guard lk(rs.mu);
  if (rs.usage.size() > kMaxCached) rs.usage.clear();
  rs.usage[path] = {st.st_size, mod, u};
  return u;
}

// The preferred model, effort and explicit tier over `u`.
usage::Usage withPrefs(usage::Usage u, const sessionPrefs& p) {
  if (!p.model.empty()) {
    auto name = commands::NormalizeModel(p.model, p.model);
    u.Provider = name.provider.empty() ? "openai" : name.provider;
    u.Model = name.label;
  }
  if (!p.effort.empty()) u.Effort = p.effort;
  // `fastSet` tells a tier switched off on purpose, which overrides the usage, from one not
  // chosen, which leaves it alone.
  if (p.fastSet) u.Fast = p.fast;
  return u;
}

std::optional<usage::Usage> prefsOnly(const sessionPrefs& p) {
  if (p.model.empty() && p.effort.empty() && !p.fast) return std::nullopt;
  return Snap{.Model = p.model, .Effort = p.effort, .Fast = p.fast}.Usage();
}

}  // namespace

void forgetRolloutCache(std::string_view threadID) {
  auto& rs = rollouts();
  std::lock_guard lk(rs.mu);
  auto it = rs.paths.find(std::string(threadID));
  if (it == rs.paths.end()) return;
  // The usage is keyed by path, so it has to go before the index entry that holds the path.
  rs.usage.erase(it->second);
  rs.paths.erase(it);
}

std::string rolloutSessionID(std::string_view name) {
  if (name.ends_with(".jsonl")) name.remove_suffix(6);
  // 36 is the length of a UUID with its dashes; the dash before it must sit at size - 37.
  if (name.size() > 36 && name[name.size() - 37] == '-' && isSessionID(name.substr(name.size() - 36)))
    return std::string(name.substr(name.size() - 36));
  if (name.starts_with("rollout-")) name.remove_prefix(8);
  size_t t = name.find('T');
  if (t == std::string_view::npos) return "";
  std::string_view rest = name.substr(t + 1);
  // Time of day in three parts, then the id (which may hold "-").
  for (int i = 0; i < 3; ++i) {
    size_t dash = rest.find('-');
    if (dash == std::string_view::npos) return "";
    rest.remove_prefix(dash + 1);
  }
  return isSessionID(rest) ? std::string(rest) : "";
}

std::optional<usage::Usage> UsageFromRollout(std::string_view threadID) {
  if (threadID.empty()) return std::nullopt;
  std::string path = rolloutPathFor(threadID);
  if (path.empty()) return std::nullopt;
  return usageFromRolloutFile(path);
}

std::optional<usage::Usage> mergeDormantUsage(const std::optional<usage::Usage>& r,
                                              const std::optional<usage::Usage>& d) {
  if (!r) return d;
  // `r` wins and `d` fills its blanks. Fast stays as `r` has it, since a plain bool cannot show
  // that it is unknown.
  usage::Usage out = *r;
  if (d) {
    if (out.Provider.empty()) out.Provider = d->Provider;
    if (out.Model.empty()) out.Model = d->Model;
    if (out.Effort.empty()) out.Effort = d->Effort;
    if (!out.Context) out.Context = d->Context;
  }
  return out;
}

std::optional<usage::Usage> Runtime::DormantUsage(std::string_view threadID) const {
  if (threadID.empty()) return std::nullopt;
  const effective prefs = effectivePrefs(threadID);
  std::optional<usage::Usage> saved;
  {
    std::lock_guard lk(mu_);
    if (auto it = savedUsage_.find(threadID); it != savedUsage_.end()) saved = it->second;
  }
  if (saved) return prefs.found ? withPrefs(*saved, prefs.prefs) : *saved;
  if (!prefs.found) return std::nullopt;
  return prefsOnly(prefs.prefs);
}

std::optional<usage::Usage> Runtime::applySavedPrefsToDormant(std::string_view threadID,
                                                              std::optional<usage::Usage> u) const {
  if (threadID.empty()) return u;
  const effective prefs = effectivePrefs(threadID);
  if (!prefs.found) return u;
  if (u) return withPrefs(std::move(*u), prefs.prefs);
  // Without a usage to lay them over, the preferences alone can still make one.
  return prefsOnly(prefs.prefs);
}

}  // namespace vesk::codex
