// Indexes generated Claude Code transcripts in a temporary folder, then
// times searches. Prints the full-index rate, the index size and Search
// latency percentiles per kind of term.
//
//   talkindex_bench [MB] [--text=words|real] [--dir=DIR] [--query=Q ...]
//
// Every kind of term is timed over 400 distinct queries, each searched once.
// MB: transcript size (1024 by default). --text=words: the original corpus,
// every line drawn from 25 words, so every term matches nearly every row;
// --text=real (the default): Zipf-distributed English, identifiers, paths and
// Chinese words, messages of varied length, sessions of varied size.
// --dir keeps the corpus and the index in DIR; a later run with the same
// size and text reuses both (delete the index folder to time a new build).
// --query=Q (repeatable) times only the given queries, each 20 times (for
// profiling one slow query); --cap=N sets the rare-term cap.
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <sqlite3.h>

#include "jsx/jsx.h"
#include "talkindex/talkindex.h"
#include "corpus.h"

namespace ti = vesk::talkindex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

using namespace vesk::benchcorpus;

int64_t treeSize(const fs::path& p) {
  int64_t n = 0;
  std::error_code ec;
  for (auto& e : fs::recursive_directory_iterator(p, ec)) {
    if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
  }
  return n;
}

// The pages of the table of rows' last characters and its indexes.
int64_t tailBytes(const std::string& db) {
  sqlite3* h = nullptr;
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READONLY, nullptr) != SQLITE_OK) {
    sqlite3_close(h);
    return 0;
  }
  int64_t n = 0;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(h, "SELECT sum(pgsize) FROM dbstat WHERE name LIKE 'talk_tail%';", -1, &st,
                         nullptr) == SQLITE_OK &&
      sqlite3_step(st) == SQLITE_ROW)
    n = sqlite3_column_int64(st, 0);
  sqlite3_finalize(st);
  sqlite3_close(h);
  return n;
}

std::vector<Probe> wordsProbes(std::mt19937& rng) {
  // Pieces of the 25 words (and numbers), so most queries match most rows.
  auto piece = [&](size_t chars) {
    const std::string w = kWords[rng() % std::size(kWords)];
    const size_t n = std::count_if(w.begin(), w.end(), [](char ch) { return (ch & 0xC0) != 0x80; });
    if (n < chars) return w + std::to_string(rng() % 1000);
    // The byte offset of a character boundary.
    size_t start = rng() % (n - chars + 1), at = 0, count = 0;
    while (count < start) count += (w[++at] & 0xC0) != 0x80;
    size_t end = at, taken = 0;
    while (end < w.size() && taken < chars) {
      ++end;
      while (end < w.size() && (w[end] & 0xC0) == 0x80) ++end;
      ++taken;
    }
    return w.substr(at, end - at);
  };
  return {
      {"2-char", distinct(kQueriesPerKind, [&] { return piece(2); })},
      {"3-char", distinct(kQueriesPerKind, [&] { return piece(3); })},
      {"8-char", distinct(kQueriesPerKind, [&] { return piece(5) + std::to_string(rng() % 1000); })},
  };
}

}  // namespace

