// A thread's model, reasoning effort and fast tier, and the app-server's
// model list they are checked against (cached for ten minutes).
#include <algorithm>

#include "base/strings.h"
#include "codex/runtime.h"

namespace vesk::codex {

namespace {

using namespace std::chrono_literals;

// Age up to which cachedModels answers from memory. A failed refresh leaves modelsAt_ as it was,
// so the next call past this age tries again.
constexpr auto kModelsFresh = 600s;
// One budget for the whole refresh: starting the client, listing the models and reading the config
// share the same eight-second context.
constexpr auto kModelsDeadline = 8s;
constexpr auto kInvalidateGrace = 2s;
// Counted in code points, not bytes; see validModelName.
constexpr size_t kMaxModelName = 100;

// The order matters: orderEfforts and Models put out the levels in this order, and any level not
// listed here comes after them.
const std::vector<std::string>& standardEfforts() {
  static const std::vector<std::string> v = {"low", "medium", "high", "xhigh", "max", "ultra"};
  return v;
}
bool isStandard(std::string_view level) {
  const auto& s = standardEfforts();
  return std::find(s.begin(), s.end(), level) != s.end();
}

bool sameFold(std::string_view a, std::string_view b) { return AsciiLower(a) == AsciiLower(b); }

agent::Fail bad(std::string msg) { return agent::NewFail(400, std::move(msg)); }

// Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so 100 Chinese characters
// pass although they take 300 bytes. ASCII control characters, tab included, are refused at any
// length.
bool validModelName(std::string_view name) {
  if (name.empty()) return false;
  size_t points = 0;
  for (unsigned char c : name) {
    if (c < 0x20 || c == 0x7f) return false;
    if ((c & 0xC0) != 0x80) ++points;
  }
  return points <= kMaxModelName;
}

std::string effortRefusal(const std::vector<std::string>& known) {
  std::string out = "推理强度只能是 ";
  for (size_t i = 0; i < known.size(); ++i) out += (i ? "、" : "") + known[i];
  return out;
}

// Replaces only provider and label. A name that normalizes without a provider is put under
// "openai".
usage::Usage withModel(usage::Usage u, std::string_view model) {
  auto name = commands::NormalizeModel(model, model);
  u.Provider = name.provider.empty() ? "openai" : name.provider;
  u.Model = name.label;
  return u;
}

// The model config.toml names, as the app-server reads it; empty when none
// (or an app-server without "config/read").
std::string configuredModel(const agent::Ctx& ctx, Client& client) {
  std::string model;
  (void)client.conn().Call(ctx, "config/read", "{}", [&](std::string_view raw) -> Status {
    // A failed call, undecodable reply or absent member leaves the name empty, which
    // withConfiguredModel takes as nothing to do.
    if (auto v = jsx::Decode(raw))
      model = std::string(jsx::Trim(jsx::Str(jsx::Path(*v, {"config", "model"}))));
    return {};
  });
  return model;
}

// The configured model is the one the app-server runs by default: it is
// offered, first when the catalogue does not have it, and is the default.
void withConfiguredModel(std::vector<ModelInfo>& list, const std::string& configured) {
  // A name SetModelConfig would refuse must not be offered either.
  if (configured.empty() || !validModelName(configured)) return;
  auto it = std::ranges::find_if(list, [&](const ModelInfo& m) {
    return sameFold(jsx::Trim(m.id), configured) || sameFold(jsx::Trim(m.model), configured);
  });
  if (it == list.end()) {
    list.insert(list.begin(), ModelInfo{.id = configured, .model = configured});
    // The insert invalidated the iterator, and the new entry is at the front.
    it = list.begin();
  }
  // Clearing every flag first leaves exactly one default. The entry must also be visible, because
  // both matchModelInfo and Models pass over hidden entries when they look for the default.
  for (auto& m : list) m.isDefault = false;
  it->isDefault = true;
  it->hidden = false;
}

}  // namespace

// An empty name stands for a thread without a model and gets the visible default, else the first
// visible entry, else the first entry. A given name is tried on one entry at a time, first by id,
// model and display name, then by normalized label, so an earlier label match beats a later exact
// id.
std::optional<ModelInfo> Runtime::matchModelInfo(const std::vector<ModelInfo>& list,
                                                 std::string_view name) {
  if (list.empty()) return std::nullopt;
  const std::string_view want = jsx::Trim(name);
  if (want.empty()) {
    for (const auto& m : list)
      if (!m.hidden && m.isDefault) return m;
    for (const auto& m : list)
      if (!m.hidden) return m;
    return list.front();
  }
  const std::string label = commands::NormalizeModel(want, want).label;
  for (const auto& m : list) {
    const std::string_view display = jsx::Trim(m.displayName);
    if (sameFold(jsx::Trim(m.id), want) || sameFold(jsx::Trim(m.model), want) ||
        (!display.empty() && sameFold(display, want)))
      return m;
    const std::string theirs = commands::NormalizeModel(m.id, display).label;
    // Two empty labels would compare equal and match unrelated models, so both must be non-empty.
    if (!theirs.empty() && !label.empty() && sameFold(theirs, label)) return m;
  }
  return std::nullopt;
}

// The first bool says whether the model was found, the second whether it has the fast tier.
// Callers need both, since a model that is not found is not refused.
std::pair<bool, bool> Runtime::cachedModelSupportsFast(std::string_view model) const {
  std::shared_lock lk(metaMu_);
  auto m = matchModelInfo(models_, model);
  if (!m) return {false, false};
  return {true, m->SupportsFast()};
}

std::pair<bool, bool> Runtime::modelSupportsFast(const agent::Ctx& ctx, std::string_view model) {
  // A hit in the cached list counts whatever its age; only a miss may go to the app-server.
  auto r = cachedModelSupportsFast(model);
  if (r.first || !CodexInstalled()) return r;
  auto m = matchModelInfo(cachedModels(ctx), model);
  if (!m) return {false, false};
  return {true, m->SupportsFast()};
}

// metaMu_ is held only to copy the list in or out, not during the app-server calls, so readers of
// models_ do not wait for them. Every failure returns the previous list, which may be old or
// empty.
std::vector<ModelInfo> Runtime::cachedModels(const agent::Ctx& ctx) {
  std::vector<ModelInfo> current;
  {
    std::shared_lock lk(metaMu_);
    if (!models_.empty() && std::chrono::system_clock::now() - modelsAt_ < kModelsFresh)
      return models_;
    current = models_;
  }
  agent::Ctx limited = ctx.WithTimeout(kModelsDeadline);
  auto client = ensureClient(limited);
  if (!client) return current;
  auto list = (*client)->ModelList(limited, true);
  if (!list) return current;
  withConfiguredModel(*list, configuredModel(limited, **client));
  // An empty list is not stored: empty models_ means "not loaded yet" here and in validEffort.
  if (list->empty()) return current;
  std::unique_lock lk(metaMu_);
  models_ = *list;
  modelsAt_ = std::chrono::system_clock::now();
  return models_;
}

// Standard levels first, then those the cached models add, each once and in lower case. With a
// model that lists "minimal" the result is the six standard levels and then "minimal".
std::vector<std::string> Runtime::knownEfforts() const {
  std::vector<std::string> out = standardEfforts();
  std::shared_lock lk(metaMu_);
  for (const auto& m : models_)
    for (const auto& [level, desc] : m.supportedReasoningEfforts) {
      std::string l = AsciiLower(jsx::Trim(level));
      if (!l.empty() && std::find(out.begin(), out.end(), l) == out.end()) out.push_back(l);
    }
  return out;
}

// The level must already be trimmed and in lower case, since it is compared exactly;
// SetModelConfig does that first.
bool Runtime::validEffort(const agent::Ctx& ctx, std::string_view level) {
  if (level.empty()) return false;
  if (isStandard(level)) return true;
  auto known = [&] {
    auto k = knownEfforts();
    return std::find(k.begin(), k.end(), level) != k.end();
  };
  if (known()) return true;
  {
    std::shared_lock lk(metaMu_);
    // With a list loaded, even an old one, the answer is final. Only an empty list is worth a
    // fetch and a second look.
    if (!models_.empty()) return false;
  }
  if (!CodexInstalled()) return false;
  (void)cachedModels(ctx);
  return known();
}

// {"HIGH", "minimal", "low", "high"} is first reduced to high, minimal, low and then comes out as
// low, high, minimal.
std::vector<std::string> Runtime::orderEfforts(const std::vector<std::string>& levels) {
  std::vector<std::string> seen;
  for (const auto& raw : levels) {
    std::string l = AsciiLower(jsx::Trim(raw));
    if (!l.empty() && std::find(seen.begin(), seen.end(), l) == seen.end()) seen.push_back(l);
  }
  std::vector<std::string> out;
  for (const auto& s : standardEfforts())
    if (std::find(seen.begin(), seen.end(), s) != seen.end()) out.push_back(s);
  for (const auto& l : seen)
    if (!isStandard(l)) out.push_back(l);
  return out;
}

// False means only that Codex is not installed. With an empty catalogue the result is true, with
// no models and all six standard efforts.
bool Runtime::Models(const agent::Ctx& ctx, commands::Models& out) {
  out = {};
  if (!CodexInstalled()) return false;
  std::vector<std::string> seenKeys, supported, extra;
  std::string fallbackModel, fallbackEffort;
  bool haveFallback = false;
  for (const auto& m : cachedModels(ctx)) {
    std::string key(jsx::Trim(m.id));
    if (key.empty()) key = std::string(jsx::Trim(m.model));
    // The first entry with a key wins. Keys are compared with case here, unlike in matchModelInfo.
    if (key.empty() || std::find(seenKeys.begin(), seenKeys.end(), key) != seenKeys.end()) continue;
    seenKeys.push_back(key);
    std::string display(jsx::Trim(m.displayName));
    auto name = commands::NormalizeModel(key, display.empty() ? key : display);
    std::vector<std::string> levels;
    for (const auto& [level, desc] : m.supportedReasoningEfforts) {
      std::string l = AsciiLower(jsx::Trim(level));
      if (l.empty()) continue;
      levels.push_back(l);
      if (std::find(supported.begin(), supported.end(), l) == supported.end()) supported.push_back(l);
      if (!isStandard(l) && std::find(extra.begin(), extra.end(), l) == extra.end())
        extra.push_back(l);
    }
    out.models.push_back({.value = key,
                          .label = name.label,
                          .provider = name.provider.empty() ? "openai" : name.provider,
                          .quotaProvider = "openai",
                          .efforts = orderEfforts(levels),
                          .fixed = levels.empty(),
                          .hidden = m.hidden,
                          .fast = m.SupportsFast()});
    // Hidden models are listed and their levels count as supported, but they can be neither the
    // default nor the fallback.
    if (m.hidden) continue;
    const std::string defEffort = AsciiLower(jsx::Trim(m.defaultReasoningEffort));
    if (!haveFallback) {
      haveFallback = true;
      fallbackModel = key;
      fallbackEffort = defEffort;
    }
    if (m.isDefault && out.model.empty()) {
      out.model = key;
      out.effort = defEffort;
    }
  }
  // When no model names any level, all the standard ones are offered; otherwise only those at
  // least one model supports.
  for (const auto& s : standardEfforts())
    if (supported.empty() || std::find(supported.begin(), supported.end(), s) != supported.end())
      out.efforts.push_back({.value = s, .label = s});
  for (const auto& l : extra) out.efforts.push_back({.value = l, .label = l});
  if (out.model.empty() && haveFallback) {
    out.model = fallbackModel;
    if (out.effort.empty()) out.effort = fallbackEffort;
  }
  return true;
}

// The client is dropped only when no session uses it. It is detached under mu_ but closed after
// the unlock, so the lock is not held through the two-second grace.
void Runtime::InvalidateModels() {
  {
    std::unique_lock lk(metaMu_);
    models_.clear();
    modelsAt_ = {};
  }
  std::shared_ptr<Client> c;
  {
    std::lock_guard lk(mu_);
    if (sessions_.empty()) c = detachClientLocked();
  }
  if (c) (void)c->Close(kInvalidateGrace);
}

// Works on local copies and writes only after every check has passed, so a refused request changes
// nothing. A live thread starts from its session, a dormant one from its stored preferences with
// gaps filled from its rollout.
std::expected<agent::ModelConfigRes, agent::Fail> Runtime::SetModelConfig(
    const agent::Ctx& ctx, std::string_view threadID, const agent::ModelConfigReq& req) {
  if (!req.Model && !req.Effort && !req.Fast) return std::unexpected(bad("请指定要修改的配置"));
  auto st = sessionOf(threadID);
  const effective prefs = effectivePrefs(threadID);
  std::string model, effort;
  bool fast = false;
  if (st) {
    std::lock_guard lk(st->mu);
    model = st->model;
    effort = st->effort;
    fast = st->fast;
  } else {
    model = prefs.prefs.model;
    effort = prefs.prefs.effort;
    fast = prefs.prefs.fast;
    if (model.empty() || !prefs.prefs.fastSet)
      if (auto u = UsageFromRollout(threadID)) {
        if (model.empty()) model = u->Model;
        if (effort.empty()) effort = u->Effort;
        if (!prefs.prefs.fastSet) fast = u->Fast;
      }
  }

  bool fastTurnedOff = false;
  if (req.Model) {
    std::string m(jsx::Trim(*req.Model));
    if (!validModelName(m)) return std::unexpected(bad("模型名不正确"));
    auto [known, supportsFast] = modelSupportsFast(ctx, m);
    if (known && !supportsFast) {
      if (req.Fast && *req.Fast) return std::unexpected(bad("所选模型不支持快速模式"));
      // Takes the old value, so a thread that was not fast does not count as having been switched
      // off.
      fastTurnedOff = fast;
      fast = false;
    }
    // Set before the fast check below, which must judge the new model and not the old one.
    model = std::move(m);
  }
  if (req.Effort) {
    std::string e = AsciiLower(jsx::Trim(*req.Effort));
    if (!e.empty() && !validEffort(ctx, e)) return std::unexpected(bad(effortRefusal(knownEfforts())));
    effort = std::move(e);
  }
  if (req.Fast) {
    if (*req.Fast) {
      auto [known, supportsFast] = modelSupportsFast(ctx, model);
      // A model missing from the list is let through, since nothing is known against it.
      if (known && !supportsFast) return std::unexpected(bad("当前模型不支持快速模式"));
    }
    fast = *req.Fast;
  }

  if (st) {
    // Released before mu_ is taken below; the two locks are not nested here.
    std::lock_guard lk(st->mu);
    st->model = model;
    st->effort = effort;
    st->fast = fast;
    st->fastTouched = true;
    st->touchLocked();
  }
  {
    std::lock_guard lk(mu_);
    savedPrefs_[std::string(threadID)] = sessionPrefs{model, effort, fast, true};
    // A dormant thread has no session to report its usage, so the saved figures are patched to
    // show the new choice.
    if (!st)
      if (auto it = savedUsage_.find(threadID); it != savedUsage_.end()) {
        usage::Usage u = it->second;
        if (!model.empty()) u = withModel(std::move(u), model);
        if (!effort.empty()) u.Effort = effort;
        u.Fast = fast;
        it->second = std::move(u);
      }
  }
  // The last argument is true only if the tier was asked for, was switched off by the model, or
  // was already a stored choice. Changing just the effort of a thread without one passes false, so
  // its tier is not stored as chosen.
  persistPrefs(threadID, model, effort, fast,
               req.Fast.has_value() || fastTurnedOff || prefs.prefs.fastSet);
  notifyChange();
  return agent::ModelConfigRes{model, effort, fast};
}

}  // namespace vesk::codex
