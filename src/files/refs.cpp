/*
 * Walks conversation items from the newest back and collects the file paths they name, each marked
 * as edited or not. A tool item gives a path straight from its input, or a shell command that is
 * split into parts and scanned for write targets and opened files; a text item is scanned for
 * backquoted paths, then for file links. Every find goes through one adding step that drops
 * unusable paths and merges repeats, so a path keeps the place of its newest mention. The shell
 * scan carries the folder of the last "cd" across parts and lines, so these must be read in order.
 */
#include "files/refs.h"

#include <re2/re2.h>

#include <algorithm>

#include "base/strings.h"
#include "files/guards.h"

namespace vesk::files {
namespace {

// Counted in bytes: a path of 400 is kept and one of 401 is dropped.
constexpr size_t kMaxPath = 400;
// Looked at between items, not inside one, so a single item can carry the list past it.
constexpr size_t kMaxRefs = 40;
// Options of "open" that take the next word as their value; that word must not be mistaken for a
// file.
constexpr std::string_view kOpenArgFlags[] = {"-a", "-b", "-s", "-u", "--env", "--stdin", "--stdout", "--stderr"};

bool blankByte(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; }
bool wordStop(char c) { return blankByte(c) || std::string_view(";&|<>()").find(c) != std::string_view::npos; }

// The last element once "\" reads as "/" and trailing "/" are gone.
std::string lastElement(std::string_view t) {
  std::string s(t);
  std::replace(s.begin(), s.end(), '\\', '/');
  while (!s.empty() && s.back() == '/') s.pop_back();
  const size_t at = s.rfind('/');
  return at == std::string::npos ? s : s.substr(at + 1);
}

// A name counts when its last element has a dot and is not "." or "..": "src/notes.txt" and
// ".gitignore" pass, "src/Makefile" does not. White space inside or "://" rules the text out.
bool plausibleName(std::string_view t) {
  if (t.empty() || t.find_first_of(" \t\n\r") != std::string_view::npos || t.find("://") != std::string_view::npos)
    return false;
  const std::string last = lastElement(t);
  return !last.empty() && last != "." && last != ".." && last.find('.') != std::string::npos;
}

// A target of the three forms at `s[i]`: "quoted", 'quoted' or a bare
// word; its length in `used`.
std::optional<std::string> target(std::string_view s, size_t i, size_t* used) {
  // `used` is written on success alone, so callers read it only after checking the result.
  if (i >= s.size()) return std::nullopt;
  if (s[i] == '"' || s[i] == '\'') {
    const size_t end = s.find(s[i], i + 1);
    // An unclosed quote or an empty pair gives no target. Otherwise the length includes both
    // quotes while the returned text leaves them out.
    if (end == std::string_view::npos || end == i + 1) return std::nullopt;
    *used = end + 1 - i;
    return std::string(s.substr(i + 1, end - i - 1));
  }
  size_t j = i;
  while (j < s.size() && !wordStop(s[j])) ++j;
  if (j == i) return std::nullopt;
  *used = j - i;
  return std::string(s.substr(i, j - i));
}

size_t skipBlank(std::string_view s, size_t i) {
  while (i < s.size() && blankByte(s[i])) ++i;
  return i;
}

// The whole part is "cd <target>".
std::optional<std::string> changeFolder(std::string_view part) {
  size_t i = skipBlank(part, 0);
  if (part.substr(i, 2) != "cd") return std::nullopt;
  i += 2;
  const size_t after = skipBlank(part, i);
  // Without a blank after "cd" this is another word, such as "cdrom".
  if (after == i) return std::nullopt;
  size_t used = 0;
  auto t = target(part, after, &used);
  // Anything after the target makes it no folder change, so "cd a b" is left to the other scans.
  if (!t || skipBlank(part, after + used) != part.size()) return std::nullopt;
  return t;
}

void add(std::vector<FileRef>& refs, std::string_view raw, bool edited) {
  const std::string path(TrimSpace(raw));
  if (path.empty() || path.size() > kMaxPath || path.find_first_of("\n\r") != std::string::npos ||
      path.find('\0') != std::string::npos)
    return;
  for (FileRef& r : refs)
    if (r.path == path) {
      // The entry stays where the newer mention put it, and the flag only ever turns on: an Edit
      // followed further back by a Read stays edited.
      r.edited = r.edited || edited;
      return;
    }
  refs.push_back({path, edited});
}

}  // namespace

std::string toolFilePath(const jsx::Value& input) {
  if (!input.AsObject()) return {};
  std::string p = jsx::Str(jsx::Get(input, "file_path"));
  // The notebook key is asked for only when "file_path" gives an empty string.
  return p.empty() ? jsx::Str(jsx::Get(input, "notebook_path")) : p;
}

// Stricter than looksLikeBashFile in wanting a slash or backslash: in prose a bare "notes.txt" is
// too weak a sign of a file. Returns the trimmed text, or empty for no.
std::string looksLikeFilePath(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  if (!plausibleName(t) || t.find_first_of("/\\") == std::string_view::npos) return {};
  return std::string(t);
}

// A bare name is enough here, since the command has already put it in a file's place. A leading
// "-" marks an option.
bool looksLikeBashFile(std::string_view text) {
  const std::string_view t = TrimSpace(text);
  return !t.starts_with('-') && plausibleName(t);
}

std::string decodeFileURLPath(std::string_view text) {
  // file://[host]/path: a scheme of "file" in any case, the path after the host.
  if (text.size() < 7 || !AsciiEqualFold(text.substr(0, 7), "file://")) return {};
  std::string_view rest = text.substr(7);
  const size_t slash = rest.find('/');
  if (slash == std::string_view::npos) return {};
  std::string_view path = rest.substr(slash);
  // The query and fragment are cut before decoding, so an encoded %3F or %23 stays part of the
  // path.
  path = path.substr(0, path.find_first_of("?#"));
  auto once = PercentDecode(path);
  if (!once) return {};
  // Links may be encoded twice: "/tmp/c%2541.txt" becomes "/tmp/c%41.txt", then "/tmp/cA.txt". If
  // either pass fails the link is dropped: "b%25zz" becomes "b%zz", which does not decode.
  auto twice = PercentDecode(*once);
  if (!twice || twice->empty()) return {};
  std::string out = *twice;
  // A drive path loses the slash the URL put before it: "/C:/My Docs/a.txt" becomes "C:/My
  // Docs/a.txt". The 0x80 test keeps the locale from counting other bytes as letters.
  if (out.size() >= 3 && out[0] == '/' && std::isalpha(static_cast<unsigned char>(out[1])) &&
      static_cast<unsigned char>(out[1]) < 0x80 && out[2] == ':')
    out.erase(0, 1);
  return out;
}

// Cuts at ";", "&&", "||" and "|" outside quotes. The quotes stay in the parts because target()
// needs them later, and a single "&" stays too, so "&>" reaches the redirect scan whole.
std::vector<std::string> splitShellParts(std::string_view line) {
  std::vector<std::string> out;
  std::string cur;
  char quote = 0;
  for (size_t i = 0; i < line.size(); ++i) {
    const char c = line[i];
    if (quote) {
      cur += c;
      if (c == quote) quote = 0;
      continue;
    }
    if (c == '\'' || c == '"') {
      cur += c;
      quote = c;
    } else if (c == ';') {
      out.push_back(std::exchange(cur, {}));
    } else if ((c == '&' || c == '|') && i + 1 < line.size() && line[i + 1] == c) {
      // Doubled operators are tested before the single "|", and the extra step skips their second
      // character; otherwise "||" would give an empty part in between.
      out.push_back(std::exchange(cur, {}));
      ++i;
    } else if (c == '|') {
      out.push_back(std::exchange(cur, {}));
    } else {
      cur += c;
    }
  }
  // An empty tail is dropped while empty parts between separators are kept: "a;;" gives "a" and
  // "".
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::vector<FileRef> extractBashFileRefs(std::string_view command) {
  std::vector<FileRef> out;
  if (command.empty()) return out;
  std::string folder;
  // Brings a raw word to the form that is stored. One leading "./" goes so that "./a.txt" and
  // "a.txt" become one entry, and relative names are put under the current folder.
  auto candidate = [&](std::string c, bool edited) {
    c = std::string(TrimSpace(c));
    if (c.starts_with("./")) c.erase(0, 2);
    if (c.starts_with(".\\")) c.erase(0, 2);
    if (c.empty() || c.starts_with("/dev/")) return;
    if (!folder.empty() && !c.starts_with('/') && !c.starts_with("~/")) c = joinPath(folder, c);
    if (!looksLikeFilePath(c).empty() || looksLikeBashFile(c)) out.push_back({c, edited});
  };
  // `at` passes the end by one after the last line, which is what stops the loop; a command
  // without a newline is one line.
  for (size_t at = 0; at <= command.size();) {
    size_t nl = command.find('\n', at);
    if (nl == std::string_view::npos) nl = command.size();
    std::string_view line = command.substr(at, nl - at);
    at = nl + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    for (const std::string& part : splitShellParts(line)) {
      if (auto cd = changeFolder(part)) {
        // Each "cd" replaces the folder rather than adding to it: after "cd a; cd b", c.txt
        // becomes "b/c.txt".
        folder = *cd;
        continue;
      }
      const std::string_view trimmed = TrimSpace(part);
      if (trimmed.starts_with("open ")) {
        std::vector<std::string> words;
        for (size_t i = 0; i < trimmed.size();) {
          if (blankByte(trimmed[i]) || (wordStop(trimmed[i]) && trimmed[i] != '"' && trimmed[i] != '\'')) {
            ++i;
            continue;
          }
          // A quote that never closes opens no quoted word: it begins a bare one.
          if (const size_t end = trimmed[i] == '"' || trimmed[i] == '\'' ? trimmed.find(trimmed[i], i + 1)
                                                                            : std::string_view::npos;
              end != std::string_view::npos) {
            words.emplace_back(trimmed.substr(i + 1, end - i - 1));
            i = end + 1;
            continue;
          }
          size_t j = i;
          while (j < trimmed.size() && !wordStop(trimmed[j])) ++j;
          words.emplace_back(trimmed.substr(i, j - i));
          i = j;
        }
        // Starts at 1 because word 0 is "open" itself.
        for (size_t w = 1; w < words.size(); ++w) {
          const std::string& word = words[w];
          if (word == "--args") break;
          if (std::find(std::begin(kOpenArgFlags), std::end(kOpenArgFlags), word) != std::end(kOpenArgFlags)) {
            // Skips the option's value together with the loop's own step, so "open -u x.html
            // y.txt" yields y.txt alone.
            ++w;
            continue;
          }
          if (word.empty() || word.starts_with('-') || word.find("://") != std::string::npos) continue;
          candidate(word, false);
        }
        continue;
      }
      // Write targets: "> t" or ">> t" not after a digit, "&", "<" or ">",
      // and "tee [-a] t".
      const std::string_view p = part;
      for (size_t i = 0; i < p.size();) {
        // The character before decides: "2> err.log" and "&> all.log" are passed over, while
        // "x>y.txt" counts.
        if (p[i] == '>' && (i == 0 || std::string_view("0123456789&<>").find(p[i - 1]) == std::string_view::npos)) {
          size_t j = i + 1;
          if (j < p.size() && p[j] == '>') ++j;
          j = skipBlank(p, j);
          size_t used = 0;
          if (auto t = target(p, j, &used)) {
            candidate(*t, true);
            // Goes on behind the target, so a ">" inside a quoted name is not read as another
            // redirect.
            i = j + used;
            continue;
          }
          // No target, as in ">&2". `j` is already beyond the ">", so the scan still advances.
          i = j;
          continue;
        }
        // "tee" must begin a word, or the end of "committee " would match.
        const bool boundary = i == 0 || !(std::isalnum(static_cast<unsigned char>(p[i - 1])) || p[i - 1] == '_');
        if (boundary && p.substr(i, 3) == "tee" && i + 3 < p.size() && blankByte(p[i + 3])) {
          size_t j = skipBlank(p, i + 3);
          if (p.substr(j, 2) == "-a" && j + 2 < p.size() && blankByte(p[j + 2])) j = skipBlank(p, j + 2);
          size_t used = 0;
          if (auto t = target(p, j, &used)) {
            candidate(*t, true);
            i = j + used;
            continue;
          }
        }
        ++i;
      }
    }
  }
  return out;
}

std::vector<FileRef> extractItemFileRefs(const std::vector<transcript::Item>& items) {
  // Compiled once for the process. Three slashes are required, so a link that names a host is not
  // taken.
  static const RE2 kLink(R"((?i)\]\((file:///[^)\s]+)\))");
  std::vector<FileRef> refs;
  // The size is tested before an item is opened: 39 entries and an item with five new paths end at
  // 44.
  for (auto it = items.rbegin(); it != items.rend() && refs.size() < kMaxRefs; ++it) {
    if (it->Kind == "text" && it->Text) {
      const std::string_view text = *it->Text;
      // Code spans left to right, without overlap.
      for (size_t i = 0; i < text.size();) {
        const size_t open = text.find('`', i);
        if (open == std::string_view::npos) break;
        size_t close = open + 1, chars = 0;
        while (close < text.size() && text[close] != '`' && text[close] != '\n')
          chars += (static_cast<unsigned char>(text[close++]) & 0xC0) != 0x80;  // characters, not bytes
        // Lengths are in characters, so a span of two Chinese characters is too short even though
        // it has six bytes.
        if (close < text.size() && text[close] == '`' && chars >= 3 && chars <= 300) {
          if (std::string p = looksLikeFilePath(text.substr(open + 1, close - open - 1)); !p.empty())
            add(refs, p, false);
          i = close + 1;
        } else {
          // After a rejected span the search resumes right behind its opening tick, so its closing
          // tick may open the next one. In "`ab` then `src/x.txt`" the span " then " is thus
          // consumed, and the path after it is not found.
          i = open + 1;
        }
      }
      // Links come after the code spans of the same text, whatever their order in it.
      re2::StringPiece in(text.data(), text.size()), link;
      while (RE2::FindAndConsume(&in, kLink, &link))
        if (std::string p = decodeFileURLPath(std::string_view(link.data(), link.size())); !p.empty())
          add(refs, p, false);
      continue;
    }
    if (it->Kind != "tool") continue;
    const std::string name = it->Name.value_or("");
    if (name == "Bash") {
      // Each command starts with no folder, so a "cd" in one item does not affect another.
      // References from one command keep their order; newest first holds between items.
      for (const FileRef& r : extractBashFileRefs(jsx::Str(jsx::Get(it->Input, "command")))) add(refs, r.path, r.edited);
    } else if (name == "Read") {
      add(refs, toolFilePath(it->Input), false);
    } else if (name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit") {
      add(refs, toolFilePath(it->Input), true);
    }
  }
  return refs;
}

}  // namespace vesk::files
