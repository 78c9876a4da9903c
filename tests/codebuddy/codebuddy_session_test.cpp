// CodeBuddy sessions end to end: the real service runs the scripted
// `codebuddy` in an isolated data home. A session is made with a model and
// an effort, driven with `send`, `wait` and `view`, switched with "/model",
// archived and woken again with its choices restored; a changed credential
// file rebuilds its process, a refused login reads as signed out, and
// deleting moves its files to the trash. Sessions found in a fixture home
// are listed for import and imported.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "support/agent_session.h"
#include "support/e2e_util.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"
#include "transcript/transcript.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

class CodeBuddySession : public e2e::AgentSession {
 protected:
  void configure() override {
    cbHome_ = cli_.Root() + "/user/.codebuddy";
    fs::create_directories(cbHome_);
    std::ofstream(cbHome_ + "/auth.json") << R"({"accessToken":"token-one","userId":"u-1"})";
    fakeLog_ = cli_.Root() + "/fake.log";
    cli_.SetEnv("VESK_CODEBUDDY_BIN", FAKE_CODEBUDDY);
    cli_.SetEnv("FAKE_CODEBUDDY_LOG", fakeLog_);
    cli_.SetEnv("FAKE_CODEBUDDY_DENY", cli_.Root() + "/deny");
    cli_.SetEnv("VESK_AGY", cli_.Root() + "/no-agy");
  }

  // The lines of the scripted program's log that name a request.
  std::vector<std::string> requests(std::string_view method) {
    std::vector<std::string> out;
    std::istringstream in(testkit::ReadAll(fakeLog_));
    for (std::string line; std::getline(in, line);)
      if (line.find(" " + std::string(method) + " ") != std::string::npos) out.push_back(line);
    return out;
  }
  std::string transcriptOf(const std::string& id) {
    return cbHome_ + "/projects/" + transcript::EncodeDir(work_) + "/" + id + ".jsonl";
  }

  std::string cbHome_, fakeLog_;
};

