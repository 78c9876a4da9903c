#include "server/sessions/handoff_context.h"

#include <unistd.h>

#include <algorithm>
#include <climits>

#include "base/strings.h"
#include "config/config.h"
#include "config/files.h"
#include "server/core/host.h"
#include "server/sessions/part.h"

namespace vesk::server {
namespace {

constexpr auto kDeferredTTL = std::chrono::hours(2);
constexpr int kContextLimit = 4000;
constexpr std::string_view kContextEnd =
    "\n以上是前序会话背景（无需复述或确认接手），请直接继续回答用户接下来的消息。\n</vesk-handoff-context>";

// The code point at `i` and its length in bytes; a bad byte reads as itself.
std::pair<char32_t, size_t> DecodeAt(std::string_view s, size_t i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  size_t len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 1;
  if (i + len > s.size()) return {b, 1};
  if (len == 1) return {b, 1};
  char32_t c = b & (0x7F >> len);
  for (size_t k = 1; k < len; ++k) {
    unsigned char n = static_cast<unsigned char>(s[i + k]);
    if ((n & 0xC0) != 0x80) return {b, 1};
    c = (c << 6) | (n & 0x3F);
  }
  return {c, len};
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeAt(s, i).second) ++n;
  return n;
}

std::string_view RunePrefix(std::string_view s, size_t n) {
  size_t i = 0;
  for (; i < s.size() && n > 0; --n) i += DecodeAt(s, i).second;
  return s.substr(0, i);
}

// The white-space separated pieces of `s`.
std::vector<std::string_view> Fields(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string::npos;
  for (size_t i = 0; i < s.size();) {
    auto [c, len] = DecodeAt(s, i);
    if (jsx::IsSpace(c)) {
      if (start != std::string::npos) out.push_back(s.substr(start, i - start));
      start = std::string::npos;
    } else if (start == std::string::npos) {
      start = i;
    }
    i += len;
  }
  if (start != std::string::npos) out.push_back(s.substr(start));
  return out;
}

// `path` relative to `base` when it lies strictly inside it.
std::optional<std::string> RelInside(std::string_view path, std::string_view base) {
  std::string p = config::CleanPath(path), b = config::CleanPath(base);
  if (p.empty() || b.empty() || p.front() != '/' || b.front() != '/') return std::nullopt;
  if (b == "/") return p.size() > 1 ? std::optional(p.substr(1)) : std::nullopt;
  if (p.size() <= b.size() + 1 || p.compare(0, b.size(), b) != 0 || p[b.size()] != '/') return std::nullopt;
  return p.substr(b.size() + 1);
}

std::string Slashes(std::string s) {
  std::replace(s.begin(), s.end(), '\\', '/');
  return s;
}

struct Turn {
  std::string user;
  std::vector<std::string> assistant;
};

// The next step a reply names after one of its markers, or none when it
// has no marker.
std::optional<std::string> MarkedNextStep(std::string_view text) {
  std::string lower = AsciiLower(text);
  size_t best = std::string::npos, bestEnd = 0;
  auto consider = [&](size_t at, size_t end) {
    if (at != std::string::npos && end < lower.size() && at < best) {
      best = at;
      bestEnd = end;
    }
  };
  for (std::string_view m : {std::string_view("下一步"), std::string_view("待办"), std::string_view("接下来"),
                             std::string_view("后续"), std::string_view("todo")}) {
    size_t at = lower.find(m);
    consider(at, at == std::string::npos ? 0 : at + m.size());
  }
  for (size_t at = lower.find("next"); at != std::string::npos; at = lower.find("next", at + 1)) {
    size_t i = at + 4, spaces = 0;
    while (i < lower.size()) {
      auto [c, len] = DecodeAt(lower, i);
      if (!jsx::IsSpace(c)) break;
      i += len;
      ++spaces;
    }
    if (spaces > 0 && lower.compare(i, 4, "step") == 0) {
      consider(at, i + 4);
      break;
    }
  }
  if (best == std::string::npos) return std::nullopt;
  size_t i = bestEnd;
  while (i < text.size()) {
    if (text.compare(i, 3, "：") == 0) {
      i += 3;
      continue;
    }
    auto [c, len] = DecodeAt(text, i);
    if (c != ':' && !jsx::IsSpace(c)) break;
    i += len;
  }
  std::string_view rest = text.substr(i);
  rest = rest.substr(0, rest.find('\n'));
  return CompactLine(rest, 240);
}

}  // namespace

