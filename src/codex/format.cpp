/*
 * Turns the raw texts, JSON and diffs of Codex into what a transcript shows. User and assistant
 * messages are freed of their wrapper tags by one shared set of patterns; tool results, plans,
 * searches and reasoning are reduced to a text with a few fields; unified diffs are counted, cut,
 * split by file and parsed into hunks. The functions keep no state between calls but the compiled
 * patterns. The automation lookup and the home folder it falls back on reach outside, to a file
 * and the environment; the rest work on their arguments.
 */
#include "codex/format.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "clikit/find.h"
#include "codex/commands.h"

namespace vesk::codex {

namespace {

std::string trim(std::string_view s) { return std::string(jsx::Trim(s)); }
bool isBlank(std::string_view s) { return jsx::Trim(s).empty(); }

// The contents are matched non-greedily, so two elements in one text give two matches and not one
// that runs from the first opening tag to the last closing one.
struct Patterns {
  RE2 heartbeat{R"((?is)<heartbeat\b[^>]*>([\s\S]*?)</heartbeat>)"};
  RE2 automationID{R"((?is)<automation_id\b[^>]*>([\s\S]*?)</automation_id>)"};
  RE2 instructions{R"((?is)<instructions\b[^>]*>([\s\S]*?)</instructions>)"};
  RE2 prompt{R"((?is)<prompt\b[^>]*>([\s\S]*?)</prompt>)"};
  RE2 message{R"((?is)<message\b[^>]*>([\s\S]*?)</message>)"};
  RE2 summary{R"((?is)<summary\b[^>]*>([\s\S]*?)</summary>)"};
  RE2 decision{R"((?is)<decision\b[^>]*>([\s\S]*?)</decision>)"};
  // RE2 has no back-references, so a closing tag may carry any name of the list, not just that of
  // its opening tag. The context pattern below works the same way.
  RE2 metadata{
      R"((?is)<(?:automation_id|current_time_iso|decision|schedule|run_id)\b[^>]*>[\s\S]*?</(?:automation_id|current_time_iso|decision|schedule|run_id)>)"};
  RE2 aborted{R"((?is)^\s*<turn_aborted\b[^>]*>[\s\S]*?</turn_aborted>\s*$)"};
  // A fence that is not closed runs to the end of the text, so what follows it still counts as
  // code.
  RE2 fence{R"((?s)```[\s\S]*?(?:```|$))"};
  RE2 automationIDWord{R"(^[A-Za-z0-9._-]{1,128}$)"};
  RE2 agentsHeading{
      R"((?is)^\s*#\s*AGENTS\.md\s+instructions[^\n]*\n(?:\s*<INSTRUCTIONS\b[^>]*>[\s\S]*?</INSTRUCTIONS>)?\s*)"};
  RE2 permissions{R"((?is)^\s*<permissions\s+instructions\b[^>]*>[\s\S]*?</permissions(?:\s+instructions)?>\s*)"};
  RE2 context{contextPattern()};
  RE2 requestMarker{R"((?im)^##\s*My request for Codex:\s*(?:\r?\n|$))"};
  // The counts are optional: "@@ -3 +3 @@" matches with both of them empty.
  RE2 hunkHeader{R"(^@@ -(\d+)(?:,(\d+))? \+(\d+)(?:,(\d+))? @@)"};

