/*
 * Builds the JSON text of hotwords and dialog context that goes with a recognition request, within
 * a fixed byte bound. `BuildCorpus` cleans the session's title and project, draws keywords from
 * them, and merges these with the user's words and the built-in list through `WordList`, where the
 * first spelling of a word wins. The order of merging is also the order of importance, because
 * words are cut from the end. Lengths are worked out before the text is put together, and the
 * context is given up after the last word.
 */
#include "voice/corpus.h"

#include <unordered_set>

#include "jsx/jsx.h"
#include "transcript/text.h"
#include "voice/hotwords.h"

namespace vesk::voice {
namespace {

constexpr size_t kMaxKeywords = 16;
constexpr size_t kMaxCorpusWords = 300;
constexpr size_t kMaxCorpusBytes = 12288;
constexpr size_t kDroppedAtOnce = 16;
constexpr size_t kContextHotwords = 30;

// Counts the bytes that do not continue a UTF-8 sequence (those continue as 10xxxxxx), so "标" with
// its three bytes counts as one.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (char c : s) n += (static_cast<unsigned char>(c) & 0xC0) != 0x80;
  return n;
}

// ASCII letters, digits, "-", "_" and "." only, with at least one letter.
bool isASCIIWord(std::string_view s) {
  bool letter = false;
  for (char c : s) {
    const bool alpha = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
    if (!alpha && !(c >= '0' && c <= '9') && c != '-' && c != '_' && c != '.') return false;
    letter |= alpha;
  }
  // Digits alone are no word here: "12" is measured by the minimum for other text and passes with
  // two characters, where "ab" fails.
  return letter;
}

// "-", "_" and "." are left out on purpose of this set's use: names such as "auth_.js" stay in one
// piece, and the caller trims those marks from the ends.
bool isContextTokenSep(char32_t c) {
  if (transcript::isUnicodeSpace(c)) return true;
  switch (c) {
    case 0x21: case 0x22: case 0x27: case 0x28: case 0x29: case 0x2B: case 0x2C: case 0x2F:
    case 0x3A: case 0x3B: case 0x3C: case 0x3E: case 0x3F: case 0x5B: case 0x5C: case 0x5D:
    case 0x7B: case 0x7C: case 0x7D: case 0xB7: case 0x2013: case 0x2014: case 0x2018: case 0x2019:
    case 0x201C: case 0x201D: case 0x3001: case 0x3002: case 0x300A: case 0x300B: case 0x3010: case 0x3011:
    case 0xFF01: case 0xFF08: case 0xFF09: case 0xFF0C: case 0xFF1A: case 0xFF1B: case 0xFF1F:
      return true;
    default:
      return false;
  }
}

// A project name does break at these marks: "my-app" gives "my" and "app".
bool isProjectSep(char32_t c) { return c == '-' || c == '.' || c == '_' || transcript::isUnicodeSpace(c); }

template <class Sep>
std::vector<std::u32string> split(std::u32string_view s, Sep sep) {
  std::vector<std::u32string> out;
  size_t start = 0;
  // The loop runs one step past the end, so the last piece is stored by the same code as the
  // others. Neighbouring separators give no empty pieces.
  for (size_t i = 0; i <= s.size(); ++i) {
    if (i < s.size() && !sep(s[i])) continue;
    if (i > start) out.emplace_back(s.substr(start, i - start));
    start = i + 1;
  }
  return out;
}

// Words kept in order, each once whatever its letter case.
class WordList {
 public:
  explicit WordList(size_t limit) : limit_(limit) {}
  bool Full() const { return words_.size() >= limit_; }
  // Adds `s` cleaned to one line of 40 characters (normalised hotwords
  // already are); false when it was not taken.
  bool Add(std::string_view s, size_t minRunes, size_t minASCIIRunes, bool clean = false) {
    if (Full()) return false;
    std::string w = clean ? std::string(s) : CleanSingleLine(s, kMaxHotwordLen);
    const size_t n = runeCount(w);
    // Length is checked after cleaning, and ASCII words have to meet both minimums.
    if (w.empty() || n < minRunes || (isASCIIWord(w) && n < minASCIIRunes)) return false;
    // The lower-case form serves as the key while the list keeps the spelling that came first. A
    // word refused above never reaches this set, so it cannot block a later one.
    if (!seen_.insert(UnicodeLower(w)).second) return false;
    words_.push_back(std::move(w));
    return true;
  }
  // Gives out the list itself, so that a caller finished with it can move the words away.
  std::vector<std::string>& Words() { return words_; }

 private:
  size_t limit_;
  std::vector<std::string> words_;
  std::unordered_set<std::string> seen_;
};

std::vector<std::string> extractContextKeywords(std::string_view title, std::string_view project) {
  WordList k(kMaxKeywords);
  // Two characters are enough for other text, but an ASCII word needs three, which drops the "my"
  // of "my-app".
  auto add = [&](std::string_view s) { k.Add(s, 2, 3); };
  if (!project.empty()) {
    // The full name goes in before its pieces, so it keeps its place if the limit is reached.
    add(project);
    for (const std::u32string& piece : split(transcript::runes(project), isProjectSep)) add(transcript::utf8(piece));
  }
  for (std::u32string piece : split(transcript::runes(title), isContextTokenSep)) {
    auto trimmed = [](char32_t c) { return c == '-' || c == '_' || c == '.'; };
    while (!piece.empty() && trimmed(piece.front())) piece.erase(piece.begin());
    while (!piece.empty() && trimmed(piece.back())) piece.pop_back();
    const std::string text = transcript::utf8(piece);
    const size_t n = piece.size();
    // Counted in code points. A run that is too long is dropped whole, not shortened: 16 Chinese
    // characters pass, 17 give nothing. Project names have no such upper bound.
    const bool fits = isASCIIWord(text) ? n >= 3 && n <= 32 : n >= 2 && n <= 16;
    if (fits) add(text);
    if (k.Full()) break;
  }
  return std::move(k.Words());
}

}  // namespace