// ---- deferred store -----------------------------------------------------------

void DeferredHandoffStore::sweepLocked() {
  const auto t = now();
  std::erase_if(m_, [&](const auto& kv) { return t - kv.second.at > kDeferredTTL; });
}

void DeferredHandoffStore::Put(std::string_view session, std::string_view context) {
  std::string id(jsx::Trim(session)), ctx(jsx::Trim(context));
  if (id.empty() || ctx.empty()) return;
  std::lock_guard lock(mu_);
  sweepLocked();
  m_.insert_or_assign(std::move(id), Entry{std::move(ctx), now()});
}

std::string DeferredHandoffStore::Take(std::string_view session) {
  std::string_view id = jsx::Trim(session);
  if (id.empty()) return {};
  std::lock_guard lock(mu_);
  if (m_.empty()) return {};
  sweepLocked();
  auto it = m_.find(id);
  if (it == m_.end()) return {};
  std::string ctx = std::move(it->second.context);
  m_.erase(it);
  return ctx;
}

void DeferredHandoffStore::Restore(std::string_view session, std::string_view context) {
  std::string id(jsx::Trim(session)), ctx(jsx::Trim(context));
  if (id.empty() || ctx.empty()) return;
  std::lock_guard lock(mu_);
  m_.try_emplace(std::move(id), Entry{std::move(ctx), now()});
}

// ---- text helpers -------------------------------------------------------------

std::string StripHandoffTag(std::string_view text) {
  std::string out;
  size_t i = 0;
  while (true) {
    size_t open = text.find(kHandoffOpen, i);
    if (open == std::string::npos) break;
    size_t close = text.find(kHandoffClose, open + kHandoffOpen.size());
    if (close == std::string::npos) break;
    out.append(text.substr(i, open - i));
    i = close + kHandoffClose.size();
  }
  out.append(text.substr(i));
  return std::string(jsx::Trim(out));
}

std::string HandoffTruncateRunes(std::string_view text, int n) {
  std::string_view t = jsx::Trim(text);
  if (n <= 0 || RuneCount(t) <= static_cast<size_t>(n)) return std::string(t);
  std::string out(jsx::Trim(RunePrefix(t, static_cast<size_t>(n - 1))));
  return out + "…";
}

std::string CompactLine(std::string_view text, int n) {
  std::string joined;
  for (std::string_view f : Fields(text)) {
    if (!joined.empty()) joined.push_back(' ');
    joined.append(f);
  }
  return HandoffTruncateRunes(joined, n);
}

std::string ExtractFilePathFromInput(const jsx::Value& input) {
  if (!input.AsObject()) return {};
  for (std::string_view key :
       {"file_path", "path", "target_file", "TargetFile", "AbsolutePath", "notebook_path", "filepath"}) {
    if (const std::string* v = jsx::Get(input, key).AsString()) {
      std::string_view t = jsx::Trim(*v);
      if (!t.empty()) return std::string(t);
    }
  }
  return {};
}

std::string ShortenHandoffPath(std::string_view path, std::string_view folder) {
  std::string_view p = jsx::Trim(path);
  if (p.empty()) return {};
  if (!folder.empty())
    if (auto rel = RelInside(p, folder)) return Slashes(*rel);
  return Slashes(std::string(p));
}

