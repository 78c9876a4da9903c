/*
 * Decides whether a transcript names a file by searching its raw bytes for the spellings a path
 * can take. Absolute and Relative turn a question into alternatives, each a set of forms that must
 * all occur, and enter their strings in one shared needle table. Run then marks the needles found,
 * and Mentioned reads the marks, so questions have to be added before Run and answered after it. A
 * hit counts only where openAt finds that the path continues on neither side, with separate rules
 * for JSON strings.
 */
#include "files/mentions.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <fmt/format.h>

#include "base/strings.h"
#include "config/config.h"
#include "files/files.h"
#include "jsx/jsx.h"

namespace vesk::files {
namespace {

// A code point and its length in bytes; length 1 and -1 for a stray byte.
std::pair<int32_t, size_t> decodeAt(std::string_view s, size_t at) {
  const auto b = static_cast<unsigned char>(s[at]);
  size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (n == 0 || at + n > s.size()) return {-1, 1};
  // The mask keeps the lead byte's payload bits: for 中, bytes E4 B8 AD, n is 3, E4 & 0F gives 4,
  // and the two six-bit tails make 0x4E2D.
  int32_t cp = n == 1 ? b : b & (0x7F >> n);
  for (size_t i = 1; i < n; ++i) {
    const auto c = static_cast<unsigned char>(s[at + i]);
    if ((c & 0xC0) != 0x80) return {-1, 1};
    cp = (cp << 6) | (c & 0x3F);
  }
  return {cp, n};
}

// The last character of `s`: its start.
size_t lastStart(std::string_view s) {
  // `s` must not be empty or the subtraction wraps; leftOpen tests that first. If the bytes found
  // do not decode up to the very end, the last byte stands alone.
  size_t at = s.size() - 1;
  for (int i = 0; i < 3 && at > 0 && (static_cast<unsigned char>(s[at]) & 0xC0) == 0x80; ++i) --at;
  return decodeAt(s, at).second == s.size() - at ? at : s.size() - 1;
}

// A letter, a decimal digit, a combining mark or one of "._~/-+@%".
bool pathRune(std::string_view s, size_t at, size_t n) {
  const auto b = static_cast<unsigned char>(s[at]);
  if (b < 0x80) return std::isalnum(b) || std::string_view("._~/-+@%").find(static_cast<char>(b)) != std::string_view::npos;
  // Broken UTF-8 is no path character and therefore bounds a path. A Chinese letter is one, so a
  // path glued to it is no mention, while a full-width comma ends it.
  if (decodeAt(s, at).first < 0) return false;
  static const RE2 kWord("[\\pL\\p{Nd}\\pM]");
  return RE2::FullMatch(s.substr(at, n), kWord);
}

// Strips `./` prefixes until something decides. In front of src/x.txt, a space and `./` lose the
// last two bytes and the space opens the path; `../` leaves one dot, a path character, so the
// answer is no. The slash of `lib/` has no dot before it and closes at once.
bool leftOpen(std::string_view p, bool json) {
  for (;;) {
    if (p.empty()) return true;
    const size_t at = lastStart(p);
    const char c = p[at];
    const size_t n = p.size() - at;
    if (c != '\\') {
      if (!pathRune(p, at, n)) return true;
      // "\n" and the like end a JSON string's escape right before the path.
      if (json && n == 1 && std::isalpha(static_cast<unsigned char>(c)) && p.size() >= 2 && p[p.size() - 2] == '\\' &&
          (p.size() == 2 || p[p.size() - 3] != '\\'))
        return true;
      if (c != '/') return false;
    } else if (p.size() >= 3 && p.substr(p.size() - 3) == ".\\\\") {
      p.remove_suffix(3);
      continue;
    }
    // "./" or ".\" in front: the answer for what precedes them.
    if (p.size() >= 2 && p[p.size() - 2] == '.') {
      p.remove_suffix(2);
      continue;
    }
    return false;
  }
}

bool nextClosed(std::string_view s, size_t at) {
  if (at >= s.size()) return false;
  return pathRune(s, at, decodeAt(s, at).second);
}

bool rightOpen(std::string_view s, bool json) {
  if (s.empty()) return true;
  const char c = s[0];
  // Inside JSON a single backslash starts an escape such as \n or the \" after a path, so the path
  // has ended. Two of them are one real backslash, which continues the path only if a path
  // character follows.
  if (c == '\\') {
    if (!json) return !nextClosed(s, 1);
    if (s.size() < 2 || s[1] != '\\') return true;
    return !nextClosed(s, 2);
  }
  if (!pathRune(s, 0, decodeAt(s, 0).second)) return true;
  // "x.txt. " ends a sentence and is open; "x.txt.bak" and "x.txt/more" go on and are closed.
  if (c == '.' || c == '/') return !nextClosed(s, 1);
  return false;
}

bool openAt(std::string_view text, size_t at, size_t len, bool json) {
  return leftOpen(text.substr(0, at), json) && rightOpen(text.substr(at + len), json);
}

std::string withSpaces(std::string_view s) {
  std::string out;
  for (char c : s) out += c == ' ' ? std::string("%20") : std::string(1, c);
  return out;
}

std::string relativeTo(std::string_view root, std::string_view path) {
  if (!inside(root, path) || root.size() >= path.size()) return {};
  // `root` must come without a slash at its end, except "/" itself, whose only byte is already the
  // separator: "/w" and "/w/a/b" give "a/b".
  return std::string(path.substr(root == "/" ? 1 : root.size() + 1));
}

}  // namespace

std::string Escape(std::string_view path, bool folder) {
  static constexpr std::string_view kSpecial = " \t'\"\\()&;|<>*?$`!#[]{}~";
  std::string out;
  for (char c : path) {
    if (kSpecial.find(c) != std::string_view::npos) out += '\\';
    out += c;
  }
  if (folder && (out.empty() || out.back() != '/')) out += '/';
  return out;
}

std::string urlEncodePath(std::string_view path) {
  static constexpr std::string_view kKeep = "-_.~$&+:=@";
  std::string out;
  for (char ch : path) {
    const auto c = static_cast<unsigned char>(ch);
    if (c == '/' || std::isalnum(c) || kKeep.find(ch) != std::string_view::npos) out += ch;
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

bool hasLiteral(std::string_view text, std::string_view needle, bool json) {
  if (needle.empty()) return false;
  for (size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + 1))
    if (openAt(text, at, needle.size(), json)) return true;
  return false;
}

bool has(std::string_view text, std::string_view s) {
  if (s.empty()) return false;
  const std::string q = jsx::QuoteInner(s);
  if (hasLiteral(text, q, true)) return true;
  return q != s && hasLiteral(text, s, false);
}

bool nonSymlinkMatchingParent(std::string_view p, std::string_view realPath) {
  if (p.empty()) return false;
  // lstat looks at the entry itself, so a link as the last component is refused. Links among the
  // parents are allowed, since the parent is resolved before it is compared.
  struct stat st {};
  if (::lstat(std::string(p).c_str(), &st) != 0 || S_ISLNK(st.st_mode)) return false;
  return real(parentOf(p)) == parentOf(realPath);
}

// ---- one pass for a request's questions ----------------------------------------------

size_t MentionScan::needle(std::string bytes, bool json) {
  // The boundary rule is part of the key because the same bytes may be asked for under both.
  // found_ grows in step with needles_, so one number indexes both, and a repeated string gets its
  // old number back.
  auto key = std::make_pair(std::move(bytes), json);
  if (auto it = index_.find(key); it != index_.end()) return it->second;
  index_.emplace(key, needles_.size());
  needles_.push_back(std::move(key));
  found_.push_back(0);
  return needles_.size() - 1;
}

MentionScan::Form MentionScan::form(std::string_view s) {
  if (s.empty()) return {};
  std::string q = jsx::QuoteInner(s);
  Form f{needle(q, true)};
  if (q != s) f.push_back(needle(std::string(s), false));
  return f;
}

MentionScan::Query MentionScan::Absolute(const std::vector<std::string>& candidates, PrivateRoots* roots) {
  std::vector<Term> terms;
  const std::string home = config::UserHome();
  auto homeForms = [&](std::string_view p) {
    std::vector<Form> out;
    // With "/" as the home, cutting one byte would turn "/x" into "~x", so that home gets no such
    // form.
    if (home != "/" && inside(home, p) && p != home) out.push_back(form("~" + std::string(p.substr(home.size()))));
    return out;
  };
  for (const std::string& cand : candidates) {
    if (cand.empty() || cand.front() != '/') continue;
    const std::string u = "file://";
    for (const std::string& f :
         {cand, Escape(cand), u + cand, u + withSpaces(cand), u + urlEncodePath(cand)})
      terms.push_back({form(f)});
    // A folder and the rest below it, named apart.
    for (std::string a = parentOf(cand); a != parentOf(a); a = parentOf(a)) {
      // A folder and the rest may stand anywhere in the text, in either order, as in `cd .../deep`
      // and `cat src/x.txt`. Both must occur, which is why even a bare file name may serve as the
      // rest here.
      if (depth(a) <= 2 || !eligible(a, roots)) continue;
      const std::string r = relativeTo(a, cand);
      std::vector<Form> folder = {form(a)};
      for (Form& h : homeForms(a)) folder.push_back(std::move(h));
      for (Form& fa : folder) terms.push_back({form(r), fa});
    }
    for (Form& h : homeForms(cand)) terms.push_back({std::move(h)});
  }
  queries_.push_back(std::move(terms));
  return queries_.size() - 1;
}

MentionScan::Query MentionScan::Relative(std::string_view askedText, std::string_view full, std::string_view workspace,
                                         std::string_view realPath, PrivateRoots* roots) {
  std::vector<Term> terms;
  const std::string asked = clean(TrimSpace(askedText));
  if (!asked.empty() && asked.front() != '/' && eligible(workspace, roots) &&
      nonSymlinkMatchingParent(clean(full), realPath)) {
    std::vector<std::string> cands = {asked};
    // Covers a file asked for through a linked folder but named in the text by its real place. The
    // workspace is resolved too, as otherwise a linked one would not be a prefix of `realPath`.
    if (std::string ws = real(expandTildePath(workspace)); !ws.empty())
      if (std::string rel = relativeTo(ws, realPath); !rel.empty() && rel != asked) cands.push_back(rel);
    for (const std::string& c : cands) {
      // A bare file name is never enough.
      if (c == "." || c == ".." || c.find('/') == std::string::npos) continue;
      for (const std::string& f : {c, Escape(c), withSpaces(c), urlEncodePath(c)}) terms.push_back({form(f)});
    }
  }
  // Pushed even when empty, so the caller gets a valid handle whose answer is no.
  queries_.push_back(std::move(terms));
  return queries_.size() - 1;
}

void MentionScan::Run(std::string_view text) {
  if (text.empty() || needles_.empty()) return;
  // One alternation of every needle finds each place where some needle
  // starts; there, every needle is compared and its boundaries tested.
  std::map<std::string_view, std::vector<size_t>> byBytes;
  for (size_t i = 0; i < needles_.size(); ++i) byBytes[needles_[i].first].push_back(i);
  std::string pattern;
  for (const auto& [bytes, ids] : byBytes) {
    if (!pattern.empty()) pattern += '|';
    pattern += RE2::QuoteMeta(bytes);
  }
  RE2::Options opt;
  // Latin-1 makes the pattern match byte by byte, so needles that are not valid UTF-8 work too.
  opt.set_encoding(RE2::Options::EncodingLatin1);
  opt.set_log_errors(false);
  opt.set_max_mem(int64_t{256} << 20);
  RE2 re(pattern, opt);
  // If the pattern does not compile, for instance for outgrowing the memory limit, each needle is
  // searched by itself under the same boundary rules.
  if (!re.ok()) {
    for (const auto& [bytes, ids] : byBytes)
      for (size_t i : ids) found_[i] = hasLiteral(text, bytes, needles_[i].second);
    return;
  }
  size_t left = needles_.size();
  re2::StringPiece m;
  for (size_t pos = 0; left > 0 && pos < text.size();) {
    if (!re.Match(re2::StringPiece(text.data(), text.size()), pos, text.size(), RE2::UNANCHORED, &m, 1)) break;
    const size_t at = static_cast<size_t>(m.data() - text.data());
    const std::string_view rest = text.substr(at);
    // The match only gives a position, since several needles may start there. The map is sorted,
    // so those sharing the first byte lie side by side from lower_bound on.
    for (auto it = byBytes.lower_bound(rest.substr(0, 1)); it != byBytes.end() && !it->first.empty() &&
                                                         it->first[0] == rest[0];
         ++it) {
      if (!rest.starts_with(it->first)) continue;
      for (size_t i : it->second)
        if (!found_[i] && openAt(text, at, it->first.size(), needles_[i].second)) {
          found_[i] = 1;
          --left;
        }
    }
    // Moves one byte on, not past the match, because another needle may start inside it.
    pos = at + 1;
  }
}

bool MentionScan::Mentioned(Query q) const {
  for (const Term& t : queries_[q]) {
    // One term is enough, but each of its forms needs a needle that was found. A term without
    // forms, or with an empty form, never holds.
    bool all = !t.empty();
    for (const Form& f : t) {
      bool any = false;
      for (size_t i : f) any = any || found_[i];
      all = all && any;
    }
    if (all) return true;
  }
  return false;
}

bool mentioned(std::string_view text, const std::vector<std::string>& candidates) {
  MentionScan s;
  auto q = s.Absolute(candidates);
  s.Run(text);
  return s.Mentioned(q);
}

bool mentionedRel(std::string_view text, std::string_view askedText, std::string_view full,
                  std::string_view workspace, std::string_view realPath) {
  MentionScan s;
  auto q = s.Relative(askedText, full, workspace, realPath);
  s.Run(text);
  return s.Mentioned(q);
}

}  // namespace vesk::files
