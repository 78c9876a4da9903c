/*
 * Follows a hook event from raw JSON to the admin socket, then the life of the plugin folder on
 * disk. The event tests feed FromHookInput directly, or go through a real pipe into Read and Send,
 * with a local listener at the far end of Send. The plugin tests set CLAUDE_CONFIG_DIR to a
 * temporary folder, so Install, Uninstall and PluginState work there. Some compare a snapshot of
 * the tree from before and after a call to show what was touched.
 */
#include "hooks/hook.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hooks/settings.h"
#include "hooks/test_util.h"
#include "testkit/testkit.h"
#include "jsx/jsx.h"
#include "localipc/localipc.h"

namespace vesk::hooks {
namespace {

namespace fs = std::filesystem;
using testkit::ReadAll;
using testkit::ScopedEnv;
using testkit::TempDir;
using testkit::WriteAll;
using ::testing::HasSubstr;

// One round adds one character of 3 UTF-8 bytes, so 250 rounds give 750 bytes. The notification
// case can then tell a cut by characters (200 of them, 600 bytes) from a cut by bytes.
std::string repeatChinese(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "字";
  return s;
}

// A JSON array of exactly `size` bytes.
std::string arrayOf(size_t size) { return "[\"" + std::string(size - 4, 'q') + "\"]"; }

// An agent id is taken for subagent events and permission requests but not for Stop, and for
// TaskStop the AgentID comes from tool_input.task_id. Questions of 65536 bytes pass whole; at
// 65537 bytes the questions are dropped but the event stays, so the permission request itself
// still gets through.
TEST(HookInput, BuildsTheEvent) {
  struct Case {
    std::string name;
    std::string input;
    std::optional<Event> want;
  } cases[] = {
      {"plain stop",
       R"({"session_id":"s1","hook_event_name":"Stop","cwd":"/x","stop_hook_active":false})",
       Event{.Session = "s1", .Event = "Stop"}},
      {"start keeps source",
       R"({"session_id":"s1","hook_event_name":"SessionStart","source":"compact"})",
       Event{.Session = "s1", .Event = "SessionStart", .Source = "compact"}},
      {"manual compaction",
       R"({"session_id":"s1","hook_event_name":"PreCompact","trigger":"manual"})",
       Event{.Session = "s1", .Event = "PreCompact", .Trigger = "manual"}},
      {"subagent id only for subagent events",
       R"({"session_id":"s1","hook_event_name":"SubagentStop","agent_id":"a7"})",
       Event{.Session = "s1", .Event = "SubagentStop", .AgentID = "a7"}},
      {"agent id ignored elsewhere", R"({"session_id":"s1","hook_event_name":"Stop","agent_id":"a7"})",
       Event{.Session = "s1", .Event = "Stop"}},
      {"task stop",
       R"({"session_id":"s1","hook_event_name":"PostToolUse","tool_name":"TaskStop","tool_input":{"task_id":"t9"}})",
       Event{.Session = "s1", .Event = "PostToolUse", .Tool = "TaskStop", .AgentID = "t9"}},
      {"other tool use dropped",
       R"({"session_id":"s1","hook_event_name":"PostToolUse","tool_name":"Bash","tool_input":{"command":"ls"}})",
       std::nullopt},
      {"bash permission",
       R"({"session_id":"s1","hook_event_name":"PermissionRequest","tool_name":"Bash","tool_use_id":"tu","agent_id":"a1","tool_input":{"command":"rm -rf x"}})",
       Event{.Session = "s1", .Event = "PermissionRequest", .Tool = "Bash", .Command = "rm -rf x",
             .ToolUseID = "tu", .AgentID = "a1"}},
      {"command only for bash",
       R"({"session_id":"s1","hook_event_name":"PermissionRequest","tool_name":"Write","tool_input":{"command":"x"}})",
       Event{.Session = "s1", .Event = "PermissionRequest", .Tool = "Write"}},
      {"questions at the limit",
       R"({"session_id":"s1","hook_event_name":"PermissionRequest","tool_name":"AskUserQuestion","tool_input":{"questions":)" +
           arrayOf(65536) + "}}",
       Event{.Session = "s1", .Event = "PermissionRequest", .Tool = "AskUserQuestion",
             .Questions = arrayOf(65536)}},
      {"questions over the limit",
       R"({"session_id":"s1","hook_event_name":"PermissionRequest","tool_name":"AskUserQuestion","tool_input":{"questions":)" +
           arrayOf(65537) + "}}",
       Event{.Session = "s1", .Event = "PermissionRequest", .Tool = "AskUserQuestion"}},
      {"questions not a list",
       R"({"session_id":"s1","hook_event_name":"PermissionRequest","tool_name":"AskUserQuestion","tool_input":{"questions":{"a":1}}})",
       Event{.Session = "s1", .Event = "PermissionRequest", .Tool = "AskUserQuestion"}},
      {"notification cut to 200 characters",
       R"({"session_id":"s1","hook_event_name":"Notification","message":")" + repeatChinese(250) +
           R"(","notification_type":"idle_prompt"})",
       Event{.Session = "s1", .Event = "Notification", .Message = repeatChinese(200), .Type = "idle_prompt"}},
      {"wrong member kind", R"({"session_id":7,"hook_event_name":"Stop"})", std::nullopt},
      {"not an object", R"(["Stop"])", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FromHookInput(c.input), c.want) << c.name;
  }
}

