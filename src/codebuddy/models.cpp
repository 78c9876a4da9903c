/*
 * Keeps one process-wide catalog of models, efforts and the current choice, and turns it into the
 * lists the service shows. A report is parsed and merged in a local Merge object without the lock,
 * then its non-empty parts are stored under catalogMu. ModelsList copies the catalog under the
 * same lock and fills the gaps in the copy from built-in lists and the settings file, so fallbacks
 * are not stored and a later report still takes precedence. Costs and efforts are dug out of free
 * text and JSON metadata by small parsers that answer empty on input they can't use.
 */
#include "codebuddy/models.h"

#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <optional>

#include <re2/re2.h>

#include "base/strings.h"
#include "codebuddy/home.h"
#include "config/config.h"
#include "jsx/jsx.h"

namespace vesk::codebuddy {

namespace {

// An empty member means that no report has named it yet; ModelsList then falls back for that
// member alone.
struct Catalog {
  std::vector<ModelInfo> models;
  std::vector<commands::Option> efforts;
  std::string model, effort;
};

// Held only while the catalog is copied, updated or cleared. It isn't recursive, so code that
// holds it must not call ModelsList, UpdateModelsFromACP or InvalidateModels.
std::mutex catalogMu;
Catalog& catalog() {
  static Catalog c;  // guarded by catalogMu
  return c;
}

// orderedEfforts lists known efforts in this order, so a new level has to be inserted by rank. It
// also needs an entry in effortLabelOf, or its label is just the capitalised value.
constexpr std::string_view kCanonicalEfforts[] = {"minimal", "low", "medium", "high", "xhigh", "max"};

std::string effortLabelOf(std::string_view value) {
  static const std::map<std::string_view, std::string_view> labels = {
      {"minimal", "Minimal"}, {"low", "Low"}, {"medium", "Medium"}, {"high", "High"}, {"xhigh", "X-High"}, {"max", "Max"}};
  if (auto it = labels.find(value); it != labels.end()) return std::string(it->second);
  return "";
}

// Prefers the agent's own label, then the table's, then the value with its first letter raised, so
// an unknown "custom" becomes "Custom".
std::string effortOptionLabel(std::string_view value, std::string_view stored) {
  if (!TrimSpace(stored).empty()) return std::string(stored);
  if (std::string l = effortLabelOf(value); !l.empty()) return l;
  std::string out(value);
  if (!out.empty()) out[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(out[0])));
  return out;
}

// The order matters: the first entry becomes the current model when neither a report nor the
// settings name one.
const std::vector<ModelInfo>& builtinModels() {
  static const std::vector<ModelInfo> models = {
      {"hy4std", "Hy4", {"high"}, ""},
      {"hy4flash-free", "Hy4 flash", {"high"}, ""},
      {"minimax-m4", "MiniMax-M4", {"low", "medium", "high", "xhigh", "max"}, ""},
      {"deepseek-v4.1-flash", "DeepSeek-V4.1-Flash", {"low", "high", "max"}, ""},
      {"glm-5.4", "GLM-5.4", {"low", "high", "max"}, ""},
      {"deepseek-v4-pro", "DeepSeek-V4-Pro", {"low", "medium", "high", "xhigh"}, ""},
      {"kimi-k3.1-pro", "Kimi-K3.1-Pro", {"low", "high", "max"}, ""},
  };
  return models;
}

// Leaves out "minimal", which is known for order and label but which no built-in model accepts.
std::vector<commands::Option> builtinEfforts() {
  std::vector<commands::Option> out;
  for (std::string_view v : {"low", "medium", "high", "xhigh", "max"})
    out.push_back({.value = std::string(v), .label = effortLabelOf(v)});
  return out;
}

// A cost number as written, accepted when finite and not negative.
std::string formatCost(std::string_view number) {
  // strtod needs a terminated string, which a view doesn't promise.
  std::string t(TrimSpace(number));
  // The sign is tested on the text because "-0" parses to negative zero, which the v < 0 test
  // below would let through.
  if (t.empty() || t.front() == '-') return "";
  char* end = nullptr;
  double v = std::strtod(t.c_str(), &end);
  // The end check refuses trailing text such as "2abc"; isfinite refuses "inf", "nan" and an
  // overflow such as 1e999. The digits are returned as written, so "1.50" gives "1.50x".
  if (end != t.c_str() + t.size() || !std::isfinite(v) || v < 0) return "";
  return t + "x";
}

// Blank or undecodable metadata becomes a default value, in which the callers' lookups find
// nothing, so they need no error path of their own.
jsx::Value decodeMeta(std::string_view raw) {
  if (TrimSpace(raw).empty()) return {};
  auto v = jsx::Decode(raw);
  return v ? *v : jsx::Value();
}

// The origin is kept because addModel lets a metadata cost displace one read from a description,
// but not the reverse.
struct Cost {
  std::string text;
  bool fromMeta = false;
};

// The description is read only when the metadata gives no usable cost, which includes a credits
// text without an x, such as "2".
std::optional<Cost> extractModelCost(std::string_view rawMeta, std::string_view description) {
  if (std::string c = parseMetaCost(rawMeta); !c.empty()) return Cost{c, true};
  if (std::string c = parseCostText(description); !c.empty()) return Cost{c, false};
  return std::nullopt;
}

// One report's merge, done on local copies.
class Merge {
 public:
  // The first mention of an effort fixes its place; a later one can only fill a label that is
  // still empty. Adding "high" without a label and then "HIGH" as "Deep" leaves one entry "high"
  // labelled "Deep".
  void addEffort(std::string_view value, std::string_view label) {
    std::string v = normalizeEffortValue(value);
    if (v.empty()) return;
    std::string l(TrimSpace(label));
    auto it = labels_.find(v);
    if (it == labels_.end()) {
      labels_[v] = l;
      order_.push_back(v);
    } else if (it->second.empty() && !l.empty()) {
      it->second = l;
    }
  }

