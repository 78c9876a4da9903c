/*
 * Tests path lookup, time scaling, typed reads and file updates against real files under a
 * temporary home. The fixture points the environment at that home before a test body runs, and
 * since the code reads variables at call time, a test can change one midway and see the effect at
 * once. The update tests compare exact file bytes and folder listings, so a stray temporary file
 * or a changed layout fails them. Faults are injected through a hook in the file layer, and the
 * last test runs a reader thread against a series of updates.
 */
#include "config/config.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/files.h"
#include "config/testing.h"
#include "testkit/testkit.h"

namespace vesk::config {
namespace {

using namespace std::chrono_literals;
using testkit::LogCapture;
using testkit::ModeOf;
using testkit::Names;
using testkit::ReadAll;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::WriteAll;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// A user home and a data home of its own for each test.
class ConfigTest : public ::testing::Test {
 protected:
  // Clears variables the developer's shell may have set, which would otherwise change the results.
  // `VESK_HOME` differs from the default home under `HOME`, so tests start out isolated and Tick
  // may scale.
  void SetUp() override {
    env_.Set("HOME", home_.path().c_str());
    env_.Set("XDG_DATA_HOME", nullptr);
    env_.Set("VESK_HOME", (home_ / "data").c_str());
    env_.Set("VESK_TEST_TICK", nullptr);
    env_.Set("VESK_TLS_HOST", nullptr);
  }
  std::string dataHome() const { return home_ / "data"; }
  std::string configFile() const { return home_ / "data/config.json"; }

  // Bad JSON is reported as a test failure but still yields an empty `Config`, so callers need no
  // null check.
  static std::unique_ptr<Config> fromJSON(std::string_view text) {
    auto v = jsx::Decode(text);
    EXPECT_TRUE(v) << text;
    return std::make_unique<Config>(v ? v->ObjectRef() : nullptr);
  }