TEST_F(CodeBuddySession, NewSendSwitchArchiveWakeRebindSignOutDelete) {
  // A model of the built-in list that the agent does not offer: logged, the
  // default kept, the effort still set on it.
  auto first = run({"new", work_, "--agent", "codebuddy", "--model", "kimi-k3.1-pro", "--effort", "high"});
  ASSERT_EQ(first.code, 0) << first.err;
  EXPECT_THAT(serverLog(), HasSubstr(R"(初始模型 "kimi-k3.1-pro" 不在可用列表中，保留默认模型 "hy4std")"));
  std::vector<std::string> sets = requests("session/set_config_option");
  ASSERT_EQ(sets.size(), 1u) << testkit::ReadAll(fakeLog_);
  // No transcript yet: a live session's history is empty, not missing.
  const std::string firstID(jsx::Trim(first.out));
  auto [pst, page] = call("GET", "/api/sessions/" + firstID + "/items");
  EXPECT_EQ(pst, 200);
  EXPECT_FALSE(jsx::Truthy(jsx::Get(page, "missing"))) << jsx::Marshal(page).value_or("");
  EXPECT_THAT(sets[0], HasSubstr(R"("configId":"reasoning_effort","value":"high")"));

  // The agent's own list now: model first, then the effort, each under the
  // agent's option id.
  auto created = run({"new", work_, "--agent", "codebuddy", "--model", "deepseek-v4-pro", "--effort", "xhigh",
                      "--title", "端到端"});
  ASSERT_EQ(created.code, 0) << created.err;
  const std::string id(jsx::Trim(created.out));
  ASSERT_FALSE(id.empty());
  sets = requests("session/set_config_option");
  ASSERT_EQ(sets.size(), 3u) << testkit::ReadAll(fakeLog_);
  EXPECT_THAT(sets[1], HasSubstr(R"("configId":"model","value":"deepseek-v4-pro")"));
  EXPECT_THAT(sets[2], HasSubstr(R"("configId":"reasoning_effort","value":"xhigh")"));

  auto sent = run({"send", id, "say:第一段回复。"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  EXPECT_EQ(run({"wait", id, "--timeout", "60"}).out, "空闲\n");
  EXPECT_EQ(run({"view", id}).out, "第一段回复。\n");
  jsx::Value live = rowOf(id);
  EXPECT_TRUE(jsx::Truthy(jsx::Get(live, "live"))) << jsx::Marshal(live).value_or("");
  EXPECT_EQ(jsx::Str(jsx::Path(live, {"usage", "effort"})), "xhigh");
  const int firstPid = static_cast<int>(jsx::Num(jsx::Get(live, "pid")));
  ASSERT_GT(firstPid, 0);

  // "/model X" reaches the agent as a switch, not as a prompt; the agent
  // drops the effort the new model lacks.
  EXPECT_EQ(run({"send", id, "/model hy4std"}).code, 0);
  EXPECT_THAT(requests("session/set_config_option").back(), HasSubstr(R"("value":"hy4std")"));
  EXPECT_EQ(requests("session/prompt").size(), 1u);
  EXPECT_EQ(run({"send", id, "/effort high"}).code, 0);

  // Archiving ends the process; the dormant row keeps the choices.
  ASSERT_EQ(call("POST", "/api/sessions/" + id + "/archive", "{}").first, 200);
  EXPECT_TRUE(e2e::Eventually([&] { return ::kill(firstPid, 0) != 0; }, 10s));
  ASSERT_EQ(call("POST", "/api/sessions/" + id + "/unarchive", "{}").first, 200);
  jsx::Value dormant = rowOf(id);
  EXPECT_FALSE(jsx::Truthy(jsx::Get(dormant, "live")));
  EXPECT_EQ(jsx::Str(jsx::Path(dormant, {"usage", "effort"})), "high") << jsx::Marshal(dormant).value_or("");
  EXPECT_THAT(jsx::Str(jsx::Path(dormant, {"usage", "model"})), HasSubstr("混元"));

  // Waking: resume is unknown, load opens it, and the effort the agent
  // resets comes back.
  const size_t setsBefore = requests("session/set_config_option").size();
  EXPECT_EQ(run({"send", id, "say:又醒了"}).code, 0);
  EXPECT_EQ(run({"wait", id, "--timeout", "60"}).out, "空闲\n");
  EXPECT_EQ(requests("session/resume").size(), 1u);
  EXPECT_EQ(requests("session/load").size(), 1u);
  sets = requests("session/set_config_option");
  ASSERT_EQ(sets.size(), setsBefore + 1) << testkit::ReadAll(fakeLog_);
  EXPECT_THAT(sets.back(), HasSubstr(R"("configId":"reasoning_effort","value":"high")"));
  const int wokenPid = static_cast<int>(jsx::Num(jsx::Get(rowOf(id), "pid")));

  // A changed credential file: the idle process is rebuilt before the send.
  std::ofstream(cbHome_ + "/auth.json") << R"({"accessToken":"token-two","userId":"u-2"})";
  EXPECT_EQ(run({"send", id, "say:换了账号"}).code, 0);
  EXPECT_EQ(run({"wait", id, "--timeout", "60"}).out, "空闲\n");
  EXPECT_THAT(serverLog(), HasSubstr("检测到 WorkBuddy 登录态变更，静默重建会话 " + id));
  EXPECT_NE(static_cast<int>(jsx::Num(jsx::Get(rowOf(id), "pid"))), wokenPid);

  // A refused login: 401, and the agent reads as signed out.
  std::ofstream(cli_.Root() + "/deny") << "";
  auto refused = run({"new", work_, "--agent", "codebuddy"});
  EXPECT_NE(refused.code, 0);
  EXPECT_THAT(refused.err, HasSubstr("WorkBuddy 尚未登录"));
  auto signedOut = [&] {
    const jsx::Value ov = overview();
    if (const auto* agents = jsx::Get(ov, "agents").AsList())
      for (const auto& a : *agents)
        if (jsx::Str(jsx::Get(a, "kind")) == "codebuddy") return !jsx::Truthy(jsx::Get(a, "canCreate"));
    return false;
  };
  EXPECT_TRUE(e2e::Eventually(signedOut, 5s)) << jsx::Marshal(jsx::Get(overview(), "agents")).value_or("");
  fs::remove(cli_.Root() + "/deny");

  // Deleting: the transcript and the id folder beside it go to the trash; a
  // linked workspace folder is never searched.
  ASSERT_TRUE(fs::exists(transcriptOf(id)));
  const std::string idFolder = cbHome_ + "/projects/" + transcript::EncodeDir(work_) + "/" + id;
  fs::create_directories(idFolder);
  std::ofstream(idFolder + "/notes.txt") << "n";
  const std::string outside = cli_.Root() + "/outside";
  fs::create_directories(outside);
  std::ofstream(outside + "/" + id + ".jsonl") << "{}\n";
  fs::create_directory_symlink(outside, cbHome_ + "/projects/linked");
  auto [dst, dbody] = call("POST", "/api/sessions/" + id + "/delete", "{}");
  EXPECT_EQ(dst, 200) << jsx::Marshal(dbody).value_or("");
  EXPECT_FALSE(fs::exists(transcriptOf(id)));
  EXPECT_FALSE(fs::exists(idFolder));
  EXPECT_TRUE(fs::exists(outside + "/" + id + ".jsonl"));
  EXPECT_FALSE(fs::is_empty(trash_));
  EXPECT_TRUE(jsx::Get(rowOf(id), "session").IsAbsent());
}

// Idle sleep: with a pass every 1.2 s and a second of idleness, the idle
// session's process is closed, and the next message wakes it.
class CodeBuddySleep : public CodeBuddySession {
 protected:
  Env extraEnv() override { return QuickSleep(); }
};

TEST_F(CodeBuddySleep, AnIdleSessionIsClosedAndWokenByTheNextMessage) { expectIdleSleepAndWake("codebuddy"); }

// A home with sessions of the agent's own: transcripts and both index files.
class CodeBuddyImport : public CodeBuddySession {
 protected:
  void fixture() override {
    const std::string dir = cbHome_ + "/projects/" + transcript::EncodeDir(work_);
    fs::create_directories(dir);
    std::ofstream(dir + "/aaaa1111-0000-4000-8000-000000000001.jsonl")
        << R"({"type":"message","role":"user","cwd":")" << work_
        << R"(","content":[{"type":"input_text","text":"\n  修好登录页  \n第二行"}]})" << "\n"
        << R"({"type":"message","role":"assistant","content":"好的"})" << "\n";
    std::ofstream(cbHome_ + "/sessions-index.json")
        << R"({"sessions":[{"sessionId":"bbbb2222-0000-4000-8000-000000000002","title":"按索引","cwd":")" << work_
        << R"(","updatedAt":1767225600}]})";
    fs::create_directories(cbHome_ + "/workspace-x");
    std::ofstream(cbHome_ + "/workspace-x/sidebar-list-snapshot.json")
        << R"([{"id":"cccc3333-0000-4000-8000-000000000003","summary":"侧栏会话","projectPath":")" << work_
        << R"(","last_activity_at":"2026-01-02T08:00:00+08:00"}])";
  }
};