std::pair<std::string, std::string> RelativeToHome(std::string_view path) {
  std::string p = config::CleanPath(jsx::Trim(path));
  if (p.empty() || p == ".") return {};
  std::string base(config::BaseOf(p));
  std::string home = config::UserHome();
  if (!home.empty())
    if (auto rel = RelInside(p, home)) return {Slashes(*rel), base};
  return {"", base};
}

// ---- the brief ----------------------------------------------------------------

std::pair<sessions::HandoffBrief, std::string> BuildHandoffBrief(
    std::string_view title, std::string_view folder, const std::vector<transcript::Item>& items,
    const sessions::ContinuedFrom* origin) {
  const sessions::HandoffBrief* fallback = origin && origin->handoffBrief ? &*origin->handoffBrief : nullptr;
  std::vector<Turn> turns;
  bool current = false;
  std::vector<std::string> touched;
  for (const transcript::Item& it : items) {
    const std::string text = it.Text.value_or("");
    if (it.Kind == "user") {
      std::string user = StripHandoffTag(text);
      if (!user.empty() && user.front() != '/') {
        turns.push_back({.user = std::move(user)});
        current = true;
      }
    } else if (it.Kind == "text") {
      std::string_view t = jsx::Trim(text);
      if (t.empty()) continue;
      if (!current) {
        turns.push_back({});
        current = true;
      }
      turns.back().assistant.emplace_back(t);
    } else if (it.Kind == "tool") {
      std::string p = ExtractFilePathFromInput(it.Input);
      if (!p.empty()) touched.push_back(ShortenHandoffPath(p, folder));
    }
  }

  sessions::HandoffBrief b;
  b.version = 1;
  auto addUnique = [](std::vector<std::string>& out, const std::string& v, size_t limit) {
    if (v.empty() || out.size() >= limit || std::find(out.begin(), out.end(), v) != out.end()) return;
    out.push_back(v);
  };
  for (auto it = touched.rbegin(); it != touched.rend(); ++it) addUnique(b.touchedFiles, *it, 15);
  if (b.touchedFiles.empty() && fallback)
    for (const std::string& f : fallback->touchedFiles) addUnique(b.touchedFiles, f, 15);

  if (turns.size() > 5) turns.erase(turns.begin(), turns.end() - 5);
  b.recentTurnsCount = static_cast<int64_t>(turns.size());

  std::string name(jsx::Trim(title));
  const std::string folderBase = folder.empty() ? std::string() : std::string(config::BaseOf(config::CleanPath(folder)));
  if (name == folderBase) name.clear();
  std::string first;
  for (const Turn& t : turns)
    if (!t.user.empty()) {
      first = CompactLine(t.user, 160);
      break;
    }
  if (!name.empty()) {
    b.goal = !first.empty() && first.find(name) == std::string::npos ? HandoffTruncateRunes(name + "：" + first, 220)
                                                                      : name;
  } else {
    b.goal = first;
  }
  if (b.goal.empty() && fallback) b.goal = fallback->goal;
  if (b.goal.empty() && !folder.empty()) b.goal = "继续推进项目 " + folderBase + " 中的当前任务";

  for (const Turn& t : turns) {
    if (b.decisions.size() >= 5) break;
    std::string line;
    if (!t.user.empty() && !t.assistant.empty())
      line = CompactLine(t.user, 80) + " → " + CompactLine(t.assistant.back(), 160);
    else if (!t.assistant.empty())
      line = CompactLine(t.assistant.back(), 180);
    else if (!t.user.empty())
      line = CompactLine(t.user, 160);
    addUnique(b.decisions, line, 5);
  }
  if (b.decisions.empty() && fallback)
    for (const std::string& d : fallback->decisions)
      if (!d.empty() && b.decisions.size() < 5) b.decisions.push_back(d);

  for (auto it = turns.rbegin(); it != turns.rend(); ++it) {
    if (it->assistant.empty()) continue;
    const std::string& last = it->assistant.back();
    b.nextStep = MarkedNextStep(last).value_or(CompactLine(last, 200));
    break;
  }
  if (b.nextStep.empty() && fallback) b.nextStep = fallback->nextStep;

  std::string block = FormatHandoffContextOnly(folder, b);
  b.charCount = static_cast<int64_t>(RuneCount(block));
  return {std::move(b), std::move(block)};
}