  static std::string contextPattern() {
    const std::string names =
        "INSTRUCTIONS|user_instructions|skills_instructions|plugins_instructions|apps_"
        "instructions|catalog_apps_instructions|environments_instructions|environment_context|"
        "collaboration_mode|personality_spec|recommended_plugins|in-app-browser-context|external_"
        "codex_apps_open_page|user_action|codex_internal_context|goal_context|current_datetime|"
        "system-reminder|skill|ide_opened_file|ide_selection|user-prompt-submit-hook";
    return R"((?is)^\s*<(?:)" + names + R"()\b[^>]*>[\s\S]*?</(?:)" + names + R"()>\s*)";
  }
};
const Patterns& re() {
  // Compiling is the costly part, so it happens once; matching against a const RE2 may run on
  // several threads.
  static const auto* p = new Patterns();
  return *p;
}

struct Span {
  size_t start, end;
  std::string group;  // the first group, when the pattern has one
};

std::vector<Span> findAll(std::string_view text, const RE2& r) {
  std::vector<Span> out;
  // `m` has room for the whole match and one group, so further groups of a pattern are not asked
  // for.
  const int groups = std::min(r.NumberOfCapturingGroups(), 1);
  re2::StringPiece m[2];
  const re2::StringPiece whole(text.data(), text.size());
  size_t pos = 0;
  while (pos <= text.size() && r.Match(whole, pos, text.size(), RE2::UNANCHORED, m, groups + 1)) {
    size_t s = m[0].data() - text.data();
    Span sp{s, s + m[0].size(), groups ? std::string(m[1].data(), m[1].size()) : std::string()};
    out.push_back(sp);
    // After an empty match the search moves on by one byte; otherwise it would find the same place
    // for ever.
    pos = sp.end > s ? sp.end : s + 1;
  }
  return out;
}

std::optional<Span> first(std::string_view text, const RE2& r) {
  const int groups = std::min(r.NumberOfCapturingGroups(), 1);
  re2::StringPiece m[2];
  if (!r.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::UNANCHORED, m,
               groups + 1))
    return std::nullopt;
  size_t s = m[0].data() - text.data();
  return Span{s, s + m[0].size(), groups ? std::string(m[1].data(), m[1].size()) : std::string()};
}

// Ranges are half-open: an element that starts at 10 does not overlap a fence that ends at 10.
bool overlapsFence(const std::vector<Span>& fences, size_t start, size_t end) {
  for (const auto& f : fences)
    if (f.start < end && f.end > start) return true;
  return false;
}

std::string withoutMetadata(std::string_view inner) {
  std::string s(inner);
  RE2::GlobalReplace(&s, re().metadata, "");
  return trim(s);
}

// The lines are views into `storage`, which must outlive them and stay unchanged. CR LF becomes
// LF, a lone CR is kept. "a\n" gives "a" and an empty line, and an empty text gives one empty
// line.
std::vector<std::string_view> splitLines(std::string_view text, std::string& storage) {
  storage.assign(text);
  std::string out;
  out.reserve(storage.size());
  for (size_t i = 0; i < storage.size(); ++i) {
    if (storage[i] == '\r' && i + 1 < storage.size() && storage[i + 1] == '\n') continue;
    out.push_back(storage[i]);
  }
  storage = std::move(out);
  std::vector<std::string_view> lines;
  std::string_view s = storage;
  size_t pos = 0;
  for (;;) {
    size_t lf = s.find('\n', pos);
    if (lf == std::string_view::npos) {
      lines.push_back(s.substr(pos));
      break;
    }
    lines.push_back(s.substr(pos, lf - pos));
    pos = lf + 1;
  }
  return lines;
}

}  // namespace

// The bool tells an element that is there but empty from one that is absent. `element` needs a
// group, since the group is what is returned.
std::pair<std::string, bool> extractTag(std::string_view text, const RE2& element) {
  auto m = first(text, element);
  if (!m) return {"", false};
  return {trim(m->group), true};
}

HeartbeatUser parseHeartbeatUser(std::string_view text) {
  std::string t = trim(text);
  if (t.empty() || !AsciiLower(t).starts_with("<heartbeat")) return {};
  auto m = first(t, re().heartbeat);
  // The element must be the whole message. With two in a row the match ends at the first closing
  // tag, short of the end, and the text stays an ordinary user message.
  if (!m || m->start != 0 || m->end != t.size()) return {};
  const std::string& inner = m->group;
  bool hasID = first(inner, re().automationID).has_value();
  bool hasInstr = first(inner, re().instructions).has_value();
  bool hasPrompt = first(inner, re().prompt).has_value();
  // A heartbeat tag without any of these children could be something the user typed, so it is not
  // taken for a trigger.
  if (!hasID && !hasInstr && !hasPrompt &&
      AsciiLower(inner).find("<current_time_iso") == std::string::npos)
    return {};
  HeartbeatUser out{.ok = true};
  out.automationID = extractTag(inner, re().automationID).first;
  // The first element with text wins: an empty <instructions> gives way to <prompt>, and that to
  // <message>.
  for (const RE2* r : {&re().instructions, &re().prompt, &re().message}) {
    out.text = extractTag(inner, *r).first;
    if (!out.text.empty()) break;
  }
  if (out.text.empty()) out.text = withoutMetadata(inner);
  if (out.text.empty()) {
    std::string id = trim(out.automationID);
    out.text = id.empty() ? "定时任务触发" : "定时任务（" + id + "）";
  }
  return out;
}

