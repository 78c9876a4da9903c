/*
 * Builds the slash commands offered for a workspace and turns commands into JSON text.
 * Catalog::For joins the built-in list, the workspace's folder and the user's folder in that order
 * and keeps the first valid entry of a name, so the order of joining is the order of precedence.
 * Folder entries come from scan, which reads a bounded start of a Markdown file, parses its front
 * matter and shortens the description into a hint. Finished lists are cached by workspace under a
 * mutex. The Marshal functions append members by hand and leave out optional ones that are empty
 * or false.
 */
#include "commands/commands.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unordered_set>

#include "base/strings.h"
#include "config/config.h"
#include "jsx/jsx.h"

namespace vesk::commands {
namespace {

constexpr auto kCacheFor = std::chrono::seconds(30);
constexpr size_t kMaxCommands = 120;
constexpr size_t kMaxNameLength = 64;
constexpr size_t kMaxFrontMatterCodePoints = 6000;
// Counts the closing "…" too: a longer text keeps 47 units and gets the mark as its 48th.
constexpr size_t kBriefUnits = 48;

// `^[\w:.-]{1,64}$` with ASCII word characters.
bool validName(std::string_view n) {
  // The length is in bytes. Bytes of non-ASCII UTF-8 characters fall outside the ranges below, so
  // a name that contains one is rejected as a whole.
  if (n.empty() || n.size() > kMaxNameLength) return false;
  for (char c : n) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == ':' || c == '.' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The entry names of a folder in ascending byte order; none when it cannot
// be listed.
std::vector<std::string> names(const std::filesystem::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  std::filesystem::directory_iterator it(dir, ec);
  if (ec) return out;
  // The error-code form of increment does not throw; if listing fails midway, the names gathered
  // so far are still returned.
  for (auto end = std::filesystem::directory_iterator(); it != end; it.increment(ec)) {
    if (ec) break;
    out.push_back(it->path().filename().string());
  }
  // Directory iteration has no specified order. Sorting makes it repeatable which of two equal
  // names wins and which commands fit under the cap.
  std::sort(out.begin(), out.end());
  return out;
}

// Skills first, then commands, of one configuration folder.
std::vector<Command> scan(const std::filesystem::path& dir) {
  std::vector<Command> out;
  for (const std::string& n : names(dir / "skills")) {
    if (n.starts_with(".") || n.starts_with("_")) continue;
    FrontMatter fm = ReadFrontMatter((dir / "skills" / n / "SKILL.md").string());
    // A missing SKILL.md is skipped here, but a readable one without front matter still becomes a
    // command, with an empty hint.
    if (!fm.read) continue;
    auto name = fm.fields.find("name");
    Command c;
    // The front matter's name beats the folder's: folder "x" with "name: deploy" yields "deploy".
    // The result is not checked here; Catalog::For applies validName later.
    c.name = name != fm.fields.end() && !name->second.empty() ? name->second : n;
    // Indexing the map adds an empty string for an absent key, so a missing description or hint
    // simply comes out empty.
    c.hint = Brief(fm.fields["description"]);
    c.arg = fm.fields["argument-hint"];
    out.push_back(std::move(c));
  }
  for (const std::string& n : names(dir / "commands")) {
    if (!n.ends_with(".md") || n.starts_with(".")) continue;
    FrontMatter fm = ReadFrontMatter((dir / "commands" / n).string());
    if (!fm.read) continue;
    Command c;
    // A command file is named by its file name alone, "deploy.md" giving "deploy"; a "name" in its
    // front matter is not consulted.
    c.name = n.substr(0, n.size() - 3);
    c.hint = Brief(fm.fields["description"]);
    c.arg = fm.fields["argument-hint"];
    out.push_back(std::move(c));
  }
  return out;
}

// The regex `\s` set, for the continuation lines of a block value.
bool asciiSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// A line that begins with white space followed by something else.
bool isContinuation(std::string_view line) {
  size_t i = 0;
  while (i < line.size() && asciiSpace(line[i])) ++i;
  // A line of nothing but white space does not qualify, so a blank line ends a block value.
  return i > 0 && i < line.size();
}

bool isBlockIndicator(std::string_view v) {
  return v == ">" || v == "|" || v == ">+" || v == ">-" || v == "|+" || v == "|-";
}

// Cuts just before the first byte of code point n + 1, so a multi-byte character is never split.
// With n = 2, "aéb" is cut at byte 3 and gives "aé".
std::string_view firstCodePoints(std::string_view s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;  // continuation byte
    if (count == n) return s.substr(0, i);
    ++count;
  }
  return s;
}

// The name without a bracketed note and the blanks before it.
std::string withoutNote(std::string_view name) {
  size_t cut = name.find_first_of("([");
  std::string_view s = cut == std::string_view::npos ? name : name.substr(0, cut);
  return std::string(jsx::Trim(s));
}

void writeString(std::string& out, std::string_view key, std::string_view v, bool always) {
  if (!always && v.empty()) return;
  // The text starts as "{", so a size above 1 means that a member is already there and a comma is
  // due.
  if (out.size() > 1) out += ',';
  out += jsx::Quote(key);
  out += ':';
  out += jsx::Quote(v);
}

void writeBool(std::string& out, std::string_view key, bool v) {
  if (!v) return;
  if (out.size() > 1) out += ',';
  out += jsx::Quote(key);
  out += ":true";
}

}  // namespace

Result<std::string> MarshalOption(const Option& o) {
  std::string out = "{";
  writeString(out, "value", o.value, true);
  writeString(out, "label", o.label, true);
  writeString(out, "provider", o.provider, false);
  writeString(out, "quotaProvider", o.quotaProvider, false);
  if (!o.efforts.empty()) {
    // The leading comma needs no test, because value and label are written even when empty.
    out += ",\"efforts\":[";
    for (size_t i = 0; i < o.efforts.size(); ++i) {
      if (i > 0) out += ',';
      out += jsx::Quote(o.efforts[i]);
    }
    out += ']';
  }
  writeBool(out, "fixed", o.fixed);
  writeBool(out, "hidden", o.hidden);
  writeBool(out, "fast", o.fast);
  writeString(out, "cost", o.cost, false);
  out += '}';
  return out;
}

Result<std::string> MarshalCommand(const Command& c) {
  std::string out = "{";
  writeString(out, "name", c.name, true);
  writeString(out, "hint", c.hint, true);
  writeString(out, "arg", c.arg, false);
  writeString(out, "title", c.title, false);
  writeBool(out, "scale", c.scale);
  writeBool(out, "run", c.run);
  if (!c.options.empty()) {
    out += ",\"options\":[";
    for (size_t i = 0; i < c.options.size(); ++i) {
      if (i > 0) out += ',';
      out += TRY(MarshalOption(c.options[i]));
    }
    out += ']';
  }
  out += '}';
  return out;
}

Result<std::string> MarshalCommands(const std::vector<Command>& list) {
  std::string out = "[";
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    out += TRY(MarshalCommand(list[i]));
  }
  out += ']';
  return out;
}

