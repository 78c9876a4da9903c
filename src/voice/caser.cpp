/*
 * Turns a hotword list into lookup rules once and then rewrites recognised text with them in one
 * pass from left to right. The constructor drops duplicates, orders the rules longest first and
 * spreads them over buckets by first byte, so Restore can stop at the first rule that fits. Each
 * rule's two spellings have equal length, which lets a match be overwritten without moving the
 * rest of the text.
 */
#include "voice/caser.h"

#include <algorithm>
#include <unordered_set>

#include "voice/hotwords.h"

namespace vesk::voice {
namespace {

bool isAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool isAlnum(char c) { return isAlpha(c) || (c >= '0' && c <= '9'); }
char lowerOf(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + ('a' - 'A')) : c; }

bool hasASCIILetter(std::string_view s) { return std::any_of(s.begin(), s.end(), isAlpha); }

std::string toASCIILower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lowerOf(c);
  return out;
}

// `text` from `at` on starts with `lower`, ignoring ASCII case.
bool matchesAt(std::string_view text, size_t at, std::string_view lower) {
  // `at` must not exceed the text size, or the unsigned subtraction wraps round; Restore keeps it
  // below.
  if (lower.size() > text.size() - at) return false;
  for (size_t i = 0; i < lower.size(); ++i)
    if (lowerOf(text[at + i]) != lower[i]) return false;
  return true;
}

}  // namespace

HotwordCaser::HotwordCaser(const std::vector<std::string>& words) {
  std::vector<Rule> rules;
  std::unordered_set<std::string> seen;
  auto add = [&](std::string_view w) {
    if (!hasASCIILetter(w)) return;
    std::string lower = toASCIILower(w);
    // The first spelling of a word wins, so the order of the two loops below is what puts the
    // user's words ahead of the built-in ones.
    if (!seen.insert(lower).second) return;
    rules.push_back({.word = std::string(w), .lower = std::move(lower)});
  };
  for (const std::string& w : words) add(w);
  for (std::string_view w : DefaultHotwords()) add(w);
  // Buckets are filled in this order, so "claude code" (11 bytes) is tried before "claude" (6).
  std::stable_sort(rules.begin(), rules.end(),
                   [](const Rule& a, const Rule& b) { return a.lower.size() > b.lower.size(); });
  for (Rule& r : rules) buckets_[static_cast<unsigned char>(r.lower[0])].push_back(std::move(r));
  // The rules were moved from, but the vector still holds as many elements, so empty() still
  // answers correctly.
  hasAny_ = !rules.empty();
}

const std::shared_ptr<const HotwordCaser>& HotwordCaser::Default() {
  static const std::shared_ptr<const HotwordCaser> def = std::make_shared<const HotwordCaser>(std::vector<std::string>{});
  return def;
}

std::shared_ptr<const HotwordCaser> HotwordCaser::New(const std::vector<std::string>& hotwords) {
  std::vector<std::string> words = NormalizeHotwords(hotwords);
  if (words.empty()) return Default();
  return std::make_shared<const HotwordCaser>(words);
}

std::string HotwordCaser::Restore(std::string text) const {
  if (!hasAny_ || !hasASCIILetter(text)) return text;
  const size_t n = text.size();
  for (size_t i = 0; i < n;) {
    // A word starts only where the byte before is no ASCII letter or digit. Bytes of Chinese
    // characters are neither, so a hotword directly after one is found.
    if (i > 0 && isAlnum(text[i - 1])) {
      ++i;
      continue;
    }
    const Rule* hit = nullptr;
    for (const Rule& r : buckets_[static_cast<unsigned char>(lowerOf(text[i]))]) {
      const size_t end = i + r.lower.size();
      // matchesAt has to come first: it proves that `end` is at most n, and the second test then
      // reads text[end] only when it is inside the text.
      if (matchesAt(text, i, r.lower) && (end == n || !isAlnum(text[end]))) {
        hit = &r;
        break;
      }
    }
    if (!hit) {
      ++i;
      continue;
    }
    // Same length in bytes: the spelling goes over the match in place.
    std::copy(hit->word.begin(), hit->word.end(), text.begin() + static_cast<ptrdiff_t>(i));
    i += hit->word.size();
  }
  return text;
}

std::string RestoreHotwordCasing(std::string text, const std::vector<std::string>& hotwords) {
  if (!hasASCIILetter(text)) return text;
  return HotwordCaser::New(hotwords)->Restore(std::move(text));
}

}  // namespace vesk::voice