// Replaces each recognised element by its message and keeps the text around it. If none is
// recognised, the text comes back untouched, untrimmed as well.
HeartbeatAssistant parseHeartbeatAssistant(std::string_view text) {
  HeartbeatAssistant none{.text = std::string(text)};
  if (AsciiLower(text).find("<heartbeat") == std::string::npos) return none;
  auto elements = findAll(text, re().heartbeat);
  if (elements.empty()) return none;
  auto fences = findAll(text, re().fence);
  std::string buf;
  size_t lastEnd = 0;
  bool used = false;
  HeartbeatAssistant out;
  for (const auto& el : elements) {
    // Skipping leaves `lastEnd` where it was, so the skipped element is copied as it stands with
    // the next stretch of text.
    if (overlapsFence(fences, el.start, el.end)) continue;
    const std::string& inner = el.group;
    bool hasMessage = first(inner, re().message).has_value();
    if (!hasMessage && !first(inner, re().automationID) && !first(inner, re().decision)) continue;
    used = true;
    // The first id and the first decision found are kept, while the messages of later elements are
    // still added to the text.
    if (out.automationID.empty()) out.automationID = extractTag(inner, re().automationID).first;
    if (out.decision.empty()) out.decision = extractTag(inner, re().decision).first;
    buf.append(text.substr(lastEnd, el.start - lastEnd));
    std::string shown = extractTag(inner, re().message).first;
    if (shown.empty()) shown = extractTag(inner, re().summary).first;
    // An empty <message> means there is nothing to show, so the fallback to the remaining text is
    // for elements that have no <message> at all.
    if (shown.empty() && !hasMessage) shown = withoutMetadata(inner);
    buf += shown;
    lastEnd = el.end;
  }
  if (!used) return none;
  buf.append(text.substr(lastEnd));
  out.text = trim(buf);
  if (out.text.empty())
    out.text = AsciiLower(out.decision) == "dont_notify" ? "本轮定时任务已完成，无需通知。"
                                                         : "本轮定时任务已完成。";
  out.ok = true;
  return out;
}

CleanUserText cleanCodexUserText(std::string_view raw) {
  std::string text = trim(raw);
  if (text.empty()) return {};
  // Tested on the whole text before any stripping, because a trigger is shown as a message of its
  // own with its own note.
  if (auto hb = parseHeartbeatUser(text); hb.ok)
    return {hb.text, "user", "由定时任务发送", true};
  if (RE2::PartialMatch(text, re().aborted)) return {"已中断", "note", "", true};
  // Preambles come in any order and number, so each removal starts a new round. The fences are
  // searched again because their offsets have shifted. Each round that goes on has removed at
  // least one character, so the loop ends.
  for (bool removed = true; removed && !text.empty();) {
    removed = false;
    auto fences = findAll(text, re().fence);
    for (const RE2* r : {&re().agentsHeading, &re().permissions, &re().context}) {
      re2::StringPiece m;
      if (!r->Match(text, 0, text.size(), RE2::ANCHOR_START, &m, 1) || m.empty()) continue;
      bool fenced = false;
      for (const auto& f : fences)
        if (f.start < m.size()) fenced = true;
      // A fence that opens inside the match means the closing tag may belong to quoted code, so
      // this preamble is left in place.
      if (fenced) continue;
      text = trim(std::string_view(text).substr(m.size()));
      removed = true;
      break;
    }
  }
  if (!text.empty()) {
    auto fences = findAll(text, re().fence);
    for (const auto& mk : findAll(text, re().requestMarker)) {
      if (overlapsFence(fences, mk.start, mk.end)) continue;
      std::string before = trim(std::string_view(text).substr(0, mk.start));
      std::string lower = AsciiLower(before);
      // The marker cuts when nothing or just context stands before it. After ordinary words the
      // heading is taken as the user's own text and stays, and the next marker is tried.
      if (before.empty() || lower.starts_with("# context") || lower.starts_with("# agents.md") ||
          before.starts_with("<")) {
        text = trim(std::string_view(text).substr(mk.end));
        break;
      }
    }
  }
  if (text.empty()) return {};
  return {text, "user", "", true};
}

