// The generated transcripts of the search benchmarks: a realistic corpus
// (Zipf-distributed English, identifiers, paths and Chinese words, messages
// of varied length, sessions of varied size) or the original one of 25 words,
// Claude Code transcript files made of it, and the kinds of query timed on it.
#pragma once

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <ctime>
#include <fstream>
#include <functional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "jsx/jsx.h"

namespace vesk::benchcorpus {
// --- The original corpus ----------------------------------------------------

inline const char* kWords[] = {"build", "error", "test", "deploy", "config", "server", "client", "index",
                        "search", "memory", "thread", "socket", "parser", "render", "update",
                        "cache", "token", "stream", "buffer", "module", "修复", "测试用例", "编译错误",
                        "部署", "配置文件"};

// Joins `words` draws with single spaces. About one word in four gets a number stuck on without a
// space, as in `build417`, which adds terms beyond the plain words. Zero words give an empty
// string.
inline std::string sentence(std::mt19937& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % std::size(kWords)];
    if (rng() % 4 == 0) s += std::to_string(rng() % 1000);
  }
  return s;
}

// --- The realistic corpus ---------------------------------------------------

inline void appendUtf8(std::string& s, char32_t c) {
  // Picks the length by the size of the code point and has no four-byte form, so `c` must stay
  // below 0x10000. U+4E00 takes the last branch: 0xE0 | 4, 0x80 | 0x38 and 0x80 | 0 give the bytes
  // E4 B8 80.
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
}

// Words ranked by frequency, drawn with a Zipf law (s = 1.05).
class Vocab {
 public:
  // The first `fixed` words keep their ranks; the others are shuffled.
  Vocab(std::vector<std::string> words, size_t fixed, std::mt19937& rng) : words_(std::move(words)) {
    // The clamp keeps the start in range when there are fewer words than `fixed`. makeCorpus finds
    // its few one-syllable words early, so without the shuffle they would crowd the top ranks.
    std::shuffle(words_.begin() + std::min(words_.size(), fixed), words_.end(), rng);
    cdf_.reserve(words_.size());
    double sum = 0;
    // Running sum of the weights, with `r` counted from 0 and hence the + 1. Three words weigh 1,
    // 0.483 and 0.316; divided by their sum of 1.798, the entries become 0.556, 0.825 and 1.
    for (size_t r = 0; r < words_.size(); ++r) cdf_.push_back(sum += 1.0 / std::pow(r + 1.0, 1.05));
    for (double& c : cdf_) c /= sum;
  }
  // Binary search for the first cumulative share not below `u`: with the shares 0.556, 0.825 and
  // 1, a `u` of 0.7 gives rank 1. The vocabulary must not be empty, since size() - 1 would wrap
  // around.
  const std::string& Draw(std::mt19937& rng) const {
    const double u = std::uniform_real_distribution<double>(0, 1)(rng);
    size_t i = std::lower_bound(cdf_.begin(), cdf_.end(), u) - cdf_.begin();
    return words_[std::min(i, words_.size() - 1)];
  }
  // A rank past the end gives the last, rarest word.
  const std::string& At(size_t rank) const { return words_[std::min(rank, words_.size() - 1)]; }
  size_t Size() const { return words_.size(); }
  // The first word at or after `rank` whose length in characters is `len`.
  std::string WithLength(size_t rank, size_t len) const {
    // The scan does not wrap to the top. When no word from `rank` on has the length, the last word
    // is returned whatever its own length.
    for (size_t r = rank; r < words_.size(); ++r) {
      if (chars(words_[r]) == len) return words_[r];
    }
    return words_.back();
  }
  // Counts the bytes that are not UTF-8 continuation bytes (10xxxxxx), so `修复` is 2 although it
  // takes 6 bytes.
  static size_t chars(const std::string& w) {
    return static_cast<size_t>(std::count_if(w.begin(), w.end(), [](char c) { return (c & 0xC0) != 0x80; }));
  }

 private:
  std::vector<std::string> words_;
  // Parallel to `words_` and ascending: entry r is the chance that a draw gives rank r or a
  // commoner one. Draw's binary search depends on that order.
  std::vector<double> cdf_;
};