int main(int argc, char** argv) {
  int64_t totalMB = 1024;
  bool real = true;
  std::string keep;
  std::vector<std::string> only;
  ti::Tuning tuning;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a.starts_with("--query=")) {
      only.push_back(a.substr(8));
    } else if (a.starts_with("--cap=")) {
      tuning.searchRareCap = std::atoll(a.c_str() + 6);
    } else if (a == "--text=words") {
      real = false;
    } else if (a == "--text=real") {
      real = true;
    } else if (a.starts_with("--dir=")) {
      keep = a.substr(6);
    } else {
      totalMB = std::atoll(a.c_str());
    }
  }
  fs::path dir;
  if (keep.empty()) {
    std::string tmpl = (fs::temp_directory_path() / "vesk-index-bench-XXXXXX").string();
    dir = ::mkdtemp(tmpl.data());
  } else {
    dir = fs::path(keep) / fmt::format("{}-{}", real ? "real" : "words", totalMB);
  }
  const std::string root = (dir / "projects").string();
  std::mt19937 rng(7);
  std::optional<Corpus> corpus;
  if (real) corpus = makeCorpus(rng);

  std::vector<std::string> sids;
  if (!fs::exists(dir / "projects.done")) {
    fs::remove_all(root);
    int64_t left = totalMB << 20;
    for (int i = 0; left > 0; ++i) {
      const std::string sid = fmt::format("sess{:06d}-bench", i);
      const int64_t size =
          real ? static_cast<int64_t>(lognormal(rng, 1.5 * (1 << 20), 1.3, 20 << 10, 48 << 20))
               : int64_t{8} << 20;
      fs::create_directories(fs::path(root) / fmt::format("proj{}", i % 16));
      writeSession((fs::path(root) / fmt::format("proj{}", i % 16) / (sid + ".jsonl")).string(), rng,
                   real ? &*corpus : nullptr, std::min(size, left), 1735787045 + i * 100000);
      left -= size;
    }
    std::ofstream(dir / "projects.done") << "ok\n";
  }
  for (auto& e : fs::recursive_directory_iterator(root)) {
    if (e.path().extension() == ".jsonl") sids.push_back(e.path().stem().string());
  }
  std::sort(sids.begin(), sids.end());
  const int64_t input = treeSize(root);
  fmt::print("transcripts ({} text): {} sessions, {:.1f} MB\n", real ? "real" : "words", sids.size(),
             input / 1048576.0);

  const std::string db = (dir / "index" / "会话索引.sqlite").string();
  const bool reuse = fs::exists(db);
  auto index = ti::Index::New(db, root, {ti::ProjectDirSource([&] { return root; }, "claude")}, {}, tuning);
  const auto t0 = Clock::now();
  auto st = index->Full(vesk::Ctx::Background());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!st) fmt::print("full pass failed: {}\n", st.error().message);
  if (reuse) {
    fmt::print("index reused (pass over an unchanged corpus: {:.2f} s)\n", secs);
  } else {
    fmt::print("full index: {:.2f} s, {:.1f} MB/s\n", secs, input / 1048576.0 / secs);
  }
  fmt::print("index size: {:.1f} MB, of which the rows' last characters {:.1f} MB\n",
             treeSize(dir / "index") / 1048576.0, tailBytes(db) / 1048576.0);

  std::mt19937 queryRng(11);
  std::vector<Probe> probes = real ? realProbes(*corpus, queryRng) : wordsProbes(queryRng);
  if (!only.empty()) {
    probes.clear();
    for (const std::string& q : only) probes.push_back({q, std::vector<std::string>(20, q)});
  }
  // Terms shorter than a trigram are timed both ways: through the trigram
  // table and the rows' last characters, and as the LIKE scans they were.
  auto likeScans = ti::Index::New(db, root, {ti::ProjectDirSource([&] { return root; }, "claude")}, {},
                                  ti::Tuning{.shortTerms = false});
  std::vector<std::pair<std::string, ti::Index*>> plans = {{"", index.get()}};
  if (!std::getenv("VESK_BENCH_NO_LIKE")) plans.push_back({" (LIKE)", likeScans.get()});
  for (const auto& [plan, idx] : plans)
  for (const Probe& p : probes) {
    if (!plan.empty() && p.name != "2-char") continue;
    std::vector<double> ms;
    size_t hits = 0;
    for (const std::string& q : p.queries) {
      const auto s = Clock::now();
      auto r = idx->Search(vesk::Ctx::Background(), q, sids);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      if (!r) fmt::print("search failed: {}\n", r.error().message);
      if (r) hits += r->size();
    }
    const double n = static_cast<double>(ms.size());
    fmt::print("Search {:7}{}: {} distinct queries, p50 {:6.1f} ms, p99 {:6.1f} ms, max {:6.1f} ms, "
               "{:.0f} sessions hit on average\n",
               p.name, plan, ms.size(), pct(ms, 0.5), pct(ms, 0.99), *std::max_element(ms.begin(), ms.end()),
               hits / n);
    if (std::getenv("VESK_BENCH_VERBOSE")) {
      // The slowest queries of the kind.
      std::vector<size_t> order(ms.size());
      for (size_t i = 0; i < order.size(); ++i) order[i] = i;
      std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return ms[a] > ms[b]; });
      for (size_t i = 0; i < std::min<size_t>(5, order.size()); ++i)
        fmt::print("    {:>24}: {:6.1f} ms\n", p.queries[order[i]], ms[order[i]]);
    }
  }
  if (keep.empty()) {
    std::error_code ec;
    fs::remove_all(dir, ec);
  }
  return 0;
}
