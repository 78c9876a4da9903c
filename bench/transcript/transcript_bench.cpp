// Generates a large Claude Code transcript (mostly tool calls and results,
// some inline images) in a temporary folder and reports: the time to read the
// last page, the forward scan rate and the peak resident memory while paging.
// Usage: transcript_bench [megabytes]   (default 500)
#include <stdlib.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "jsx/jsx.h"
#include "transcript/scan.h"
#include "transcript/transcript.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace tr = vesk::transcript;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// The high-water mark of the whole process, in KiB on Linux. It never falls, so a later reading
// includes everything that ran before it.
long peakRSSKiB() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

std::string base64(const std::string& in) {
  static const char* a = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve(in.size() * 4 / 3 + 4);
  size_t i = 0;
  for (; i + 2 < in.size(); i += 3) {
    // Packs three bytes into 24 bits and reads them back as four 6-bit indexes: 89 50 4E starts
    // with 0x89504E >> 18 = 34, the letter `i`. The uint8_t casts matter where char is signed,
    // because 0x89 would otherwise extend to a negative number.
    uint32_t v = (uint8_t(in[i]) << 16) | (uint8_t(in[i + 1]) << 8) | uint8_t(in[i + 2]);
    out += a[v >> 18];
    out += a[(v >> 12) & 63];
    out += a[(v >> 6) & 63];
    out += a[v & 63];
  }
  return out;
}

// Text that looks like source code or command output (quotes, tabs, line breaks, some CJK).
std::string sourceText(std::mt19937& rng, size_t bytes) {
  // The quotes, tabs, line breaks and backslashes need escapes in JSON, so the quoted text in the
  // transcript is longer than the size asked for.
  static const char* words[] = {"func",  "return", "if",   "err",   "nil", "\"path\"", "\t",
                                "\n",    "{",      "}",    "value", "测试", "数据",    "x := 1",
                                "//",    "import", "fmt.", "ok",    "\\",  "<div>",  "&&"};
  std::string s;
  s.reserve(bytes + 16);
  // `bytes` is a minimum. The last token and its space add at most 6 bytes beyond it, which the 16
  // spare bytes reserved above cover without a reallocation.
  while (s.size() < bytes) {
    s += words[rng() % (sizeof(words) / sizeof(words[0]))];
    s += ' ';
  }
  return s;
}

std::string ts(int64_t k) {
  // One second per line number.
  int64_t sec = 1735689600 + k;
  // The day is a remainder, not a calendar calculation, so it stays within 01 to 28: for k = 0 the
  // day count is 20089, and 20089 % 28 = 13 gives day 14. It starts again at 01 after day 28.
  return fmt::format("2025-01-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}Z", 1 + (sec / 86400) % 28,
                     (sec / 3600) % 24, (sec / 60) % 60, sec % 60, k % 1000);
}

// `message` is inserted as it is and must already be valid JSON. The line break is part of the
// result, so callers add none. The uuid is built from k + 1 and the time from k.
std::string envelope(const char* type, int64_t k, const std::string& message) {
  return fmt::format(
      R"({{"parentUuid":"{:08x}-aaaa-bbbb-cccc-dddddddddddd","isSidechain":false,"userType":"external",)"
      R"("cwd":"/home/me/proj","sessionId":"5f1c2d3e-0000-1111-2222-333344445555","version":"2.0.14",)"
      R"("type":"{}","message":{},"uuid":"{:08x}-1111-2222-3333-444444444444","timestamp":"{}"}})"
      "\n",
      k, type, message, k + 1, ts(k));
}

// The fixed seed makes runs of one build with the same target write the same transcript, so their
// timings can be compared.
void generate(const std::string& path, int64_t target) {
  std::mt19937 rng(42);
  FILE* f = std::fopen(path.c_str(), "wb");
  // The explicit length is needed because the literal contains zero bytes; without it the string
  // would end at the first one.
  std::string image = std::string("\x89PNG\r\n\x1a\n\0\0\0\x0dIHDR\0\0\x05\0\0\0\x03\x20\x08\x06\0\0\0", 29);
  image += std::string(200 << 10, '\x5a');
  // Encoded once, before the loop, and reused for each image line. Base64 turns 3 bytes into 4, so
  // the 200 KiB become about 273,000 characters on one line.
  const std::string imageData = base64(image);
  int64_t written = 0;
  int64_t k = 0;
  while (written < target) {
    std::string line;
    int kind = static_cast<int>(rng() % 100);
    // Percentages by range: 3 requests, 12 replies, 35 tool calls and 42 results. Of the last 8,
    // half a percent are images and the other 7.5 are progress lines.
    if (kind < 3) {
      line = envelope("user", k, R"({"role":"user","content":)" + vesk::jsx::Quote(sourceText(rng, 300)) + "}");
    } else if (kind < 15) {
      line = envelope("assistant", k,
                      fmt::format(R"({{"id":"msg_{}","type":"message","role":"assistant","model":"claude-x",)"
                                  R"("content":[{{"type":"text","text":{}}}],"usage":{{"input_tokens":3,"output_tokens":{}}}}})",
                                  k, vesk::jsx::Quote(sourceText(rng, 600)), k % 900));
    } else if (kind < 50) {
      static const char* tools[] = {"Read", "Bash", "Edit", "Grep"};
      std::string input =
          fmt::format(R"({{"file_path":"/home/me/proj/src/file{}.go","command":"go test ./...","old_string":{},"new_string":{}}})",
                      k, vesk::jsx::Quote(sourceText(rng, 400)), vesk::jsx::Quote(sourceText(rng, 400)));
      line = envelope("assistant", k,
                      fmt::format(R"({{"id":"msg_{}","role":"assistant","content":[{{"type":"tool_use","id":"toolu_{}","name":"{}","input":{}}}]}})",
                                  k, k, tools[rng() % 4], input));
    } else if (kind < 92) {
      // 1000 to 12999 bytes before escaping, which makes results the bulk of the file.
      size_t size = 1000 + rng() % 12000;
      // Refers to the id built from the previous line number, as tool calls use their own `k` in
      // `toolu_`.
      line = envelope("user", k,
                      fmt::format(R"({{"role":"user","content":[{{"tool_use_id":"toolu_{}","type":"tool_result","content":{},"is_error":false}}]}})",
                                  k - 1, vesk::jsx::Quote(sourceText(rng, size))));
    } else if (kind < 92 || (kind == 92 && rng() % 2 == 0)) {
      line = envelope("user", k,
                      fmt::format(R"({{"role":"user","content":[{{"tool_use_id":"toolu_{}","type":"tool_result","content":[)"
                                  R"({{"type":"image","source":{{"type":"base64","media_type":"image/png","data":"{}"}}}}]}}]}})",
                                  k - 1, imageData));
    } else {
      // Built without envelope, so it has no uuid or message and must bring its own line break.
      line = fmt::format(R"({{"type":"progress","data":{{"type":"hook_progress","hookEvent":"PostToolUse"}},"timestamp":"{}"}})"
                         "\n",
                         ts(k));
    }
    std::fwrite(line.data(), 1, line.size(), f);
    written += static_cast<int64_t>(line.size());
    ++k;
  }
  // Flushes the buffered tail. main takes the file's size and reads it right afterwards, and would
  // otherwise miss the end.
  std::fclose(f);
}

}  // namespace

