#include "migrate/migrate.h"

#include <sys/inotify.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace vesk::migrate {
namespace {

namespace fs = std::filesystem;

// Counts the writes of format.json in a folder: each makes a temporary file
// of its own name (".format.json.<random>") and renames it over the file.
// Renames onto one name would be merged into one event.
class WriteCounter {
 public:
  explicit WriteCounter(const std::string& dir) : fd_(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) ::inotify_add_watch(fd_, dir.c_str(), IN_CREATE);
  }
  ~WriteCounter() {
    if (fd_ >= 0) ::close(fd_);
  }
  int Count() {
    int n = 0;
    alignas(inotify_event) char buf[64 << 10];
    for (ssize_t got; (got = ::read(fd_, buf, sizeof buf)) > 0;) {
      for (char* p = buf; p < buf + got;) {
        auto* e = reinterpret_cast<inotify_event*>(p);
        if (e->len > 0 && std::string_view(e->name).starts_with(".format.json.")) ++n;
        p += sizeof(inotify_event) + e->len;
      }
    }
    return n;
  }

 private:
  int fd_;
};

struct Outcome {
  std::string format;  // format.json afterwards ("<folder>" when it is one)
  int writes = 0;
  std::vector<std::string> lines;
};

Outcome run(const std::string& home, std::span<const Step> steps) {
  std::optional<WriteCounter> counter;
  if (fs::is_directory(home)) counter.emplace(home);
  Outcome out;
  RunIn(home, steps, [&](std::string_view line) { out.lines.emplace_back(line); });
  if (counter) out.writes = counter->Count();
  const std::string file = home + "/format.json";
  out.format = fs::is_directory(file) ? "<folder>" : testkit::ReadAll(file);
  return out;
}

// The copies of format.json kept aside in `home`, by their bytes.
std::vector<std::string> keptAside(const std::string& home) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(home))
    if (e.path().filename().string().starts_with("format.json.corrupt-")) out.push_back(testkit::ReadAll(e.path()));
  return out;
}

