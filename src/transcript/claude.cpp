/*
 * Turns transcript lines into the rows of a conversation, then reconciles rows that depend on one
 * another. `claudeLineItems` decodes a line and hands it to `claudeValueItems`, which picks a
 * branch by line type and sends user content through `userBlocks` and `userText`, where wrapper
 * tags are removed or become notes. Rows leave with an ID built from the line's offset. Queue
 * operations come out as marker rows, so `FoldClaudeRows` has to see the collected rows in file
 * order to pair them and settle token counts. The only state kept between calls is the compiled
 * patterns.
 */
#include "transcript/claude.h"

#include <re2/re2.h>

#include <algorithm>
#include <cstring>
#include <deque>

#include <fmt/format.h>

#include "transcript/text.h"

namespace vesk::transcript {
namespace {

// Passed to `cut` for user, peer and idle-report text; tool results and command output get the
// smaller limit below. Assistant text is not cut here.
constexpr int kUserLimit = 6000;
constexpr int kOutputLimit = 2000;

const jsx::Value& G(const jsx::Value& v, std::string_view key) { return jsx::Get(v, key); }

bool startsWith(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }

bool isStr(const jsx::Value& v, std::string_view want) {
  const std::string* s = v.AsString();
  return s && *s == want;
}

// A content list counts only when every element is a block (or null).
const jsx::List* blocksOf(const jsx::Value& v) {
  const jsx::List* l = v.AsList();
  if (!l) return nullptr;
  // One stray element, as in ["hi", {...}], rejects the whole list. An empty list passes, so a
  // caller may get a valid pointer to no blocks.
  for (const jsx::Value& e : *l) {
    if (!e.AsObject() && !e.IsAbsent()) return nullptr;
  }
  return l;
}

// The matches are lazy, so text between two hidden blocks survives. [\s\S] is used because a plain
// dot in RE2 does not match a line feed by default. The local static compiles the pattern once, on
// first use.
const RE2& hiddenBlocks() {
  static const RE2 re(
      R"re(<system-reminder>[\s\S]*?</system-reminder>|<local-command-caveat>[\s\S]*?</local-command-caveat>|<command-message>[\s\S]*?</command-message>)re");
  return re;
}

// Anchored at the start and repeated, so it takes a run of leading context blocks and leaves the
// same tags alone further down. RE2 has no back-references, so the closing name may be any of the
// three.
const RE2& ideContext() {
  static const RE2 re(
      R"re((?is)^(?:\s*<(?:ide_opened_file|ide_selection|user-prompt-submit-hook)\b[^>]*>.*?</(?:ide_opened_file|ide_selection|user-prompt-submit-hook)>)+)re");
  return re;
}

// Captures the pasted text without the one line feed that may follow the opening tag or precede
// the closing one. The two ids are not compared.
const RE2& pastedBlock() {
  static const RE2 re(
      R"re(<pasted_content id="[^"]*">\n?([\s\S]*?)\n?</pasted_content id="[^"]*">)re");
  return re;
}

// Has no anchors of its own: `userText` applies it with FullMatch, so a message that merely quotes
// such a block stays a user message.
const RE2& turnAborted() {
  static const RE2 re(
      R"re((?is)<turn_aborted\b[^>]*>.*</turn_aborted>)re");
  return re;
}

const RE2& crossSession() {
  static const RE2 re(
      R"re(^<cross-session-message\b[^>]*?from-name="([^"]*)"[^>]*>\n?([\s\S]*?)\n?</cross-session-message>\s*$)re");
  return re;
}

// The first group is the session's name. The second, the report between « and », sits in an
// optional part and stays empty when the notice ends after its first sentence.
const RE2& idlePattern() {
  static const RE2 re(
      R"re(^\[Cross-session idle notice\] "([^"]+)", which you asked to be notified about, is idle now\b[^.«]*\.(?: Its harness reports: «([\s\S]*?)»\.)?)re");
  return re;
}

// Removes the hidden blocks outside fenced code; fences are copied as they are.
std::string removeHidden(std::string_view text) {
  // Without a '<' there can be no hidden block, so ordinary text skips the scan.
  if (text.find('<') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    size_t fence = text.find("```", i);
    std::string outside(text.substr(i, fence == std::string_view::npos ? std::string_view::npos
                                                                         : fence - i));
    if (outside.find('<') != std::string::npos) RE2::GlobalReplace(&outside, hiddenBlocks(), "");
    out += outside;
    if (fence == std::string_view::npos) break;
    size_t close = text.find("```", fence + 3);
    // An unclosed fence runs to the end of the text, so everything after it is kept as code.
    size_t end = close == std::string_view::npos ? text.size() : close + 3;
    out.append(text.substr(fence, end - fence));
    i = end;
  }
  return out;
}

// Terminal control sequences (ESC [ digits ; ? letter) and operating-system
// commands (ESC ] ... BEL or ESC \) are dropped.
std::string stripEscapes(std::string_view s) {
  // For example ESC[31m, "red", ESC[0m comes out as "red".
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] == '\x1b' && i + 1 < s.size()) {
      if (s[i + 1] == '[') {
        size_t j = i + 2;
        while (j < s.size() && ((s[j] >= '0' && s[j] <= '9') || s[j] == ';' || s[j] == '?')) ++j;
        if (j < s.size() && ((s[j] >= 'A' && s[j] <= 'Z') || (s[j] >= 'a' && s[j] <= 'z'))) {
          i = j + 1;
          continue;
        }
      } else if (s[i + 1] == ']') {
        size_t j = i + 2;
        bool done = false;
        while (j < s.size()) {
          if (s[j] == '\x07') {
            j += 1;
            done = true;
            break;
          }
          if (s[j] == '\x1b' && j + 1 < s.size() && s[j + 1] == '\\') {
            j += 2;
            done = true;
            break;
          }
          ++j;
        }
        if (done) {
          i = j;
          continue;
        }
      }
    }
    // A sequence that is incomplete or of another form lands here and is copied byte by byte, ESC
    // included, so no visible text is lost with it.
    out.push_back(s[i++]);
  }
  return out;
}

// Shell or local-command output: stdout, a line feed and stderr.
std::optional<Item> outputNote(std::string_view text, std::string_view outTag,
                               std::string_view errTag) {
  // The result has three cases: nullopt when neither tag pair is found, so the caller goes on
  // treating the text as ordinary; a row with an empty Kind when the output is blank; otherwise a
  // note.
  std::optional<std::string> out = tag(text, outTag);
  std::optional<std::string> err = tag(text, errTag);
  if (!out && !err) return std::nullopt;
  std::string joined = out.value_or("") + "\n" + err.value_or("");
  // Escapes go before the trim, so output made only of colour codes and spaces counts as blank.
  // The trim also removes the joining line feed when one stream is empty.
  std::string clean = stripEscapes(joined);
  std::string_view t = trimJS(clean);
  Item it;
  it.Kind = "note";
  if (t.empty()) {
    it.Kind.clear();  // a marker for "no row"
    return it;
  }
  return cut(t, kOutputLimit, std::move(it));
}

// The third row of a line at offset 120 gets the ID "120.2". Numbering happens before folding, and
// `FoldClaudeRows` does not renumber, so IDs stay the same when neighbouring rows are dropped.
void finish(std::vector<Item>& rows, int64_t offset, double time) {
  for (size_t n = 0; n < rows.size(); ++n) {
    rows[n].ID = fmt::format("{}.{}", offset, n);
    rows[n].Time = time;
  }
}

// Pictures go to the first user row. If the message had no visible text, a user row with an empty
// but present Text is added at the end to carry them.
void attachPics(std::vector<Item>& rows, std::vector<Pic> pics) {
  if (pics.empty()) return;
  for (Item& r : rows) {
    if (r.Kind == "user") {
      r.Images = static_cast<int>(pics.size());
      r.Pics = std::move(pics);
      return;
    }
  }
  Item u;
  u.Kind = "user";
  u.Text = std::string();
  u.Images = static_cast<int>(pics.size());
  u.Pics = std::move(pics);
  rows.push_back(std::move(u));
}

void append(std::vector<Item>& rows, std::vector<Item> more) {
  for (Item& it : more) rows.push_back(std::move(it));
}

std::vector<Item> userBlocks(const jsx::List& blocks, bool withResults,
                             const jsx::Value& toolUseResult) {
  std::vector<Item> rows;
  auto [top, byBlock] = picsOf(blocks);
  // `toolUseResult` belongs to the whole line, so it can be tied to a block only if the line has
  // exactly one result. That is why results are counted before any row is built.
  int results = 0;
  if (withResults) {
    for (const jsx::Value& b : blocks) {
      if (isStr(G(b, "type"), "tool_result")) ++results;
    }
  }
  // The index counts skipped blocks too, because `byBlock` is looked up by position in the full
  // list.
  for (size_t k = 0; k < blocks.size(); ++k) {
    const jsx::Value& b = blocks[k];
    const std::string* type = G(b, "type").AsString();
    if (!type) continue;
    if (*type == "text") {
      append(rows, userText(jsx::Str(G(b, "text"))));
    } else if (*type == "tool_result" && withResults) {
      Item r;
      r.Kind = "result";
      if (const std::string* id = G(b, "tool_use_id").AsString()) r.Tool = *id;
      bool isError = jsx::Truthy(G(b, "is_error"));
      r.Error = isError;
      const jsx::Value& content = G(b, "content");
      // A plain text result is cut straight from the decoded line.
      if (const std::string* plain = content.AsString()) {
        r = cut(*plain, kOutputLimit, std::move(r));
      } else {
        r = cut(resultText(content), kOutputLimit, std::move(r));
      }
      auto found = byBlock.find(static_cast<int>(k));
      if (found != byBlock.end()) {
        r.Images = static_cast<int>(found->second.size());
        r.Pics = std::move(found->second);
      }
      if (results == 1) {
        r.Created = created(toolUseResult);
        // A failed call keeps its error text as the result and gets no answers.
        if (!isError) r.Answers = qaAnswers(toolUseResult);
      }
      rows.push_back(std::move(r));
    }
  }
  // Comes last because it needs the finished rows to find the user row.
  attachPics(rows, std::move(top));
  return rows;
}

std::vector<Item> attachmentItems(const jsx::Value& att) {
  if (!att.AsObject() || !isStr(G(att, "type"), "queued_command")) return {};
  const jsx::Value& prompt = G(att, "prompt");
  const std::string* text = prompt.AsString();
  if (text) {
    // Tested before the origin, so an idle notice shows even when the attachment names no origin.
    if (auto n = idleNotice(*text)) return {std::move(*n)};
  }
  const jsx::Value& origin = G(att, "origin");
  if (!origin.AsObject()) return {};
  std::string kind = jsx::Str(G(origin, "kind"));
  if (kind == "peer") {
    if (!text) return {};
    std::string trimmed(trimJS(*text));
    std::string from, content;
    // Both ends must match, so a prompt with text around the wrapper is not taken as a
    // cross-session message and falls to the hand-back check.
    if (RE2::FullMatch(trimmed, crossSession(), &from, &content)) {
      Item p;
      p.Kind = "peer";
      p.From = from;
      return {cut(trimJS(content), kUserLimit, std::move(p))};
    }
    if (auto hb = handBack(jsx::Str(G(origin, "from")), jsx::Str(G(origin, "body"))))
      return {std::move(*hb)};
    return {};
  }
  if (kind == "human") {
    if (text) return userText(*text);
    // Tool results inside a queued prompt are ignored, and there is no `toolUseResult` to pass.
    if (const jsx::List* blocks = blocksOf(prompt)) return userBlocks(*blocks, false, {});
  }
  return {};
}

}  // namespace

// Takes the text from the first opening tag to the first closing tag after it, trimmed. `<a> x
// </a>` gives "x" and `<a></a>` gives an empty string, while a missing half gives nullopt; an
// opening tag with attributes isn't found.
std::optional<std::string> tag(std::string_view text, std::string_view name) {
  std::string open = fmt::format("<{}>", name);
  size_t a = text.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  std::string close = fmt::format("</{}>", name);
  size_t b = text.find(close, a + open.size());
  if (b == std::string_view::npos) return std::nullopt;
  return std::string(trimJS(text.substr(a + open.size(), b - a - open.size())));
}

std::string unwrapPasted(std::string_view text) {
  std::string s(text);
  if (s.find("<pasted_content") != std::string::npos) RE2::GlobalReplace(&s, pastedBlock(), "\\1");
  return s;
}

std::vector<Item> userText(std::string_view raw) {
  // Hidden blocks and leading context have to go first: the checks below look only at the start of
  // the trimmed text, and a reminder in front would hide a command tag from them.
  std::string text = removeHidden(raw);
  if (text.find('<') != std::string::npos) {
    RE2::Replace(&text, ideContext(), "");
    text = unwrapPasted(text);
  }
  // `t` is a view into `text`, so `text` must not change from here on.
  std::string_view t = trimJS(text);
  if (t.empty()) return {};

  Item it;
  // Either tag may come first. A name "/x" with the arguments "a b" becomes "/x a b"; without a
  // usable name the text falls through and is shown as it stands.
  if (startsWith(t, "<command-name>") || startsWith(t, "<command-args>")) {
    std::optional<std::string> name = tag(t, "command-name");
    if (name && !name->empty()) {
      it.Kind = "user";
      it.Text = *name + " " + tag(t, "command-args").value_or("");
      return {std::move(it)};
    }
  }
  if (startsWith(t, "<bash-input>")) {
    std::optional<std::string> cmd = tag(t, "bash-input");
    if (cmd && !cmd->empty()) {
      it.Kind = "user";
      it.Text = "! " + *cmd;
      return {std::move(it)};
    }
  }
  if (startsWith(t, "<bash-stdout>") || startsWith(t, "<bash-stderr>")) {
    if (auto n = outputNote(t, "bash-stdout", "bash-stderr")) {
      // Blank output ends here with no row. An unclosed tag gives nullopt instead and reaches the
      // user row at the end.
      if (n->Kind.empty()) return {};
      return {std::move(*n)};
    }
  }
  if (startsWith(t, "<local-command-stdout>") || startsWith(t, "<local-command-stderr>")) {
    if (auto n = outputNote(t, "local-command-stdout", "local-command-stderr")) {
      if (n->Kind.empty()) return {};
      return {std::move(*n)};
    }
  }
  if (startsWith(t, "<task-notification>")) {
    it.Kind = "note";
    // Wake is set here and in `idleNotice`, the two notes that do not come from something the user
    // typed.
    it.Wake = true;
    it.Text = tag(t, "summary").value_or("后台任务已完成");
    return {std::move(it)};
  }
  if (startsWith(t, "[Request interrupted by user") ||
      RE2::FullMatch(re2::StringPiece(t.data(), t.size()), turnAborted())) {
    it.Kind = "note";
    it.Text = "已中断";
    return {std::move(it)};
  }
  it.Kind = "user";
  return {cut(t, kUserLimit, std::move(it))};
}

std::optional<Item> handBack(std::string_view from, std::string_view body) {
  static constexpr std::string_view kMarker = "The report follows:\n";
  // All three signs are required: a sender, the opening marker and the report marker. Otherwise
  // the caller tries another reading of the text.
  if (from.empty() || !startsWith(body, "[Subagent hand-back]")) return std::nullopt;
  size_t at = body.find(kMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = body.substr(at + kMarker.size());
  std::string report;
  report.reserve(rest.size());
  size_t i = 0;
  while (true) {
    size_t nl = rest.find('\n', i);
    std::string_view line = rest.substr(i, nl == std::string_view::npos ? rest.npos : nl - i);
    // Takes one level of two-space indentation off each line, so "  a\n    b" becomes "a\n  b" and
    // deeper indentation in the report survives.
    if (startsWith(line, "  ")) line.remove_prefix(2);
    if (i > 0) report.push_back('\n');
    report.append(line);
    if (nl == std::string_view::npos) break;
    // After a trailing line feed `i` equals the size of `rest`; substr accepts that and yields an
    // empty last line, which ends the loop.
    i = nl + 1;
  }
  Item p;
  p.Kind = "peer";
  p.Agent = std::string(from);
  return cut(trimJS(report), kUserLimit, std::move(p));
}

std::string resultText(const jsx::Value& content) {
  if (const std::string* s = content.AsString()) return *s;
  const jsx::List* l = content.AsList();
  if (!l) return {};
  std::string out;
  bool first = true;
  for (const jsx::Value& e : *l) {
    if (!e.AsObject()) continue;
    const std::string* type = G(e, "type").AsString();
    if (!type) continue;
    std::string part;
    if (*type == "text") {
      const jsx::Value& t = G(e, "text");
      // Empty text is skipped before the separator is written, so it leaves no blank line in the
      // joined result.
      if (!jsx::Truthy(t)) continue;
      part = jsx::Str(t);
    } else if (*type == "image") {
      part = "[图片]";
    } else {
      continue;
    }
    if (!first) out.push_back('\n');
    out += part;
    first = false;
  }
  return out;
}

std::vector<QA> qaAnswers(const jsx::Value& raw) {
  const jsx::Object* o = raw.AsObject();
  if (!o) return {};
  const jsx::Object* answers = o->Get("answers").AsObject();
  if (!answers || answers->empty()) return {};
  const jsx::Object* notes = o->Get("annotations").AsObject();
  // Joins an answer with the user's note: "A" with the note "why" becomes "A（why）". If only one is
  // present it stands alone, and if both are blank the pair is dropped by the callers below.
  auto compose = [&](const std::string& question, const jsx::Value& answer) {
    std::string a(trimJS(jsx::Str(answer)));
    std::string n;
    if (notes) n = std::string(trimJS(jsx::Str(G(notes->Get(question), "notes"))));
    if (n.empty()) return a;
    if (a.empty()) return n;
    return a + "（" + n + "）";
  };
  std::vector<QA> out;
  std::vector<std::string> asked;
  if (const jsx::List* qs = o->Get("questions").AsList()) {
    for (const jsx::Value& q : *qs) {
      // `answers` and `annotations` are keyed by the question exactly as written, so lookups use
      // this untrimmed string and only the displayed copy is trimmed.
      std::string question = jsx::Str(G(q, "question"));
      asked.push_back(question);
      if (!answers->Has(question)) continue;
      QA qa{.Header = std::string(trimJS(jsx::Str(G(q, "header")))),
            .Question = std::string(trimJS(question)),
            .Answer = compose(question, answers->Get(question))};
      if (!qa.Answer.empty()) out.push_back(std::move(qa));
    }
  }
  std::vector<std::string> rest;
  for (const auto& [key, value] : answers->entries()) {
    if (std::find(asked.begin(), asked.end(), key) == asked.end()) rest.push_back(key);
  }
  // Answers to questions not in the list follow the listed ones, sorted so that their order does
  // not depend on how the object stores its entries.
  std::sort(rest.begin(), rest.end());
  for (const std::string& key : rest) {
    QA qa{.Question = std::string(trimJS(key)), .Answer = compose(key, answers->Get(key))};
    if (!qa.Answer.empty()) out.push_back(std::move(qa));
  }
  return out;
}

bool created(const jsx::Value& raw) {
  return raw.AsObject() && isStr(G(raw, "type"), "create");
}

std::optional<Item> idleNotice(std::string_view text) {
  std::string_view t = trimJS(text);
  if (!startsWith(t, "[Cross-session idle notice]")) return std::nullopt;
  std::string from;
  // Points into `text` instead of copying, which holds because the row is built before this
  // function returns.
  re2::StringPiece report;
  if (!RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), idlePattern(), &from, &report))
    return std::nullopt;
  Item n;
  n.Kind = "note";
  n.Wake = true;
  n.Idle = true;
  n.From = from;
  return cut(trimJS(std::string_view(report.data(), report.size())), kUserLimit, std::move(n));
}

std::string metaText(const jsx::Value& content) {
  if (const std::string* s = content.AsString()) return *s;
  if (const jsx::List* blocks = blocksOf(content)) {
    for (const jsx::Value& b : *blocks) {
      if (isStr(G(b, "type"), "text")) return jsx::Str(G(b, "text"));
    }
  }
  return {};
}

// The order of the checks decides what a line becomes, since the first match returns. `line` is
// not const because tool inputs are pruned inside it, so a caller must not expect it unchanged
// afterwards.
std::vector<Item> claudeValueItems(jsx::Value& line, int64_t offset, bool inAgent) {
  if (!line.AsObject()) return {};
  const std::string type = jsx::Str(G(line, "type"));
  const bool sidechain = jsx::Truthy(G(line, "isSidechain"));
  const bool meta = jsx::Truthy(G(line, "isMeta"));
  const jsx::Value& message = G(line, "message");
  const bool hasMessage = message.AsObject() != nullptr;
  auto done = [&](std::vector<Item> rows) {
    finish(rows, offset, parseTime(G(line, "timestamp")));
    return rows;
  };

  std::string name, body;
  std::optional<Item> hb;
  const jsx::Value& origin = G(line, "origin");
  if (type == "user" && origin.AsObject() && isStr(G(origin, "kind"), "peer")) {
    name = jsx::Str(G(origin, "name"));
    body = std::string(trimJS(jsx::Str(G(origin, "body"))));
    hb = handBack(jsx::Str(G(origin, "from")), jsx::Str(G(origin, "body")));
  }

  // Has to precede the checks below, which drop meta lines that carry no peer message.
  if (type == "user" && meta && !sidechain && hasMessage) {
    if (auto n = idleNotice(metaText(G(message, "content")))) return done({std::move(*n)});
  }
  if (jsx::Truthy(G(line, "isVisibleInTranscriptOnly")) || (sidechain && !inAgent)) return {};
  const bool peer = !name.empty() && !body.empty();
  if (meta && !hb && !peer) return {};
  // A hand-back may also have a name and a body, so it is tried before the general peer row;
  // otherwise its wrapper text would be shown.
  if (hb) return done({std::move(*hb)});
  if (peer) {
    Item p;
    p.Kind = "peer";
    p.From = name;
    return done({cut(body, kUserLimit, std::move(p))});
  }

  if (type == "attachment") return done(attachmentItems(G(line, "attachment")));

  if (type == "queue-operation") {
    const std::string op = jsx::Str(G(line, "operation"));
    const std::string* content = G(line, "content").AsString();
    Item q;
    if (op == "enqueue") {
      // Without content (a picture prompt) the row only marks the queue's
      // order; `FoldClaudeRows` drops it.
      q.Kind = "queued";
      if (content) q.Text = std::string(trimJS(unwrapPasted(*content)));
    } else if (op == "dequeue") {
      q.Kind = "dequeued";
    } else if (op == "popAll" && content) {
      q.Kind = "unqueued";
      q.Text = std::string(trimJS(unwrapPasted(*content)));
    } else if (op == "remove") {
      // One prompt leaves the queue: taken into the running turn, it shows
      // here as the user's words (its other trace, the queued-command
      // attachment, is not shown). `FoldClaudeRows` takes the marker out.
      q.Kind = "removed";
      if (content) q.Text = std::string(trimJS(unwrapPasted(*content)));
      std::vector<Item> rows{std::move(q)};
      if (content && isStr(G(line, "reason"), "absorbed_mid_turn"))
        for (Item& u : userText(*content)) rows.push_back(std::move(u));
      return done(std::move(rows));
    } else {
      // An unknown operation, or a popAll without content, leaves no marker, so the fold does not
      // touch its queue.
      return {};
    }
    return done({std::move(q)});
  }

  if (type == "system") {
    const std::string subtype = jsx::Str(G(line, "subtype"));
    if (subtype == "compact_boundary") {
      Item d;
      d.Kind = "divider";
      d.Text = "更早的对话已压缩";
      return done({std::move(d)});
    }
    if (subtype == "local_command") {
      if (const std::string* content = G(line, "content").AsString()) return done(userText(*content));
    }
    return {};
  }

  // From here on only messages count; other line types yield no rows.
  if (type != "user" && type != "assistant") return {};
  if (!hasMessage) return {};
  const jsx::Value& content = G(message, "content");

  if (type == "user") {
    if (jsx::Truthy(G(line, "isCompactSummary"))) return {};
    if (const std::string* s = content.AsString()) return done(userText(*s));
    if (const jsx::List* blocks = blocksOf(content))
      return done(userBlocks(*blocks, true, G(line, "toolUseResult")));
    return {};
  }

  const jsx::List* blocks = blocksOf(content);
  if (!blocks) return {};
  const bool apiError = jsx::Truthy(G(line, "isApiErrorMessage"));
  std::vector<Item> rows;
  for (const jsx::Value& b : *blocks) {
    const std::string* bt = G(b, "type").AsString();
    if (!bt) continue;
    if (*bt == "text") {
      std::string s = jsx::Str(G(b, "text"));
      if (trimJS(s).empty()) continue;
      Item t;
      t.Kind = apiError ? "note" : "text";
      if (apiError) t.Error = true;
      t.Text = std::move(s);
      rows.push_back(std::move(t));
    } else if (*bt == "tool_use") {
      Item t;
      t.Kind = "tool";
      t.Name = jsx::Str(G(b, "name"));
      if (const std::string* id = G(b, "id").AsString()) t.Tool = *id;
      const jsx::Value& input = G(b, "input");
      // A call without input still gets an object, so readers of the row need not handle an absent
      // value.
      if (input.IsAbsent()) {
        t.Input = jsx::Value(jsx::NewObject());
      } else {
        t.Input = input;  // shares the decoded line, which this call owns
        // Changes the tree shared with `line`. The later reads here, `id`, `usage` and the
        // timestamp, lie outside the tool input.
        pruneInPlace(t.Input, 0);
      }
      rows.push_back(std::move(t));
    }
  }
  // Only the first row of a line carries the message id and token count, so a line with several
  // blocks counts once. Repeats across lines are settled in `FoldClaudeRows`.
  if (!rows.empty() && jsx::Truthy(G(message, "id"))) {
    rows[0].Msg = jsx::Str(G(message, "id"));
    const jsx::Value& out = G(G(message, "usage"), "output_tokens");
    if (out.AsNumber() || out.AsInt() || out.AsFloat()) rows[0].Out = jsx::Num(out);
  }
  return done(std::move(rows));
}

namespace {

// An enqueue that never shows: a picture prompt (no content) or a task
// notification, which shows as the wake note it becomes.
bool silentEnqueue(const Item& it) {
  return !it.Text || it.Text->starts_with("<task-notification>");
}

}  // namespace

// One pass over `before`, `rows` and `after` replays the prompt queue. The two spans only give
// context: their rows change the queue and the token counts but are not returned, and they have no
// index in `rows`.
Folded FoldClaudeRows(std::vector<Item> rows, std::span<const Item> before, std::span<const Item> after) {
  struct Pending {
    std::optional<size_t> row;  // index in `rows`; none for a row of `before`
    bool silent = false;
    bool waited = false;  // another row came after it
  };
  std::deque<Pending> fifo;
  // Rows are marked and removed only at the end, because the queue and the message map hold
  // indexes into `rows` that an early erase would shift.
  std::vector<bool> drop(rows.size(), false);
  // Output tokens stay on the first row of a message id: one message written
  // as several lines (one per content block) repeats its usage on each, and
  // one streamed slowly carries its full count on its last line only, so
  // the largest count wins. When the first row was read before (a client
  // has it), a later row keeps a larger count itself.
  struct FirstOfMsg {
    std::optional<size_t> row;  // index in `rows`; none for a row of `before`
    std::optional<double> best;
  };
  std::map<std::string, FirstOfMsg, std::less<>> firstOfMsg;
  Folded out;
  auto visit = [&](const Item& it, std::optional<size_t> idx) {
    if (it.Kind == "queued") {
      fifo.push_back({.row = idx, .silent = silentEnqueue(it)});
      if (idx && fifo.back().silent) drop[*idx] = true;
      return;
    }
    if (it.Kind == "dequeued") {
      if (fifo.empty()) {
        // Its enqueue lies before what was read.
        if (idx) {
          drop[*idx] = true;
          out.orphan = true;
        }
        return;
      }
      const Pending p = fifo.front();
      fifo.pop_front();
      // A prompt that waited behind nothing was never really queued.
      if (p.silent || !p.waited) {
        if (idx) drop[*idx] = true;
        if (p.row) drop[*p.row] = true;
      }
      return;
    }
    if (it.Kind == "unqueued") {
      // Everything in line leaves at once. The earlier queued rows and this marker are kept.
      fifo.clear();
      return;
    }
    if (it.Kind == "removed") {
      if (idx) drop[*idx] = true;
      // The prompt of that text, else the oldest: its enqueue shows no more.
      auto at = std::find_if(fifo.begin(), fifo.end(), [&](const Pending& p) {
        // Text can be compared only for prompts in `rows`; one from `before` has no index and can
        // be chosen only as the oldest.
        return p.row && it.Text && rows[*p.row].Text == it.Text;
      });
      if (at == fifo.end() && !fifo.empty()) at = fifo.begin();
      if (at != fifo.end()) {
        if (at->row) drop[*at->row] = true;
        fifo.erase(at);
      }
      return;
    }
    // Reached only by rows that aren't queue markers, so a run of enqueues does not make the
    // earlier ones count as waiting.
    for (Pending& p : fifo) p.waited = true;
    if (!it.Msg.empty()) {
      // Counts of 5, 5 and 90 for one id leave 90 on the first row and none on the others. If the
      // first row was in `before`, a later 5 is cleared while a later 90 stays where it is.
      auto [at, fresh] = firstOfMsg.try_emplace(it.Msg, FirstOfMsg{.row = idx, .best = it.Out});
      FirstOfMsg& first = at->second;
      if (!fresh && !idx) {
        if (it.Out && (!first.best || *first.best < *it.Out)) {
          first.best = it.Out;
          // A row of `after`: the message's count goes where a whole read puts it.
          if (first.row) rows[*first.row].Out = it.Out;
        }
      } else if (!fresh) {
        Item& later = rows[*idx];
        const bool larger = later.Out && (!first.best || *first.best < *later.Out);
        if (larger) first.best = later.Out;
        if (first.row) {
          if (larger) rows[*first.row].Out = later.Out;
          // Must follow the copy to the first row, or the larger count would be lost.
          later.Out.reset();
        } else if (!larger) {
          later.Out.reset();
        }
      }
    }
  };
  // The three parts are visited in file order; the queue pairs an enqueue with a dequeue only if
  // it has seen the enqueue first.
  for (const Item& it : before) visit(it, std::nullopt);
  for (size_t i = 0; i < rows.size(); ++i) visit(rows[i], i);
  for (const Item& it : after) visit(it, std::nullopt);
  // True if a visible prompt from `rows` is still in line after `after` has been taken into
  // account.
  out.pending = std::any_of(fifo.begin(), fifo.end(), [](const Pending& p) { return p.row && !p.silent; });
  // The first enqueue still in line that nothing came after yet: whether it
  // waits shows only with the next line.
  for (const Pending& p : fifo) {
    if (!p.silent && !p.waited && p.row) {
      // Reads `rows`, so it has to run before the rows are moved out below.
      out.undecided = lineOf(rows[*p.row]);
      break;
    }
  }
  out.rows.reserve(rows.size());
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!drop[i]) out.rows.push_back(std::move(rows[i]));
  }
  return out;
}

std::vector<Item> claudeLineItems(std::string_view line, int64_t offset, bool inAgent) {
  Result<jsx::Value> v = jsx::Decode(line);
  // A line that does not decode yields no rows and no error. The decoded value is local to this
  // call, so pruning it in place affects nobody else.
  if (!v) return {};
  return claudeValueItems(*v, offset, inAgent);
}

}  // namespace vesk::transcript