int main(int argc, char** argv) {
  const int64_t megabytes = argc > 1 ? std::atoll(argv[1]) : 500;
  // mkdtemp writes the final name over the X characters in place, so the template has to be a
  // modifiable string.
  std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-transcript-bench-XXXXXX").string();
  const std::string dir = ::mkdtemp(tmpl.data());
  const std::string path = dir + "/bench.jsonl";

  auto t0 = Clock::now();
  generate(path, megabytes << 20);
  // The real size, which can exceed the target by part of a line. The scan rates are computed from
  // it.
  const int64_t size = static_cast<int64_t>(std::filesystem::file_size(path));
  std::printf("generated %.1f MB in %.0f ms\n", size / 1048576.0, ms(Clock::now() - t0));
  // Taken before any reading, because generating has already raised the peak. If the figure after
  // paging is no higher, paging needed no more than generating did.
  const long rssBefore = peakRSSKiB();

  // Last page: the web app's first read of a thread.
  std::vector<double> times;
  size_t rows = 0;
  // An odd number of runs, so that times[10] of the sorted list is the exact median.
  for (int k = 0; k < 21; ++k) {
    auto t = Clock::now();
    tr::Page p = tr::ReadPage("claude", path, -1, 0, 200);
    times.push_back(ms(Clock::now() - t));
    rows = p.Items.size();
  }
  std::sort(times.begin(), times.end());
  std::printf("last page (200 rows, got %zu): median %.2f ms, min %.2f ms  [target < 20 ms]\n", rows,
              times[times.size() / 2], times[0]);

  // Scrolling back: 100 pages of 200 rows.
  auto t = Clock::now();
  // -1 starts at the end of the file, as in the last-page test. Each page's Start then becomes the
  // next upper bound, so the loop walks backwards page by page.
  int64_t before = -1;
  int pages = 0;
  for (; pages < 100; ++pages) {
    tr::Page p = tr::ReadPage("claude", path, before, 0, 200);
    // The page that reaches the start of the file ends the loop without being counted. `pages` can
    // therefore be 0 for a small file, which is why the average divides by at least 1.
    if (p.Start <= 0) break;
    before = p.Start;
  }
  double pagingMs = ms(Clock::now() - t);
  std::printf("paged back %d pages in %.0f ms (%.2f ms a page), reached offset %.1f MB\n", pages, pagingMs,
              pagingMs / std::max(pages, 1), before / 1048576.0);
  std::printf("peak RSS while paging: %.1f MB (after generating: %.1f MB)  [target < 64 MB]\n",
              peakRSSKiB() / 1024.0, rssBefore / 1024.0);

  // Forward scan: every row of the file, in 32 MiB ranges so rows are not all kept.
  {
    vesk::Result<tr::File> f = tr::File::Open(path);
    auto t1 = Clock::now();
    size_t all = 0;
    int64_t from = 0;
    // Each range starts where the previous one said to resume, not at a fixed 32 MiB step, as a
    // boundary can fall inside a line. The items are released after each round.
    while (from < size) {
      tr::Range r = tr::readRange("claude", *f, path, from, std::min(size, from + (32 << 20)), false);
      all += r.items.size();
      // Without progress the same range would be read forever.
      if (r.next <= from) break;
      from = r.next;
    }
    double sec = ms(Clock::now() - t1) / 1000;
    std::printf("forward scan (rows): %zu rows, %.0f MB/s  [target >= 300 MB/s]\n", all, size / 1048576.0 / sec);
  }
  {
    auto t1 = Clock::now();
    tr::AskScan s = tr::ScanAsks("claude", path, 0, 0);
    double sec = ms(Clock::now() - t1) / 1000;
    std::printf("forward scan (user requests): %zu requests, %.0f MB/s\n", s.asks.size(), size / 1048576.0 / sec);
  }
  // Covers the generation, the paging and both scans, since the peak is never reset.
  std::printf("peak RSS at the end: %.1f MB\n", peakRSSKiB() / 1024.0);

  std::filesystem::remove_all(dir);
  return 0;
}
