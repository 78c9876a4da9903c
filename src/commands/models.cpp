#include "commands/models.h"

#include <re2/re2.h>

#include <filesystem>
#include <map>
#include <optional>

#include "base/strings.h"
#include "config/files.h"
#include "jsx/jsx.h"

namespace vesk::commands {
namespace {

// Patterns compiled once; RE2's `\s` and `\b` are ASCII, as the rules want.
struct Patterns {
  RE2 effortMark{R"((?i)\s*\((low|medium|high|xhigh|max|ultra|persistent)\)\s*$)"};
  RE2 bracketTail{R"(\[[^\]]*\]$)"};
  RE2 effortSuffix{R"((?i)-(low|medium|high|xhigh|max|ultra|persistent)$)"};
  RE2 dateSuffix{R"(-\d{8}$)"};

  RE2 gemini{R"((?i)^(?:google\s+gemini\b|gemini\b|orchestrator\b))"};
  RE2 anthropic{R"((?i)^(?:anthropic\b|claude\b|opus\b|sonnet\b|haiku\b|fable\b))"};
  RE2 openai{
      R"((?i)^(?:openai\b|gpt(?:[-\s]|$)|codex\b|o[134](?:[-\s]|$)|(?:\d+(?:\.\d+)?[-\s]+)?(?:astra|sol|terra|luna|reserve)\b|(?:\d+\.\d+|[4-9]|4o)(?:[-\s]+(?:mini|nano|pro|codex|spark|turbo))*$))"};
  RE2 deepseek{R"((?i)^deepseek(?:[-\s]|$))"};
  RE2 tencent{R"((?i)^(?:tencent[\s-]*hunyuan|hunyuan|混元|腾讯混元)(?:[-\s]|$)|^hy\d)"};
  RE2 minimax{R"((?i)^minimax(?:[-\s]|\d|$))"};
  RE2 zhipu{R"((?i)^(?:zhipu(?:ai)?|chatglm|glm)(?:[-\s]|\d|$))"};
  RE2 moonshot{R"((?i)^(?:moonshot|kimi)(?:[-\s]|\d|$))"};
  RE2 codebuddy{R"((?i)^(?:codebuddy|qwen(?:[-\s]|$)|doubao(?:[-\s]|$)))"};

  RE2 orchestrator{R"((?i)^gemini-pro-orchestrator(?:-([a-z]+))?$)"};
  RE2 geminiShort{R"((?i)^gemini-(?:\d+(?:\.\d+)?-)?([a-z]+)$)"};
  RE2 claudeNameFirst{R"((?i)^claude-([a-z]+)-(\d+)(?:-(\d+))?$)"};
  RE2 claudeNumberFirst{R"((?i)^claude-(\d+)(?:-(\d+))?-([a-z]+)$)"};

  RE2 geminiLabel{R"((?i)^(?:google\s+)?gemini(?:\s+\d+(?:\.\d+)?)?\s+)"};
  RE2 openaiLabel{R"((?i)^openai\s+)"};
  RE2 gptLabel{R"((?i)^gpt[-\s]+)"};
  RE2 versionDash{R"(^\d+(?:\.\d+)?-)"};
  RE2 tencentLabel{R"((?i)^(?:tencent\s+|腾讯\s*))"};
  RE2 anthropicLabel{R"((?i)^(?:anthropic\s+)?claude\s+)"};
};

const Patterns& re() {
  static const Patterns p;
  return p;
}

bool matches(std::string_view s, const RE2& r) { return RE2::PartialMatch(s, r); }

std::string removed(std::string s, const RE2& r) {
  RE2::Replace(&s, r, "");
  return s;
}

std::string trimmed(std::string_view s) { return std::string(jsx::Trim(s)); }

bool isLetter(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (!isDigit(c)) return false;
  return true;
}

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() && AsciiLower(a) == AsciiLower(b);
}

std::string titleWord(std::string_view w) {
  if (w.empty()) return {};
  std::string out = AsciiLower(w);
  out[0] = upper(out.substr(0, 1))[0];
  return out;
}

std::vector<std::string_view> split(std::string_view s, std::string_view seps, bool dropEmpty) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (true) {
    size_t j = s.find_first_of(seps, i);
    std::string_view part =
        s.substr(i, j == std::string_view::npos ? std::string_view::npos : j - i);
    if (!dropEmpty || !part.empty()) out.push_back(part);
    if (j == std::string_view::npos) break;
    i = j + 1;
  }
  return out;
}

