/*
 * Turns transcript files in three dialects into rows of kind, text, time and position. A file is
 * read in blocks from a byte offset and cut into lines. A Claude or CodeBuddy line goes through
 * cheap substring tests, then JSON decoding, then its dialect's parser. Agy lines are first
 * gathered by step number and decoded only once rewound steps are dropped. The offset and line
 * count returned with a chunk have the meaning of the ones passed in, so a later read can go on
 * from there. A second path builds rows from ready transcript items, and two digests cover a
 * file's head and a list of rows.
 */
#include "talkindex/rows.h"

#include <fcntl.h>
#include <openssl/evp.h>
#include <re2/re2.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <set>
#include <unordered_set>

#include <fmt/format.h>

#include "base/strings.h"

namespace vesk::talkindex {

namespace {

// Bytes asked for per read, 4194304. It does not bound the length of a line: a longer one is put
// together in `carry`.
constexpr size_t kBlock = 4 << 20;

// The lazy `[\s\S]*?` runs over newlines and stops at the first closing tag, so text between two
// blocks survives. The static is compiled once, on the first call.
const RE2& userBlocks() {
  static const RE2 re(
      R"re(<system-reminder>[\s\S]*?</system-reminder>|<local-command-caveat>[\s\S]*?</local-command-caveat>|<command-message>[\s\S]*?</command-message>)re");
  return re;
}
const RE2& pasted() {
  // One newline next to each tag stays out of the capture. The two ids are not compared, since RE2
  // has no backreferences.
  static const RE2 re(R"re(<pasted_content id="[^"]*">\n?([\s\S]*?)\n?</pasted_content id="[^"]*">)re");
  return re;
}
const RE2& queuedPeer() {
  static const RE2 re(
      R"re(^<cross-session-message\b[^>]*?from-name="([^"]*)"[^>]*>\n?([\s\S]*?)\n?</cross-session-message>\s*$)re");
  return re;
}
const RE2& awayTail() {
  static const RE2 re(R"re(\s*\(disable recaps in /config\)\s*$)re");
  return re;
}
const RE2& agyBlocks() {
  static const RE2 re(
      R"re(<ADDITIONAL_METADATA>[\s\S]*?</ADDITIONAL_METADATA>|<USER_SETTINGS_CHANGE>[\s\S]*?</USER_SETTINGS_CHANGE>)re");
  return re;
}
const RE2& subagentMessage() {
  // The head, from `[Message]` to `content=`, must lie on one line with a blank after the sender.
  // The body then takes everything to the end of the text, newlines included.
  static const RE2 re(
      R"re(\[Message\][^\n]*?\bsender=([0-9a-zA-Z_-]{6,64})[ \t][^\n]*?\bcontent=([\s\S]+)$)re");
  return re;
}

std::string trim(std::string_view s) { return std::string(jsx::Trim(s)); }
bool contains(std::string_view s, std::string_view n) { return s.find(n) != std::string_view::npos; }

const std::string* str(const jsx::Value& v) { return v.AsString(); }
std::string strOr(const jsx::Value& v) {
  const std::string* s = v.AsString();
  return s ? *s : std::string();
}
bool isType(const jsx::Value& obj, std::string_view t) {
  const std::string* s = jsx::Get(obj, "type").AsString();
  return s && *s == t;
}

// A flag counts as set unless missing, null, false, 0 or the empty text.
bool flagSet(const jsx::Value& obj, std::string_view key) {
  const jsx::Value& v = jsx::Get(obj, key);
  switch (v.kind()) {
    case jsx::Value::Kind::kAbsent: return false;
    case jsx::Value::Kind::kBool: return *v.AsBool();
    case jsx::Value::Kind::kString: return !v.AsString()->empty();
    case jsx::Value::Kind::kNumber:
    case jsx::Value::Kind::kInt:
    case jsx::Value::Kind::kFloat: return jsx::Num(v) != 0;
    // Empty lists and objects count as set too.
    case jsx::Value::Kind::kList:
    case jsx::Value::Kind::kObject: return true;
  }
  return true;
}

std::string joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i) out += '\n';
    out += parts[i];
  }
  return out;
}

// The search ends at the first element that is not an object. texts() yields nothing for such a
// list, so the line gives no row either way.
bool hasToolResult(const jsx::Value& content) {
  const jsx::List* l = content.AsList();
  if (!l) return false;
  for (const jsx::Value& e : *l) {
    if (!e.AsObject()) break;
    if (isType(e, "tool_result")) return true;
  }
  return false;
}

// Empty text gives no row. Callers that use the result without a check have made sure before that
// their text is not empty.
std::optional<Row> rowOf(std::string kind, std::string text) {
  if (text.empty()) return std::nullopt;
  Row r;
  r.Kind = std::move(kind);
  r.Text = std::move(text);
  return r;
}

std::optional<Row> humanRow(std::string_view text) {
  auto h = human(text);
  if (!h) return std::nullopt;
  return rowOf(std::move(h->kind), std::move(h->text));
}

// --- Time ---------------------------------------------------------------

std::string formatUnix(int64_t secs) {
  // Division is rounded down, so times before 1970 keep a remainder of 0 to 86399: -1 gives day -1
  // and second 86399, which is 23:59:59 on 1969-12-31.
  int64_t days = secs >= 0 ? secs / 86400 : (secs - 86399) / 86400;
  int64_t rem = secs - days * 86400;
  // Days are counted from 1 March of year 0, which puts the leap day at the end of a year. For
  // secs = 0: days 719468, era 4, doe 135080, yoe 369, doy 306, mp 10, so d = 1, m = 1 and y =
  // 1969 before the correction below.
  days += 719468;
  const int64_t era = (days >= 0 ? days : days - 146096) / 146097;
  const unsigned doe = static_cast<unsigned>(days - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  int64_t y = static_cast<int64_t>(yoe) + era * 400;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  // January and February belong to the counted year that began the March before, so the calendar
  // year is one more: 1969 becomes 1970.
  y += m <= 2;
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}Z", y, m, d, rem / 3600,
                     rem / 60 % 60, rem % 60);
}