  TempDir home_;
  ScopedEnv env_;
};

TEST_F(ConfigTest, HomeFolders) {
  env_.Set("VESK_HOME", " /x//y/ ");  // used exactly as set
  EXPECT_EQ(Home(), " /x//y/ ");
  env_.Set("VESK_HOME", "");
  EXPECT_EQ(Home(), home_ / ".local/share/vesk");
  EXPECT_EQ(DefaultHome(), home_ / ".local/share/vesk");

  // The trailing slash disappears because the joined path is cleaned.
  env_.Set("XDG_DATA_HOME", "/srv/data/");
  EXPECT_EQ(Home(), "/srv/data/vesk");
  env_.Set("XDG_DATA_HOME", "relative/data");  // not absolute: ignored
  EXPECT_EQ(Home(), home_ / ".local/share/vesk");
}

TEST_F(ConfigTest, UserHome) {
  // Trimming leaves "/home/u//work/../"; cleaning then drops the empty part and lets ".." cancel
  // "work".
  env_.Set("HOME", " /home/u//work/../ \n");
  EXPECT_EQ(UserHome(), "/home/u");
  // Unusable HOME values fall back to the account's home.
  std::string accountHome;
  // With `HOME` unset the password database decides. Its value depends on the machine, so it is
  // recorded here and compared below instead of being written out.
  env_.Set("HOME", nullptr);
  accountHome = UserHome();
  EXPECT_THAT(accountHome, StartsWith("/"));
  for (const char* bad : {"", "   ", "relative/home"}) {
    env_.Set("HOME", bad);
    EXPECT_EQ(UserHome(), accountHome) << "HOME=" << bad;
  }
}

TEST_F(ConfigTest, Isolated) {
  const std::string def = home_ / ".local/share/vesk";
  // The default folder must exist, since the identity check needs a successful stat on both sides.
  std::filesystem::create_directories(def);
  std::filesystem::create_directories(home_ / "other");
  std::filesystem::create_directory_symlink(def, home_ / "link");
  struct Named {
    std::string vesk;
    bool want;
  } named[] = {
      {def, false},
      {def + "/", false},              // cleaned before comparing
      {def + "/./", false},
      {home_ / "link", false},          // same folder by identity
      {home_ / "other", true},
      {home_ / "missing", true},        // does not exist
      {home_ / ".local/share/Vesk", true},  // names compare case-sensitively
  };
  env_.Set("VESK_HOME", nullptr);
  EXPECT_FALSE(Isolated());
  env_.Set("VESK_HOME", "");
  EXPECT_FALSE(Isolated());
  for (const auto& c : named) {
    env_.Set("VESK_HOME", c.vesk.c_str());
    EXPECT_EQ(Isolated(), c.want) << c.vesk;
  }
}

TEST_F(ConfigTest, TickScalesOnlyInIsolatedHome) {
  std::filesystem::create_directories(dataHome());
  // "+100" passes because the parser takes a sign, while " 100" and "100ms" fail on a character
  // that is not a digit. "1000" and "0" parse but lie outside 1 to 999, and the twenty-digit value
  // is stopped by the overflow check.
  struct Case {
    const char* tick;
    std::chrono::nanoseconds want;
  } cases[] = {
      {nullptr, 3s}, {"100", 300ms}, {"+100", 300ms}, {"1", 3ms}, {"999", 2997ms},
      {"1000", 3s},  {"0", 3s},      {"-5", 3s},      {"fast", 3s}, {" 100", 3s},
      {"100ms", 3s}, {"", 3s},       {"99999999999999999999", 3s},
  };
  for (const auto& c : cases) {
    env_.Set("VESK_TEST_TICK", c.tick);
    EXPECT_EQ(Tick(3s), c.want) << (c.tick ? c.tick : "(unset)");
    EXPECT_EQ(Rule(3s), c.want) << (c.tick ? c.tick : "(unset)");
  }
  // Truncation toward zero in nanoseconds, and no overflow on long waits.
  env_.Set("VESK_TEST_TICK", "3");
  // 1 * 3 / 1000 is 0, and -1000 * 3 / 1000 is -3.
  EXPECT_EQ(Tick(1ns), 0ns);
  EXPECT_EQ(Tick(-1000ns), -3ns);
  // 200 years is about 6.3e18 ns, which fits in 64 bits, but three times that does not. The
  // expected side is computed in hours, 1752000 * 3 / 1000 = 5256, and so avoids the large
  // product.
  EXPECT_EQ(Tick(std::chrono::hours(24 * 365 * 200)), std::chrono::hours(24 * 365 * 200) * 3 / 1000);

  env_.Set("VESK_TEST_TICK", "100");
  env_.Set("VESK_HOME", nullptr);  // the default home never runs fast
  EXPECT_EQ(Tick(3s), 3s);
}

TEST_F(ConfigTest, PortsAndHosts) {
  // A TLS port of 0 falls back to the port plus one, not to a fixed number, so 9000 gives 9001. In
  // the last row the port is clamped to INT_MAX and the TLS fallback stays there too.
  struct Case {
    std::string_view json;
    int port, tlsPort;
  } cases[] = {
      {R"({})", 7720, 7721},
      {R"({"port":"8000"})", 8000, 8001},
      {R"({"port":0})", 7720, 7721},
      {R"({"port":-5})", 7720, 7721},
      {R"({"port":{"a":1}})", 7720, 7721},
      {R"({"port":"abc"})", 7720, 7721},
      {R"({"port":7720.9})", 7720, 7721},
      {R"({"port":null})", 7720, 7721},
      {R"({"port":9000})", 9000, 9001},
      {R"({"port":9000,"tlsPort":443})", 9000, 443},
      {R"({"port":9000,"tlsPort":0})", 9000, 9001},
      {R"({"tlsPort":"8443"})", 7720, 8443},
      {R"({"port":1e300})", 2147483647, 2147483647},
  };
  for (const auto& c : cases) {
    auto cfg = fromJSON(c.json);
    EXPECT_EQ(cfg->Port(), c.port) << c.json;
    EXPECT_EQ(cfg->TLSPort(), c.tlsPort) << c.json;
  }

  auto cfg = fromJSON(R"({"tlsHost":" 192.168.1.5 "})");
  EXPECT_EQ(Config().TLSHost(), "0.0.0.0");
  EXPECT_EQ(cfg->TLSHost(), "192.168.1.5");
  // The same `cfg` is asked again after each change, which shows that the variable is read per
  // call and not at construction.
  env_.Set("VESK_TLS_HOST", " \t ");  // blanks only: ignored
  EXPECT_EQ(cfg->TLSHost(), "192.168.1.5");
  env_.Set("VESK_TLS_HOST", " 10.0.0.2 ");
  EXPECT_EQ(cfg->TLSHost(), "10.0.0.2");
  EXPECT_EQ(Config().TLSHost(), "10.0.0.2");
}

TEST_F(ConfigTest, GetFollowsDottedPaths) {
  auto cfg = fromJSON(R"({"a":{"b":3,"c":{"d":"x"}},"n":5,"t":true,"o":{}})");
  // "n.b" steps into a number and "a.none.x" goes on past a missing key; both end as absent, which
  // reads as "". The empty path looks up the key "" once, and this document has none.
  struct Case {
    std::string_view path, want;
  } cases[] = {
      {"a.b", "3"}, {"a.c.d", "x"}, {"n", "5"},  {"n.b", ""},    {"t", "true"},
      {"o", "[object Object]"},     {"none", ""}, {"a.none.x", ""}, {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(cfg->Get(c.path), c.want) << c.path;
  EXPECT_EQ(jsx::Str(cfg->Raw("n")), "5");
  EXPECT_TRUE(cfg->Raw("missing").IsAbsent());
}

TEST_F(ConfigTest, LoadReadsOnlyWholeObjects) {
  std::filesystem::create_directories(dataHome());
  // Rows expecting 7720 are rejected as a whole: even a valid object followed by extra text
  // contributes nothing. Each Load starts from an empty document, so the default shows through.
  struct Case {
    std::string_view bytes;
    int port;
  } cases[] = {
      {R"({"port": 8100})", 8100},
      {R"({"port": 8100} trailing)", 7720},
      {R"([8100])", 7720},
      {R"({"port": )", 7720},
      {"", 7720},
  };
  for (const auto& c : cases) {
    WriteAll(configFile(), c.bytes);
    EXPECT_EQ(Load()->Port(), c.port) << c.bytes;
  }
  std::filesystem::remove(configFile());
  EXPECT_EQ(Load()->Port(), 7720);
  EXPECT_EQ(Load()->File(), configFile());
}

TEST_F(ConfigTest, ReloadKeepsDocumentWhenFileIsUnusable) {
  std::filesystem::create_directories(dataHome());
  WriteAll(configFile(), R"({"port": 8100})");
  auto cfg = Load();
  // Damages the file after a good load; the port must still come from memory.
  WriteAll(configFile(), R"({"port": )");
  cfg->Reload();
  EXPECT_EQ(cfg->Port(), 8100);
  // A sound file replaces the document again, so the earlier failure leaves no lasting state.
  WriteAll(configFile(), R"({"port": 8200})");
  cfg->Reload();
  EXPECT_EQ(cfg->Port(), 8200);
}

TEST_F(ConfigTest, UpdateKeepsOrderAndFormat) {
  auto cfg = Load();
  ASSERT_TRUE(cfg->Update([](jsx::Object& doc) { doc.Set("statusLine", true); }));
  EXPECT_EQ(ReadAll(configFile()), "{\n  \"statusLine\": true\n}\n");
  // The modes are exact whatever the umask, because the file layer sets them with fchmod and
  // chmod.
  EXPECT_EQ(ModeOf(configFile()), 0600u);
  EXPECT_EQ(ModeOf(dataHome()), 0700u);

  // A hand edit made meanwhile is read afresh and kept, in its order.
  WriteAll(configFile(), R"({"zeta": "<b>&", "port": 8100, "statusLine": true, "alpha": [1, 2.50]})");
  ASSERT_TRUE(cfg->Update([](jsx::Object& doc) {
    doc.Delete("statusLine");
    doc.Set("claudeMode", "plan");
  }));
  EXPECT_EQ(ReadAll(configFile()),
            "{\n"
            "  \"zeta\": \"<b>&\",\n"
            "  \"port\": 8100,\n"
            "  \"alpha\": [\n"
            "    1,\n"
            "    2.50\n"
            "  ],\n"
            "  \"claudeMode\": \"plan\"\n"
            "}\n");
  EXPECT_EQ(cfg->Port(), 8100);
  EXPECT_EQ(cfg->Get("claudeMode"), "plan");
  // No temporary file and no kept-aside copy may remain after sound updates.
  EXPECT_THAT(Names(dataHome()), ElementsAre("config.json"));
}

// With no file to read, the change applies to a clone of the in-memory document, so port 9000
// reaches the disk although it was never stored there.
TEST_F(ConfigTest, UpdateOnMissingFileStartsFromMemory) {
  auto cfg = fromJSON(R"({"port": 9000})");
  ASSERT_TRUE(cfg->Update([](jsx::Object& doc) { doc.Set("statusLine", true); }));
  EXPECT_EQ(ReadAll(configFile()), "{\n  \"port\": 9000,\n  \"statusLine\": true\n}\n");
}

TEST_F(ConfigTest, UpdateKeepsBrokenFileAsideBeforeReplacingIt) {
  std::filesystem::create_directories(dataHome());
  WriteAll(configFile(), R"({"port": 8100,)");
  auto cfg = Load();
  // Capturing starts after Load, so the single expected line comes from the update.
  LogCapture logs;
  ASSERT_TRUE(cfg->Update([](jsx::Object& doc) { doc.Set("statusLine", true); }));

  auto names = Names(dataHome());
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0], "config.json");
  EXPECT_THAT(names[1], StartsWith("config.json.corrupt-"));
  // The copy is a hard link to the old file where the file system allows it. The new file arrives
  // by rename, which leaves the linked bytes untouched.
  EXPECT_EQ(ReadAll(dataHome() + "/" + names[1]), R"({"port": 8100,)");
  // The port is gone because Load could not decode the damaged file and memory was empty.
  EXPECT_EQ(ReadAll(configFile()), "{\n  \"statusLine\": true\n}\n");
  EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr("config.json.corrupt-")));

