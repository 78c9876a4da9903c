// The policy store on a real data folder: loading, the red line, the
// user's block list, the blocking test and the versioned file.
#include "computer/policy.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <fmt/format.h>

#include "testkit/testkit.h"

namespace vesk::computer {
namespace {

std::string Describe(const std::vector<computerapi::BlockedApp>& apps) {
  std::string out;
  for (const auto& a : apps) out += fmt::format("{}{}|{}", out.empty() ? "" : ",", a.BundleID, a.Name);
  return "[" + out + "]";
}

std::string Describe(const Result<std::vector<computerapi::BlockedApp>>& r) {
  return r ? Describe(*r) : "error: " + r.error().message;
}

std::string Blocked(const PolicyStore& s, std::string_view bundle, std::string_view name) {
  BlockCheck c = s.CheckBlocked(bundle, name);
  return c.blocked ? c.reason : "allowed";
}

std::optional<std::string> ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  return std::string(std::istreambuf_iterator<char>(in), {});
}

TEST(PolicyTest, Rules) {
  constexpr std::string_view kAppsFile =
      R"({"schemaVersion":1,"preventSleep":false,"blockedApps":[)"
      R"({"bundleId":" com.tencent.xinWeChat ","name":" 微信 ","category":"聊天","system":true},)"
      R"({"bundleId":"com.only.id","name":"  "},{"bundleId":" ","name":""},{"name":"Notes"}]})";
  struct Case {
    std::string name;
    std::optional<std::string> file;  // computer.json before the store loads
    std::function<std::string(PolicyStore&)> op;
    std::string want;
  };
  const Case cases[] = {
      {"no file: awake and nothing custom", std::nullopt,
       [](PolicyStore& s) { return fmt::format("{} {}", s.PreventSleep(), Describe(s.CustomBlocked())); },
       "true []"},
      {"null list and no awake switch", R"({"blockedApps":null})",
       [](PolicyStore& s) { return fmt::format("{} {}", s.PreventSleep(), Describe(s.CustomBlocked())); },
       "true []"},
      {"entries trimmed, a lone id names itself, blank ones dropped", std::string(kAppsFile),
       [](PolicyStore& s) {
         auto apps = s.CustomBlocked();
         return fmt::format("{} {} {}{}", s.PreventSleep(), Describe(apps), apps[0].Category, apps[0].System);
       },
       "false [com.tencent.xinWeChat|微信,com.only.id|com.only.id,|Notes] 聊天false"},
      {"adding a red-line id in capitals stores nothing", std::nullopt,
       [](PolicyStore& s) { return Describe(s.AddBlockedApp("COM.1PASSWORD.1PASSWORD", "")); }, "[]"},
      {"adding without id and name", std::nullopt, [](PolicyStore& s) { return Describe(s.AddBlockedApp(" ", "")); },
       "error: 请提供要禁止的应用包名或应用名称"},
      {"adding a known id in another case renames it", std::string(kAppsFile),
       [](PolicyStore& s) { return Describe(s.AddBlockedApp("COM.TENCENT.XINWECHAT", "WeChat")); },
       "[COM.TENCENT.XINWECHAT|WeChat,com.only.id|com.only.id,|Notes]"},
      {"adding by name only matches a name", std::string(kAppsFile),
       [](PolicyStore& s) { return Describe(s.AddBlockedApp("", "notes")); },
       "[com.tencent.xinWeChat|微信,com.only.id|com.only.id,|notes]"},
      {"adding a new app appends it", std::nullopt,
       [](PolicyStore& s) { return Describe(s.AddBlockedApp("com.example.app", "")); },
       "[com.example.app|com.example.app]"},
      {"removing a red-line app by name", std::nullopt,
       [](PolicyStore& s) { return Describe(s.RemoveBlockedApp("", "bitwarden")); },
       "error: 系统安全红线应用不支持移出禁止名单"},
      {"removing a red-line app by id", std::nullopt,
       [](PolicyStore& s) { return Describe(s.RemoveBlockedApp("com.apple.securityagent", "")); },
       "error: 系统安全红线应用不支持移出禁止名单"},
      {"removing by id, any case", std::string(kAppsFile),
       [](PolicyStore& s) { return Describe(s.RemoveBlockedApp("com.ONLY.id", "微信")); },
       "[com.tencent.xinWeChat|微信,|Notes]"},
      {"removing what is not there", std::string(kAppsFile),
       [](PolicyStore& s) { return Describe(s.RemoveBlockedApp("", "Mail")); },
       "[com.tencent.xinWeChat|微信,com.only.id|com.only.id,|Notes]"},
      {"an id under a red-line id", std::nullopt,
       [](PolicyStore& s) { return Blocked(s, "com.apple.SecurityAgent.helper", ""); },
       "安全限制：「系统安全认证弹窗」属于系统隐私红线禁止范围，不允许读取或操控"},
      {"a red-line id with a letter appended", std::nullopt,
       [](PolicyStore& s) { return Blocked(s, "com.apple.SecurityAgentX", ""); }, "allowed"},
      {"a red-line name key", std::nullopt, [](PolicyStore& s) { return Blocked(s, "", "  KEYCHAIN Access "); },
       "安全限制：「钥匙串访问」属于系统隐私红线禁止范围，不允许读取或操控"},
      {"a red-line row's name", std::nullopt, [](PolicyStore& s) { return Blocked(s, "", "ledger live"); },
       "安全限制：「Ledger Live」属于系统隐私红线禁止范围，不允许读取或操控"},
      {"a custom entry by id", std::string(kAppsFile),
       [](PolicyStore& s) { return Blocked(s, "COM.TENCENT.XINWECHAT", "whatever"); },
       "安全限制：「微信」已被加入远程电脑禁止名单，如需操作请在设置中移除"},
      {"a custom entry by its id given as name", std::string(kAppsFile),
       [](PolicyStore& s) { return Blocked(s, "", "com.only.id"); },
       "安全限制：「com.only.id」已被加入远程电脑禁止名单，如需操作请在设置中移除"},
      {"a custom entry never by prefix", std::string(kAppsFile),
       [](PolicyStore& s) { return Blocked(s, "com.tencent.xinWeChat.helper", "Notes Pro"); }, "allowed"},
      {"a newer file this build cannot decode refuses every change", R"({"schemaVersion":3,"preventSleep":"auto"})",
       [](PolicyStore& s) {
         auto set = s.SetPreventSleep(false);
         auto added = s.AddBlockedApp("com.example", "");
         return fmt::format("{} {} {} | {}", s.PreventSleep(), Describe(s.CustomBlocked()),
                            set ? "saved" : set.error().message, Describe(added));
       },
       "true [] computer.json 含高版本格式（schemaVersion=3 > 1），为防止丢失新版配置已拒绝降级覆写："
       "配置文件版本高于当前支持版本，已进入只读兼容保护，请升级后再修改 | error: computer.json 含高版本格式"
       "（schemaVersion=3 > 1），为防止丢失新版配置已拒绝降级覆写：配置文件版本高于当前支持版本，已进入只读兼容保护，"
       "请升级后再修改"},
  };
  for (const Case& c : cases) {
    testkit::TempDir tmp;
    if (c.file) tmp.Write("computer.json", *c.file);
    PolicyStore s(tmp.path());
    EXPECT_EQ(c.op(s), c.want) << c.name;
  }
}

TEST(PolicyTest, BlockListsForTheHelper) {
  testkit::TempDir tmp;
  PolicyStore s(tmp.path());
  ASSERT_TRUE(s.AddBlockedApp(" Com.Example.App ", "Example"));
  ASSERT_TRUE(s.AddBlockedApp("", "1Password"));  // a red-line name again: listed once
  auto ids = s.AllBlockedBundleIDs();
  ASSERT_EQ(ids.size(), 20u);
  EXPECT_EQ(ids.front(), "com.apple.keychainaccess");
  EXPECT_EQ(ids[1], "com.apple.passwords");
  EXPECT_EQ(ids.back(), "com.example.app");

  auto names = s.AllBlockedNames();
  EXPECT_EQ(names.front(), "securityagent");
  EXPECT_EQ(names[11], "keepassxc") << "the name keys in table order";
  EXPECT_EQ(names[12], "1password 7") << "then the red-line names not yet listed";
  EXPECT_EQ(names.back(), "example");
  EXPECT_EQ(std::count(names.begin(), names.end(), "1password"), 1);

  EXPECT_EQ(SystemBlockedApps().size(), 19u);
  EXPECT_TRUE(SystemBlockedApps()[14].System);
}

TEST(PolicyTest, TheFile) {
  testkit::TempDir tmp;
  const std::string dir = tmp.Path("home/sub");
  {
    PolicyStore s(dir);
    ASSERT_TRUE(s.SetPreventSleep(false));
  }
  EXPECT_EQ(std::filesystem::status(dir).permissions() & std::filesystem::perms::all, std::filesystem::perms::owner_all);
  EXPECT_EQ(std::filesystem::status(dir + "/computer.json").permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  // Unknown keys survive, and what the store writes it reads back unchanged.
  const std::string written =
      "{\n"
      "  \"blockedApps\": [\n"
      "    {\n"
      "      \"bundleId\": \"com.example\",\n"
      "      \"name\": \"Example\",\n"
      "      \"category\": \"工具\",\n"
      "      \"system\": false\n"
      "    }\n"
      "  ],\n"
      "  \"futureKey\": {\n"
      "    \"a\": [\n"
      "      1,\n"
      "      2\n"
      "    ]\n"
      "  },\n"
      "  \"preventSleep\": false,\n"
      "  \"schemaVersion\": 1\n"
      "}\n";
  tmp.Write("home/sub/computer.json", written);
  {
    PolicyStore s(dir);
    ASSERT_TRUE(s.SetPreventSleep(false));
  }
  EXPECT_EQ(ReadFile(dir + "/computer.json"), written);
  {
    PolicyStore s(dir);
    EXPECT_EQ(Describe(s.CustomBlocked()), "[com.example|Example]");
    EXPECT_EQ(s.CustomBlocked()[0].Category, "工具");
    ASSERT_TRUE(s.RemoveBlockedApp("com.example", ""));
  }
  auto after = ReadFile(dir + "/computer.json");
  ASSERT_TRUE(after);
  EXPECT_NE(after->find("\"futureKey\""), std::string::npos);
  EXPECT_NE(after->find("\"blockedApps\": []"), std::string::npos) << *after;
}

TEST(PolicyTest, DamagedFiles) {
  struct Case {
    std::string name, file;
  };
  const Case cases[] = {
      {"not JSON", "{oops"},
      {"a wrong type", R"({"preventSleep":"yes","blockedApps":[]})"},
      {"a list of the wrong shape", R"({"schemaVersion":1,"blockedApps":[{"name":5}]})"},
  };
  for (const Case& c : cases) {
    testkit::TempDir tmp;
    tmp.Write("computer.json", c.file);
    PolicyStore s(tmp.path());
    EXPECT_TRUE(s.PreventSleep()) << c.name;
    EXPECT_TRUE(s.CustomBlocked().empty()) << c.name;
    ASSERT_TRUE(s.AddBlockedApp("com.example", "")) << c.name;
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
      if (e.path().filename().string().starts_with("computer.json.corrupt-")) aside.push_back(e.path());
    ASSERT_EQ(aside.size(), 1u) << c.name;
    EXPECT_EQ(ReadFile(aside[0]), c.file) << c.name;
    PolicyStore again(tmp.path());
    EXPECT_EQ(Describe(again.CustomBlocked()), "[com.example|com.example]") << c.name;
  }
}

}  // namespace
}  // namespace vesk::computer