// --- SHA-256 --------------------------------------------------------------

class Sha256 {
 public:
  // The object owns the context, so copying is deleted to keep it from being freed twice. Hex()
  // finishes the digest: call it once, with no Add() after it.
  Sha256() : ctx_(EVP_MD_CTX_new()) { EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr); }
  ~Sha256() { EVP_MD_CTX_free(ctx_); }
  Sha256(const Sha256&) = delete;
  Sha256& operator=(const Sha256&) = delete;
  void Add(std::string_view b) { EVP_DigestUpdate(ctx_, b.data(), b.size()); }
  std::string Hex() {
    unsigned char out[EVP_MAX_MD_SIZE];
    unsigned n = 0;
    EVP_DigestFinal_ex(ctx_, out, &n);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s;
    for (unsigned i = 0; i < n; ++i) {
      s += kHex[out[i] >> 4];
      s += kHex[out[i] & 15];
    }
    return s;
  }

 private:
  EVP_MD_CTX* ctx_;
};

}  // namespace

Dialect DialectOf(std::string_view format) {
  if (format == "agy") return Dialect::kAgy;
  if (format == "codebuddy") return Dialect::kCodeBuddy;
  // Every other name, the empty one included, is read as Claude.
  return Dialect::kClaude;
}

std::string_view FormatName(Dialect d) {
  switch (d) {
    case Dialect::kClaude: return "claude";
    case Dialect::kAgy: return "agy";
    case Dialect::kCodeBuddy: return "codebuddy";
  }
  return "claude";
}

// Fractions of a second are dropped downwards: 1999 ms becomes second 1.
std::string formatMillis(double ms) {
  const double whole = std::floor(ms);
  return formatUnix(static_cast<int64_t>(std::floor(whole / 1000)));
}