struct Corpus {
  Vocab english, chinese;
};

// All randomness comes from `rng`, so one seed gives the same vocabularies again. talkindex_bench
// needs this when it reuses saved transcripts: it rebuilds the words to make queries that occur in
// them.
inline Corpus makeCorpus(std::mt19937& rng) {
  // The commonest words stay at the top; the rest are made of syllables.
  std::vector<std::string> en = {
      "the", "to", "and", "a", "of", "is", "in", "it", "this", "that", "for", "file", "error",
      "function", "test", "we", "be", "with", "not", "on", "you", "can", "code", "should", "add",
      "fix", "run", "use", "build", "return", "if", "now", "make", "change", "need", "value",
      "check", "let", "me", "I", "do", "type", "line", "from", "update", "config", "when", "by"};
  const char* syl[] = {"ka", "lo", "ri", "ten", "mar", "po", "sel", "ing", "tion", "er", "an",
                       "str", "ex", "con", "de", "pre", "ul", "om", "ix", "ba", "vi", "nu",
                       "qu", "ed", "ly", "ch", "sh", "th", "ag", "re", "un", "im"};
  // Taken before the list grows, so that it counts just the hand-written words, which Vocab then
  // leaves at the top ranks.
  const size_t enFixed = en.size();
  std::set<std::string> have(en.begin(), en.end());
  // Only new words count towards the size: a repeat is dropped by the set and drawn again. A word
  // listed twice would hold two ranks and be drawn more often than its rank says.
  while (en.size() < 20000) {
    std::string w;
    const int n = 1 + static_cast<int>(rng() % 4);
    for (int i = 0; i < n; ++i) w += syl[rng() % std::size(syl)];
    // About one word in seven: `kalo` and `riten` become either `kalo_riten` or
    // `src/kalo/riten.cpp`.
    if (rng() % 7 == 0) {  // identifiers and paths
      std::string w2;
      for (int i = 0; i < 2; ++i) w2 += syl[rng() % std::size(syl)];
      w = rng() % 2 ? w + "_" + w2 : "src/" + w + "/" + w2 + ".cpp";
    }
    if (have.insert(w).second) en.push_back(std::move(w));
  }
  // Chinese words of 2 (mostly), 3 or 4 characters from 3000 characters.
  std::vector<std::string> zh = {"修复", "问题", "测试", "部署", "文件", "配置", "错误", "代码",
                                 "运行", "编译", "服务", "数据", "用户", "接口", "函数", "检查"};
  const size_t zhFixed = zh.size();
  std::set<std::string> haveZh(zh.begin(), zh.end());
  while (zh.size() < 12000) {
    // The table is the distribution: six entries in ten are 2, two are 3 and two are 4.
    const int n = std::array<int, 10>{2, 2, 2, 2, 2, 2, 3, 3, 4, 4}[rng() % 10];
    std::string w;
    // Code points 0x4E00 to 0x59B7, which take three bytes each in UTF-8.
    for (int i = 0; i < n; ++i) appendUtf8(w, 0x4E00 + static_cast<char32_t>(rng() % 3000));
    if (haveZh.insert(w).second) zh.push_back(std::move(w));
  }
  // Braced initialisers run left to right, so English is shuffled before Chinese. Swapping them
  // would change both orders for a given seed.
  Corpus c{Vocab(std::move(en), enFixed, rng), Vocab(std::move(zh), zhFixed, rng)};
  return c;
}

// A message of about `chars` characters: Chinese prose with English words in
// it, or English prose, with now and then a number.
inline std::string message(const Corpus& c, std::mt19937& rng, size_t chars) {
  std::string s;
  // The language is chosen once per message. In a Chinese one, about a quarter of the words are
  // still English.
  const bool zh = rng() % 2 == 0;
  size_t n = 0;
  // Stops at the first word that reaches `chars`, so a message ends on a whole word and may run a
  // little over. Appended numbers and full stops are not counted.
  while (n < chars) {
    if (zh && rng() % 4 != 0) {
      const std::string& w = c.chinese.Draw(rng);
      s += w;
      n += Vocab::chars(w);
      if (rng() % 9 == 0) {
        s += "，";
        ++n;
      }
    } else {
      // Only English words get a space before them. Chinese words follow directly on what came
      // before, as in `修复 test部署`.
      if (!s.empty()) s += ' ';
      const std::string& w = c.english.Draw(rng);
      s += w;
      if (rng() % 30 == 0) s += std::to_string(rng() % 10000);
      if (!zh && rng() % 14 == 0) s += '.';
      n += w.size() + 1;
    }
  }
  return s;
}

