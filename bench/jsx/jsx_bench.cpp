// Decode and encode speed on transcript-like JSON Lines.
//
//   jsx_bench [megabytes=50] [file]
//
// Writes a JSON Lines file of the given size (to `file`, else a temporary
// one), reads it back, decodes every line and encodes every decoded value
// again, and prints the throughput of each step (best of three runs).
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <unistd.h>

#include "jsx/jsx.h"

namespace {

using vesk::jsx::Decode;
using vesk::jsx::Marshal;
using vesk::jsx::Value;

// Builds one JSON object per call by pasting text together, without an encoder. Every fragment
// must therefore already be escaped as JSON, and none may hold a raw line feed, because `main`
// splits the file at those. All choices come from one seeded generator, so adding or moving a draw
// changes the lines that follow.
class LineMaker {
 public:
  explicit LineMaker(uint32_t seed) : rng_(seed) {}

  std::string line(uint64_t n) {
    std::string s;
    s.reserve(4096);
    // Drawn first although it is written last, so it uses up random numbers before the other
    // fields do.
    std::string uuid = id(36);
    s += R"({"parentUuid":")" + id(36) + R"(","isSidechain":false,"userType":"external",)";
    s += R"("cwd":"/home/user/projects/vesk","sessionId":")" + id(36) + R"(",)";
    s += R"("version":"1.0.)" + std::to_string(n % 90) + R"(","gitBranch":"main",)";
    // Each case must close the objects it opens and end with a comma, as the uuid field follows
    // directly.
    switch (pick(3)) {
      case 0:  // an assistant message with text and a tool call
        s += R"("type":"assistant","message":{"id":"msg_)" + id(24) +
             R"(","type":"message","role":"assistant","model":"model-large-4",)";
        s += R"("content":[{"type":"text","text":")" + prose(200 + pick(2000)) + R"("},)";
        s += R"({"type":"tool_use","id":"toolu_)" + id(24) +
             R"(","name":"Bash","input":{"command":"grep -rn \"needle\" src/ | head -n 20",)";
        s += R"("description":")" + prose(40 + pick(80)) + R"(","timeout":120000}}],)";
        // Dividing by 997.0 yields a number with a fraction, which to_string writes with six
        // decimals: 500 becomes 0.501505. The other counts are integers, so the number parser sees
        // both kinds.
        s += R"("stop_reason":null,"stop_sequence":null,"usage":{"input_tokens":)" +
             std::to_string(pick(100000)) + R"(,"cache_creation_input_tokens":)" +
             std::to_string(pick(5000)) + R"(,"cache_read_input_tokens":)" +
             std::to_string(pick(90000)) + R"(,"output_tokens":)" + std::to_string(pick(4000)) +
             R"(,"service_tier":"standard","cost":)" + std::to_string(pick(1000) / 997.0) + "}},";
        break;
      case 1:  // a tool result holding a file's text
        s += R"("type":"user","message":{"role":"user","content":[{"tool_use_id":"toolu_)" + id(24) +
             R"(","type":"tool_result","content":")" + code(500 + pick(6000)) +
             R"(","is_error":false}]},"toolUseResult":{"stdout":")" + code(100 + pick(800)) +
             R"(","stderr":"","interrupted":false,"isImage":false},)";
        break;
      default:  // a user prompt, escaped the way some writers do
        s += R"("type":"user","message":{"role":"user","content":")" + escapedProse(50 + pick(600)) +
             R"("},"isMeta":false,)";
        break;
    }
    // The offsets fix the width without padding: 10 to 59 for minutes and seconds, 100 to 999 for
    // milliseconds.
    s += R"("uuid":")" + uuid + R"(","timestamp":"2025-06-01T12:)" + std::to_string(10 + pick(50)) +
         ":" + std::to_string(10 + pick(50)) + R"(.)" + std::to_string(100 + pick(900)) + R"(Z"})";
    return s;
  }

 private:
  // Uniform over 0 to n - 1, both included. `n` must be at least 1, since n - 1 would wrap at
  // zero.
  size_t pick(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }

  std::string id(size_t len) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s(len, '0');
    for (auto& c : s) c = kHex[pick(16)];
    return s;
  }

  // Mixed English, Chinese and emoji, with quotes, backslashes and line feeds.
  std::string prose(size_t len) {
    // The entries are JSON source, not plain text: "\\n" puts a backslash and an n into the line,
    // which decode to a line feed. `len` is a minimum in bytes, and the last word may run past it.
    static const std::vector<std::string> words = {
        "the", "session", "transcript", "reads", "every", "line", "and", "keeps", "order",
        "\\\"quoted\\\"", "C:\\\\path\\\\file", "\\n", "\\t", "会话", "已经", "保存", "\U0001F600",
        "naïve", "value", "`code`", "<tag>", "&amp;", "2.5", "JSON", "\\u00e9t\\u00e9"};
    std::string s;
    while (s.size() < len) {
      s += words[pick(words.size())];
      s += ' ';
    }
    return s;
  }

  std::string escapedProse(size_t len) {
    static const std::vector<std::string> words = {
        "\\u8bf7", "\\u5e2e\\u6211", "\\u770b\\u770b", "fix", "the", "bug", "\\ud83d\\ude80",
        "\\u2014", "\\/api\\/hook", "\\r\\n", "\\b", "\\f", "test"};
    std::string s;
    while (s.size() < len) {
      s += words[pick(words.size())];
      s += ' ';
    }
    return s;
  }

  // Source text as a tool shows it: tabs, line feeds, quotes, numbered lines.
  std::string code(size_t len) {
    static const std::vector<std::string> lines = {
        "#include \\\"jsx/jsx.h\\\"", "\\tif (p_ >= end_) return eof();",
        "  for (const auto& [k, v] : entries_) copy->entries_.emplace_back(k, v);",
        "// 注释：保持键的顺序", "    return fail(\\\"JSON 格式不对\\\");", "}", "",
        "\\tout.append(\\\"\\\\\\\\u2028\\\");"};
    std::string s;
    int n = 1;
    while (s.size() < len) {
      s += std::to_string(n++) + "\\u2192" + lines[pick(lines.size())] + "\\n";
    }
    return s;
  }

  std::mt19937 rng_;
};