std::string defaultCodexHome() {
  const char* env = std::getenv("CODEX_HOME");
  // A CODEX_HOME of blanks counts as not set.
  std::string home = env ? trim(env) : "";
  if (!home.empty()) return home;
  return (std::filesystem::path(clikit::UserHome()) / ".codex").string();
}

std::string lookupAutomationPrompt(std::string_view codexHome, std::string_view automationID) {
  std::string id = trim(automationID);
  // The id becomes a folder name. The pattern admits no slash, but it does admit dots, so two in a
  // row are refused separately.
  if (!RE2::FullMatch(id, re().automationIDWord) || id.find("..") != std::string::npos) return "";
  std::string home = codexHome.empty() ? defaultCodexHome() : std::string(codexHome);
  auto file = std::filesystem::path(home) / "automations" / id / "automation.toml";
  struct stat st {};
  // A file of exactly 65536 bytes is still read; a larger one gives an empty result, as a missing
  // one does.
  if (::stat(file.c_str(), &st) != 0 || S_ISDIR(st.st_mode) || st.st_size > 65536) return "";
  std::ifstream in(file, std::ios::binary);
  if (!in) return "";
  std::stringstream ss;
  ss << in.rdbuf();
  if (in.bad()) return "";
  std::string v = parseTOMLStringField(ss.str(), "prompt");
  return v.empty() ? parseTOMLStringField(ss.str(), "name") : v;
}

std::string unescapeTOMLBasic(std::string_view text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\' || i + 1 >= text.size()) {
      out.push_back(text[i]);
      continue;
    }
    char n = text[i + 1];
    switch (n) {
      case '"': out.push_back('"'); break;
      case '\\': out.push_back('\\'); break;
      case 'n': out.push_back('\n'); break;
      case 'r': out.push_back('\r'); break;
      case 't': out.push_back('\t'); break;
      default:
        out.push_back('\\');
        out.push_back(n);
    }
    // Skips the escaped character, so an escaped backslash followed by "n" gives a backslash and
    // an "n" and not a line break.
    ++i;
  }
  return out;
}

// Fails without an opening or closing quote. What follows the closing quote, such as a comment, is
// ignored.
std::pair<std::string, bool> decodeTOMLBasicSingleLine(std::string_view value) {
  if (value.size() < 2 || value[0] != '"') return {"", false};
  std::string out;
  for (size_t i = 1; i < value.size(); ++i) {
    char c = value[i];
    if (c == '"') return {out, true};
    if (c == '\\' && i + 1 < value.size()) {
      // Escapes are taken in pairs, so that \" does not end the string.
      out += unescapeTOMLBasic(value.substr(i, 2));
      ++i;
      continue;
    }
    out.push_back(c);
  }
  return {"", false};
}

// Returns the trimmed value of a top-level key written as a basic or literal string, on one line
// or several; other kinds of value give an empty result.
std::string parseTOMLStringField(std::string_view text, std::string_view key) {
  std::string storage;
  auto lines = splitLines(text, storage);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string line = trim(lines[i]);
    if (line.empty() || line.starts_with("#")) continue;
    // A table header ends the top level, so a key of the same name inside a table is not picked
    // up.
    if (line.starts_with("[")) return "";
    size_t eq = line.find('=');
    if (eq == std::string::npos || trim(std::string_view(line).substr(0, eq)) != key) continue;
    std::string value = trim(std::string_view(line).substr(eq + 1));
    std::optional<std::string> got;
    for (std::string_view mark : {std::string_view("\"\"\""), std::string_view("'''")}) {
      if (!value.starts_with(mark)) continue;
      std::string rest = value.substr(3);
      std::string collected;
      bool closed = false;
      if (size_t end = rest.find(mark); end != std::string::npos) {
        collected = rest.substr(0, end);
        closed = true;
      } else {
        // A line break right after the opening marks is not part of the value, as TOML has it;
        // text on that line is kept.
        if (!rest.empty()) collected = rest + "\n";
        for (size_t j = i + 1; j < lines.size(); ++j) {
          std::string_view l = lines[j];
          if (size_t end = l.find(mark); end != std::string_view::npos) {
            collected.append(l.substr(0, end));
            closed = true;
            break;
          }
          collected.append(l);
          collected.push_back('\n');
        }
      }
      // Escapes count between double quotes only; a literal string is taken as written.
      if (closed) got = mark[0] == '"' ? unescapeTOMLBasic(collected) : collected;
      // Without this an unclosed """ would reach the single-line branch, which would read its
      // first two quotes as an empty string.
      value.clear();  // handled
      break;
    }
    if (!got && !value.empty()) {
      if (value[0] == '"') {
        auto [v, ok] = decodeTOMLBasicSingleLine(value);
        if (ok) got = v;
      } else if (value[0] == '\'') {
        size_t end = value.find('\'', 1);
        if (end != std::string::npos) got = value.substr(1, end - 1);
      }
    }
    if (got) return trim(*got);
  }
  return "";
}