std::string join(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += ' ';
    out += parts[i];
  }
  return out;
}

// GPT rule: two digit-only words join with "."; words starting with a letter
// are titled (all of them, or only the lower-case ones).
std::string formatGPTTokens(std::string_view s, bool titleAll) {
  auto words = split(s, "- \t", true);
  std::vector<std::string> out;
  for (size_t i = 0; i < words.size(); ++i) {
    std::string_view w = words[i];
    if (allDigits(w) && i + 1 < words.size() && allDigits(words[i + 1])) {
      out.push_back(std::string(w) + "." + std::string(words[i + 1]));
      ++i;
    } else if (isLetter(w.front()) && (titleAll || AsciiLower(w) == w)) {
      out.push_back(titleWord(w));
    } else {
      out.emplace_back(w);
    }
  }
  return join(out);
}

// Token rule: version pairs like v3-1 become V3.1, short alphanumeric parts
// upper case, the rest title words.
std::string formatModelTokens(std::string_view s) {
  auto parts = split(s, "-", true);
  std::vector<std::string> out;
  for (size_t i = 0; i < parts.size(); ++i) {
    std::string_view p = parts[i];
    if (i + 1 < parts.size() && allDigits(parts[i + 1])) {
      const char c = static_cast<char>(AsciiLower(p.substr(0, 1))[0]);
      const bool versionLike =
          p.size() >= 2 && (c == 'k' || c == 'r' || c == 't' || c == 'v') && allDigits(p.substr(1));
      if (allDigits(p) || versionLike) {
        out.push_back(upper(p) + "." + std::string(parts[i + 1]));
        ++i;
        continue;
      }
    }
    if (p.size() > 3) {
      out.push_back(titleWord(p));
    } else if (isLetter(p.front()) && p.find_first_of("0123456789") != std::string_view::npos) {
      out.push_back(upper(p));
    } else {
      out.push_back(titleWord(p));
    }
  }
  return join(out);
}

std::string formatHunyuanSuffix(std::string_view rest) {
  const std::string l = AsciiLower(rest);
  if (l == "t1") return "T1";
  if (l == "pro") return "Pro";
  if (l == "code") return "Code";
  if (l == "lite") return "Lite";
  if (l == "large") return "Large";
  if (l == "turbos" || l == "turbo-s") return "TurboS";
  return formatModelTokens(l);
}

bool containsAny(std::string_view l, std::initializer_list<std::string_view> words) {
  for (std::string_view w : words)
    if (l.find(w) != std::string_view::npos) return true;
  return false;
}

std::string providerOf(std::string_view id, std::string_view text) {
  const Patterns& p = re();
  const std::string l = AsciiLower(id);
  if (containsAny(l, {"gemini"}) || matches(text, p.gemini)) return "gemini";
  if (containsAny(l, {"claude"}) || matches(text, p.anthropic)) return "anthropic";
  if (containsAny(l, {"openai", "gpt"}) || matches(l, p.openai) || matches(text, p.openai))
    return "openai";
  if (containsAny(l, {"deepseek"}) || matches(text, p.deepseek)) return "deepseek";
  if (containsAny(l, {"hunyuan", "tencent"}) || matches(l, p.tencent) || matches(text, p.tencent))
    return "tencent";
  if (containsAny(l, {"minimax"}) || matches(text, p.minimax)) return "minimax";
  if (containsAny(l, {"zhipu"}) || matches(l, p.zhipu) || matches(text, p.zhipu)) return "zhipu";
  if (containsAny(l, {"moonshot", "kimi"}) || matches(text, p.moonshot)) return "moonshot";
  if (containsAny(l, {"codebuddy"}) || matches(l, p.codebuddy) || matches(text, p.codebuddy))
    return "codebuddy";
  if (l == "auto" || (l.empty() && equalFold(jsx::Trim(text), "auto"))) return "auto";
  return {};
}

// The rest of `l` after `prefix`, or nullopt when `l` does not start with it
// or nothing follows.
std::optional<std::string_view> after(std::string_view l, std::string_view prefix) {
  if (!l.starts_with(prefix) || l.size() == prefix.size()) return std::nullopt;
  return l.substr(prefix.size());
}