std::string formatTimestamp(const jsx::Value& v) {
  // Texts stay as the transcript wrote them: another reader or writer of the
  // same index compares and orders them as written.
  if (const std::string* s = v.AsString()) return trim(*s);
  // An empty result makes lineRowFor try its second time field.
  if (!jsx::IsNumber(v)) return {};
  const double x = jsx::Num(v);
  // Written as a negation so that NaN is turned away together with zero and negative values.
  if (!(x > 0) || !std::isfinite(x)) return {};
  // Numbers below 1e12 are taken as seconds, others as milliseconds: 1700000000 and 1700000000000
  // both give 2023-11-14T22:13:20Z.
  return formatMillis(x < 1e12 ? x * 1000 : x);
}

// A plain string is one part. In a list, a single element that is not an object voids the whole
// list, which is why all are checked before any text is taken. A text element without a string
// still adds an empty part, and so a newline in joined().
std::vector<std::string> texts(const jsx::Value& v) {
  if (const std::string* s = v.AsString()) return {*s};
  const jsx::List* l = v.AsList();
  if (!l) return {};
  for (const jsx::Value& e : *l) {
    if (!e.AsObject()) return {};
  }
  std::vector<std::string> out;
  for (const jsx::Value& e : *l) {
    if (isType(e, "text") || isType(e, "input_text") || isType(e, "output_text")) {
      out.push_back(strOr(jsx::Get(e, "text")));
    }
  }
  return out;
}

// Gives nothing when the pair is missing, but an empty string when it is there and blank. The
// opening tag must have no attributes, and the first closing tag after it ends the value, so
// nesting is not followed.
std::optional<std::string> tag(std::string_view text, std::string_view name) {
  const std::string open = fmt::format("<{}>", name);
  const std::string close = fmt::format("</{}>", name);
  size_t a = text.find(open);
  if (a == std::string_view::npos) return std::nullopt;
  a += open.size();
  size_t b = text.find(close, a);
  if (b == std::string_view::npos) return std::nullopt;
  return trim(text.substr(a, b - a));
}

std::optional<Classified> human(std::string_view text) {
  std::string s(text);
  // Blocks go first: a message made only of them ends up empty and yields no row, and one in front
  // does not hide the prefixes tested below.
  RE2::GlobalReplace(&s, userBlocks(), "");
  // Pasted text is the user's own input, so only its wrapper is removed.
  RE2::GlobalReplace(&s, pasted(), "\\1");
  s = trim(s);
  if (s.empty()) return std::nullopt;
  if (auto name = tag(s, "command-name"); name && !name->empty()) {
    std::string args = tag(s, "command-args").value_or("");
    // The trim also removes the blank left when there are no arguments.
    return Classified{"command", trim(*name + " " + args)};
  }
  if (auto bash = tag(s, "bash-input"); bash && !bash->empty()) {
    return Classified{"command", "! " + *bash};
  }
  if (s.starts_with("<task-notification>")) {
    auto summary = tag(s, "summary");
    // A notification without a summary still gives a row, with a fixed text.
    return Classified{"wake", summary && !summary->empty() ? *summary : "后台任务已完成"};
  }
  // Only the start of the text counts, so a message that quotes one of these further on stays a
  // user row. The command tags above are searched anywhere, so they win over these prefixes.
  for (std::string_view p :
       {"<local-command-stdout>", "<local-command-stderr>", "<bash-stdout>", "<bash-stderr>",
        "<user-prompt-submit-hook>", "[Image:", "Caveat:", "[Request interrupted"}) {
    if (s.starts_with(p)) return std::nullopt;
  }
  return Classified{"user", std::move(s)};
}