SessionContext CleanSessionContext(std::string_view title, std::string_view project) {
  std::string p(transcript::trimSpace(project));
  // With one kind of slash a single search finds the last element. Trailing slashes have to go
  // first, or "C:\work\my-app\" would end in an empty name instead of "my-app".
  for (char& c : p)
    if (c == '\\') c = '/';
  while (!p.empty() && p.back() == '/') p.pop_back();
  if (size_t slash = p.rfind('/'); slash != std::string::npos) p.erase(0, slash + 1);
  if (p == ".") p.clear();
  return {.title = CleanSingleLine(title, 80), .project = CleanSingleLine(p, 60)};
}

std::optional<Corpus> BuildCorpus(const std::vector<std::string>& hotwords, std::string_view title,
                                  std::string_view project) {
  const SessionContext sc = CleanSessionContext(title, project);
  const std::vector<std::string> user = NormalizeHotwords(hotwords);

  // Session keywords, then the user's words, then the built-in list: a repeat keeps its earliest
  // place, and the end of the list is the first to be cut. The minimum of 1 lets short hotwords
  // in, since the keywords have met their own limits already.
  WordList words(kMaxCorpusWords);
  for (const std::string& w : extractContextKeywords(sc.title, sc.project)) words.Add(w, 1, 1);
  for (const std::string& w : user) words.Add(w, 1, 1, true);
  for (std::string_view w : DefaultHotwords()) words.Add(w, 1, 1);

  std::vector<std::string> items;
  if (!sc.project.empty() || !sc.title.empty()) {
    std::string first;
    if (!sc.project.empty()) first = "项目：" + sc.project;
    // Project and title share one item, and the separator appears only when both are there.
    if (!sc.title.empty()) first += (first.empty() ? "" : "；") + std::string("会话：") + sc.title;
    items.push_back(std::move(first));
  }
  if (!user.empty()) {
    std::string common = "常用词：";
    for (size_t i = 0; i < user.size() && i < kContextHotwords; ++i) common += (i ? "、" : "") + user[i];
    items.push_back(std::move(common));
  }
  if (words.Words().empty() && items.empty()) return std::nullopt;

  // Each word's entry is encoded once; the payload's length for the first k
  // words is then a sum, so the cut by 16 costs no encoding.
  std::vector<std::string> entries;
  entries.reserve(words.Words().size());
  for (const std::string& w : words.Words()) {
    std::string e = "{\"word\":";
    // Quoting escapes the word, so the entry's size is its final size in bytes.
    jsx::AppendQuoted(e, w);
    entries.push_back(std::move(e += '}'));
  }
  std::string context;
  if (!items.empty()) {
    // Kept without the outer braces, as a fragment that can be added or left out whole.
    context = "\"context_type\":\"dialog_ctx\",\"context_data\":[";
    for (size_t i = 0; i < items.size(); ++i) {
      context += i ? ",{\"text\":" : "{\"text\":";
      jsx::AppendQuoted(context, items[i]);
      context += '}';
    }
    context += ']';
  }
  // `prefix[k]` is the size of the first `k` entries without the commas between them.
  std::vector<size_t> prefix(entries.size() + 1, 0);
  for (size_t i = 0; i < entries.size(); ++i) prefix[i + 1] = prefix[i] + entries[i].size();
  auto length = [&](size_t k, bool withContext) {
    size_t n = 2;  // the braces
    // Twelve bytes open the list, then come the entries, `k - 1` commas and the closing bracket.
    // Two entries of 12 bytes, such as {"word":"a"}, make 2 + 12 + 24 + 1 + 1 = 40 without a
    // context.
    if (k > 0) n += 12 + prefix[k] + (k - 1) + 1;  // "hotwords":[ … ]
    if (withContext && !context.empty()) n += context.size() + (k > 0 ? 1 : 0);
    return n;
  };
  size_t k = entries.size();
  bool withContext = !context.empty();
  while (length(k, withContext) > kMaxCorpusBytes) {
    if (k > 0) {
      // The test keeps the unsigned count from wrapping: 36 words go to 20, 4 and then 0.
      k = k > kDroppedAtOnce ? k - kDroppedAtOnce : 0;
    } else if (withContext) {
      withContext = false;
    } else {
      return std::nullopt;
    }
  }

  std::string out;
  // This length has to match what is appended below byte for byte. A change to the layout needs
  // the same change in `length`, or the bound no longer holds.
  out.reserve(length(k, withContext));
  out += '{';
  if (k > 0) {
    out += "\"hotwords\":[";
    for (size_t i = 0; i < k; ++i) (out += i ? "," : "") += entries[i];
    out += ']';
  }
  if (withContext && !context.empty()) (out += k > 0 ? "," : "") += context;
  out += '}';
  return Corpus{.context = std::move(out)};
}

}  // namespace vesk::voice