  // Ids are compared exactly, and the first mention keeps its position and label. A later one
  // fills missing efforts, and sets the cost if there is none or if only the new one is from
  // metadata. So "2x" from a description gives way to a metadata "3x", while a metadata "1x"
  // withstands a later "5x".
  void addModel(std::string_view id, std::string_view name, std::vector<std::string> efforts,
                const std::optional<Cost>& cost) {
    for (size_t i = 0; i < models_.size(); ++i) {
      ModelInfo& m = models_[i];
      if (m.ID != id) continue;
      if (m.Efforts.empty()) m.Efforts = std::move(efforts);
      if (cost && (m.Cost.empty() || (cost->fromMeta && !fromMeta_[i]))) {
        m.Cost = cost->text;
        fromMeta_[i] = cost->fromMeta;
      }
      return;
    }
    std::string label(TrimSpace(name));
    models_.push_back({.ID = std::string(id), .Label = label.empty() ? std::string(id) : label,
                       .Efforts = std::move(efforts), .Cost = cost ? cost->text : ""});
    fromMeta_.push_back(cost && cost->fromMeta);
  }

  // Known efforts come first in canonical order, then the others by first mention: max, high,
  // custom, low turns into low, high, max, custom.
  std::vector<commands::Option> orderedEfforts() const {
    std::vector<commands::Option> out;
    if (labels_.empty()) return out;
    auto add = [&](const std::string& v) {
      out.push_back({.value = v, .label = effortOptionLabel(v, labels_.at(v))});
    };
    for (std::string_view c : kCanonicalEfforts)
      if (labels_.contains(std::string(c))) add(std::string(c));
    for (const std::string& v : order_) {
      if (std::ranges::find(kCanonicalEfforts, v) == std::end(kCanonicalEfforts)) add(v);
    }
    return out;
  }

  std::vector<ModelInfo> models_;

 private:
  // Runs parallel to models_: entry i tells whether the cost of model i came from metadata. Both
  // must grow together, as in addModel.
  std::vector<bool> fromMeta_;
  std::map<std::string, std::string> labels_;
  // Order of first mention, which labels_ can't give because a map sorts by key.
  std::vector<std::string> order_;
};

// The number lands in the first group for "x1.5 credits" and in the second for "1.5x credits". A
// separator or the end of the text is required on both sides, so a piece of a longer word doesn't
// match.
const RE2& costWithCredits() {
  static const RE2 re(
      R"((?i)(?:^|[\s·•|,/(（])(?:[x×]\s*(\d+(?:\.\d+)?)|(\d+(?:\.\d+)?)\s*[x×])\s*credits?(?:$|[\s·•|,/)）]))");
  return re;
}

// Same shape without the word, so the boundaries carry more weight: in "version 2x3" the "2x" is
// followed by 3 and the "x3" preceded by 2, and neither matches.
const RE2& costBare() {
  static const RE2 re(R"((?i)(?:^|[\s·•|,/(（])(?:[x×]\s*(\d+(?:\.\d+)?)|(\d+(?:\.\d+)?)\s*[x×])(?:$|[\s·•|,/)）]))");
  return re;
}

}  // namespace