// Takes the report after the mark and removes one indent of two blanks from each line, keeping
// deeper indentation: "  a\n    b" becomes "a\n  b". A body without the heading, the mark or any
// report text gives nothing.
std::optional<std::string> handBack(std::string_view sender, std::string_view body) {
  static constexpr std::string_view kMark = "The report follows:\n";
  if (sender.empty() || !body.starts_with("[Subagent hand-back]")) return std::nullopt;
  size_t at = body.find(kMark);
  if (at == std::string_view::npos) return std::nullopt;
  std::string_view rest = body.substr(at + kMark.size());
  std::string out;
  size_t pos = 0;
  for (bool first = true;; first = false) {
    size_t nl = rest.find('\n', pos);
    // On the last line the length is npos, which takes the rest.
    std::string_view line = rest.substr(pos, nl == std::string_view::npos ? nl : nl - pos);
    if (line.starts_with("  ")) line.remove_prefix(2);
    if (!first) out += '\n';
    out += line;
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  out = trim(out);
  if (out.empty()) return std::nullopt;
  return out;
}

std::string extractUserRequest(std::string_view content) {
  static constexpr std::string_view kOpen = "<USER_REQUEST>", kClose = "</USER_REQUEST>";
  size_t a = content.find(kOpen);
  if (a != std::string_view::npos) {
    // The last closing tag is used, so a request that itself mentions the tag is not cut short.
    // With no usable pair, the whole content minus the metadata blocks is the request.
    size_t b = content.rfind(kClose);
    if (b != std::string_view::npos && b >= a + kOpen.size()) {
      return trim(content.substr(a + kOpen.size(), b - a - kOpen.size()));
    }
  }
  std::string s(content);
  RE2::GlobalReplace(&s, agyBlocks(), "");
  return trim(s);
}

std::optional<SubagentMessage> parseSubagentMessage(std::string_view content) {
  // Plain searches turn most unsuitable content away before the copy and the regular expression.
  if (!contains(content, "[Message]") || !contains(content, "sender=") ||
      !contains(content, "content=")) {
    return std::nullopt;
  }
  std::string s = trim(content);
  static constexpr std::string_view kEnd = "</SYSTEM_MESSAGE>";
  // The end tag has to go before matching, because the body pattern runs to the end of the text
  // and would take it in.
  if (std::string_view(s).ends_with(kEnd)) s = trim(std::string_view(s).substr(0, s.size() - kEnd.size()));
  std::string sender, body;
  if (!RE2::PartialMatch(s, subagentMessage(), &sender, &body)) return std::nullopt;
  sender = trim(sender);
  body = trim(body);
  if (sender.empty() || body.empty()) return std::nullopt;
  return SubagentMessage{std::move(sender), std::move(body)};
}

// Reads the step without decoding JSON, which works only when `step_index` is the first key, with
// nothing between its quote and the colon. `{"step_index": 12,` gives 12; a negative or
// overflowing number gives nothing, and readChunkFor then passes over the line.
std::optional<int64_t> fastStepIndex(std::string_view line) {
  static constexpr std::string_view kHead = R"({"step_index":)";
  if (!line.starts_with(kHead)) return std::nullopt;
  size_t i = kHead.size();
  while (i < line.size() && (line[i] == ' ' || line[i] == '\t')) ++i;
  size_t start = i;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') ++i;
  if (i == start) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(line.data() + start, line.data() + i, v);
  if (ec != std::errc()) return std::nullopt;
  return v;
}

// The number before the first dot: "120.3" gives 120. An id whose head is empty or not entirely a
// number gives 0.
int64_t itemOff(std::string_view id) {
  std::string_view head = id.substr(0, id.find('.'));
  int64_t v = 0;
  auto [p, ec] = std::from_chars(head.data(), head.data() + head.size(), v);
  if (ec != std::errc() || p != head.data() + head.size() || head.empty()) return 0;
  return v;
}

// --- Dialects ----------------------------------------------------------------

std::optional<Row> parseClaude(const jsx::Value& line) {
  const std::string type = strOr(jsx::Get(line, "type"));
  const jsx::Value& message = jsx::Get(line, "message").AsObject() ? jsx::Get(line, "message")
                                                                    : jsx::Get(jsx::Value(), "");
  const jsx::Value& content = jsx::Get(message, "content");
  if (flagSet(line, "isSidechain")) return std::nullopt;
  // Tested before the transcript-only flag, which would otherwise discard a summary that carries
  // both.
  if (type == "user" && flagSet(line, "isCompactSummary")) {
    return rowOf("summary", trim(joined(texts(content))));
  }
  if (flagSet(line, "isVisibleInTranscriptOnly")) return std::nullopt;
  if (type == "user") {
    const jsx::Value& origin = jsx::Get(line, "origin");
    if (origin.AsObject() && strOr(jsx::Get(origin, "kind")) == "peer") {
      const std::string name = strOr(jsx::Get(origin, "name"));
      const std::string body = strOr(jsx::Get(origin, "body"));
      // A peer line is either a named message or a subagent's hand-back. One that is neither gives
      // no row and is never taken for the user's words.
      if (!name.empty() && !trim(body).empty()) {
        auto r = rowOf("peer", trim(body));
        r->Peer = name;
        return r;
      }
      const std::string* from = str(jsx::Get(origin, "from"));
      if (!from) return std::nullopt;
      auto report = handBack(*from, body);
      if (!report) return std::nullopt;
      auto r = rowOf("peer", std::move(*report));
      r->Agent = *from;
      return r;
    }
    // Comes after the peer branch, so a peer message marked as meta is still kept.
    if (flagSet(line, "isMeta")) return std::nullopt;
    if (hasToolResult(content)) return std::nullopt;
    return humanRow(joined(texts(content)));
  }
  if (type == "system") {
    const std::string subtype = strOr(jsx::Get(line, "subtype"));
    if (subtype == "away_summary") {
      std::string s = strOr(jsx::Get(line, "content"));
      RE2::Replace(&s, awayTail(), "");
      return rowOf("recap", trim(s));
    }
    if (subtype == "local_command") {
      // Classified like typed input, so commands become rows while captured output is dropped.
      if (const std::string* c = str(jsx::Get(line, "content"))) return humanRow(*c);
    }
    return std::nullopt;
  }
  if (type == "assistant") {
    if (flagSet(line, "isApiErrorMessage")) return std::nullopt;
    // A reply without text parts joins to an empty string and gives no row.
    return rowOf("reply", trim(joined(texts(content))));
  }
  if (type == "attachment") {
    const jsx::Value& att = jsx::Get(line, "attachment");
    if (!att.AsObject() || !isType(att, "queued_command")) return std::nullopt;
    const jsx::Value& origin = jsx::Get(att, "origin");
    if (!origin.AsObject()) return std::nullopt;
    const std::string kind = strOr(jsx::Get(origin, "kind"));
    const jsx::Value& prompt = jsx::Get(att, "prompt");
    if (kind == "peer") {
      if (const std::string* p = str(prompt)) {
        std::string name, body;
        if (RE2::FullMatch(trim(*p), queuedPeer(), &name, &body)) {
          auto r = rowOf("peer", trim(body));
          // The text must be checked here: unlike the named message above, this body may be blank,
          // and then there is no row.
          if (r) r->Peer = name;
          return r;
        }
      }
      const std::string* from = str(jsx::Get(origin, "from"));
      if (!from) return std::nullopt;
      auto report = handBack(*from, strOr(jsx::Get(origin, "body")));
      if (!report) return std::nullopt;
      auto r = rowOf("peer", std::move(*report));
      r->Agent = *from;
      return r;
    }
    if (kind == "human") {
      std::string first;
      std::vector<std::string> kept;
      // Each text is classified by itself, since the prefix tests look at its start. The row takes
      // the kind of the first one kept: a command followed by plain text is a "command" row
      // holding both.
      for (const std::string& t : texts(prompt)) {
        auto h = human(t);
        if (!h) continue;
        if (first.empty()) first = h->kind;
        kept.push_back(std::move(h->text));
      }
      if (kept.empty()) return std::nullopt;
      return rowOf(first, joined(kept));
    }
    return std::nullopt;
  }
  return std::nullopt;
}

std::optional<Row> parseCodeBuddy(const jsx::Value& line) {
  if (strOr(jsx::Get(line, "type")) != "message") return std::nullopt;
  const jsx::Value& msg = jsx::Get(line, "message");
  auto lowerTrim = [](const jsx::Value& v) { return AsciiLower(trim(strOr(v))); };
  std::string role = lowerTrim(jsx::Get(line, "role"));
  if (role.empty()) role = lowerTrim(jsx::Get(msg, "role"));
  const jsx::Value& own = jsx::Get(line, "content");
  // Only a missing `content` falls back to the message's; an empty one on the line itself is used
  // as it is.
  const jsx::Value& content = own.IsAbsent() ? jsx::Get(msg, "content") : own;
  if (role == "user") {
    if (hasToolResult(content)) return std::nullopt;
    return humanRow(joined(texts(content)));
  }
  if (role == "assistant") return rowOf("reply", trim(joined(texts(content))));
  return std::nullopt;
}

std::optional<Row> parseAgy(const jsx::Value& line) {
  const std::string type = strOr(jsx::Get(line, "type"));
  const std::string content = strOr(jsx::Get(line, "content"));
  std::optional<Row> r;
  if (type == "USER_INPUT") {
    // Requests are not passed through human(), so this dialect yields no "command" or "wake" rows.
    r = rowOf("user", extractUserRequest(content));
  } else if (type == "PLANNER_RESPONSE") {
    r = rowOf("reply", trim(content));
  } else if (type == "CHECKPOINT") {
    r = rowOf("summary", trim(content));
  } else if (type == "SYSTEM_MESSAGE") {
    if (auto m = parseSubagentMessage(content)) {
      r = rowOf("peer", std::move(m->content));
      if (r) r->Agent = std::move(m->sender);
    }
  }
  if (!r) return std::nullopt;
  r->TS = strOr(jsx::Get(line, "created_at"));
  const jsx::Value& step = jsx::Get(line, "step_index");
  r->UUID = fmt::format("agy:{}", static_cast<int64_t>(jsx::Num(step)));
  return r;
}

// The substring tests only save decoding; they may let through a line that merely quotes such a
// key, and the parser decides. Both spacings after the colon are tested. A dialect other than
// CodeBuddy is parsed as Claude; readChunkFor handles agy lines before it would get here.
std::optional<Row> lineRowFor(Dialect d, std::string_view line) {
  if (d == Dialect::kCodeBuddy) {
    if (!contains(line, R"("type":"message")") && !contains(line, R"("type": "message")")) {
      return std::nullopt;
    }
  } else {
    bool any = false;
    for (std::string_view n : {R"("type":"user")", R"("type": "user")", R"("type":"assistant")",
                               R"("type": "assistant")", R"("away_summary")",
                               R"("queued_command")", R"("local_command")"}) {
      if (contains(line, n)) {
        any = true;
        break;
      }
    }
    if (!any || contains(line, R"("tool_use_id")")) return std::nullopt;
    // A tool call with no text element beside it has nothing to index.
    if (contains(line, R"("tool_use")") && !contains(line, R"("type":"text")") &&
        !contains(line, R"("type": "text")")) {
      return std::nullopt;
    }
  }
  Result<jsx::Value> v = jsx::Decode(line);
  if (!v || !v->AsObject()) return std::nullopt;
  std::optional<Row> r = d == Dialect::kCodeBuddy ? parseCodeBuddy(*v) : parseClaude(*v);
  if (!r) return std::nullopt;
  r->TS = formatTimestamp(jsx::Get(*v, "timestamp"));
  if (r->TS.empty()) r->TS = formatTimestamp(jsx::Get(*v, "created_at"));
  r->UUID = strOr(jsx::Get(*v, "uuid"));
  if (d == Dialect::kCodeBuddy && r->UUID.empty()) r->UUID = strOr(jsx::Get(*v, "id"));
  return r;
}

// Keeps a strictly rising run of steps by going from the last line back and keeping a step only if
// it is below the one kept before. Steps 1, 2, 3, 2, 4 become 1, 2, 4, where the 2 is the later
// line.
std::vector<AgyCandidate> dropRewound(std::vector<AgyCandidate> c) {
  std::vector<AgyCandidate> kept;
  for (size_t i = c.size(); i-- > 0;) {
    if (kept.empty() || c[i].step < kept.back().step) kept.push_back(std::move(c[i]));
  }
  // `kept` was filled from the end, so the reverse iterators restore file order.
  return {std::make_move_iterator(kept.rbegin()), std::make_move_iterator(kept.rend())};
}

// --- Reading ---------------------------------------------------------------

Result<Chunk> readChunkFor(Dialect d, const std::string& path, int64_t from, int64_t line0,
                           int64_t stepFloor, ChunkLimit limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open", errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::lseek(fd, from, SEEK_SET) < 0) return Fail(Error::FromErrno("lseek", errno));
  // Agy is read to the end in one go: only later steps show which earlier ones were rewound.
  if (d == Dialect::kAgy) limit = {};

  Chunk out;
  // `off` is the start of the next line, so `from` must be the start of a line as well.
  int64_t off = from, lines = line0, text = 0;
  std::unordered_set<std::string> seen;
  std::vector<AgyCandidate> cands;
  std::optional<int64_t> prevStep;
  std::string buf(kBlock, '\0'), carry;
  bool stop = false;

  // Returns false when the read must end at once (rewind or batch limit).
  auto onLine = [&](std::string_view line) -> bool {
    const int64_t start = off;
    // Counted before carriage returns are stripped, with one byte for the newline, so offsets
    // match the file: "ab\r\n" at 10 moves `off` to 14.
    off += static_cast<int64_t>(line.size()) + 1;
    while (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    ++lines;
    if (d == Dialect::kAgy) {
      auto step = fastStepIndex(line);
      if (!step) return true;
      const bool generic = contains(line, R"("type":"GENERIC")") || contains(line, R"("type": "GENERIC")");
      // When continuing, a step at or below the floor, or one that falls back, means earlier rows
      // may be rewound, so the caller gets a reset. A repeated step does the same unless the line
      // is generic. With a floor of 7, step 5 resets. A read from 0 needs none of this, as
      // dropRewound sees every step.
      if (from > 0 && (*step <= stepFloor || (prevStep && *step < *prevStep) ||
                       (prevStep && *step == *prevStep && !generic))) {
        out = Chunk{.reset = true};
        return false;
      }
      prevStep = *step;
      AgyCandidate c{.off = start, .line = lines, .step = *step};
      // Only types that can become rows keep their text. The others stay as candidates without it,
      // because their steps still count in dropRewound. The text is copied, as `line` points into
      // a buffer that is reused.
      if (!generic) {
        for (std::string_view t : {"USER_INPUT", "PLANNER_RESPONSE", "CHECKPOINT", "SYSTEM_MESSAGE"}) {
          if (contains(line, fmt::format(R"("type":"{}")", t)) ||
              contains(line, fmt::format(R"("type": "{}")", t))) {
            c.raw = std::string(line);
            break;
          }
        }
      }
      cands.push_back(std::move(c));
      return true;
    }
    if (auto r = lineRowFor(d, line)) {
      // The first row with a given UUID wins within this read; rows without one are all kept.
      if (r->UUID.empty() || seen.insert(r->UUID).second) {
        r->Off = start;
        r->Line = lines;
        text += static_cast<int64_t>(r->Text.size());
        out.rows.push_back(std::move(*r));
      }
    }
    // Checked after the line is taken, so a read always gets past at least one complete line,
    // however small the limit. Bytes include skipped lines, text only kept rows. `more` may be set
    // even when this was the last line.
    if ((limit.bytes > 0 && off - from >= limit.bytes) || (limit.text > 0 && text >= limit.text)) {
      out.more = true;
      return false;
    }
    return true;
  };

  while (!stop) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", errno));
    }
    if (n == 0) break;
    std::string_view data(buf.data(), static_cast<size_t>(n));
    size_t pos = 0;
    while (!stop) {
      size_t nl = data.find('\n', pos);
      if (nl == std::string_view::npos) break;
      bool goOn;
      // Only a line that began in an earlier block is copied together; others are handed on as
      // views into `buf`.
      if (!carry.empty()) {
        carry.append(data.substr(pos, nl - pos));
        goOn = onLine(carry);
        carry.clear();
      } else {
        goOn = onLine(data.substr(pos, nl - pos));
      }
      pos = nl + 1;
      if (!goOn) stop = true;
    }
    // A last line without its newline stays here and is never parsed or counted in `off`, so a
    // later read from `done` meets it whole, even if it was still being written.
    if (!stop) carry.append(data.substr(pos));
  }
  // A reset carries no position or rows.
  if (out.reset) return out;
  out.done = off;
  out.lines = lines;
  if (d == Dialect::kAgy) {
    std::unordered_set<int64_t> steps;
    for (AgyCandidate& c : dropRewound(std::move(cands))) {
      if (!c.raw) continue;
      Result<jsx::Value> v = jsx::Decode(*c.raw);
      if (!v || !v->AsObject()) continue;
      auto r = parseAgy(*v);
      if (!r || !steps.insert(c.step).second) continue;
      r->Off = c.off;
      r->Line = c.line;
      r->UUID = fmt::format("agy:{}", c.step);
      out.rows.push_back(std::move(*r));
    }
  }
  return out;
}

