/*
 * Turns a shell command that Codex ran into what the user is shown: tool calls with their input, a
 * short title and a one-line progress text. Shell wrappers are peeled off first, then the command
 * is split into its parts and each part is judged by its program and arguments. When the item's
 * own actions are all of one read-only kind they decide the tool call, and otherwise the title
 * does. Nothing is executed or looked up on disk. A parser that meets syntax it does not handle
 * returns no value, so the caller keeps the text it had.
 */
#include "codex/commands.h"

#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"

namespace vesk::codex {

namespace {

// Returns an owned copy, so the result stays valid when the trimmed text is a temporary or is
// replaced.
std::string trim(std::string_view s) { return std::string(jsx::Trim(s)); }

bool containsAnyChar(std::string_view s, std::string_view chars) {
  return s.find_first_of(chars) != std::string_view::npos;
}

// Built on first use and never freed, so it is still usable during program exit. The transparent
// comparison allows lookups by string_view.
const std::set<std::string, std::less<>>& shells() {
  static const auto* s =
      new std::set<std::string, std::less<>>{"sh", "bash", "zsh", "dash", "ash", "ksh", "fish"};
  return *s;
}
// The names accepted after "-o"; with another name the wrapper is not unwrapped.
const std::set<std::string, std::less<>>& shellOptions() {
  static const auto* s = new std::set<std::string, std::less<>>{
      "pipefail", "errexit", "nounset", "xtrace", "noglob", "noclobber", "allexport"};
  return *s;
}

struct Patterns {
  // Also matches flags ending in "c", so commandFlag has to be tested before it.
  RE2 flagCluster{"^-[a-zA-Z]+$"};
  // Covers combined flags such as "-lc" as well as a plain "-c"; the "c" must come last because
  // the script follows it.
  RE2 commandFlag{"^-[a-zA-Z]*c$"};
  // A leading assignment of the console encoding, optionally inside try and catch. With
  // "[Console]::OutputEncoding=[Text.Encoding]::UTF8; dir" it covers everything before "dir". The
  // separator at its end is required, so an assignment that is the whole script is not removed.
  RE2 consolePrelude{
      R"((?is)^\s*(?:try\s*\{\s*)?\[Console\]::OutputEncoding\s*=[^\n;}]*(?:\}\s*catch\s*\{\s*\})?\s*[;\r\n]+\s*)"};
  // One leading folder change with its separator, or one variable assignment. It is applied
  // repeatedly: "cd /w && FOO=1 npm test" loses "cd /w && ", then "FOO=1 ".
  RE2 leadingPrefix{
      R"(^(?:(?:cd|pushd)\s+(?:'[^'\n]+'|"[^"\n]+"|[^\s;&|]+)\s*(?:&&|;|\n)|(?:export\s+)?[A-Za-z_]\w*=(?:'[^'\n]*'|"[^"\n]*"|[^\s;&|]*)(?:\s+|;|&&))\s*)"};
  // Matches only at the end of the line and captures the delimiter without its quotes, so <<'EOF'
  // yields EOF.
  RE2 heredoc{R"(<<-?\s*['"]?(\w+)['"]?\s*$)"};
  RE2 plainName{"^[a-zA-Z0-9_][a-zA-Z0-9_.+-]*$"};
  // The redirection and the quoted texts are listed so that they are consumed whole; the "&" of
  // 2>&1 or a ";" in quotes then cannot split a command.
  RE2 separator{R"(2>&1|'[^'\n]*'|"[^"\n]*"|[;&|\n]+)"};
  // Accepts only printing a line range of one file, such as "-n 10,20p a.txt"; the file name may
  // not begin with a dash.
  RE2 sedRange{R"(^-n\s+['"]?\d+(?:,\d+)?p['"]?\s+[^\s-]\S*$)"};
  // Has no room for a file name, so it matches a filter behind a pipe such as "tail -n 20" but not
  // "tail -n 20 a.txt".
  RE2 headTail{R"(^(?:head|tail)\s+-(?:n\s*)?\d+$)"};
};
const Patterns& re() {
  static const auto* p = new Patterns();
  return *p;
}

// Searches anywhere in the text; that the whole text matches comes solely from the anchors inside
// the patterns passed here.
bool full(std::string_view s, const RE2& r) { return RE2::PartialMatch(s, r); }

// (token, rest); no token for empty text or an unclosed quote.
struct Token {
  std::string token;
  // A view into the text that was read, so that text must outlive the token.
  std::string_view rest;
  bool ok = false;
};

std::string_view skipBlanks(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  return s.substr(i);
}

// Quotes around a token are removed, but no escapes are interpreted. An unquoted token ends at
// white space and keeps any quotes inside it.
Token readFirstToken(std::string_view text) {
  std::string_view s = skipBlanks(text);
  if (s.empty()) return {};
  if (s[0] == '"' || s[0] == '\'') {
    size_t close = s.find(s[0], 1);
    if (close == std::string_view::npos) return {};
    // A closing quote must end the word: "a"b is refused rather than cut in two.
    if (close + 1 < s.size() && s[close + 1] != ' ' && s[close + 1] != '\t') return {};
    return {std::string(s.substr(1, close - 1)), skipBlanks(s.substr(close + 1)), true};
  }
  size_t end = s.find_first_of(" \t\n\r");
  if (end == std::string_view::npos) return {std::string(s), {}, true};
  return {std::string(s.substr(0, end)), skipBlanks(s.substr(end)), true};
}

// Reduces C:\Windows\System32\CMD.EXE to "cmd". Lowering comes first so that ".EXE" is recognised
// too.
std::string exeBaseLower(std::string_view token) {
  std::string b = AsciiLower(baseNameCrossPlatform(token));
  if (b.ends_with(".exe")) b.resize(b.size() - 4);
  return b;
}

bool isBlank(std::string_view s) { return jsx::Trim(s).empty(); }

// Reads the text behind "-c" as exactly one shell word and returns it with its quoting removed.
// More words, operators or an unclosed quote give no value. Variables inside double quotes are
// copied as text, not expanded.
std::optional<std::string> parseSinglePosixCommandArg(std::string_view text) {
  std::string_view s = skipBlanks(text);
  if (s.empty()) return std::nullopt;
  if (s[0] != '"' && s[0] != '\'') {
    // An unquoted script is taken only when it is one plain word: in "sh -c ls -l" the shell runs
    // just "ls", so the rest may not be shown as part of it.
    if (containsAnyChar(s, " \t\r\n|&;<>()$`\\\"'*?[]~")) return std::nullopt;
    return std::string(s);
  }
  std::string out;
  size_t i = 0;
  // Neighbouring pieces join into one word, as in a shell: 'it'\''s' yields it's from a quoted
  // piece, an escaped quote and another quoted piece.
  while (i < s.size()) {
    char c = s[i];
    if (c == '\'') {
      size_t close = s.find('\'', i + 1);
      if (close == std::string_view::npos) return std::nullopt;
      out.append(s.substr(i + 1, close - i - 1));
      i = close + 1;
    } else if (c == '"') {
      ++i;
      bool closed = false;
      while (i < s.size()) {
        char d = s[i];
        if (d == '"') {
          closed = true;
          ++i;
          break;
        }
        if (d == '\\' && i + 1 < s.size()) {
          char n = s[i + 1];
          // Within double quotes a backslash escapes only these characters and the newline; before
          // others it is an ordinary character and stays.
          if (n == '"' || n == '$' || n == '\\' || n == '`') {
            out.push_back(n);
            i += 2;
            continue;
          }
          // A backslash before a newline continues the line, and both vanish.
          if (n == '\n') {
            i += 2;
            continue;
          }
          // Only the backslash is consumed here, so the character after it goes through the loop
          // as usual.
          out.push_back('\\');
          ++i;
          continue;
        }
        out.push_back(d);
        ++i;
      }
      if (!closed) return std::nullopt;
    } else if (c == '\\') {
      if (i + 1 >= s.size()) return std::nullopt;
      if (s[i + 1] != '\n') out.push_back(s[i + 1]);
      i += 2;
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      // White space ends the word. Anything behind it would be a further argument to the shell, so
      // the text is then not a single script.
      if (!isBlank(s.substr(i))) return std::nullopt;
      break;
    } else if (std::string_view("|&;<>()").find(c) != std::string_view::npos) {
      return std::nullopt;
    } else {
      out.push_back(c);
      ++i;
    }
  }
  return out;
}

// Takes off one POSIX shell layer: /bin/bash -lc 'npm test' becomes "npm test". Each word up to
// the "-c" flag must be known, otherwise the command is left as it is.
std::optional<std::string> unwrapPosixShellOnce(std::string_view command) {
  Token t = readFirstToken(command);
  if (!t.ok) return std::nullopt;
  std::string program = exeBaseLower(t.token);
  std::string_view rest = t.rest;
  // The shell must come directly after "env"; with an assignment in between, the next word is no
  // shell name and there is no result.
  if (program == "env") {
    t = readFirstToken(rest);
    if (!t.ok) return std::nullopt;
    program = exeBaseLower(t.token);
    rest = t.rest;
  }
  if (!shells().contains(program)) return std::nullopt;
  for (;;) {
    t = readFirstToken(rest);
    if (!t.ok) return std::nullopt;
    rest = t.rest;
    const std::string& w = t.token;
    if (w == "--login" || w == "--noprofile" || w == "--norc") continue;
    // Must precede the general flag test, which would accept "-o" but then stumble over the option
    // name that belongs to it.
    if (w == "-o") {
      t = readFirstToken(rest);
      if (!t.ok || !shellOptions().contains(t.token)) return std::nullopt;
      rest = t.rest;
      continue;
    }
    // Tested before flagCluster, which also matches "-lc" and would skip past the flag that
    // introduces the script.
    if (full(w, re().commandFlag)) {
      if (rest.empty()) return std::nullopt;
      auto arg = parseSinglePosixCommandArg(rest);
      if (!arg) return std::nullopt;
      return trim(*arg);
    }
    if (full(w, re().flagCluster)) continue;
    return std::nullopt;
  }
}

// A double-quoted text that closes with only blanks after it.
std::optional<std::string> parseBalancedDoubleQuoted(std::string_view text, bool powershell) {
  // The shortest possible quoted text is the two quotes themselves, which yields an empty string.
  if (text.size() < 2 || text[0] != '"') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\\' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '\\')) {
      out.push_back(text[++i]);
      continue;
    }
    if (powershell && c == '`' && i + 1 < text.size() && (text[i + 1] == '"' || text[i + 1] == '`')) {
      out.push_back(text[++i]);
      continue;
    }
    // PowerShell writes a quote inside quotes by doubling it. This has to be checked before the
    // closing quote, or the first of the two would end the text.
    if (powershell && c == '"' && i + 1 < text.size() && text[i + 1] == '"') {
      out.push_back('"');
      ++i;
      continue;
    }
    if (c == '"') {
      // Text behind the closing quote means this was not one quoted script, so nothing is returned
      // rather than a part of it.
      if (!isBlank(text.substr(i + 1))) return std::nullopt;
      return out;
    }
    out.push_back(c);
  }
  return std::nullopt;
}

std::optional<std::string> parsePowerShellSingleQuoted(std::string_view text) {
  if (text.size() < 2 || text[0] != '\'') return std::nullopt;
  std::string out;
  for (size_t i = 1; i < text.size(); ++i) {
    if (text[i] != '\'') {
      out.push_back(text[i]);
      continue;
    }
    // A doubled quote stands for one: 'it''s' yields it's. Only a single quote closes the text.
    if (i + 1 < text.size() && text[i + 1] == '\'') {
      out.push_back('\'');
      ++i;
      continue;
    }
    if (!isBlank(text.substr(i + 1))) return std::nullopt;
    return out;
  }
  return std::nullopt;
}

// Says whether each opened quote is closed again. Inside double quotes a backslash or backtick
// hides the next character; inside single quotes nothing does.
bool hasBalancedQuotes(std::string_view text) {
  char open = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (open == 0) {
      if (c == '\'' || c == '"') open = c;
    } else if (open == '\'') {
      if (c == '\'') open = 0;
    } else {
      if ((c == '\\' || c == '`') && i + 1 < text.size()) {
        ++i;
      } else if (c == '"') {
        open = 0;
      }
    }
  }
  return open == 0;
}

// Takes off one cmd.exe layer, accepting only the switches listed below before the command;
// another switch leaves the command as it is.
std::optional<std::string> unwrapCmdExeOnce(std::string_view command) {
  Token t = readFirstToken(command);
  if (!t.ok || exeBaseLower(t.token) != "cmd") return std::nullopt;
  std::string_view rest = t.rest;
  bool strip = false;
  for (;;) {
    t = readFirstToken(rest);
    if (!t.ok) return std::nullopt;
    rest = t.rest;
    std::string w = AsciiLower(t.token);
    if (w == "/q" || w == "/d") continue;
    // With this switch cmd removes just the first and last quote of the command and leaves the
    // inner ones: /s /c "echo "a b"" becomes echo "a b".
    if (w == "/s") {
      strip = true;
      continue;
    }
    if (w == "/c") break;
    // The same switches written together without blanks, which arrive as one token.
    if (w == "/s/c" || w == "/d/s/c" || w == "/s/d/c") {
      strip = true;
      break;
    }
    return std::nullopt;
  }
  std::string body = trim(rest);
  if (body.empty()) return std::nullopt;
  if (strip && body.size() >= 2 && body.front() == '"' && body.back() == '"')
    return trim(std::string_view(body).substr(1, body.size() - 2));
  // Unquoted text behind "/c" is the command itself, blanks included; quoted text must be one
  // balanced piece.
  if (body.front() != '"') return body;
  auto v = parseBalancedDoubleQuoted(body, false);
  if (!v) return std::nullopt;
  return trim(*v);
}

std::optional<std::string> unwrapPowerShellOnce(std::string_view command) {
  Token t = readFirstToken(command);
  if (!t.ok) return std::nullopt;
  std::string program = exeBaseLower(t.token);
  if (program != "powershell" && program != "pwsh") return std::nullopt;
  std::string_view rest = t.rest;
  // Switches that take no value, so skipping the single word is enough.
  static const std::set<std::string, std::less<>> skipped = {
      "-mta", "-nop", "-sta", "-noni", "-nologo", "-noprofile", "-noninteractive"};
  for (;;) {
    t = readFirstToken(rest);
    if (!t.ok) return std::nullopt;
    rest = t.rest;
    std::string w = AsciiLower(t.token);
    if (w == "-c" || w == "-command") break;
    // This switch has a value, which must be consumed with it; left in place it would be read as
    // an unknown word and end the unwrapping.
    if (w == "-ep" || w == "-executionpolicy") {
      t = readFirstToken(rest);
      if (!t.ok) return std::nullopt;
      rest = t.rest;
      continue;
    }
    if (skipped.contains(w)) continue;
    // Forms that do not carry readable script text, such as running a file, also end here.
    return std::nullopt;
  }
  std::string script = trim(rest);
  if (script.empty()) return std::nullopt;
  std::optional<std::string> v;
  if (script.front() == '"') {
    v = parseBalancedDoubleQuoted(script, true);
  } else if (script.front() == '\'') {
    // Without quotes the rest of the line is the script, but only if its quotes pair up.
    v = parsePowerShellSingleQuoted(script);
  } else if (hasBalancedQuotes(script)) {
    v = script;
  }
  if (!v) return std::nullopt;
  // The pattern is anchored to the start of the text, so at most one prelude is removed even
  // though the call replaces globally.
  RE2::GlobalReplace(&*v, re().consolePrelude, "");
  return trim(*v);
}

// Matches only at the start and reports the matched text as a view into "text", so it must be used
// before that text is changed.
bool anchoredMatch(std::string_view text, const RE2& r, std::string_view* m) {
  re2::StringPiece piece;
  if (!r.Match(re2::StringPiece(text.data(), text.size()), 0, text.size(), RE2::ANCHOR_START,
               &piece, 1))
    return false;
  *m = std::string_view(piece.data(), piece.size());
  return true;
}

// Names what a read-only command shows, or returns an empty text when the command is not
// recognised as one. The caller then falls back to a more general title.
std::string commandReadTarget(std::string_view program, std::string_view args) {
  std::string a = trim(args);
  if (program == "cat" || program == "head" || program == "tail")
    return a.ends_with(".log") ? "日志" : "文件";
  // Other uses of sed can edit files, so only the plain range print counts as reading.
  if (program == "sed") return full(a, re().sedRange) ? "文件" : "";
  if (program == "rg" || program == "grep") {
    // Quotes are dropped first so that a quoted option is found as well.
    std::string plain;
    for (char c : a)
      if (c != '\'' && c != '"') plain.push_back(c);
    // These ripgrep options run another program, so the command no longer counts as merely
    // reading.
    if (plain.find("--pre") != std::string::npos ||
        plain.find("--hostname-bin") != std::string::npos)
      return "";
    if (plain == "--files" || plain.starts_with("--files ")) return "文件列表";
    return "内容";
  }
  if (program == "git") {
    std::string_view rest = a;
    // Skips the folder option: in "git -C /w status" the subcommand is "status".
    if (rest.starts_with("-C ")) {
      Token dir = readFirstToken(rest.substr(3));
      if (!dir.ok) return "";
      rest = dir.rest;
    }
    Token sub = readFirstToken(rest);
    if (!sub.ok || (sub.token != "status" && sub.token != "diff")) return "";
    if (containsAnyChar(sub.rest, "'\"")) return "";
    // Such options write the diff to a file or start an external program, so the command is not
    // treated as a plain look at changes.
    if (sub.rest.find("--out") != std::string_view::npos ||
        sub.rest.find("--ext-diff") != std::string_view::npos)
      return "";
    return "Git 变更";
  }
  if (program == "vesk") return a.starts_with("view ") ? "会话" : "";
  return "";
}

// Titles one command that is not plain reading, from its program and at most its first two words.
// The specific cases come first; the script and program-name titles catch what is left.
std::string singleCommandTitle(const std::string& program, std::string_view args) {
  Token t1 = readFirstToken(args);
  std::string a1 = t1.ok ? t1.token : "";
  Token t2 = t1.ok ? readFirstToken(t1.rest) : Token{};
  std::string a2 = t2.ok ? t2.token : "";
  if (program == "go" && a1 == "test") return "运行 Go 测试";
  static const std::set<std::string, std::less<>> runners = {"npm",  "bun",  "pnpm",
                                                             "yarn", "make", "cargo"};
  // Accepts both the short form "npm test" and "npm run test".
  if (runners.contains(program) && (a1 == "test" || (a1 == "run" && a2 == "test")))
    return "运行 " + program + " 测试";
  if (program == "node" && a1 == "--test") return "运行 Node.js 测试";
  if (program == "pytest" || program == "pytest3") return "运行 Python 测试";
  if ((program == "python" || program == "python3") && a1 == "-m" &&
      (a2 == "pytest" || a2 == "unittest"))
    return "运行 Python 测试";
  if (program == "mktemp" && a1 == "-d") return "创建临时目录";
  std::string kind;
  if (program == "sh" || program == "zsh" || program == "bash") kind = "Shell";
  if (program == "node") kind = "Node.js";
  if (program == "python" || program == "python3") kind = "Python";
  if (!kind.empty()) {
    std::string title = "运行 " + kind + " 脚本";
    // A leading option means that the first word is no script name, as in "python -c"; the title
    // then stays general. "python tools/gen.py" gets "gen.py" added.
    if (!a1.starts_with("-")) {
      std::string base = baseNameCrossPlatform(a1);
      if (full(base, re().plainName)) title += " " + truncateRunes(base, 30);
    }
    return title;
  }
  // The name is shown only when it consists of ordinary name characters; an empty or unusual one
  // gets the general title.
  if (full(program, re().plainName)) return "执行 " + truncateRunes(program, 24) + " 命令";
  return "执行命令";
}

// The single kind of a list of read-only actions.
std::optional<std::string> uniformReadOnlyActionKind(const std::vector<CommandAction>& actions) {
  if (actions.empty()) return std::nullopt;
  std::string kind;
  for (const auto& a : actions) {
    std::string t = trim(a.type);
    if (t != "read" && t != "search" && t != "listFiles") return std::nullopt;
    // A mixture of kinds has no single answer, so the command itself decides how the call is
    // shown.
    if (!kind.empty() && t != kind) return std::nullopt;
    kind = t;
  }
  return kind;
}

// The separator is required: "C:\a" is a full path, while "C:a" is relative to the current folder
// of that drive.
bool isDrivePath(std::string_view p) {
  return p.size() >= 3 && std::isalpha(static_cast<unsigned char>(p[0])) && p[1] == ':' &&
         (p[2] == '/' || p[2] == '\\');
}

// Windows paths are joined by hand because a host with POSIX paths treats backslashes and drive
// letters as ordinary characters.
std::string joinActionPath(std::string_view cwd, std::string_view path) {
  if (isDrivePath(cwd) || cwd.starts_with("\\\\")) {
    std::string_view c = cwd;
    while (!c.empty() && (c.back() == '/' || c.back() == '\\')) c.remove_suffix(1);
    std::string_view p = path;
    while (!p.empty() && (p.front() == '/' || p.front() == '\\')) p.remove_prefix(1);
    // Keeps the style of the folder: "C:/w" and "a.txt" give "C:/w/a.txt", while a backslash
    // anywhere in the folder selects backslashes.
    bool slash = cwd.find('/') != std::string_view::npos && cwd.find('\\') == std::string_view::npos;
    return std::string(c) + (slash ? "/" : "\\") + std::string(p);
  }
  // Resolves ".." by text alone, so "/w" with "../a" gives "/a" without touching the disk.
  return (std::filesystem::path(std::string(cwd)) / std::string(path)).lexically_normal().string();
}

std::vector<std::string> collectUniqueActionPaths(std::string_view cwd,
                                                  const std::vector<CommandAction>& actions,
                                                  bool resolve) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& a : actions) {
    std::string p = trim(a.path);
    if (p.empty()) continue;
    // A path beginning with "~" is left alone too, since joining it to the folder would change its
    // meaning.
    bool absolute = p.starts_with("/") || isDrivePath(p) || p.starts_with("\\\\") ||
                    p.starts_with("~");
    if (resolve && !cwd.empty() && !absolute) p = joinActionPath(cwd, p);
    // Duplicates are judged after resolving, so "a.txt" and "/w/a.txt" in folder "/w" count once;
    // the order of first appearance is kept.
    if (seen.insert(p).second) out.push_back(p);
  }
  return out;
}

std::string join(const std::vector<std::string>& v, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    if (i) out += sep;
    out += v[i];
  }
  return out;
}

}  // namespace

