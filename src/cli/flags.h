// What the browser and computer words share: their option parser with its
// suggestions, the usage lines its errors end with, JSON printing, and the
// format helpers of their printouts (Go-style %q, padding by code points,
// whole-number and shortest number forms).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/strings.h"
#include "cli/client.h"
#include "jsx/jsx.h"

namespace vesk::cli {

using Names = std::span<const std::string_view>;

// Parsed options: a value option is present when it has an entry (even an
// empty one); an absent switch is false.
struct Flags {
  std::map<std::string, std::string, std::less<>> values;
  std::map<std::string, bool, std::less<>> switches;
  std::vector<std::string> words;

  bool has(std::string_view name) const { return values.contains(name); }
  std::string value(std::string_view name) const;
  std::string trimmed(std::string_view name) const;
  bool on(std::string_view name) const;
};

// "--" ends the options; "--name=value" and "--name value" for value
// options (the next word whatever it is); "--name" and "--name=<truth>" for
// switches; a single leading hyphen is a word. Errors end with the usage
// line of `sub` when it has one.
[[nodiscard]] Result<Flags> parseSubBrowserFlags(std::string_view sub, Words words, Names valueNames,
                                                 Names switchNames);
// The same without a subcommand, so errors carry no usage line.
[[nodiscard]] Result<Flags> parseBrowserFlags(Words words, Names valueNames, Names switchNames);

// The usage line of a canonical browser subcommand, or empty.
std::string_view browserUsage(std::string_view sub);
// "%s\n正确用法：%s" with the usage line of `sub`, or the message alone.
Error formatFlagError(std::string_view sub, std::string_view message);
Error unknownFlagError(std::string_view sub, std::string_view name, Names valueNames, std::string_view hint,
                       Names switchNames);

// Levenshtein distance of the lower-cased texts, in code points.
size_t editDistance(std::string_view a, std::string_view b);
// The suggestion search over `candidates` in order: the first candidate the
// typed word (two bytes or more) is a prefix of, else the nearest within
// two edits; empty when none.
std::string suggestAmong(std::string_view typed, Names candidates);
std::string suggestFlag(std::string_view name, Names valueNames, Names switchNames);

// --- reading records -------------------------------------------------------------

// Takes the member a record decoder's type fault names out of `v` (the
// first found, depth first); false when the fault names none.
bool dropFaultyMember(jsx::Value& v, const Error& fault);

// `decode`: the record from `v`, a member of the wrong type left out and the
// rest still read (`FromJSON` of the record's own package).
template <class T>
T decodeLenient(const jsx::Value& v) {
  jsx::Value copy = Loose(v);
  for (int tries = 0; tries < 64; ++tries) {
    T out{};
    auto st = FromJSON(copy, out);
    if (st || !dropFaultyMember(copy, st.error())) return out;
  }
  return T{};
}

// --- output ---------------------------------------------------------------------

// JSON without HTML escaping, indented by two spaces when asked, without a
// final line break.
std::string marshalJSONNoEscape(const jsx::Value& v, bool indent);
// The indented form and a line break on standard output.
void printJSON(const jsx::Value& v);
// A reply object as decoded: members sorted, numbers in shortest form.
void printReplyJSON(const jsx::ObjectPtr& reply);

// Go's %q: double quotes, backslash escapes for quotes, backslashes and
// unprintable characters; printable non-ASCII kept.
std::string goQuote(std::string_view s);
// %.0f (ties to even), %.1f, %.2f.
std::string fixed(double x, int decimals = 0);
// %g: the shortest form (1.5, 2, 1e+21).
std::string shortest(double x);
// %v of a truth value.
inline std::string_view tf(bool b) { return b ? "true" : "false"; }
// `s` left-aligned in `width` code points (%-20s).
std::string padRunes(std::string_view s, size_t width);

// A whole decimal number, or a finite number, once trimmed.
std::optional<int64_t> parseInt(std::string_view s);
std::optional<double> parseNumber(std::string_view s);

// The engine of a goal run: "瞬时直通", "agent/model(effort)" or "快模型闭环".
std::string doEngine(bool usedInstant, std::string_view agent, std::string_view model, std::string_view effort);
// One step line of a goal run or a batch: "  [✓] 第 %d 步 %-Ns (%dms)", with
// "：error" when it failed.
void printStepLine(bool ok, int64_t step, std::string_view field, size_t width, int64_t ms, std::string_view error);

// Words of a line as a shell splits them: blanks and tabs between words,
// single quotes literal, a backslash making the next character literal
// outside them, quoted parts joining the word they touch. None when a
// quote is left open, or a backslash ends the line and `loneBackslashFails`.
struct SplitRules {
  bool emptyQuotedWord = false;  // "" alone makes an empty word
  bool loneBackslashFails = false;
};
std::optional<std::vector<std::string>> splitWords(std::string_view line, SplitRules rules);

// --- batch scripts ----------------------------------------------------------------

// Calls `fn(line, lineNo)` for each line of a script, trimmed, with its
// number from 1; blank lines and comments ("#", "//") are passed over. The
// first failure ends the walk and is returned.
template <class Fn>
[[nodiscard]] Status forEachScriptLine(std::string_view text, Fn&& fn) {
  size_t lineNo = 0;
  for (size_t pos = 0; pos <= text.size();) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) nl = text.size();
    const std::string_view line = TrimSpace(text.substr(pos, nl - pos));
    pos = nl + 1;
    ++lineNo;
    if (line.empty() || line.starts_with("#") || line.starts_with("//")) continue;
    if (Status st = fn(line, lineNo); !st) return st;
  }
  return {};
}

// The records of a JSON list of steps, each through its package's
// `FromJSON`; a decoder's fault as it gave it.
template <class T>
[[nodiscard]] Result<std::vector<T>> decodeStepList(const jsx::Value& v) {
  const jsx::List* list = v.AsList();
  if (!list) return Fail(Error(Code::kInvalid, "JSON 不是步骤数组"));
  std::vector<T> out;
  for (const jsx::Value& e : *list) {
    T s;
    TRY(FromJSON(e, s));
    out.push_back(std::move(s));
  }
  return out;
}

// A script that is a JSON list of steps (`all` starts with "["): its steps,
// or the fault after `failPrefix`; an empty list is refused.
template <class T>
[[nodiscard]] Result<std::vector<T>> decodeStepArray(std::string_view all, std::string_view failPrefix) {
  auto v = jsx::Decode(all);
  if (!v) return Fail(Error(Code::kInvalid, std::string(failPrefix) + v.error().message));
  auto steps = decodeStepList<T>(*v);
  if (!steps) return Fail(Error(Code::kInvalid, std::string(failPrefix) + steps.error().message));
  if (steps->empty()) return Fail(Error(Code::kInvalid, "批处理步骤数组不能为空"));
  return steps;
}

// Lower-cased ASCII and trimmed.
std::string lowerTrim(std::string_view s);

// Standard base64 (padding required when the length asks for it); none for
// any other byte.
std::optional<std::string> decodeBase64(std::string_view in);

// --- standard input --------------------------------------------------------------

bool stdinIsConsole();
// Standard input to its end, at most `limit` bytes (more is left unread).
[[nodiscard]] Result<std::string> readStdin(size_t limit = SIZE_MAX);

// The milliseconds since the Unix epoch.
int64_t nowUnixMs();

// A screenshot's PNG written to `path` (made absolute; folder 0700, file
// atomic and owner-only); the absolute path.
[[nodiscard]] Result<std::string> writeShot(const std::string& path, std::string_view png);

}  // namespace vesk::cli
