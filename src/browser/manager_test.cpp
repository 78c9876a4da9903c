#include "browser/manager.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "browser/manager_testutil.h"
#include "config/files.h"
#include "jsx/jsx.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;
using testing::Rig;
using ::testing::HasSubstr;

std::string readFile(const std::string& path) { return config::ReadFile(path).value_or(""); }

std::vector<std::string> corruptCopies(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("browser.json.corrupt-")) out.push_back(e.path().string());
  }
  return out;
}

TEST(ManagerConstruction, NamesPathsAndIdleDefaults) {
  testkit::TempDir home;
  testkit::ScopedEnv env("TMPDIR", home.path());
  struct Case {
    Options opts;
    std::string id, name;
  } cases[] = {
      {{.profileID = "  ", .profileName = ""}, "default", "默认"},
      {{.profileID = "work", .profileName = ""}, "work", ""},
      {{.profileID = " work ", .profileName = " 工作 "}, "work", "工作"},
  };
  for (auto& c : cases) {
    auto m = Manager::New(std::move(c.opts));
    auto st = m->Status();
    EXPECT_EQ(st.profileId, c.id);
    EXPECT_EQ(st.profileName, c.name);
    EXPECT_EQ(st.mode, "managed");
    EXPECT_EQ(st.hostOs, "linux");
  }

  auto idle = [](std::chrono::nanoseconds d) {
    return internals(*Manager::New({.idleTimeout = d})).idleTimeout;
  };
  EXPECT_EQ(idle(0s), 30min);
  EXPECT_EQ(idle(-1ns), 0s);
  EXPECT_EQ(idle(5s), 5s);

  // No data home: nothing persisted, the profile in the temporary folder.
  auto bare = Manager::New({});
  EXPECT_EQ(internals(*bare).configPath(), "");
  EXPECT_EQ(internals(*bare).managedProfileDir(), fmt::format("{}/vesk-browser-profile-{}", home.path(), ::geteuid()));
  (void)bare->UpdateConfig({}, "cdp");
  EXPECT_TRUE(std::filesystem::is_empty(home.path()));

  auto homed = Manager::New({.home = home.path() + "/h"});
  EXPECT_EQ(internals(*homed).configPath(), home.path() + "/h/browser.json");
  EXPECT_EQ(internals(*homed).managedProfileDir(), home.path() + "/h/browser/profile");
  auto over = Manager::New({.home = home.path(), .profileDir = " /x/p ", .configPath = " /x/c.json "});
  EXPECT_EQ(internals(*over).configPath(), "/x/c.json");
  EXPECT_EQ(internals(*over).managedProfileDir(), "/x/p");
}

// What a file becomes after the manager loaded it and saved once.
TEST(BrowserConfigFile, LoadAndSave) {
  struct Case {
    const char* name;
    std::string before;   // "" for no file
    std::string after;    // "" when the file must stay as it was
    bool readOnly = false;
  } cases[] = {
      {"defaults", "", "{\n  \"mode\": \"managed\",\n  \"schemaVersion\": 1\n}\n"},
      {"extra keys survive at the top and in entries",
       R"({"schemaVersion":1,"zeta":{"a":1},"mode":"cdp","alpha":true,
           "lastTabs":[{"url":"https://a.com/x","title":"A","host":"a.com","pinned":true}],
           "lastActiveUrl":"https://a.com/x",
           "frequentSites":[{"url":"https://b.com/","title":"B","host":"b.com","visits":3,
                              "lastVisitedAt":7,"color":"red"}]})",
       "{\n"
       "  \"alpha\": true,\n"
       "  \"frequentSites\": [\n"
       "    {\n      \"color\": \"red\",\n      \"host\": \"b.com\",\n      \"lastVisitedAt\": 7,\n"
       "      \"title\": \"B\",\n      \"url\": \"https://b.com/\",\n      \"visits\": 3\n    }\n  ],\n"
       "  \"lastActiveUrl\": \"https://a.com/x\",\n"
       "  \"lastTabs\": [\n"
       "    {\n      \"host\": \"a.com\",\n      \"pinned\": true,\n      \"title\": \"A\",\n"
       "      \"url\": \"https://a.com/x\"\n    }\n  ],\n"
       "  \"mode\": \"cdp\",\n"
       "  \"schemaVersion\": 1,\n"
       "  \"zeta\": {\n    \"a\": 1\n  }\n"
       "}\n"},
      {"entries without extras keep their own order; a bare address is a tab",
       R"({"lastTabs":["https://a.com/"],"frequentSites":[{"url":"https://b.com/","title":"B","host":"b.com","visits":1,"lastVisitedAt":2}]})",
       "{\n"
       "  \"frequentSites\": [\n"
       "    {\n      \"url\": \"https://b.com/\",\n      \"title\": \"B\",\n      \"host\": \"b.com\",\n"
       "      \"visits\": 1,\n      \"lastVisitedAt\": 2\n    }\n  ],\n"
       "  \"lastTabs\": [\n"
       "    {\n      \"url\": \"https://a.com/\",\n      \"title\": \"a.com\",\n      \"host\": \"a.com\"\n    }\n  ],\n"
       "  \"mode\": \"managed\",\n  \"schemaVersion\": 1\n}\n"},
      {"a higher version that decodes is kept", R"({"schemaVersion":3,"mode":"managed","next":[1]})",
       "{\n  \"mode\": \"managed\",\n  \"next\": [\n    1\n  ],\n  \"schemaVersion\": 3\n}\n"},
      {"version 2 that does not decode is never written", R"({"schemaVersion":2,"lastTabs":5})", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    const std::string path = rig.home.Path("browser.json");
    if (!c.before.empty()) rig.home.Write("browser.json", c.before);
    rig.start();
    (void)rig.m->UpdateConfig({}, "");
    if (c.after.empty()) {
      EXPECT_EQ(readFile(path), c.before);
    } else {
      EXPECT_EQ(readFile(path), c.after);
    }
    EXPECT_EQ(rig.lines.has("已进入只读兼容保护，不覆写原文件"), c.readOnly);
    EXPECT_EQ(rig.lines.has("为防止丢失新版配置已拒绝降级覆写"), c.readOnly);
  }
}