// The log of the median is the mean of the underlying normal distribution, so half of the draws
// fall below `median`. With 60 and a sigma of 1, about two thirds lie between 22 and 163. `lo`
// must not exceed `hi`.
inline size_t lognormal(std::mt19937& rng, double median, double sigma, size_t lo, size_t hi) {
  std::lognormal_distribution<double> d(std::log(median), sigma);
  return std::clamp(static_cast<size_t>(d(rng)), lo, hi);
}

// UTC. The milliseconds are derived from the seconds to look varied yet stay repeatable:
// 1735787045 * 7 ends in 315, which gives `.315Z`.
inline std::string rfc3339(int64_t secs) {
  std::time_t t = secs;
  std::tm tm{};
  gmtime_r(&t, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:03}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, secs * 7 % 1000);
}

// --- Writing sessions -------------------------------------------------------

// One session: user asks, replies, and the tool calls and results that make
// up most of a real transcript.
inline void writeSession(const std::string& path, std::mt19937& rng, const Corpus* real, int64_t bytes,
                  int64_t t0) {
  std::ofstream out(path, std::ios::binary);
  int64_t written = 0, n = 0;
  const std::string filler(1500, 'x');
  int64_t t = t0;
  // `bytes` is a target, not a ceiling: the line that crosses it is still written whole.
  while (written < bytes) {
    std::string line;
    if (!real) {
      // A fixed cycle of five lines: a request, a tool call, its result and two replies, both from
      // the default case.
      switch (n % 5) {
        case 0:
          line = fmt::format(R"({{"type":"user","uuid":"u{}","timestamp":{},"message":{{"role":"user","content":{}}}}})",
                             n, t0 + n, vesk::jsx::Quote(sentence(rng, 12)));
          break;
        case 1:
          line = fmt::format(R"({{"type":"assistant","uuid":"a{}","timestamp":{},"message":{{"content":[{{"type":"tool_use","id":"t{}","name":"Bash","input":{{"command":"make"}}}}]}}}})",
                             n, t0 + n, n);
          break;
        case 2:
          // The filler goes between literal quotes without Quote, which works because a run of `x`
          // needs no JSON escaping.
          line = fmt::format(R"({{"type":"user","uuid":"r{}","timestamp":{},"message":{{"content":[{{"type":"tool_result","tool_use_id":"t{}","content":"{}"}}]}}}})",
                             n, t0 + n, n - 1, filler);
          break;
        default:
          line = fmt::format(R"({{"type":"assistant","uuid":"a{}","timestamp":{},"message":{{"content":[{{"type":"text","text":{}}}]}}}})",
                             n, t0 + n, vesk::jsx::Quote(sentence(rng, 40)));
      }
    } else {
      // Steps of 1 to 90 seconds, so times strictly rise within a session. They are written as
      // quoted strings here, while the 25-word corpus writes bare numbers.
      t += 1 + static_cast<int64_t>(rng() % 90);
      const std::string ts = vesk::jsx::Quote(rfc3339(t));
      // Out of 20: 2 requests, 4 replies, 7 tool calls and 7 results, or 10, 20, 35 and 35
      // percent.
      const unsigned pick = rng() % 20;
      if (pick < 2) {
        line = fmt::format(R"({{"type":"user","uuid":"u{}","timestamp":{},"message":{{"role":"user","content":{}}}}})",
                           n, ts, vesk::jsx::Quote(message(*real, rng, lognormal(rng, 60, 1.0, 4, 3000))));
      } else if (pick < 6) {
        line = fmt::format(R"({{"type":"assistant","uuid":"a{}","timestamp":{},"message":{{"content":[{{"type":"text","text":{}}}]}}}})",
                           n, ts, vesk::jsx::Quote(message(*real, rng, lognormal(rng, 250, 1.1, 10, 12000))));
      } else if (pick < 13) {
        line = fmt::format(R"({{"type":"assistant","uuid":"a{}","timestamp":{},"message":{{"content":[{{"type":"tool_use","id":"t{}","name":"Bash","input":{{"command":{}}}}}]}}}})",
                           n, ts, n, vesk::jsx::Quote(message(*real, rng, 40)));
      } else {
        // Results have a median of 1200 characters against 250 for replies and are more frequent,
        // so they make up most of the bytes.
        line = fmt::format(R"({{"type":"user","uuid":"r{}","timestamp":{},"message":{{"content":[{{"type":"tool_result","tool_use_id":"t{}","content":{}}}]}}}})",
                           n, ts, n - 1, vesk::jsx::Quote(message(*real, rng, lognormal(rng, 1200, 1.2, 10, 60000))));
      }
    }
    line += '\n';
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    written += static_cast<int64_t>(line.size());
    ++n;
  }
}