const std::vector<Command>& BuiltIn() {
  // Built once, on first use, and shared by reference; callers that change entries work on a copy,
  // as Catalog::For and WithModelNames do.
  static const std::vector<Command> kBuiltIn = [] {
    // The values must be lower case, because WithModelNames compares them with the start of a
    // lower-cased model name.
    auto model = [](std::string v, std::string l) {
      return Option{.value = std::move(v), .label = std::move(l), .provider = "anthropic"};
    };
    auto level = [](std::string v) { return Option{.value = v, .label = v}; };
    return std::vector<Command>{
        {.name = "model",
         .hint = "切换模型",
         .arg = "模型名",
         .title = "模型",
         .options = {model("fable", "Fable 5.2"), model("opus", "Opus 5.5"),
                     model("sonnet", "Sonnet 5.5"), model("haiku", "Haiku 5.5")}},
        {.name = "effort",
         .hint = "调整推理强度",
         .arg = "强度",
         .title = "推理强度",
         .scale = true,
         .options = {level("low"), level("medium"), level("high"), level("xhigh"), level("max")}},
        {.name = "compact", .hint = "压缩对话，释放上下文", .run = true},
        {.name = "clear", .hint = "清空对话，从新的上下文开始"},
        {.name = "rename", .hint = "修改会话名称", .arg = "名称"},
    };
  }();
  return kBuiltIn;
}