TEST_F(CodeBuddyImport, FoundSessionsAreListedAndImported) {
  auto [st, body] = call("GET", "/api/sessions/discover?agent=codebuddy");
  ASSERT_EQ(st, 200) << jsx::Marshal(body).value_or("");
  const auto* found = jsx::Get(body, "sessions").AsList();
  ASSERT_TRUE(found);
  ASSERT_EQ(found->size(), 3u) << jsx::Marshal(body).value_or("");
  // Newest first: the transcript (written now), then 2026-01-02 00:00 UTC,
  // then 2026-01-01 00:00 UTC given in seconds.
  EXPECT_EQ(jsx::Str(jsx::Get((*found)[0], "title")), "修好登录页");
  EXPECT_EQ(jsx::Str(jsx::Get((*found)[1], "title")), "侧栏会话");
  EXPECT_EQ(jsx::Num(jsx::Get((*found)[1], "updatedAt")), 1767312000000.0);
  EXPECT_EQ(jsx::Str(jsx::Get((*found)[2], "title")), "按索引");
  EXPECT_EQ(jsx::Num(jsx::Get((*found)[2], "updatedAt")), 1767225600000.0);
  for (const auto& f : *found) EXPECT_EQ(jsx::Str(jsx::Get(f, "workspace")), work_);

  auto [ist, ibody] = call("POST", "/api/sessions/import",
                           R"({"agent":"codebuddy","sessions":[{"session":"aaaa1111-0000-4000-8000-000000000001"},)"
                           R"({"session":"cccc3333-0000-4000-8000-000000000003"}]})");
  ASSERT_EQ(ist, 200) << jsx::Marshal(ibody).value_or("");
  jsx::Value row = rowOf("aaaa1111-0000-4000-8000-000000000001");
  EXPECT_EQ(jsx::Str(jsx::Get(row, "agent")), "codebuddy") << jsx::Marshal(overview()).value_or("");
  EXPECT_EQ(jsx::Str(jsx::Get(row, "title")), "修好登录页");
  EXPECT_EQ(jsx::Str(jsx::Get(rowOf("cccc3333-0000-4000-8000-000000000003"), "title")), "侧栏会话");
  // The imported transcript reads as the conversation, and conversation
  // search finds it.
  EXPECT_EQ(run({"view", "aaaa1111-0000-4000-8000-000000000001"}).out, "好的\n");
  EXPECT_TRUE(e2e::Eventually(
      [&] {
        const jsx::Value found = call("GET", "/api/search?q=%E4%BF%AE%E5%A5%BD%E7%99%BB%E5%BD%95").second;
        if (const auto* hits = jsx::Get(found, "hits").AsList())
          for (const auto& h : *hits)
            if (jsx::Str(jsx::Get(h, "session")) == "aaaa1111-0000-4000-8000-000000000001") return true;
        return false;
      },
      20s))
      << jsx::Marshal(call("GET", "/api/search?q=%E4%BF%AE%E5%A5%BD%E7%99%BB%E5%BD%95").second).value_or("");
  // Imported sessions leave the list unless asked for.
  auto [ast, again] = call("GET", "/api/sessions/discover?agent=codebuddy");
  ASSERT_EQ(ast, 200);
  const auto* left = jsx::Get(again, "sessions").AsList();
  ASSERT_TRUE(left);
  EXPECT_EQ(left->size(), 1u);
}

}  // namespace
}  // namespace vesk