std::string shortFromRawID(std::string_view provider, std::string_view text) {
  const Patterns& p = re();
  std::string s = trimmed(removed(std::string(text), p.bracketTail));
  s = removed(std::move(s), p.effortSuffix);
  s = removed(std::move(s), p.dateSuffix);
  const std::string l = AsciiLower(s);

  if (provider == "auto") return "Auto";
  if (provider == "zhipu") {
    if (auto rest = after(l, "glm-")) return "GLM-" + upper(*rest);
    return {};
  }
  if (provider == "gemini") {
    re2::StringPiece g;
    if (RE2::PartialMatch(s, p.orchestrator, &g)) {
      return g.empty() ? "Orchestrator" : "Orchestrator (" + titleWord(g) + ")";
    }
    if (RE2::PartialMatch(s, p.geminiShort, &g)) return titleWord(g);
    return {};
  }
  if (provider == "openai") {
    if (l.starts_with("gpt-")) return formatGPTTokens(std::string_view(s).substr(4), true);
    if (l.starts_with("codex-")) {
      std::vector<std::string> out;
      for (std::string_view part : split(s, "-", false))
        out.push_back(!part.empty() && isLetter(part.front()) ? titleWord(part)
                                                              : std::string(part));
      return join(out);
    }
    return {};
  }
  if (provider == "minimax") {
    if (auto rest = after(l, "minimax-")) return "MiniMax " + formatModelTokens(*rest);
    return {};
  }
  if (provider == "tencent") {
    std::string_view t = l;
    if (t.starts_with("tencent-")) t.remove_prefix(8);
    if (auto rest = after(t, "hunyuan-")) return "混元 " + formatHunyuanSuffix(*rest);
    return {};
  }
  if (provider == "deepseek") {
    if (auto rest = after(l, "deepseek-")) return "DeepSeek " + formatModelTokens(*rest);
    return {};
  }
  if (provider == "moonshot") {
    if (auto rest = after(l, "kimi-")) return "Kimi " + formatModelTokens(*rest);
    return {};
  }
  if (provider == "anthropic") {
    re2::StringPiece a, b, c;
    if (RE2::PartialMatch(s, p.claudeNameFirst, &a, &b, &c)) {
      std::string out = titleWord(a) + " " + std::string(b);
      if (!c.empty()) out += "." + std::string(c);
      return out;
    }
    if (RE2::PartialMatch(s, p.claudeNumberFirst, &a, &b, &c)) {
      std::string out = titleWord(c) + " " + std::string(a);
      if (!b.empty()) out += "." + std::string(b);
      return out;
    }
    return {};
  }
  if (provider == "codebuddy") {
    if (l.starts_with("qwen")) {
      std::string_view rest = std::string_view(l).substr(4);
      while (rest.starts_with("-")) rest.remove_prefix(1);
      return "Qwen " + formatModelTokens(rest);
    }
    return {};
  }
  return {};
}

std::string labelFor(std::string_view provider, const std::string& text) {
  const Patterns& p = re();
  if (provider == "gemini") return trimmed(removed(text, p.geminiLabel));
  if (provider == "openai") {
    std::string s = trimmed(removed(text, p.openaiLabel));
    std::string rest = s;
    if (RE2::Replace(&rest, p.gptLabel, "")) return formatGPTTokens(rest, false);
    if (matches(s, p.versionDash)) return formatGPTTokens(s, false);
    return s;
  }
  if (provider == "tencent") {
    std::string s = trimmed(removed(text, p.tencentLabel));
    if (AsciiLower(s).starts_with("hunyuan ")) return "混元 " + trimmed(std::string_view(s).substr(8));
    return s;
  }
  if (provider == "anthropic") return trimmed(removed(text, p.anthropicLabel));
  return text;
}

// The label without a bracketed note, lower case, blanks and dots as "-".
std::string claudeID(std::string_view label) {
  size_t cut = label.find_first_of("([");
  std::string s = AsciiLower(jsx::Trim(cut == std::string_view::npos ? label : label.substr(0, cut)));
  for (char& c : s)
    if (c == ' ' || c == '.') c = '-';
  return "claude-" + s;
}

struct ClaudeSettings {
  std::string model;
  std::string effortLevel;
  std::map<std::string, std::string, std::less<>> modelEfforts;
};