std::string ClaudeDir() {
  for (const char* var : {"VESK_CLAUDE", "CLAUDE_CONFIG_DIR"}) {
    const char* v = std::getenv(var);
    // A variable that is set but empty counts as unset, and the search moves on.
    if (v != nullptr && *v != '\0') return v;
  }
  return config::UserHome() + "/.claude";
}

FrontMatter ParseFrontMatter(std::string_view text) {
  FrontMatter fm{.read = true, .fields = {}};
  // The limit applies before the closing marker is looked for, so a block that ends beyond it
  // yields no fields.
  text = firstCodePoints(text, kMaxFrontMatterCodePoints);
  size_t start = 0;
  if (text.starts_with("---\n")) {
    start = 4;
  } else if (text.starts_with("---\r\n")) {
    start = 5;
  } else {
    return fm;
  }
  // The shortest block up to a line that begins with "---".
  size_t end = std::string_view::npos;
  for (size_t i = start; i < text.size(); ++i) {
    if (text.substr(i).starts_with("\n---") || text.substr(i).starts_with("\r\n---")) {
      // Points at the line break before the marker, which keeps that break out of the block. In
      // "---\nname: a\n---" start is 4 and end is 11, leaving "name: a".
      end = i;
      break;
    }
  }
  if (end == std::string_view::npos) return fm;
  std::string_view block = text.substr(start, end - start);

  std::vector<std::string_view> lines;
  // The exit test sits after the push so that the last line, which has no newline, is kept too.
  for (size_t i = 0;;) {
    size_t nl = block.find('\n', i);
    std::string_view line =
        block.substr(i, nl == std::string_view::npos ? std::string_view::npos : nl - i);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    i = nl + 1;
  }

  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view line = lines[i];
    std::string key;
    // Keys must stand at the very start of the line and match in case, so "Name:" and an indented
    // "name:" are passed over.
    if (line.starts_with("name:")) {
      key = "name";
    } else if (line.starts_with("description:")) {
      key = "description";
    } else if (line.starts_with("argument-hint:")) {
      // Claude Code lists its own copy of a file's command with this hint, but
      // the file's entry wins the merge, so the hint has to come from here.
      key = "argument-hint";
    } else {
      continue;
    }
    std::string value(jsx::Trim(line.substr(key.size() + 1)));
    if (value.empty() || isBlockIndicator(value)) {
      value.clear();
      // Continuation lines are joined with single spaces for "|" as well as for ">". Advancing i
      // consumes them; the space left at the end is trimmed when the field is stored.
      while (i + 1 < lines.size() && isContinuation(lines[i + 1])) {
        value += jsx::Trim(lines[i + 1]);
        value += ' ';
        ++i;
      }
    }
    std::string_view v = value;
    if (!v.empty() && (v.front() == '"' || v.front() == '\'')) v.remove_prefix(1);
    // Emptiness is tested again because a value of a single quote mark is already used up by the
    // line above.
    if (!v.empty() && (v.back() == '"' || v.back() == '\'')) v.remove_suffix(1);
    // Assignment lets a repeated key replace the earlier one: "name: a" followed by "name: b"
    // gives "b".
    fm.fields[key] = std::string(jsx::Trim(v));
  }
  return fm;
}