TEST(BrowserConfigFile, ModeAndListsLoadNormalised) {
  Rig rig;
  rig.home.Write("browser.json", R"({"mode":" CDP ","lastActiveUrl":"https://u:p@a.com/x",
      "lastTabs":[{"url":"ftp://x/"},{"url":"https://a.com/x","title":"  A  "},{"url":"https://a.com/x"}]})");
  auto st = rig.start().Status();
  EXPECT_EQ(st.mode, "cdp");
  EXPECT_EQ(st.preferredMode, "cdp");
  ASSERT_EQ(st.lastTabs.size(), 1u);
  EXPECT_EQ(st.lastTabs[0].title, "A");
  EXPECT_EQ(rig.in().lastActiveURL, "https://a.com/x");
}

TEST(BrowserConfigFile, DamagedFileIsKeptAside) {
  Rig rig;
  rig.home.Write("browser.json", "{not json");
  rig.start();
  EXPECT_EQ(rig.m->Status().mode, "managed");
  EXPECT_TRUE(corruptCopies(rig.home.path()).empty());  // nothing happens before a save
  (void)rig.m->UpdateConfig({}, "cdp");
  auto copies = corruptCopies(rig.home.path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(readFile(copies[0]), "{not json");
  EXPECT_EQ(readFile(rig.home.Path("browser.json")), "{\n  \"mode\": \"cdp\",\n  \"schemaVersion\": 1\n}\n");
  (void)rig.m->UpdateConfig({}, "managed");
  EXPECT_EQ(corruptCopies(rig.home.path()).size(), 1u);  // kept aside once
}

// A save that fails is answered with its cause and takes nothing into
// memory: neither the preferred mode nor the mode.
TEST(BrowserConfigFile, AFailedSaveIsRefusedAndTakenBack) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> prepare;
    std::string error;  // the start of the refusal
  } cases[] = {
      {"no folder for the file",
       [](Rig& rig) {
         rig.home.Write("blocker", "a file where the folder should be");
         Options o = rig.options();
         o.configPath = rig.home.Path("blocker/browser.json");
         rig.start(o);
       },
       "browser.json 创建目录失败："},
      {"a newer file this build cannot read",
       [](Rig& rig) {
         rig.home.Write("browser.json", R"({"schemaVersion":9,"mode":{"kind":"managed"}})");
         rig.start();
       },
       "browser.json 含高版本格式"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Rig rig;
    c.prepare(rig);
    auto refused = rig.m->UpdateConfig({}, "cdp");
    ASSERT_FALSE(refused);
    EXPECT_THAT(refused.error().message, ::testing::StartsWith(c.error));
    const browserapi::Status st = rig.m->Status();
    EXPECT_EQ(st.preferredMode, "managed");
    EXPECT_EQ(st.mode, "managed");
  }
}

}  // namespace
}  // namespace vesk::browser