// Writes `data` into a pipe whose write end stays open; returns the read end.
struct HeldPipe {
  // A test that closes w early sets it back to -1, so the destructor's second close fails
  // harmlessly instead of hitting a descriptor number that has been reused in the meantime.
  int r = -1, w = -1;
  explicit HeldPipe(std::string_view data) {
    int fds[2];
    EXPECT_EQ(::pipe(fds), 0);
    r = fds[0];
    w = fds[1];
    // The write comes before any read, so the data must fit into the pipe's buffer or the
    // constructor blocks. The short inputs here do fit, and an empty one writes 0 bytes.
    EXPECT_EQ(::write(w, data.data(), data.size()), static_cast<ssize_t>(data.size()));
  }
  ~HeldPipe() {
    ::close(r);
    ::close(w);
  }
};

TEST(HookRead, TakesTheFirstObjectWithoutWaitingForTheEnd) {
  // The member x holds a closing and an opening brace inside a string, so a reader that merely
  // counted braces would end the object too early. The write end stays open, so Read has to notice
  // the real end itself.
  HeldPipe p(R"({"session_id":"s-1","hook_event_name":"Stop","x":"} {"})" "\n");
  auto start = std::chrono::steady_clock::now();
  auto ev = Read(p.r, std::chrono::seconds(20));
  ASSERT_TRUE(ev);
  EXPECT_EQ(ev->Session, "s-1");
  // Far below the wait: the object was complete, so nothing waited for EOF.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

TEST(HookRead, RefusesWhatTheServiceWouldNotTake) {
  for (std::string input : {
           std::string(R"({"session_id":"a/b","hook_event_name":"Stop"})"),
           std::string(R"({"session_id":"s1","hook_event_name":"PreToolUse"})"),
           std::string("not json"),
           std::string(""),
       }) {
    HeldPipe p(input);
    ::close(p.w);
    p.w = -1;
    EXPECT_FALSE(Read(p.r, std::chrono::seconds(5))) << input;
  }
  // With the write end held open, only the wait can end these reads; neither silence nor half an
  // object may give an event.
  HeldPipe silent("");
  EXPECT_FALSE(Read(silent.r, std::chrono::milliseconds(50)));
  HeldPipe partial(R"({"session_id":"s1",)");
  EXPECT_FALSE(Read(partial.r, std::chrono::milliseconds(50)));
}

TEST(HookSend, PostsTheEventOverTheAdminSocket) {
  TempDir dir;
  const std::string path = dir / "admin.sock";
  auto listener = localipc::ListenEndpoint(path);
  ASSERT_TRUE(listener) << listener.error().message;
  // Send keeps this thread busy with the socket, so another one serves the listener. Without
  // std::launch::async the task could be deferred until get, and nobody would answer in time.
  auto got = std::async(std::launch::async, [&] { return testing::AnswerOne(listener->fd(), 5000); });

  HeldPipe p(R"({"session_id":"s1","hook_event_name":"Notification","message":"hi","notification_type":"t"})");
  Send(p.r, path);
  std::string req = got.get();
  EXPECT_THAT(req, HasSubstr("POST /api/hook HTTP/1.1\r\n"));
  EXPECT_THAT(req, HasSubstr("Host: vesk\r\n"));
  EXPECT_THAT(req, HasSubstr("Content-Type: application/json\r\n"));
  // The body has the service's shorter names: session_id becomes session and notification_type
  // becomes type. Members without a value, such as source or tool, are left out.
  EXPECT_EQ(testing::BodyOf(req), R"({"session":"s1","event":"Notification","message":"hi","type":"t"})");
}

TEST(HookSend, NothingIsSentForARefusedEvent) {
  TempDir dir;
  const std::string path = dir / "admin.sock";
  auto listener = localipc::ListenEndpoint(path);
  ASSERT_TRUE(listener);
  HeldPipe p(R"({"session_id":"a b","hook_event_name":"Stop"})");
  ::close(p.w);
  p.w = -1;
  Send(p.r, path);
  // Send has returned, so a connection it made would already be queued at the listener; the empty
  // text shows that no request came.
  EXPECT_EQ(testing::AnswerOne(listener->fd(), 0), "");
}

class PluginTest : public ::testing::Test {
 protected:
  TempDir root;
  ScopedEnv env{"CLAUDE_CONFIG_DIR", root / "claude"};

  // A snapshot to compare with a later one: folders appear as path/ and files as path:content.
  // Added, removed and rewritten entries show up in the set, while permission bits and times do
  // not.
  std::set<std::string> tree() {
    std::set<std::string> out;
    if (!fs::exists(root.path())) return out;
    for (const auto& e : fs::recursive_directory_iterator(root.path()))
      out.insert(fs::relative(e.path(), root.path()).string() + (e.is_directory() ? "/" : ":" + ReadAll(e.path())));
    return out;
  }
};

TEST_F(PluginTest, FolderFollowsTheClaudeConfigFolder) {
  EXPECT_EQ(ClaudeDir(), root / "claude");
  EXPECT_EQ(PluginDir(), root / "claude/skills/vesk-status");
  EXPECT_EQ(SettingsFile(), root / "claude/settings.json");
}

TEST_F(PluginTest, InstallWritesThePluginWithTheProgramPath) {
  // The path has an apostrophe and a space to test the quoting. The quote is closed, an escaped
  // apostrophe added and the quote opened again, which gives '/opt/it'\''s here/vesk'.
  const std::string exe = "/opt/it's here/vesk";
  ASSERT_TRUE(Install(PluginDir(), exe));
  EXPECT_EQ(ReadAll(PluginDir() + "/.vesk-plugin"), kMarkerText);
  // The size is in UTF-8 bytes: 14 characters of 3 bytes make 42, and 30 ASCII bytes, newline
  // included, bring it to 72.
  EXPECT_EQ(kMarkerText.size(), 72u);
  auto manifest = jsx::Decode(ReadAll(PluginDir() + "/.claude-plugin/plugin.json"));
  ASSERT_TRUE(manifest);
  EXPECT_EQ(jsx::Str(jsx::Get(*manifest, "name")), "vesk-status");

  auto hooks = jsx::Decode(ReadAll(PluginDir() + "/hooks/hooks.json"));
  ASSERT_TRUE(hooks);
  const jsx::Object* events = jsx::Get(*hooks, "hooks").AsObject();
  ASSERT_TRUE(events);
  EXPECT_EQ(events->Keys(), (std::vector<std::string>{
                                "SessionStart", "SessionEnd", "UserPromptSubmit", "Stop", "StopFailure",
                                "Interrupt", "PermissionRequest", "PreCompact", "PostCompact",
                                "Notification", "SubagentStart", "SubagentStop", "PostToolUse"}));
  for (const auto& [name, groups] : events->entries()) {
    ASSERT_TRUE(groups.AsList() && groups.AsList()->size() == 1) << name;
    const jsx::Value& group = (*groups.AsList())[0];
    const jsx::Value& hook = (*jsx::Get(group, "hooks").AsList())[0];
    EXPECT_EQ(jsx::Str(jsx::Get(hook, "command")), "'/opt/it'\\''s here/vesk' hook") << name;
    EXPECT_TRUE(jsx::Truthy(jsx::Get(hook, "async"))) << name;
    // PostToolUse is narrowed to TaskStop because FromHookInput drops a tool use such as Bash
    // anyway; without the matcher the command would also start for those, for nothing.
    EXPECT_EQ(jsx::Str(jsx::Get(group, "matcher")), name == "PostToolUse" ? "TaskStop" : "") << name;
  }
  struct stat st;
  ASSERT_EQ(::stat((PluginDir() + "/hooks/hooks.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0644u);
}

TEST_F(PluginTest, InstallTwiceReplacesTheWholeFolder) {
  ASSERT_TRUE(Install(PluginDir(), "/old/vesk"));
  // The second install does not write this file, so its absence afterwards shows that the folder
  // is swapped whole and not overwritten file by file.
  WriteAll(PluginDir() + "/stale.txt", "left from the old version");
  ASSERT_TRUE(Install(PluginDir(), "/new/vesk"));
  EXPECT_FALSE(fs::exists(PluginDir() + "/stale.txt"));
  EXPECT_THAT(ReadAll(PluginDir() + "/hooks/hooks.json"), HasSubstr("'/new/vesk' hook"));
  // Nothing of the staging is left beside the plugin.
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(root / "claude/skills")) names.push_back(e.path().filename());
  EXPECT_EQ(names, std::vector<std::string>{"vesk-status"});
}

TEST_F(PluginTest, ForeignFoldersAreNeverTouched) {
  WriteAll(PluginDir() + "/mine.txt", "hand made");
  // A folder that happens to carry the old staging name belongs to the user too.
  WriteAll(PluginDir() + ".new/keep.txt", "also mine");
  const auto before = tree();
  Status st = Install(PluginDir(), "/x/vesk");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, PluginDir() + " 已存在且不是 vesk 装的，请先挪走");
  EXPECT_FALSE(Uninstall(PluginDir()));
  EXPECT_EQ(tree(), before);

  // With the user's folder gone Install goes through, but it must neither use nor clear the .new
  // folder beside it.
  fs::remove_all(PluginDir());
  ASSERT_TRUE(Install(PluginDir(), "/x/vesk"));
  EXPECT_EQ(ReadAll(PluginDir() + ".new/keep.txt"), "also mine");
}

TEST_F(PluginTest, UninstallRestoresThePreviousState) {
  WriteAll(root / "claude/skills/other/SKILL.md", "another skill");
  WriteAll(root / "claude/settings.json", "{}\n");
  const auto before = tree();
  ASSERT_TRUE(Install(PluginDir(), "/x/vesk"));
  EXPECT_NE(tree(), before);
  EXPECT_TRUE(Uninstall(PluginDir()));
  EXPECT_EQ(tree(), before);
  EXPECT_FALSE(Uninstall(PluginDir()));
}

TEST_F(PluginTest, State) {
  // Without the marker the state is missing whatever the settings say. Once installed, only a JSON
  // false under the plugin's id switches it off; the string "false" or an unparsable file does
  // not.
  EXPECT_EQ(PluginState(), "missing");
  ASSERT_TRUE(Install(PluginDir(), "/x/vesk"));
  EXPECT_EQ(PluginState(), "ok");  // no settings file
  struct Case {
    std::string settings;
    std::string want;
  } cases[] = {
      {R"({"enabledPlugins":{"vesk-status@skills-dir":false}})", "disabled"},
      {R"({"enabledPlugins":{"vesk-status@skills-dir":true}})", "ok"},
      {R"({"enabledPlugins":{"vesk-status@skills-dir":"false"}})", "ok"},
      {R"({"enabledPlugins":{}})", "ok"},
      {R"({"enabledPlugins":false})", "ok"},
      {"not json", "ok"},
  };
  for (const auto& c : cases) {
    WriteAll(SettingsFile(), c.settings);
    EXPECT_EQ(PluginState(), c.want) << c.settings;
  }
}

}  // namespace
}  // namespace vesk::hooks