// Takes the first of summary, content and raw body that holds more than blanks; the sources are
// not mixed.
std::string extractReasoningText(const ThreadItem& item) {
  auto joinTrimmed = [](const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
      std::string t = trim(p);
      if (t.empty()) continue;
      if (!out.empty()) out += "\n\n";
      out += t;
    }
    return out;
  };
  std::string s = joinTrimmed(DecodeStringList(item.Summary).value_or(std::vector<std::string>{}));
  if (!s.empty()) return s;
  std::vector<std::string> content;
  for (const auto& c : item.Content) content.push_back(c.text);
  s = joinTrimmed(content);
  if (!s.empty()) return s;
  return joinTrimmed(DecodeStringList(item.RawBody).value_or(std::vector<std::string>{}));
}

// With hunk headers, just the lines inside hunks count. There "--- x" is the removal of "-- x",
// while the file headers ahead of the hunk are left out.
std::pair<int, int> countUnifiedDiffLines(std::string_view diff) {
  if (isBlank(diff)) return {0, 0};
  std::string storage;
  auto lines = splitLines(diff, storage);
  int add = 0, del = 0;
  bool inHunk = false, sawHunk = false;
  for (auto l : lines) {
    if (l.starts_with("diff --git ")) {
      // The next file's --- and +++ headers follow, and they must not count as changes.
      inHunk = false;
    } else if (l.starts_with("@@ ")) {
      inHunk = sawHunk = true;
    } else if (inHunk) {
      if (l.starts_with("+")) ++add;
      if (l.starts_with("-")) ++del;
    }
  }
  if (sawHunk) return {add, del};
  add = del = 0;
  for (auto l : lines) {
    // Without hunks the file headers have to be told by their look: "--- a/x", "+++ b/x", "-old",
    // "+new" gives one added and one removed.
    if (l.starts_with("+++ ") || l.starts_with("--- ") || l.starts_with("diff --git ") ||
        l.starts_with("index ") || l == "+++" || l == "---")
      continue;
    if (l.starts_with("+")) ++add;
    if (l.starts_with("-")) ++del;
  }
  return {add, del};
}

std::string truncateDiffForInput(std::string_view diff, int limit) {
  std::string storage;
  (void)splitLines(diff, storage);  // for the CR LF pairs
  std::string s = storage;
  while (!s.empty() && s.back() == '\n') s.pop_back();
  if (isBlank(s) || limit <= 0) return "";
  std::string cut = truncateRunes(s, static_cast<size_t>(limit));
  if (cut.size() == s.size()) return s;
  // The cut text ends in an "…" of its own, three bytes long, which goes because the notice brings
  // one.
  cut.resize(cut.size() - std::string_view("…").size());
  return cut + "\n…（差异较长，已截断）";
}