// Digest of at most the first 4096 bytes, or of fewer if the file is shorter. A file that cannot
// be opened gives an empty string, which differs from the 64 digits an empty file gives.
std::string Head(const std::string& path, int64_t n) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  size_t want = static_cast<size_t>(std::clamp<int64_t>(n, 0, 4096));
  std::string buf(want, '\0');
  size_t got = 0;
  while (got < want) {
    // A read may return less than asked for, hence the loop; an error other than EINTR ends it
    // like the end of the file.
    ssize_t r = ::read(fd, buf.data() + got, want - got);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  ::close(fd);
  Sha256 h;
  h.Add(std::string_view(buf.data(), got));
  return h.Hex();
}

// The result depends on row order, field order and this exact format, so changing one of them
// changes the hashes of unchanged rows.
std::string hashRows(const std::vector<Row>& rows) {
  Sha256 h;
  for (const Row& r : rows) {
    h.Add(fmt::format("{}|{}|{}|{}|{}|{}|{}|{}\n", r.Off, r.Line, r.TS, r.Kind, r.Peer, r.Agent,
                      r.UUID, r.Text));
  }
  return h.Hex();
}

std::vector<Row> RowsFromItems(const std::vector<transcript::Item>& items) {
  std::vector<Row> out;
  std::set<std::string> taken;
  int64_t number = 0;
  for (const transcript::Item& it : items) {
    ++number;
    std::string key = it.ID.empty() ? fmt::format("item:{}", number) : "item:" + it.ID;
    if (taken.contains(key)) continue;
    const std::string raw = it.Text.value_or("");
    const std::string text = trim(raw);
    if (text.empty()) continue;
    std::optional<Row> r;
    if (it.Kind == "peer") {
      r = rowOf("peer", text);
      r->Peer = trim(it.From.value_or(""));
      r->Agent = it.Agent;
    } else if (it.Kind == "text") {
      r = rowOf("reply", text);
    } else if (it.Kind == "user") {
      // A wake text is taken as it is; other user text is classified and may turn into a command
      // or no row.
      r = it.Wake ? rowOf("wake", text) : humanRow(raw);
    } else if (it.Kind == "divider") {
      r = rowOf("summary", text);
    }
    if (!r) continue;
    // The key is taken only once a row exists, so an item that gives none does not block a later
    // one with the same id.
    taken.insert(key);
    r->Off = itemOff(it.ID);
    r->Line = number;
    r->TS = it.Time > 0 ? formatMillis(it.Time) : std::string();
    r->UUID = std::move(key);
    out.push_back(std::move(*r));
  }
  return out;
}

}  // namespace vesk::talkindex