  // Once the file is sound again nothing more is kept aside.
  ASSERT_TRUE(cfg->Update([](jsx::Object& doc) { doc.Delete("statusLine"); }));
  EXPECT_EQ(Names(dataHome()).size(), 2u);
}

TEST_F(ConfigTest, UpdateRefusesWhenBrokenFileCannotBeKeptAside) {
  // A folder in the file's place can be neither read nor copied aside.
  std::filesystem::create_directories(configFile() + "/inner");
  auto cfg = Load();
  // Opening a folder for reading works but reading it fails, so the state is unusable and not
  // missing. Linking and copying fail as well, which makes Update stop before it writes.
  auto st = cfg->Update([](jsx::Object& doc) { doc.Set("statusLine", true); });
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, StartsWith("config.json 无法解析，且无法另存原文件，已拒绝覆写"));
  EXPECT_TRUE(std::filesystem::is_directory(configFile() + "/inner"));
  // The change ran on a separate document that was dropped, so memory does not show it.
  EXPECT_TRUE(cfg->Raw("statusLine").IsAbsent());
}

TEST_F(ConfigTest, FailedUpdateChangesNothing) {
  std::filesystem::create_directories(dataHome());
  const std::string before = R"({"port": 8100})";
  WriteAll(configFile(), before);
  auto cfg = Load();
  // Fails the sync of the temporary file, before the rename. The folder sync has its own step
  // name, "fsyncdir", and is not affected.
  SetFileFaultForTesting([](std::string_view step) { return step == "fsync" ? EIO : 0; });
  auto st = cfg->Update([](jsx::Object& doc) { doc.Set("port", 9999); });
  // The hook is global to the process, so it is removed before any check that could end the test
  // early.
  SetFileFaultForTesting(nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(cfg->Port(), 8100);
  EXPECT_EQ(ReadAll(configFile()), before);
  // The half-finished temporary file must have been unlinked.
  EXPECT_THAT(Names(dataHome()), ElementsAre("config.json"));

  // A data home that cannot be created is an error too.
  WriteAll(home_ / "blocker", "x");
  // A regular file stands where a parent folder is needed, so creating the data home fails before
  // anything is written.
  env_.Set("VESK_HOME", (home_ / "blocker/data").c_str());
  EXPECT_FALSE(cfg->Update([](jsx::Object& doc) { doc.Set("port", 1); }));
  EXPECT_EQ(cfg->Port(), 8100);
}

TEST_F(ConfigTest, ReadersSeeWholeDocumentsDuringUpdates) {
  auto cfg = Load();
  std::atomic<bool> stop = false;
  // Counted and checked after the join, so the reader thread itself makes no assertions.
  std::atomic<int> torn = 0;
  std::thread reader([&] {
    while (!stop) {
      // Both keys are read from one snapshot; two separate Raw calls could straddle an update and
      // differ without any fault.
      auto doc = cfg->Snapshot();
      // Each update writes both keys with one value.
      if (jsx::Str(doc->Get("a")) != jsx::Str(doc->Get("b"))) ++torn;
    }
  });
  for (int i = 0; i < 50; ++i) {
    ASSERT_TRUE(cfg->Update([i](jsx::Object& doc) {
      doc.Set("a", i);
      doc.Set("b", i);
    }));
  }
  stop = true;
  // The join comes before the final checks, so the count can no longer change.
  reader.join();
  EXPECT_EQ(torn, 0);
  // The loop ends with i = 49, the value of the last update.
  EXPECT_EQ(cfg->Get("b"), "49");
}

}  // namespace
}  // namespace vesk::config