// Cuts after n characters, never inside a UTF-8 sequence. The ellipsis is added only when text
// remains, so a text of exactly n characters comes back unchanged.
std::string truncateRunes(std::string_view text, size_t n) {
  size_t count = 0, i = 0;
  while (i < text.size()) {
    if (count == n) return std::string(text.substr(0, i)) + "…";
    unsigned char c = static_cast<unsigned char>(text[i]);
    // The first byte of a UTF-8 sequence tells its length; 0xE6, for example, begins three bytes.
    i += c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
    ++count;
  }
  return std::string(text);
}

// Accepts both separators on every platform, since the command may come from another system.
// Trailing separators are ignored, and a path of separators alone gives an empty name.
std::string baseNameCrossPlatform(std::string_view path) {
  std::string_view p = jsx::Trim(path);
  while (!p.empty() && (p.back() == '/' || p.back() == '\\')) p.remove_suffix(1);
  size_t cut = p.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

std::string firstNonEmptyLine(std::string_view text) {
  size_t start = 0;
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    std::string_view line =
        text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
    if (!isBlank(line)) return trim(line);  // a CR before the LF is white space
    if (end == std::string_view::npos) break;
    start = end + 1;
  }
  return "";
}

std::string unwrapShellCommand(std::string_view command) {
  std::string cur = trim(command);
  if (cur.empty()) return "";
  // Two passes handle a wrapper within a wrapper: "cmd /c bash -lc 'ls'" first becomes "bash -lc
  // 'ls'", then "ls". A third layer would stay visible.
  for (int pass = 0; pass < 2; ++pass) {
    std::optional<std::string> next;
    for (auto fn : {unwrapPosixShellOnce, unwrapCmdExeOnce, unwrapPowerShellOnce}) {
      auto v = fn(cur);
      // An empty or unchanged result counts as no progress, so a wrapper around nothing is shown
      // as it is instead of vanishing.
      if (v && !v->empty() && *v != cur) {
        next = std::move(v);
        break;
      }
    }
    if (!next) break;
    cur = std::move(*next);
  }
  return cur;
}

