// Times the two file-service calls that touch the most paths: `Stats` (the
// "files" action) over 60 pasted files, each needing the mention right,
// against an 8 MiB transcript tail that names them all, the last one at its
// very end; and `ListDirs` over a folder of 5,000 sub-folders. Prints the
// median and the slowest of the runs. Then the picture variants: a
// 4000x3000 JPEG's thumbnail and a 1600x900 screenshot's preview; and the
// tree listing of a folder of 10,000 files.
// Usage: files_bench [runs]   (default 15)
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "files/files.h"
#include "files/picture.h"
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

  // Picture variants, uncached: a camera photo's thumbnail and a
  // screenshot's preview.
  files::Picture photo{.w = 4000, .h = 3000, .px = std::vector<uint8_t>(4000u * 3000 * 4)};
  for (int y = 0; y < photo.h; ++y)
    for (int x = 0; x < photo.w; ++x) {
      uint8_t* p = photo.At(x, y);
      p[0] = static_cast<uint8_t>(x * 255 / photo.w + (x * 31 + y * 17) % 23);
      p[1] = static_cast<uint8_t>(y * 255 / photo.h + (x * 7 ^ y * 13) % 19);
      p[2] = static_cast<uint8_t>((x + y) % 256);
      p[3] = 255;
    }
  const std::string jpeg = *files::EncodeJPEG(photo, 90);
  std::string made;
  timeIt("thumb: a 4000x3000 JPEG", runs, 150, [&] {
    made = files::resizeImage(jpeg, "image/jpeg", "thumb").value_or(std::pair<std::string, std::string>()).first;
  });
  if (files::PictureSize(made) != std::pair(960, 720)) fmt::print("  (no 960x720 thumbnail)\n");
  // A screenshot: flat panels, text-like strokes and a gradient bar.
  files::Picture shot{.w = 1600, .h = 900, .px = std::vector<uint8_t>(1600u * 900 * 4)};
  for (int y = 0; y < shot.h; ++y)
    for (int x = 0; x < shot.w; ++x) {
      uint8_t* p = shot.At(x, y);
      const bool stroke = y % 18 < 2 && x % 9 < 6 && x > 300;
      const uint8_t panel = x < 300 ? 40 : 250;
      const uint8_t v = y < 40 ? static_cast<uint8_t>(x * 255 / shot.w) : stroke ? 20 : panel;
      p[0] = v;
      p[1] = v;
      p[2] = static_cast<uint8_t>(y < 40 ? 200 : v);
      p[3] = 255;
    }
  std::string png = *files::EncodePNG(shot);
  // Past the preview threshold, as a real screenshot with its anti-aliasing is.
  png.append(300'000 - std::min<size_t>(png.size(), 300'000), '\0');
  std::string type;
  timeIt("preview: a 1600x900 screenshot", runs, 250, [&] {
    auto got = files::resizeImage(png, "image/png", "preview");
    type = got ? got->second : "none";
  });
  fmt::print("  (preview type {})\n", type);

  // A project folder of 10,000 files listed for the files pane (the first
  // 500 of the full order are shown).
  const std::string tree = ws + "/big-tree";
  fs::create_directories(tree);
  for (int i = 0; i < 10000; ++i) std::fclose(std::fopen(fmt::format("{}/file-{:05}.txt", tree, i).c_str(), "w"));
  size_t shown = 0;
  timeIt("tree: a folder of 10,000 files", runs, 300, [&] {
    auto l = f.ListTree(ws, "big-tree", {});
    shown = l ? l->entries.size() : 0;
  });
  fmt::print("  ({} entries shown)\n", shown);
  return 0;
}
