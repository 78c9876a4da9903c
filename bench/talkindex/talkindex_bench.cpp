// Indexes generated Claude Code transcripts (1 GB by default, or the size in
// MB given as the first argument) in a temporary folder, then times searches.
// Prints the full-index rate, the index size and Search latency percentiles.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "jsx/jsx.h"
#include "talkindex/talkindex.h"

namespace ti = vesk::talkindex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

const char* kWords[] = {"build", "error", "test", "deploy", "config", "server", "client", "index",
                        "search", "memory", "thread", "socket", "parser", "render", "update",
                        "cache", "token", "stream", "buffer", "module", "修复", "测试用例", "编译错误",
                        "部署", "配置文件"};

std::string sentence(std::mt19937& rng, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (i) s += ' ';
    s += kWords[rng() % std::size(kWords)];
    if (rng() % 4 == 0) s += std::to_string(rng() % 1000);
  }
  return s;
}

// One session: user asks, replies, and the tool calls and results that make
// up most of a real transcript.
void writeSession(const std::string& path, std::mt19937& rng, int64_t bytes, int64_t t0) {
  std::ofstream out(path, std::ios::binary);
  int64_t written = 0, n = 0;
  const std::string filler(1500, 'x');
  while (written < bytes) {
    const std::string ts = fmt::format("\"{}\"", t0 + n);
    std::string line;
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
        line = fmt::format(R"({{"type":"user","uuid":"r{}","timestamp":{},"message":{{"content":[{{"type":"tool_result","tool_use_id":"t{}","content":"{}"}}]}}}})",
                           n, t0 + n, n - 1, filler);
        break;
      default:
        line = fmt::format(R"({{"type":"assistant","uuid":"a{}","timestamp":{},"message":{{"content":[{{"type":"text","text":{}}}]}}}})",
                           n, t0 + n, vesk::jsx::Quote(sentence(rng, 40)));
    }
    (void)ts;
    line += '\n';
    out.write(line.data(), static_cast<std::streamsize>(line.size()));
    written += static_cast<int64_t>(line.size());
    ++n;
  }
}

int64_t treeSize(const fs::path& p) {
  int64_t n = 0;
  for (auto& e : fs::recursive_directory_iterator(p)) {
    if (e.is_regular_file()) n += static_cast<int64_t>(e.file_size());
  }
  return n;
}

double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t totalMB = argc > 1 ? std::atoll(argv[1]) : 1024;
  std::string tmpl = (fs::temp_directory_path() / "vesk-index-bench-XXXXXX").string();
  const fs::path dir = ::mkdtemp(tmpl.data());
  const std::string root = (dir / "projects").string();
  std::mt19937 rng(7);
  const int64_t perSession = 8 << 20;
  const int sessions = static_cast<int>(std::max<int64_t>(1, (totalMB << 20) / perSession));
  std::vector<std::string> sids;
  for (int i = 0; i < sessions; ++i) {
    const std::string sid = fmt::format("sess{:06d}-bench", i);
    fs::create_directories(fs::path(root) / fmt::format("proj{}", i % 16));
    writeSession((fs::path(root) / fmt::format("proj{}", i % 16) / (sid + ".jsonl")).string(), rng,
                 perSession, 1735787045 + i * 100000);
    sids.push_back(sid);
  }
  const int64_t input = treeSize(root);

  const std::string db = (dir / "index" / "会话索引.sqlite").string();
  auto index = ti::Index::New(db, root, {ti::ProjectDirSource([&] { return root; }, "claude")}, {});
  const auto t0 = Clock::now();
  auto st = index->Full(vesk::agent::Ctx::Background());
  const double secs = std::chrono::duration<double>(Clock::now() - t0).count();
  if (!st) fmt::print("full pass failed: {}\n", st.error().message);
  const int64_t indexSize = treeSize(dir / "index");
  fmt::print("transcripts: {} sessions, {:.1f} MB\n", sessions, input / 1048576.0);
  fmt::print("full index: {:.2f} s, {:.1f} MB/s\n", secs, input / 1048576.0 / secs);
  fmt::print("index size: {:.1f} MB\n", indexSize / 1048576.0);

  struct Probe {
    const char* name;
    std::vector<std::string> queries;
  } probes[] = {
      {"2-char", {"修复", "部署", "ab", "zq"}},
      {"3-char", {"err", "sea", "测试用", "mem"}},
      {"8-char", {"deploy12", "config99", "编译错误 修复", "socket 4"}},
  };
  for (const Probe& p : probes) {
    std::vector<double> ms;
    for (int i = 0; i < 40; ++i) {
      const auto s = Clock::now();
      auto r = index->Search(vesk::agent::Ctx::Background(), p.queries[i % p.queries.size()], sids);
      ms.push_back(std::chrono::duration<double, std::milli>(Clock::now() - s).count());
      if (!r) fmt::print("search failed: {}\n", r.error().message);
    }
    fmt::print("Search {}: p50 {:.1f} ms, p99 {:.1f} ms\n", p.name, pct(ms, 0.5), pct(ms, 0.99));
  }
  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