// Words outside the list pass through, so an effort unknown to this code is kept and not dropped.
std::string normalizeEffortValue(std::string_view text) {
  std::string v = AsciiLower(TrimSpace(text));
  for (std::string_view none : {"", "off", "auto", "none", "default", "enabled"})
    if (v == none) return "";
  return v;
}

// The category is matched before the id: id "model" with category "thought_level" is an effort
// option. An unknown category leaves the decision to the id, and UpdateModelsFromACP ignores
// options whose key is neither "model" nor "effort".
std::string normalizeConfigKey(std::string_view id, std::string_view category) {
  auto match = [](std::string_view raw) -> std::string {
    std::string k = AsciiLower(TrimSpace(raw));
    if (k == "mode" || k == "permission_mode") return "mode";
    if (k == "model") return "model";
    for (std::string_view e : {"effort", "thinking", "reasoning", "thought_level", "reasoning_effort"})
      if (k == e) return "effort";
    return "";
  };
  if (std::string k = match(category); !k.empty()) return k;
  if (std::string k = match(id); !k.empty()) return k;
  return AsciiLower(TrimSpace(id));
}

// Entries without a string value are skipped. Repeats are judged after normalising, so "High" and
// "high" count once, and the agent's order is kept.
std::vector<std::string> parseMetaEfforts(std::string_view rawMeta) {
  std::vector<std::string> out;
  const jsx::Value meta = decodeMeta(rawMeta);
  const jsx::List* list = jsx::Get(meta, "effortOptions").AsList();
  if (!list) return out;
  for (const jsx::Value& e : *list) {
    const std::string* s = jsx::Get(e, "value").AsString();
    if (!s) continue;
    std::string v = normalizeEffortValue(*s);
    if (!v.empty() && std::ranges::find(out, v) == out.end()) out.push_back(std::move(v));
  }
  return out;
}

std::string parseCostText(std::string_view text) {
  const std::string t(TrimSpace(text));
  // The stricter pattern goes first, so "1x · 3x credits" gives "3x" and not "1x".
  for (const RE2* re : {&costWithCredits(), &costBare()}) {
    std::string a, b;
    if (!RE2::PartialMatch(t, *re, &a, &b)) continue;
    // A match fills one group and leaves the other string empty, so the non-empty one holds the
    // number.
    if (std::string c = formatCost(a.empty() ? b : a); !c.empty()) return c;
  }
  return "";
}

std::string parseMetaCost(std::string_view rawMeta) {
  const jsx::Value meta = decodeMeta(rawMeta);
  const jsx::Value& credits = jsx::Get(meta, "credits");
  // A text must carry an x to count, whereas a JSON number is the multiplier itself: 2 gives "2x",
  // "2" gives nothing.
  if (const std::string* s = credits.AsString()) return parseCostText(*s);
  if (const jsx::Number* n = credits.AsNumber()) return formatCost(n->text);
  return "";
}

std::pair<std::string, std::string> modelProvider(std::string_view id, std::string_view label) {
  commands::ModelName n = commands::NormalizeModel(id, label);
  std::string provider = n.provider.empty() ? "codebuddy" : n.provider;
  std::string name = n.label;
  if (name.empty()) name = TrimSpace(label).empty() ? std::string(TrimSpace(id)) : std::string(TrimSpace(label));
  return {provider, name};
}

std::pair<std::string, std::string> readSettingsDefaults() {
  jsx::ObjectPtr doc = config::ReadObjectFile(Home() + "/settings.json");
  if (!doc) return {};
  const jsx::Value v(doc);
  std::string model(TrimSpace(jsx::Str(jsx::Get(v, "model"))));
  if (model.empty()) model = TrimSpace(jsx::Str(jsx::Get(v, "defaultModel")));
  std::string effort;
  // The first key with non-blank text wins, so a blank "effort" still lets "effortLevel" count.
  // Words such as "auto" are returned as they are; ModelsList normalises them.
  for (std::string_view key : {"effort", "thoughtLevel", "effortLevel"}) {
    const std::string* s = jsx::Get(v, key).AsString();
    effort = s ? AsciiLower(TrimSpace(*s)) : "";
    if (!effort.empty()) break;
  }
  return {model, effort};
}