WebSearchClass classifyWebSearch(const ThreadItem& item) {
  auto searchOf = [](std::string query) {
    WebSearchClass c{"WebSearch", jsx::Obj({{"query", query}}), ""};
    // Just the label is shortened; the input keeps the whole query.
    c.label = query.empty() ? "网络搜索" : "搜索：" + truncateRunes(query, 60);
    return c;
  };
  // Stays empty without an Action, so the branches below may read through item.Action once they
  // have matched a type.
  const std::string type = item.Action ? trim(item.Action->Type) : "";
  if (type == "openPage") {
    std::string url = trim(item.Action->URL);
    if (url.empty()) url = trim(item.Query);
    return {"WebFetch", jsx::Obj({{"url", url}}),
            url.empty() ? "读取网页" : "读取网页：" + truncateRunes(url, 60)};
  }
  if (type == "findInPage") {
    std::string url = trim(item.Action->URL), pattern = trim(item.Action->Pattern);
    if (!url.empty()) {
      auto in = jsx::Obj({{"url", url}});
      if (!pattern.empty()) in->Set("pattern", pattern);
      return {"WebFetch", in,
              pattern.empty() ? "读取网页：" + truncateRunes(url, 60)
                              : "页内查找：" + truncateRunes(pattern, 40)};
    }
    // Without a page the pattern is shown as a search. With neither, control falls through to the
    // last line and the item's own query.
    if (!pattern.empty()) return searchOf(pattern);
  }
  if (type == "search") {
    std::vector<std::string> qs;
    for (const auto& q : item.Action->Queries) {
      std::string t = trim(q);
      // Blank and repeated queries are dropped, with the order kept: "a", " a ", "b" becomes "a,
      // b".
      if (!t.empty() && std::find(qs.begin(), qs.end(), t) == qs.end()) qs.push_back(t);
    }
    std::string query;
    for (size_t i = 0; i < qs.size(); ++i) query += (i ? ", " : "") + qs[i];
    if (query.empty()) query = trim(item.Action->Query);
    if (query.empty()) query = trim(item.Query);
    return searchOf(query);
  }
  return searchOf(trim(item.Query));
}

namespace {

struct Joined {
  std::string text;
  bool ok = false;
};

// Joins the blocks by line breaks, with a fixed word in place of an image. A block without a type
// is read as text.
Joined joinContentBlocks(const jsx::List& blocks) {
  std::vector<std::string> parts;
  for (const auto& b : blocks) {
    std::string type = AsciiLower(trim(jsx::Str(jsx::Get(b, "type"))));
    const auto* tp = jsx::Get(b, "text").AsString();
    std::string text = tp ? *tp : "";
    if (type.empty() || type == "text" || type == "inputtext" || type == "input_text" ||
        type == "output_text") {
      if (!text.empty()) parts.push_back(text);
    } else if (type == "image" || type == "inputimage" || type == "input_image") {
      parts.push_back("[图片]");
    } else if (!text.empty()) {
      parts.push_back(text);
    } else {
      // One unknown block without text fails the whole list. extractToolCallOutput can then show
      // the raw JSON instead of losing that block unnoticed.
      return {};
    }
  }
  if (parts.empty()) return {};
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? "\n" : "") + parts[i];
  return {trim(out), true};
}

bool flag(const jsx::Value& o, std::string_view key) {
  // A real JSON true is needed; the string "true" does not count.
  const auto* b = jsx::Get(o, key).AsBool();
  return b && *b;
}

}  // namespace

// A list gives its text without an error mark; an object can carry the mark beside its "content".
// Other JSON gives the default result and is left to the raw decoders.
DecodedBlocks decodeMCPContentBlocks(std::string_view raw) {
  std::string_view t = jsonrpc::TrimJSON(raw);
  if (t.empty() || t == "null") return {};
  auto v = jsx::Decode(t);
  if (!v) return {};
  if (t[0] == '[') {
    const auto* l = v->AsList();
    if (!l || l->empty()) return {};
    auto j = joinContentBlocks(*l);
    if (!j.ok) return {};
    return {j.text, false, true};
  }
  if (t[0] == '{') {
    bool err = flag(*v, "isError") || flag(*v, "is_error");
    const auto* l = jsx::Get(*v, "content").AsList();
    if (l && !l->empty()) {
      auto j = joinContentBlocks(*l);
      if (j.ok) return {j.text, err, true};
    }
    // The error mark is passed on even when no block could be read, so the call still shows as
    // failed.
    if (err) return {"", true, false};
  }
  return {};
}

std::string decodeRawTextOrJSON(std::string_view raw) {
  std::string_view t = jsonrpc::TrimJSON(raw);
  if (t.empty() || t == "null") return "";
  if (t[0] == '"')
    if (auto s = jsonrpc::Unquote(t)) return trim(*s);
  return trim(t);
}