// Works on a copy, as the caller still matches its times to queries by position. 400 figures at
// 0.99 give index 396, and the clamp makes 1.0 the largest. `v` must not be empty.
inline double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

struct Probe {
  // Also a key: talkindex_bench runs its LIKE comparison only for the probe named `2-char`.
  std::string name;
  std::vector<std::string> queries;  // distinct, each searched once
};

// Distinct queries from `make` until `n` are found (or many tries failed).
inline std::vector<std::string> distinct(size_t n, const std::function<std::string()>& make) {
  std::set<std::string> seen;
  std::vector<std::string> out;
  // The limit, 20000 tries for 400 queries, ends the loop when `make` has fewer different values
  // than asked for. The result keeps the order of finding, not the set's.
  for (size_t tries = 0; out.size() < n && tries < n * 50; ++tries) {
    std::string q = make();
    if (!q.empty() && seen.insert(q).second) out.push_back(std::move(q));
  }
  return out;
}

// Percentiles of a few fixed queries say little: every kind gets this many
// different queries, at ranks spread over the whole vocabulary.
inline constexpr size_t kQueriesPerKind = 400;

// `c` must be the corpus the transcripts were written from, or the queries would look for words
// that are not there.
inline std::vector<Probe> realProbes(const Corpus& c, std::mt19937& rng) {
  const Vocab& en = c.english;
  const Vocab& zh = c.chinese;
  // Uniform, unlike Draw, so rare words are queried as often as common ones.
  auto rank = [&](const Vocab& v) { return static_cast<size_t>(rng() % v.Size()); };
  auto letters = [&](size_t n) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + rng() % 26);
    return s;
  };
  // The kinds are built in list order from one generator, so adding one changes the queries of
  // those after it. The absent terms start with `qx`: `qu` is the only syllable with a q, so no
  // vocabulary word contains them.
  return {
      {"2-char", distinct(kQueriesPerKind,
                          [&] { return rng() % 4 ? zh.WithLength(rank(zh), 2) : letters(2); })},
      {"3-char", distinct(kQueriesPerKind,
                          [&] { return rng() % 2 ? zh.WithLength(rank(zh), 3) : en.WithLength(rank(en), 3); })},
      {"8-char", distinct(kQueriesPerKind,
                          [&] {
                            switch (rng() % 3) {
                              case 0: return en.WithLength(rank(en), 8);
                              case 1: return zh.WithLength(rank(zh), 2) + " " + zh.WithLength(rank(zh), 3);
                              default: return en.WithLength(rank(en), 5) + " " + zh.WithLength(rank(zh), 2);
                            }
                          })},
      {"common", distinct(kQueriesPerKind,
                          [&] {
                            // The top 200 ranks hold all the hand-written English words and the
                            // commonest made-up ones. Half of the queries are a single word, the
                            // others a pair.
                            const size_t r = rng() % 200;
                            return rng() % 2 ? en.At(r) : en.At(r) + " " + en.At(rng() % 200);
                          })},
      {"absent", distinct(kQueriesPerKind, [&] { return "qx" + letters(4 + rng() % 4); })},
  };
}


}  // namespace vesk::benchcorpus