std::string unwrapCommandForItem(const ThreadItem& item) {
  // A lone action of unknown type carries its own command text, which is preferred over the item's
  // full command line.
  if (item.CommandActions.size() == 1 && trim(item.CommandActions[0].type) == "unknown" &&
      !isBlank(item.CommandActions[0].command))
    return unwrapShellCommand(item.CommandActions[0].command);
  return unwrapShellCommand(item.Command);
}

// Splits a command into its simple commands without leading folder changes and assignments. An
// empty list means that it is blank or too involved to describe, and commandTitle then uses its
// general title.
std::vector<std::string> commandParts(std::string_view command) {
  std::string text = trim(command);
  for (;;) {
    std::string_view m;
    // A prefix that contains substitution or redirection does more than set things up, so it stays
    // part of the command.
    if (!anchoredMatch(text, re().leadingPrefix, &m) || m.empty() ||
        containsAnyChar(m, "$`><()"))
      break;
    text = text.substr(m.size());
  }
  std::string_view cmd = text;
  if (size_t lf = text.find('\n'); lf != std::string::npos) {
    std::string_view first = std::string_view(text).substr(0, lf);
    if (!first.empty() && first.back() == '\r') first.remove_suffix(1);
    std::string delim;
    // The lines of a here-document are input, not commands, so only the opening line is split
    // further.
    if (RE2::PartialMatch(first, re().heredoc, &delim)) {
      std::string_view rest = std::string_view(text).substr(lf + 1);
      size_t pos = 0;
      while (pos <= rest.size()) {
        size_t end = rest.find('\n', pos);
        std::string_view line = rest.substr(pos, end == std::string_view::npos ? rest.npos : end - pos);
        if (trim(line) == delim) {
          // Commands after the closing delimiter would be missed by looking at the first line
          // alone, so no parts are reported.
          if (end != std::string_view::npos && !isBlank(rest.substr(end + 1))) return {};
          break;
        }
        if (end == std::string_view::npos) break;
        pos = end + 1;
      }
      cmd = first;
    }
  }
  std::vector<std::string> parts;
  size_t partStart = 0, pos = 0;
  int matches = 0;
  re2::StringPiece piece;
  const re2::StringPiece whole(cmd.data(), cmd.size());
  while (pos <= cmd.size() &&
         re().separator.Match(whole, pos, cmd.size(), RE2::UNANCHORED, &piece, 1)) {
    std::string_view m(piece.data(), piece.size());
    // Bounds the work on very long commands. Quoted texts and redirections count as matches too.
    if (++matches >= 128) return {};
    size_t at = m.data() - cmd.data();
    size_t next = at + std::max<size_t>(m.size(), 1);
    // Matches beginning with a quote or with the 2 of "2>&1" are only stepped over. The others end
    // a part: "cat a.txt | head -5; git status" gives three parts.
    if (m[0] != '"' && m[0] != '\'' && m[0] != '2') {
      std::string piece = trim(cmd.substr(partStart, at - partStart));
      if (!piece.empty()) parts.push_back(std::move(piece));
      partStart = at + m.size();
    }
    pos = next;
  }
  std::string tail = trim(cmd.substr(std::min(partStart, cmd.size())));
  if (!tail.empty()) parts.push_back(std::move(tail));
  return parts;
}