std::string decodeRawTextOrMessage(std::string_view raw) {
  std::string_view t = jsonrpc::TrimJSON(raw);
  if (t.empty() || t == "null") return "";
  if (t[0] == '"')
    if (auto s = jsonrpc::Unquote(t)) return trim(*s);
  if (t[0] == '{')
    if (auto v = jsx::Decode(t); v && v->AsObject()) {
      // "message" is asked before "error", and a blank or non-string value passes the turn on. If
      // neither serves, the raw JSON is returned.
      for (std::string_view k : {"message", "error"}) {
        const auto* s = jsx::Get(*v, k).AsString();
        if (s && !isBlank(*s)) return trim(*s);
      }
    }
  return trim(t);
}

ToolOutput extractToolCallOutput(const ThreadItem& item) {
  std::string_view errRaw = jsonrpc::TrimJSON(item.Error);
  bool failed = !errRaw.empty() && errRaw != "null";
  std::string errText = failed ? decodeRawTextOrMessage(item.Error) : "";
  std::string content;
  bool combined = false;
  // The first source with text supplies the content, but the loop goes on, because an error mark
  // in a later one counts too.
  for (const RawJSON* raw : {&item.Result, &item.ContentItems, &item.Output}) {
    auto d = decodeMCPContentBlocks(*raw);
    combined = combined || d.isError;
    if (content.empty() && d.ok && !d.text.empty()) content = d.text;
  }
  if (content.empty()) content = decodeRawTextOrJSON(item.Result);
  if (content.empty()) content = decodeRawTextOrJSON(item.Output);
  // The error text comes last: a failed call that did produce output shows that output.
  if (content.empty() && failed) content = errText;
  return {content, failed || combined};
}

// The third value is a signature of explanation, states and steps. Explanation "E" with step "a"
// as "done" gives "E\ncompleted:a\n", the same as with "completed", so the two spellings compare
// equal.
PlanTodo formatTurnPlanTodo(std::string_view explanation, const std::vector<TurnPlanStep>& steps) {
  std::string expl = trim(explanation);
  if (steps.empty() && expl.empty()) return {};
  std::vector<std::string> lines;
  std::string sig;
  if (!expl.empty()) {
    lines.push_back(expl);
    sig = expl + "\n";
  }
  jsx::List todos;
  for (const auto& st : steps) {
    std::string step = trim(st.Step);
    if (step.empty()) continue;
    std::string status = AsciiLower(trim(st.Status));
    // A status not known here is shown as pending.
    std::string name = "pending", mark = "[ ] ";
    if (status == "done" || status == "completed") {
      name = "completed";
      mark = "[✓] ";
    } else if (status == "inprogress" || status == "in_progress") {
      name = "in_progress";
      mark = "[•] ";
    }
    todos.emplace_back(jsx::Obj({{"content", step}, {"status", name}}));
    lines.push_back(mark + step);
    sig += name + ":" + step + "\n";
  }
  // Steps were given but were blank throughout, and there is no explanation to show either.
  if (todos.empty() && expl.empty()) return {};
  auto input = jsx::Obj({{"todos", std::move(todos)}});
  if (!expl.empty()) input->Set("explanation", expl);
  std::string checklist;
  for (size_t i = 0; i < lines.size(); ++i) checklist += (i ? "\n" : "") + lines[i];
  return {input, checklist, sig};
}

// Takes the diff of one file: once a hunk is open, a --- or +++ header reads as a changed line.
// Lines ahead of the first hunk are left out.
std::vector<transcript::Hunk> parseUnifiedDiff(std::string_view diff) {
  std::vector<transcript::Hunk> out;
  if (isBlank(diff)) return out;
  std::string storage;
  std::optional<transcript::Hunk> open;
  for (auto l : splitLines(diff, storage)) {
    std::string a, b, c, d;
    if (RE2::PartialMatch(l, re().hunkHeader, &a, &b, &c, &d)) {
      if (open) out.push_back(std::move(*open));
      // A count left out means one line, so "@@ -3 +3,2 @@" gives 3, 1, 3, 2.
      auto num = [](const std::string& s) { return s.empty() ? int64_t(1) : std::stoll(s); };
      open = transcript::Hunk{num(a), num(b), num(c), num(d), {}};
      continue;
    }
    if (open && !l.empty() && (l[0] == ' ' || l[0] == '+' || l[0] == '-' || l[0] == '\\'))
      open->Lines.emplace_back(l);
  }
  if (open) out.push_back(std::move(*open));
  return out;
}

