// Times the two file-service calls that touch the most paths: `Stats` (the
// "files" action) over 60 pasted files, each needing the mention right,
// against an 8 MiB transcript tail that names them all, the last one at its
// very end; and `ListDirs` over a folder of 5,000 sub-folders. Prints the
// median and the slowest of the runs.
// Usage: files_bench [runs]   (default 15)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "files/files.h"
#include "jsx/jsx.h"
#include "testkit/testkit.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;
namespace files = vesk::files;
namespace jsx = vesk::jsx;

double ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

template <class F>
void timeIt(const char* name, int runs, double target, F&& f) {
  std::vector<double> t;
  for (int i = 0; i < runs; ++i) {
    auto start = Clock::now();
    f();
    t.push_back(ms(Clock::now() - start));
  }
  std::sort(t.begin(), t.end());
  fmt::print("{:<44} median {:8.1f} ms   max {:8.1f} ms   target {:.0f} ms\n", name, t[t.size() / 2], t.back(),
             target);
}

}  // namespace

int main(int argc, char** argv) {
  const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  vesk::testkit::TempDir tmp;
  const std::string root = fs::canonical(tmp.path()).string();
  const std::string home = root + "/home/u", data = root + "/data", ws = home + "/code/app";
  vesk::testkit::ScopedEnv env("HOME", home);
  env.Set("VESK_HOME", data.c_str());
  fs::create_directories(ws);
  fs::create_directories(data + "/pasted");

  // 60 pasted files, and a transcript tail of tool calls about other files
  // that names each pasted one somewhere, the last at the end.
  jsx::List paths;
  std::vector<std::string> pasted;
  for (int i = 0; i < 60; ++i) {
    pasted.push_back(tmp.Write(fmt::format("data/pasted/shot-{:03}.png", i), "\x89PNG\r\n\x1a\nbytes"));
    paths.emplace_back(pasted.back());
  }
  std::string tail;
  for (int line = 0; tail.size() < (size_t{8} << 20); ++line) {
    tail += fmt::format(R"({{"type":"assistant","message":{{"content":[{{"type":"tool_use","name":"Read",)"
                        R"("input":{{"file_path":"{}/src/module{}/file{}.cpp"}}}}]}},"uuid":"u{}"}})"
                        "\n",
                        ws, line % 97, line, line);
    if (line % 700 == 0 && line / 700 < 59) tail += fmt::format(R"({{"text":"看 {}"}})" "\n", pasted[line / 700]);
  }
  tail += fmt::format(R"({{"text":"最后是 {}"}})" "\n", pasted[59]);
  files::Files f(data);
  const files::MentionSource m{.Load = [&] { return tail; }, .sid = "session-one"};
  size_t rows = 0;
  timeIt("files: 60 pasted paths, 8 MiB tail", runs, 100, [&] {
    rows = f.Stats(jsx::Value(paths), ws, m).size();
  });
  if (rows != 60) fmt::print("  (expected 60 rows, got {})\n", rows);

  const std::string many = ws + "/many";
  for (int i = 0; i < 5000; ++i) fs::create_directories(fmt::format("{}/dir{:05}", many, i));
  size_t listed = 0;
  timeIt("dirs: a folder of 5,000 sub-folders", runs, 300, [&] {
    auto l = f.ListDirs(many);
    listed = l ? l->dirs.size() : 0;
  });
  if (listed != 500) fmt::print("  (expected 500 listed, got {})\n", listed);
  return 0;
}