std::string commandTitle(std::string_view command) {
  if (isBlank(command)) return "执行命令";
  std::vector<std::string> parts = commandParts(command);
  const size_t n = parts.size();
  std::vector<std::string> targets;
  for (size_t i = 0; i < n; ++i) {
    const std::string& part = parts[i];
    // Limiting the output of an earlier part does not change what is being looked at.
    if (i > 0 && full(part, re().headTail)) continue;
    Token t = readFirstToken(part);
    std::string program = t.ok ? exeBaseLower(t.token) : "";
    std::string target = commandReadTarget(program, t.rest);
    // Comments, substitutions, redirections and escapes can hide further effects, so such a part
    // is not described as reading.
    if (target.empty() || containsAnyChar(part, "#$`<>()\\")) {
      // One command, or one followed by an output limit, can still be named by its program: "npm
      // test | tail -20" is titled as an npm test run.
      if (n == 1 || (n == 2 && i == 0 && full(parts[1], re().headTail)))
        return singleCommandTitle(program, t.rest);
      return "执行多条命令";
    }
    if (std::find(targets.begin(), targets.end(), target) == targets.end())
      targets.push_back(target);
  }
  std::string joined = join(targets, "、");
  if (joined == "内容") return "搜索内容";
  if (joined == "文件") return "读取文件";
  if (joined == "文件列表") return "查找文件";
  if (joined == "内容、文件" || joined == "文件、内容") return "读取文件并搜索内容";
  bool hasContent = std::find(targets.begin(), targets.end(), "内容") != targets.end();
  // Up to three different things can be listed in one title: "git status && cat a.txt" becomes "查看
  // Git 变更和文件". A content search mixed with something other than files gets the general title.
  if (!targets.empty() && targets.size() <= 3 && !hasContent) {
    std::string title = "查看";
    if (targets[0] == "Git 变更") title += " ";
    if (targets.size() == 1) return title + targets[0];
    std::vector<std::string> head(targets.begin(), targets.end() - 1);
    return title + join(head, "、") + "和" + targets.back();
  }
  return "执行多条命令";
}