std::string FormatHandoffContextOnly(std::string_view folder, const sessions::HandoffBrief& brief) {
  std::string body(kHandoffOpen);
  body += "\n以下为前序会话背景摘要：\n";
  if (!folder.empty()) body += "\n工作目录：" + std::string(folder) + "\n";
  if (!brief.goal.empty()) body += "\n## 当前目标\n" + brief.goal + "\n";
  if (!brief.decisions.empty()) {
    body += "\n## 近期进展与关键结论\n";
    for (const std::string& d : brief.decisions) body += "- " + d + "\n";
  }
  if (!brief.touchedFiles.empty()) {
    body += "\n## 近期涉及文件\n";
    for (const std::string& f : brief.touchedFiles) body += "- " + f + "\n";
  }
  if (!brief.nextStep.empty()) body += "\n## 下一步与未完成事项\n" + brief.nextStep + "\n";
  const int room = kContextLimit - static_cast<int>(RuneCount(kContextEnd));
  if (RuneCount(body) > static_cast<size_t>(room)) body = HandoffTruncateRunes(body, room);
  return body + std::string(kContextEnd);
}

// ---- names --------------------------------------------------------------------

std::string CleanFriendlyHostName(std::string_view name) {
  std::string n(jsx::Trim(name));
  if (n.empty()) return {};
  std::string lower = AsciiLower(n);
  if (size_t at = lower.find(".vesk."); at != std::string::npos && at > 0) {
    auto label = [](char c, bool dots) {
      return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || (dots ? c == '.' : c == '_');
    };
    std::string_view head(lower.data(), at), tail(lower.data() + at + 6, lower.size() - at - 6);
    if (!tail.empty() && std::all_of(head.begin(), head.end(), [&](char c) { return label(c, false); }) &&
        std::all_of(tail.begin(), tail.end(), [&](char c) { return label(c, true); }))
      return {};
  }
  for (std::string_view end : {".local", ".lan", ".home", ".internal"}) {
    if (lower.size() > end.size() && lower.ends_with(end)) {
      n = std::string(jsx::Trim(std::string_view(n).substr(0, n.size() - end.size())));
      break;
    }
  }
  size_t dots = std::count(n.begin(), n.end(), '.');
  if (dots == 0) return n;
  if (dots == 1) return std::string(jsx::Trim(std::string_view(n).substr(0, n.find('.'))));
  return {};
}

std::string FriendlySelfHostName(SessionsPart& s) {
  if (s.group.me) {
    if (jsx::ObjectPtr me = s.group.me())
      if (std::string n = CleanFriendlyHostName(jsx::Str(me->Get("name"))); !n.empty()) return n;
  }
  if (std::string n = CleanFriendlyHostName(ComputerName()); !n.empty()) return n;
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof buf - 1) == 0)
    if (std::string n = CleanFriendlyHostName(buf); !n.empty()) return n;
  if (s.group.myName)
    if (std::string n = CleanFriendlyHostName(s.group.myName()); !n.empty()) return n;
  return "主机";
}

std::string HostFormIcon(std::string_view form) {
  std::string f = AsciiLower(jsx::Trim(form));
  if (f == "mini") return "macmini";
  if (f == "tower") return "pc-case";
  if (f == "laptop") return "laptop";
  if (f == "server") return "server";
  return "monitor";
}

std::string AgentDisplayName(std::string_view kind) {
  std::string k = AsciiLower(jsx::Trim(kind));
  if (k.empty() || k == "claude") return "Claude Code";
  if (k == "agy") return "Antigravity";
  if (k == "codex") return "Codex";
  if (k == "codebuddy") return "WorkBuddy";
  return std::string(kind);
}

}  // namespace vesk::server
