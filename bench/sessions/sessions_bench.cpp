// Loads, changes and saves a session list of 10,000 entries and prints the
// time per load and per save. Also checks that a save rewrites only
// `sessions.json`: no other file of the data home appears or changes.
#include <stdlib.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>

#include <fmt/format.h>

#include "sessions/list.h"

namespace {

using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

constexpr int kEntries = 10000;
constexpr int kSaves = 50;

double msSince(Clock::time_point t) {
  return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

struct FileState {
  std::string name;
  uintmax_t size;
  int64_t mtimeNs;
};

std::vector<FileState> snapshot(const std::string& dir) {
  std::vector<FileState> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    struct stat st {};
    ::stat(e.path().c_str(), &st);
    out.push_back({e.path().filename().string(), static_cast<uintmax_t>(st.st_size),
                   static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec});
  }
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.name < b.name; });
  return out;
}

}  // namespace

int main() {
  using namespace vesk::sessions;
  std::string tmpl = (fs::temp_directory_path() / "vesk-bench-sessions-XXXXXX").string();
  const std::string home = ::mkdtemp(tmpl.data());

  {
    auto seed = New(home);
    auto st = seed->Update([](Entries& m) {
      for (int i = 0; i < kEntries; ++i) {
        m[fmt::format("019a{:08x}-session-{}", i * 2654435761u, i)] = Entry{
            .title = fmt::format("会话 {} 修复登录页面的样式问题", i),
            .workspace = fmt::format("/home/user/code/project-{}", i % 50),
            .parent = i % 7 == 0
                          ? ""
                          : fmt::format("019a{:08x}-session-{}", (i - 1) * 2654435761u, i - 1),
            .added = 1.7e12 + i,
            .agent = i % 3 == 0 ? "codex" : "",
            .model = "opus",
            .effort = "high"};
      }
      return true;
    });
    if (!st) {
      std::fprintf(stderr, "seed failed: %s\n", st.error().message.c_str());
      return 1;
    }
  }
  // A neighbour file that a save must leave alone.
  {
    auto f = std::fopen((home + "/order.json").c_str(), "w");
    std::fputs("{\"order\":[]}", f);
    std::fclose(f);
  }
  const auto fileSize = fs::file_size(File(home));

  auto t0 = Clock::now();
  auto list = New(home);
  const size_t loaded = list->All().size();
  const double loadMs = msSince(t0);

  const auto before = snapshot(home);
  double totalMs = 0;
  for (int i = 0; i < kSaves; ++i) {
    auto t = Clock::now();
    auto st = list->Update([i](Entries& m) {
      auto it = m.begin();
      std::advance(it, (i * 197) % kEntries);
      it->second.title = fmt::format("改过的标题 {}", i);
      return true;
    });
    totalMs += msSince(t);
    if (!st) {
      std::fprintf(stderr, "save failed: %s\n", st.error().message.c_str());
      return 1;
    }
  }
  const auto after = snapshot(home);

  bool onlyOneFile = before.size() == after.size();
  for (size_t i = 0; onlyOneFile && i < before.size(); ++i) {
    if (before[i].name != after[i].name)
      onlyOneFile = false;
    else if (before[i].name != "sessions.json" &&
             (before[i].size != after[i].size || before[i].mtimeNs != after[i].mtimeNs))
      onlyOneFile = false;
  }

  std::printf("entries: %zu, file: %.1f KiB\n", loaded, static_cast<double>(fileSize) / 1024.0);
  std::printf("load (first operation): %.2f ms\n", loadMs);
  std::printf("save (one change, whole file, fsync): %.2f ms per save over %d saves\n",
              totalMs / kSaves, kSaves);
  std::printf("files rewritten besides sessions.json: %s\n", onlyOneFile ? "none" : "SOME (fault)");

  fs::remove_all(home);
  return onlyOneFile && loaded == kEntries ? 0 : 1;
}