// Chooses how the command is shown. Uniform search, list or read actions give the matching tool;
// reads without a path, mixed kinds and everything else become a Bash call with a title.
std::vector<classifiedToolCall> classifyCommandExecution(const ThreadItem& item) {
  const std::string raw = trim(item.Command);
  const std::string cmd = unwrapCommandForItem(item);
  auto kind = uniformReadOnlyActionKind(item.CommandActions);
  std::map<std::string, std::string> common;
  if (!cmd.empty() || !raw.empty()) common["command"] = cmd.empty() ? raw : cmd;
  // The original text is kept only when unwrapping changed it, so the two entries never repeat
  // each other.
  if (!cmd.empty() && !raw.empty() && cmd != raw) common["raw_command"] = raw;
  if (!item.Cwd.empty()) common["cwd"] = item.Cwd;
  // Each call receives its own copy of the common input, so entries added to one do not show up in
  // another.
  auto call = [&](std::string id, std::string name) {
    return classifiedToolCall{std::move(id), std::move(name), common, false};
  };

  if (kind == "search") {
    std::vector<std::string> queries;
    for (const auto& a : item.CommandActions) {
      std::string q = trim(a.query);
      if (!q.empty() && std::find(queries.begin(), queries.end(), q) == queries.end())
        queries.push_back(q);
    }
    // Without a query in the actions, the first line of the command stands in as the pattern.
    std::string pattern = queries.empty() ? firstNonEmptyLine(cmd) : join(queries, ", ");
    auto paths = collectUniqueActionPaths("", item.CommandActions, false);
    auto c = call(item.ID, "Grep");
    c.IsSearch = true;
    c.Input["pattern"] = pattern;
    // With several paths none is chosen, because a single one would misstate where the search ran.
    if (paths.size() == 1) c.Input["path"] = paths[0];
    return {c};
  }
  if (kind == "listFiles") {
    auto paths = collectUniqueActionPaths("", item.CommandActions, false);
    std::string target = paths.empty() ? "." : join(paths, ", ");
    auto c = call(item.ID, "Glob");
    c.Input["pattern"] = target;
    c.Input["path"] = target;
    return {c};
  }
  if (kind == "read") {
    // Unlike the two kinds above, file paths are made absolute using the item's folder.
    auto paths = collectUniqueActionPaths(item.Cwd, item.CommandActions, true);
    if (paths.size() == 1) {
      auto c = call(item.ID, "Read");
      c.Input["file_path"] = paths[0];
      return {c};
    }
    if (paths.size() > 1) {
      std::vector<classifiedToolCall> out;
      for (size_t i = 0; i < paths.size(); ++i) {
        // Several files become several calls, which need distinct ids: item "x" gives "x#0", "x#1"
        // and so on, while a single file keeps the item's id.
        auto c = call(item.ID.empty() ? fmt::format("read#{}", i)
                                      : fmt::format("{}#{}", item.ID, i),
                      "Read");
        c.Input["file_path"] = paths[i];
        out.push_back(std::move(c));
      }
      return out;
    }
  }
  // With one action the title is taken from the full command line, since the action's own text may
  // cover only a part of it.
  std::string t = (!raw.empty() && item.CommandActions.size() == 1 &&
                   !item.CommandActions[0].command.empty())
                      ? unwrapShellCommand(raw)
                      : cmd;
  auto c = call(item.ID, "Bash");
  c.Input["description"] = commandTitle(t);
  return {c};
}

std::string commandProgressSummary(const ThreadItem& item) {
  auto calls = classifyCommandExecution(item);
  if (calls.empty()) return "执行命令";
  const auto& c = calls[0];
  // Looks a key up without inserting it; a missing one reads as empty text.
  auto in = [&](const char* k) {
    auto it = c.Input.find(k);
    return it == c.Input.end() ? std::string() : it->second;
  };
  if (c.Name == "Glob") {
    std::string p = trim(in("pattern"));
    return p.empty() ? "查找文件" : "查找文件：" + truncateRunes(p, 60);
  }
  if (c.Name == "Grep") {
    std::string p = trim(in("pattern"));
    return p.empty() ? "搜索内容" : "搜索内容：" + truncateRunes(p, 60);
  }
  if (c.Name == "Read") {
    std::string b = baseNameCrossPlatform(in("file_path"));
    if (b.empty()) return "读取文件";
    // Names the first file and gives the total including it, as in "读取文件：a.txt 等 3 个文件".
    if (calls.size() > 1) return fmt::format("读取文件：{} 等 {} 个文件", b, calls.size());
    return "读取文件：" + b;
  }
  // Only Bash calls get this far, and their description is the title made during classification.
  return in("description");
}

}  // namespace vesk::codex