// Collects lines until the next "diff --git" and hands them on as one change. A diff without such
// lines comes out as a single change if a path was found.
std::vector<FileUpdateChange> splitMultiFileDiff(std::string_view diff) {
  std::vector<FileUpdateChange> out;
  struct Chunk {
    std::vector<std::string_view> lines;
    std::string path, oldPath, kind;
  } cur;
  auto emit = [&]() {
    // A deleted file has no new side: its path is the old side's.
    std::string path = cur.path.empty() && cur.kind == "delete" ? cur.oldPath : cur.path;
    // A chunk without a path is dropped, such as the empty one handed on when the first line is
    // already "diff --git".
    if (!path.empty()) {
      std::string body;
      for (size_t i = 0; i < cur.lines.size(); ++i) body += (i ? "\n" : "") + std::string(cur.lines[i]);
      out.push_back({path, {.Type = cur.kind.empty() ? "update" : cur.kind}, body});
    }
    cur = Chunk{};
  };
  std::string storage;
  for (auto l : splitLines(diff, storage)) {
    if (l.starts_with("diff --git ")) {
      emit();
      cur.lines.push_back(l);
      continue;
    }
    // Both /dev/null forms are tested ahead of the general "--- " and "+++ " branches, which would
    // match them too and miss the kind.
    if (l.starts_with("--- /dev/null")) {
      cur.kind = "add";
    } else if (l.starts_with("+++ /dev/null")) {
      cur.kind = "delete";
    } else if (l.starts_with("+++ b/")) {
      cur.path = std::string(l.substr(6));
    } else if (l.starts_with("+++ ")) {
      std::string rest = trim(l.substr(4));
      if (rest.starts_with("b/")) rest = rest.substr(2);
      if (cur.path.empty() && rest != "/dev/null") cur.path = rest;
    } else if (l.starts_with("--- a/")) {
      cur.oldPath = std::string(l.substr(6));
    } else if (l.starts_with("--- ") && cur.oldPath.empty()) {
      std::string rest = trim(l.substr(4));
      if (rest.starts_with("a/")) rest = rest.substr(2);
      cur.oldPath = rest;
    }
    cur.lines.push_back(l);
  }
  emit();
  return out;
}

transcript::Edit buildEditFromChange(std::string_view toolID, std::string_view toolName,
                                     std::string_view path, bool isCreate, std::string_view diff) {
  auto hunks = parseUnifiedDiff(diff);
  transcript::EditResult res{.Type = isCreate ? "create" : "update"};
  std::string content;
  if (isCreate) {
    std::vector<std::string> added;
    for (const auto& h : hunks)
      for (const auto& l : h.Lines)
        if (l.starts_with("+")) added.push_back(l.substr(1));
    // No added line was found in a hunk, so the diff may be the bare text of the new file: its
    // lines are taken as they are, less one leading "+".
    if (added.empty() && !diff.empty()) {
      std::string storage(diff);
      std::string norm;
      for (size_t i = 0; i < storage.size(); ++i)
        if (!(storage[i] == '\r' && i + 1 < storage.size() && storage[i + 1] == '\n'))
          norm.push_back(storage[i]);
      // Without this the final line break would add an empty last line: "a\nb\n" is to give
      // "a\nb".
      if (!norm.empty() && norm.back() == '\n') norm.pop_back();
      std::string unused;
      for (auto l : splitLines(norm, unused)) {
        if (l.starts_with("+++") || l.starts_with("---") || l.starts_with("@@")) continue;
        if (l.starts_with("+")) l.remove_prefix(1);
        added.emplace_back(l);
      }
    }
    for (size_t i = 0; i < added.size(); ++i) content += (i ? "\n" : "") + added[i];
    res.Content = content;
  }
  // Moved only now, because the content above is read from the same hunks.
  res.Patch = std::move(hunks);
  // Works on the text of the path alone and resolves no links. "/a/../b/" becomes "/b/" and then
  // loses its last slash; the length test keeps the root "/" whole.
  std::string clean = std::filesystem::path(std::string(path)).lexically_normal().string();
  if (clean.size() > 1 && clean.back() == '/') clean.pop_back();
  transcript::Edit e;
  e.Tool = std::string(toolID);
  e.Name = std::string(toolName);
  e.Path = clean;
  e.Content = content;
  e.Result = std::move(res);
  return e;
}

}  // namespace vesk::codex