// Retired steps are recorded once, at the end of the walk; a file that does
// not decode is kept aside before it is replaced.
TEST(Migrate, TheRetiredTableOnlyMovesTheStepForward) {
  ASSERT_EQ(Steps().size(), 8u);
  struct Case {
    std::string name;
    std::optional<std::string> before;  // format.json's content; none: no file
    std::string after;
    int writes;
    std::vector<std::string> aside;
  } cases[] = {
      {"no file", std::nullopt, R"({"step":8})", 1, {}},
      {"already at the end", R"({"step":8})", R"({"step":8})", 0, {}},
      {"beyond the table", R"({"step":12})", R"({"step":12})", 0, {}},
      {"not JSON", "{step:", R"({"step":8})", 1, {"{step:"}},
      {"not an object", "[8]", R"({"step":8})", 1, {"[8]"}},
      {"not an integer step", R"({"step":"5"})", R"({"step":8})", 1, {R"({"step":"5"})"}},
      {"below 0", R"({"step":-3})", R"({"step":8})", 1, {}},
      {"half way", R"({"step":5})", R"({"step":8})", 1, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const std::string home = tmp.Path("home");
    fs::create_directory(home);
    testkit::WriteAll(home + "/config.json", "{}");
    if (c.before) testkit::WriteAll(home + "/format.json", *c.before);
    Outcome got = run(home, Steps());
    EXPECT_EQ(got.format, c.after);
    EXPECT_EQ(got.writes, c.writes);
    EXPECT_TRUE(got.lines.empty()) << got.lines.front();
    EXPECT_EQ(keptAside(home), c.aside);
    // Read as step 8 now: nothing more is written or kept aside.
    EXPECT_EQ(run(home, Steps()).writes, 0);
    EXPECT_EQ(keptAside(home).size(), c.aside.size());
  }
}

TEST(Migrate, AMissingHomeIsMadeOwnerOnly) {
  testkit::TempDir tmp;
  const std::string home = tmp.Path("a/home");
  Outcome got = run(home, Steps());
  EXPECT_EQ(got.format, R"({"step":8})");
  EXPECT_EQ(testkit::ModeOf(home) & 0777, 0700u);
  EXPECT_EQ(testkit::ModeOf(home + "/format.json") & 0777, 0600u);
}

TEST(Migrate, AFailedWriteStopsTheWalkWithOneLine) {
  testkit::TempDir tmp;
  const std::string home = tmp.Path("home");
  // Root writes through mode bits: a folder in the file's place refuses the rename.
  fs::create_directories(home + "/format.json/inside");
  int ran = 0;
  std::vector<Step> steps(3, Step{.Convert = [&](const std::string&) -> Status {
                                    ++ran;
                                    return {};
                                  }});
  testkit::WriteAll(home + "/config.json", "{}");
  Outcome got = run(home, steps);
  EXPECT_EQ(got.format, "<folder>");
  EXPECT_EQ(ran, 1);
  ASSERT_EQ(got.lines.size(), 2u);
  EXPECT_EQ(got.lines[0], "数据转换第 1 步：");
  EXPECT_TRUE(got.lines[1].starts_with("记不下数据转换做到了哪一步：")) << got.lines[1];
}

// Which steps run: each that has an action runs with config.json present,
// or without it when it says so and the home held earlier data; every other
// step is passed over for good.
TEST(Migrate, WhenAStepRuns) {
  struct Case {
    std::string name;
    bool config, sessions, format, withoutConfig;
    bool runs;
  } cases[] = {
      {"config.json", true, false, false, false, true},
      {"no config.json", false, true, true, false, false},
      {"no config.json, allowed, sessions.json", false, true, false, true, true},
      {"no config.json, allowed, format.json", false, false, true, true, true},
      {"no config.json, allowed, a fresh home", false, false, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testkit::TempDir tmp;
    const std::string home = tmp.path();
    if (c.config) testkit::WriteAll(home + "/config.json", "{}");
    if (c.sessions) testkit::WriteAll(home + "/sessions.json", "{}");
    if (c.format) testkit::WriteAll(home + "/format.json", "{}");
    std::vector<std::string> seen;
    std::vector<Step> steps = {{.Name = "1.0.0 试一步",
                                .ConvertWithLog = [&](const std::string& h, const LogFn& log) -> Status {
                                  seen.push_back(h);
                                  log("做了");
                                  return {};
                                },
                                .WithoutConfig = c.withoutConfig}};
    Outcome got = run(home, steps);
    EXPECT_EQ(got.format, R"({"step":1})");
    EXPECT_EQ(seen.size(), c.runs ? 1u : 0u);
    std::vector<std::string> want;
    if (c.runs) want = {"做了", "数据转换第 1 步：1.0.0 试一步"};
    EXPECT_EQ(got.lines, want);
    // A step passed over never comes back.
    EXPECT_EQ(run(home, steps).writes, 0);
  }
}

TEST(Migrate, AFailedStepWaitsForTheNextStart) {
  testkit::TempDir tmp;
  const std::string home = tmp.path();
  testkit::WriteAll(home + "/config.json", "{}");
  std::vector<int> done;
  bool broken = true;
  auto step = [&](int n) {
    return Step{.Name = "第" + std::to_string(n) + "项", .Convert = [&, n](const std::string& h) -> Status {
                  // Each step sees the one before it recorded.
                  EXPECT_EQ(testkit::ReadAll(h + "/format.json"), n == 1 ? "" : "{\"step\":" + std::to_string(n - 1) + "}");
                  if (n == 2 && broken) return Fail(Code::kIO, "磁盘满了");
                  done.push_back(n);
                  return {};
                }};
  };
  std::vector<Step> steps = {step(1), step(2), step(3)};
  Outcome first = run(home, steps);
  EXPECT_EQ(first.format, R"({"step":1})");
  EXPECT_EQ(first.lines, (std::vector<std::string>{"数据转换第 1 步：第1项", "数据转换第 2 步（第2项）没做完，下次启动再做：磁盘满了"}));
  broken = false;
  Outcome second = run(home, steps);
  EXPECT_EQ(second.format, R"({"step":3})");
  EXPECT_EQ(done, (std::vector<int>{1, 2, 3}));
  EXPECT_EQ(second.lines, (std::vector<std::string>{"数据转换第 2 步：第2项", "数据转换第 3 步：第3项"}));
}

}  // namespace
}  // namespace vesk::migrate