// Config options are merged before the available models, so their order and labels win where both
// name a model, and an option's current value beats currentModelID.
void UpdateModelsFromACP(const std::vector<acp::ModelOption>& available,
                         const std::vector<acp::ConfigOption>& options, std::string_view currentModelID) {
  Merge m;
  std::string model, effort;
  for (const acp::ConfigOption& opt : options) {
    const std::string key = normalizeConfigKey(opt.id, opt.category);
    if (key == "model") {
      for (const acp::ConfigOptionChoice& c : opt.options) {
        std::string id(TrimSpace(c.value));
        if (id.empty()) continue;
        std::vector<std::string> efforts = parseMetaEfforts(c.meta);
        // Has to come before addModel, which takes the vector's contents away.
        for (const std::string& e : efforts) m.addEffort(e, "");
        m.addModel(id, c.name, std::move(efforts), extractModelCost(c.meta, c.description));
      }
      if (!opt.currentValue.empty()) model = opt.currentValue;
    } else if (key == "effort") {
      for (const acp::ConfigOptionChoice& c : opt.options) m.addEffort(c.value, c.name);
      // "auto" or "default" names no effort and leaves the earlier one in place.
      if (std::string e = normalizeEffortValue(opt.currentValue); !e.empty()) effort = e;
    }
  }
  for (const acp::ModelOption& am : available) {
    std::string id(TrimSpace(am.modelId));
    if (id.empty()) continue;
    std::vector<std::string> efforts = parseMetaEfforts(am.meta);
    for (const std::string& e : efforts) m.addEffort(e, "");
    m.addModel(id, am.name, std::move(efforts), extractModelCost(am.meta, am.description));
  }
  if (model.empty()) model = TrimSpace(currentModelID);
  std::vector<commands::Option> efforts = m.orderedEfforts();

  // Locked only after parsing, and once for all four parts, so a reader can't see half a report.
  // Each part is replaced only if this report has one.
  std::lock_guard lock(catalogMu);
  Catalog& c = catalog();
  if (!m.models_.empty()) c.models = std::move(m.models_);
  if (!efforts.empty()) c.efforts = std::move(efforts);
  if (!model.empty()) c.model = model;
  if (!effort.empty()) c.effort = effort;
}

void InvalidateModels() {
  std::lock_guard lock(catalogMu);
  catalog() = Catalog{};
}

commands::Models ModelsList() {
  // Works on a copy, so reading the settings file doesn't hold up a report that wants the lock.
  Catalog c;
  {
    std::lock_guard lock(catalogMu);
    c = catalog();
  }
  if (c.models.empty()) c.models = builtinModels();
  if (c.efforts.empty()) c.efforts = builtinEfforts();
  auto [settingsModel, settingsEffort] = readSettingsDefaults();
  if (c.model.empty()) c.model = settingsModel;
  if (c.effort.empty()) c.effort = normalizeEffortValue(settingsEffort);

  commands::Models out;
  for (const ModelInfo& m : c.models) {
    auto [provider, label] = modelProvider(m.ID, m.Label);
    out.models.push_back({.value = m.ID, .label = label, .provider = provider, .quotaProvider = "codebuddy",
                          .efforts = m.Efforts, .cost = m.Cost});
  }
  // Fills only an empty model. One named by a report or the settings stays current even when the
  // list lacks it.
  if (c.model.empty() && !out.models.empty()) c.model = out.models.front().value;

  auto lowerEq = [](std::string_view a, std::string_view b) { return AsciiEqualFold(a, b); };
  // Points into out.models, so nothing may be added to that vector while it is in use.
  const commands::Option* current = nullptr;
  for (const commands::Option& o : out.models)
    if (o.value == c.model) {
      current = &o;
      break;
    }
  // A listed model with its own efforts forces the effort to be one of them: "medium" if offered,
  // else the first. For glm-5.4 and "xhigh" the choices are low, high and max, so the result is
  // "low".
  if (current && !current->efforts.empty()) {
    const auto& es = current->efforts;
    if (std::ranges::none_of(es, [&](const std::string& e) { return lowerEq(e, c.effort); })) {
      auto medium = std::ranges::find_if(es, [&](const std::string& e) { return lowerEq(e, "medium"); });
      c.effort = medium != es.end() ? *medium : es.front();
    }
  } else if (c.effort.empty() && !c.efforts.empty()) {
    // Without efforts of the model's own, only an empty effort is filled; one already named is
    // kept unchecked.
    auto medium = std::ranges::find_if(c.efforts, [](const commands::Option& o) { return o.value == "medium"; });
    c.effort = medium != c.efforts.end() ? medium->value : c.efforts.front().value;
  }
  out.efforts = std::move(c.efforts);
  out.model = std::move(c.model);
  out.effort = std::move(c.effort);
  return out;
}

}  // namespace vesk::codebuddy