// The three members of Claude Code's settings, typed strictly: a member of
// the wrong kind makes the whole file unusable.
std::optional<ClaudeSettings> readClaudeSettings(const std::string& path) {
  auto bytes = config::ReadFile(path);
  if (!bytes) return std::nullopt;
  auto doc = jsx::Decode(*bytes);
  if (!doc) return std::nullopt;
  if (doc->IsAbsent()) return ClaudeSettings{};
  const jsx::Object* o = doc->AsObject();
  if (o == nullptr) return std::nullopt;
  auto str = [](const jsx::Value& v, std::string& out) {
    if (v.IsAbsent()) return true;
    if (v.AsString() == nullptr) return false;
    out = *v.AsString();
    return true;
  };
  ClaudeSettings s;
  if (!str(o->Get("model"), s.model) || !str(o->Get("effortLevel"), s.effortLevel))
    return std::nullopt;
  const jsx::Value& ms = o->Get("modelSettings");
  if (!ms.IsAbsent()) {
    const jsx::Object* mo = ms.AsObject();
    if (mo == nullptr) return std::nullopt;
    for (const auto& [id, v] : mo->entries()) {
      if (v.IsAbsent()) continue;
      const jsx::Object* one = v.AsObject();
      if (one == nullptr) return std::nullopt;
      std::string level;
      if (!str(one->Get("effortLevel"), level)) return std::nullopt;
      s.modelEfforts[id] = level;
    }
  }
  return s;
}

}  // namespace

Result<std::string> MarshalModels(const Models& m) {
  auto list = [](const std::vector<Option>& opts) -> Result<std::string> {
    std::string out = "[";
    for (size_t i = 0; i < opts.size(); ++i) {
      if (i > 0) out += ',';
      out += TRY(MarshalOption(opts[i]));
    }
    out += ']';
    return out;
  };
  std::string out = "{\"models\":" + TRY(list(m.models)) + ",\"efforts\":" + TRY(list(m.efforts));
  if (!m.model.empty()) out += ",\"model\":" + jsx::Quote(m.model);
  if (!m.effort.empty()) out += ",\"effort\":" + jsx::Quote(m.effort);
  out += '}';
  return out;
}

ModelName NormalizeModel(std::string_view rawID, std::string_view displayName) {
  const std::string id = trimmed(rawID);
  const std::string name = trimmed(displayName);
  bool same = name.empty() || equalFold(name, id);
  std::string text = name.empty() ? id : name;
  if (text.empty()) return {};

  std::string bare = trimmed(removed(text, re().effortMark));
  if (!bare.empty()) text = std::move(bare);

  // A display name that looks like a raw id is treated as one.
  if (!same && id.empty() && text.find(' ') == std::string::npos &&
      text.find('-') != std::string::npos && text == AsciiLower(text))
    same = true;

  std::string provider = providerOf(id, text);
  if (same) {
    std::string shortLabel = shortFromRawID(provider, text);
    if (!shortLabel.empty())
      return {.provider = std::move(provider), .label = std::move(shortLabel)};
  }
  std::string label = labelFor(provider, text);
  return {.provider = std::move(provider), .label = label.empty() ? text : std::move(label)};
}

Models Claude(const std::vector<std::string>& names) {
  const std::vector<Command> relabeled = WithModelNames(BuiltIn(), names);
  Models out;
  for (const Command& c : relabeled) {
    if (c.name == "model") out.models = c.options;
    if (c.name == "effort") out.efforts = c.options;
  }
  auto settings =
      readClaudeSettings((std::filesystem::path(ClaudeDir()) / "settings.json").string());
  if (!settings) return out;

  const std::string m = AsciiLower(jsx::Trim(settings->model));
  std::string effort = settings->effortLevel;
  if (!m.empty()) {
    for (const Option& o : out.models) {
      if (m.find(o.value) == std::string::npos) continue;
      out.model = o.value;
      std::string id = m.starts_with("claude-") ? removed(m, re().bracketTail) : claudeID(o.label);
      auto it = settings->modelEfforts.find(id);
      if (it != settings->modelEfforts.end() && !it->second.empty()) effort = it->second;
      break;
    }
  }
  for (const Option& o : out.efforts) {
    if (o.value == effort) {
      out.effort = o.value;
      break;
    }
  }
  return out;
}

}  // namespace vesk::commands