FrontMatter ReadFrontMatter(const std::string& path) {
  std::error_code ec;
  // Some platforms let a folder be opened as a stream, so folders are ruled out first and reported
  // as not read.
  if (std::filesystem::is_directory(path, ec)) return {};
  std::ifstream f(path, std::ios::binary);
  if (!f) return {};
  // 6000 code points are at most 4 bytes each.
  std::string buf(kMaxFrontMatterCodePoints * 4, '\0');
  f.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  // A file shorter than the buffer sets the end and fail flags, which is normal here; just a bad
  // stream counts as an error, and gcount gives the true length.
  if (f.bad()) return {};
  buf.resize(static_cast<size_t>(f.gcount()));
  return ParseFrontMatter(buf);
}

std::string Brief(std::string_view description) {
  std::string_view s = description;
  size_t cut = s.size();
  for (std::string_view mark :
       {std::string_view("。"), std::string_view("；"), std::string_view("\n")}) {
    size_t at = s.find(mark);
    // Takes the earliest of the three marks in the text, whatever their order in the list.
    if (at != std::string_view::npos) cut = std::min(cut, at);
  }
  s = jsx::Trim(s.substr(0, cut));
  if (jsx::Len(s) <= kBriefUnits) return std::string(s);
  return std::string(jsx::Slice(s, kBriefUnits - 1)) + "…";
}

std::vector<Command> WithModelNames(const std::vector<Command>& list,
                                    const std::vector<std::string>& names) {
  std::vector<Command> out = list;
  for (Command& c : out) {
    if (c.name != "model") continue;
    for (Option& o : c.options) {
      // Walks from the newest name back, so the latest match supplies the label and older ones are
      // not looked at.
      for (auto it = names.rbegin(); it != names.rend(); ++it) {
        if (!AsciiLower(*it).starts_with(o.value)) continue;
        std::string label = withoutNote(*it);
        // An option with an empty value matches any name, even one that is just a note; the old
        // label then stays.
        if (!label.empty()) o.label = std::move(label);
        break;
      }
    }
  }
  return out;
}

// Empty functions are replaced by the steady clock and ClaudeDir. For can call both without
// holding the mutex, so injected ones must bear concurrent calls if the catalog is shared.
Catalog::Catalog(Clock clock, Dir userDir)
    : clock_(clock ? std::move(clock) : Clock([] { return std::chrono::steady_clock::now(); })),
      userDir_(userDir ? std::move(userDir) : Dir(ClaudeDir)) {}

std::vector<Command> Catalog::For(std::string_view workspace) {
  const auto now = clock_();
  {
    std::lock_guard lock(mu_);
    auto it = cache_.find(workspace);
    // The comparison is strict, so an entry aged exactly 30 seconds is rebuilt. The list is copied
    // out while the lock is held.
    if (it != cache_.end() && now - it->second.at < kCacheFor) return it->second.list;
  }
  std::vector<Command> all = BuiltIn();
  if (!workspace.empty()) {
    auto ws = scan(std::filesystem::path(std::string(workspace)) / ".claude");
    all.insert(all.end(), std::make_move_iterator(ws.begin()), std::make_move_iterator(ws.end()));
  }
  auto user = scan(userDir_());
  all.insert(all.end(), std::make_move_iterator(user.begin()), std::make_move_iterator(user.end()));

  std::vector<Command> list;
  std::unordered_set<std::string> seen;
  for (Command& c : all) {
    if (list.size() >= kMaxCommands) break;
    // Invalid names never enter the set. A duplicate fails to insert, so the earlier entry wins
    // and a user's "model.md" cannot replace the built-in.
    if (!validName(c.name) || !seen.insert(c.name).second) continue;
    list.push_back(std::move(c));
  }
  std::lock_guard lock(mu_);
  // The clock is read again so that the age counts from the end of the scan. Two threads that miss
  // together both scan, and the later store replaces the other.
  cache_.insert_or_assign(std::string(workspace), Cached{.at = clock_(), .list = list});
  return list;
}

std::vector<Command> For(std::string_view workspace) {
  static Catalog catalog;
  return catalog.For(workspace);
}

}  // namespace vesk::commands