double seconds(std::chrono::steady_clock::time_point from) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - from).count();
}

}  // namespace

int main(int argc, char** argv) {
  size_t megabytes = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 50;
  std::string path;
  // A file named on the command line is overwritten and kept; the temporary one is removed once it
  // has been read.
  bool own = argc <= 2;
  if (own) {
    // Must be a writable array, because mkstemp replaces the X's in place. Its descriptor is
    // closed at once, as the file is reopened by name below.
    char tmpl[] = "/tmp/jsx-bench-XXXXXX";
    int fd = mkstemp(tmpl);
    if (fd < 0) {
      std::perror("mkstemp");
      return 1;
    }
    close(fd);
    path = tmpl;
  } else {
    path = argv[2];
  }

  {
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) {
      std::perror(path.c_str());
      return 1;
    }
    // The fixed seed lets runs of the same build measure the same text.
    LineMaker maker(42);
    size_t written = 0;
    // The size is checked before each line, so the file ends with a whole line and may pass the
    // target by part of one.
    for (uint64_t n = 0; written < megabytes << 20; ++n) {
      std::string l = maker.line(n);
      l.push_back('\n');
      std::fwrite(l.data(), 1, l.size(), f);
      written += l.size();
    }
    std::fclose(f);
  }

  std::string data;
  {
    FILE* f = std::fopen(path.c_str(), "rb");
    std::fseek(f, 0, SEEK_END);
    data.resize(static_cast<size_t>(std::ftell(f)));
    std::fseek(f, 0, SEEK_SET);
    size_t got = std::fread(data.data(), 1, data.size(), f);
    std::fclose(f);
    data.resize(got);
  }
  if (own) std::remove(path.c_str());

  // The views point into `data`, which must not be changed or resized from here on.
  std::vector<std::string_view> lines;
  for (size_t at = 0; at < data.size();) {
    size_t nl = data.find('\n', at);
    // Accepts a last line without a line feed. When the data does end in one, `at` reaches the
    // size and no empty line is added.
    if (nl == std::string::npos) nl = data.size();
    lines.push_back(std::string_view(data).substr(at, nl - at));
    at = nl + 1;
  }

  // Streaming, as transcript readers work: each line is decoded, encoded
  // again and dropped. Then decoding with every value kept alive.
  double bestDecode = 1e9, bestEncode = 1e9, bestKept = 1e9;
  size_t encodedBytes = 0;
  for (int run = 0; run < 3; ++run) {
    double decodeTime = 0, encodeTime = 0;
    // Reset for each run, so it ends up as the output of one pass and matches the time of a single
    // run.
    encodedBytes = 0;
    for (auto l : lines) {
      // The clock is read around each call, which keeps the loop, the sums and the freeing of `v`
      // and `text` at the end of the iteration out of both times.
      auto t0 = std::chrono::steady_clock::now();
      auto v = Decode(l);
      auto t1 = std::chrono::steady_clock::now();
      if (!v) {
        fmt::print(stderr, "decode failed: {}\n", v.error().message);
        return 1;
      }
      auto text = Marshal(*v);
      auto t2 = std::chrono::steady_clock::now();
      if (!text) {
        fmt::print(stderr, "encode failed: {}\n", text.error().message);
        return 1;
      }
      encodedBytes += text->size();
      decodeTime += std::chrono::duration<double>(t1 - t0).count();
      encodeTime += std::chrono::duration<double>(t2 - t1).count();
    }
    // The minimum of three runs is the one least disturbed by other work on the machine.
    bestDecode = std::min(bestDecode, decodeTime);
    bestEncode = std::min(bestEncode, encodeTime);

    std::vector<Value> values;
    values.reserve(lines.size());
    auto t0 = std::chrono::steady_clock::now();
    // Dereferenced unchecked because the loop above has already decoded these same lines. The
    // vector's storage is reserved before the clock starts, and the values are freed after it is
    // read.
    for (auto l : lines) values.push_back(*Decode(l));
    bestKept = std::min(bestKept, seconds(t0));
  }

  // MB means 2^20 bytes here. Decoding is rated by the input read and encoding by the text
  // produced, as the two sizes can differ: 50 MB of input in 0.25 s gives 200 MB/s.
  double mb = static_cast<double>(data.size()) / (1 << 20);
  double outMb = static_cast<double>(encodedBytes) / (1 << 20);
  fmt::print("{} lines, {:.1f} MB of JSON Lines\n", lines.size(), mb);
  fmt::print("decode, line by line:   {:4.0f} MB/s ({:.3f} s)\n", mb / bestDecode, bestDecode);
  fmt::print("encode, line by line:   {:4.0f} MB/s of output ({:.1f} MB, {:.3f} s)\n",
             outMb / bestEncode, outMb, bestEncode);
  fmt::print("decode, all values kept: {:3.0f} MB/s ({:.3f} s)\n", mb / bestKept, bestKept);
  return 0;
}
