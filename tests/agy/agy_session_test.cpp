// Antigravity sessions end to end: the real service runs the scripted `agy`
// in an isolated data home; `new --agent agy` with a model and an effort,
// `send`, `wait` and `view` drive a conversation; the row's usage is read
// live and dormant, a rename reaches the annotation, the quota comes from
// `agy usage --json`, and deleting sends the files to the trash. A session of
// the desktop app is discovered, imported, copied into the isolated home at
// its first open (completed after a copy cut short) and run there.
#include <fcntl.h>
#include <sqlite3.h>
#include <sys/file.h>

#include <filesystem>
#include <fstream>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "osutil/unique_fd.h"
#include "support/agent_session.h"
#include "support/e2e_util.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

class AgySession : public e2e::AgentSession {
 protected:
  void configure() override {
    agyHome_ = cli_.Root() + "/user/.gemini/antigravity-cli";
    std::ofstream(cli_.Root() + "/login.txt") << "Signed in as alice@example.com\n";
    std::ofstream(cli_.Root() + "/usage.json")
        << R"({"command":{"data":{"groups":[{"buckets":[{"id":"gemini-5h","remaining_fraction":0.75},{"id":"3p-weekly","remaining_fraction":0.5}]}]}}})";
    cli_.SetEnv("VESK_AGY", FAKE_AGY);
    cli_.SetEnv("FAKE_AGY_LOGIN", cli_.Root() + "/login.txt");
    cli_.SetEnv("FAKE_AGY_USAGE", cli_.Root() + "/usage.json");
  }

  std::string brain(const std::string& id) { return agyHome_ + "/brain/" + id; }

  std::string agyHome_;
};

TEST_F(AgySession, NewSendWaitViewRowsQuotaRenameDelete) {
  auto created = run({"new", work_, "--agent", "agy", "--model", "gemini-4-neon", "--effort", "low",
                      "--title", "端到端"});
  ASSERT_EQ(created.code, 0) << created.err;
  const std::string id(jsx::Trim(created.out));
  ASSERT_FALSE(id.empty());

  auto sent = run({"send", id, "say:第一段回复。;usage:500000:1048576"});
  EXPECT_EQ(sent.code, 0) << sent.err;
  auto waited = run({"wait", id, "--timeout", "60"});
  EXPECT_EQ(waited.out, "空闲\n") << waited.err;
  auto viewed = run({"view", id});
  EXPECT_EQ(viewed.out, "第一段回复。\n") << viewed.err;

  // Live: the model, effort and context of the running process.
  jsx::Value live = rowOf(id);
  EXPECT_TRUE(jsx::Truthy(jsx::Get(live, "live"))) << jsx::Marshal(live).value_or("");
  EXPECT_EQ(jsx::Str(jsx::Path(live, {"usage", "model"})), "Neon");
  EXPECT_EQ(jsx::Str(jsx::Path(live, {"usage", "effort"})), "low");
  EXPECT_EQ(jsx::Num(jsx::Path(live, {"usage", "context", "used"})), 48);

  // The quota rows of the usage report, the account from the login status.
  EXPECT_TRUE(e2e::Eventually(
      [&] {
        const jsx::Value ov = overview();
        const auto* q = jsx::Get(ov, "quotas").AsList();
        return q && q->size() == 2;
      },
      20s))
      << jsx::Marshal(overview()).value_or("");
  jsx::Value quotas = jsx::Get(overview(), "quotas");
  if (const auto* q = quotas.AsList(); q && q->size() == 2) {
    EXPECT_EQ(jsx::Str(jsx::Get((*q)[0], "provider")), "gemini");
    EXPECT_EQ(jsx::Str(jsx::Get((*q)[1], "name")), "Claude 和 GPT");
    EXPECT_EQ(jsx::Str(jsx::Get((*q)[0], "account")).substr(0, 2), "a:");
  }

  // A rename lands in the annotation.
  auto [st, body] = call("POST", "/api/sessions/" + id + "/rename", R"({"title":"改过的名字"})");
  EXPECT_EQ(st, 200) << jsx::Marshal(body).value_or("");
  EXPECT_THAT(testkit::ReadAll(agyHome_ + "/annotations/" + id + ".pbtxt"), testing::HasSubstr("改过的名字"));

  // Dormant: the transcript and the saved choice.
  auto [cst, cbody] = call("POST", "/api/sessions/" + id + "/archive", "{}");
  ASSERT_EQ(cst, 200) << jsx::Marshal(cbody).value_or("");
  std::ofstream(brain(id) + "/.system_generated/logs/transcript_full.jsonl", std::ios::app)
      << R"({"step_index":99,"type":"PLANNER_RESPONSE","status":"DONE","model":"gemini-4-neon-low","input_tokens":104858,"cache_read_tokens":0})"
      << "\n";
  auto [ust, ubody] = call("POST", "/api/sessions/" + id + "/unarchive", "{}");
  ASSERT_EQ(ust, 200) << jsx::Marshal(ubody).value_or("");
  jsx::Value dormant = rowOf(id);
  EXPECT_FALSE(jsx::Truthy(jsx::Get(dormant, "live"))) << jsx::Marshal(dormant).value_or("");
  EXPECT_EQ(jsx::Str(jsx::Path(dormant, {"usage", "model"})), "Neon");
  EXPECT_EQ(jsx::Str(jsx::Path(dormant, {"usage", "effort"})), "low");
  EXPECT_EQ(jsx::Num(jsx::Path(dormant, {"usage", "context", "used"})), 10);

  // With its transcript gone, restoring from the archive is refused.
  ASSERT_EQ(call("POST", "/api/sessions/" + id + "/archive", "{}").first, 200);
  const std::string moved = cli_.Root() + "/moved-brain";
  fs::rename(brain(id), moved);
  auto [gst, gbody] = call("POST", "/api/sessions/" + id + "/unarchive", "{}");
  EXPECT_EQ(gst, 410);
  EXPECT_EQ(jsx::Str(jsx::Get(gbody, "error")), "未找到会话记录，可能已删除");
  fs::rename(moved, brain(id));
  ASSERT_EQ(call("POST", "/api/sessions/" + id + "/unarchive", "{}").first, 200);

  // Deleting, while another `agy` holds the presence lock: the lock and the
  // database stay, the rest goes to the trash.
  fs::create_directories(agyHome_ + "/conversations");
  std::ofstream(agyHome_ + "/conversations/" + id + ".db") << "db";
  osutil::UniqueFd lock(::open((agyHome_ + "/presence/" + id + ".lock").c_str(), O_RDWR | O_CREAT, 0600));
  ASSERT_EQ(::flock(lock.Get(), LOCK_EX | LOCK_NB), 0);
  auto [dst, dbody] = call("POST", "/api/sessions/" + id + "/delete", "{}");
  EXPECT_EQ(dst, 200) << jsx::Marshal(dbody).value_or("");
  EXPECT_FALSE(fs::exists(brain(id)));
  EXPECT_FALSE(fs::exists(agyHome_ + "/annotations/" + id + ".pbtxt"));
  EXPECT_TRUE(fs::exists(agyHome_ + "/conversations/" + id + ".db"));
  EXPECT_TRUE(fs::exists(agyHome_ + "/presence/" + id + ".lock"));
  EXPECT_FALSE(fs::is_empty(trash_));
  EXPECT_TRUE(jsx::Get(rowOf(id), "session").IsAbsent());
}

// Idle sleep: with a pass every 1.2 s and a second of idleness, the idle
// session's `agy` is closed by the second pass that sees it unchanged.
class AgySleep : public AgySession {
 protected:
  Env extraEnv() override { return QuickSleep(); }
};

TEST_F(AgySleep, AnIdleSessionIsClosedAndWokenByTheNextMessage) { expectIdleSleepAndWake("agy"); }

// The desktop app's sessions: listed by discovery, imported, copied into an
// isolated home whose path holds a single quote at the first open and run
// there by `agy`.
class AgyImport : public AgySession {
 protected:
  Env extraEnv() override {
    return {{"VESK_AGY_DESKTOP_HOME", cli_.Root() + "/desktop"},
            {"VESK_AGY_IMPORTED_HOME", iso()},
            {"FAKE_AGY_LOG", cli_.Root() + "/agy.log"}};
  }
  std::string iso() { return cli_.Root() + "/it's imported"; }
};

TEST_F(AgyImport, ADesktopSessionIsListedImportedClonedAndRun) {
  const std::string id = "abcdef01-2345-4678-89ab-cdef01234567";
  const std::string desktop = cli_.Root() + "/desktop";
  const std::string logs = desktop + "/brain/" + id + "/.system_generated/logs";
  fs::create_directories(logs);
  std::ofstream(logs + "/transcript_full.jsonl")
      << jsx::Marshal(jsx::Obj({{"type", "USER_INPUT"},
                                {"content", "<USER_REQUEST>\n修复登录页\n</USER_REQUEST>\nCommand Working Directory: " +
                                                work_}}))
             .value_or("")
      << "\n"
      << R"({"type":"PLANNER_RESPONSE","content":"好的"})" << "\n";
  fs::create_directories(desktop + "/conversations");
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open((desktop + "/conversations/" + id + ".db").c_str(), &db), SQLITE_OK);
  ASSERT_EQ(sqlite3_exec(db, "CREATE TABLE steps(n); INSERT INTO steps VALUES(1);", nullptr, nullptr, nullptr),
            SQLITE_OK);
  sqlite3_close(db);

  auto [dst, found] = call("GET", "/api/sessions/discover?agent=agy");
  ASSERT_EQ(dst, 200) << jsx::Marshal(found).value_or("");
  const auto* list = jsx::Get(found, "sessions").AsList();
  ASSERT_TRUE(list && list->size() == 1) << jsx::Marshal(found).value_or("");
  EXPECT_EQ(jsx::Str(jsx::Get((*list)[0], "session")), id);
  EXPECT_EQ(jsx::Str(jsx::Get((*list)[0], "source")), "desktop");
  EXPECT_EQ(jsx::Str(jsx::Get((*list)[0], "title")), "修复登录页");
  EXPECT_EQ(jsx::Str(jsx::Get((*list)[0], "workspace")), work_);

  auto [ist, imported] =
      call("POST", "/api/sessions/import", jsx::Marshal(jsx::Obj({{"agent", "agy"}, {"session", id}})).value_or(""));
  ASSERT_EQ(ist, 200) << jsx::Marshal(imported).value_or("");
  EXPECT_FALSE(fs::exists(iso()));  // nothing is copied before the first open
  EXPECT_FALSE(jsx::Get(rowOf(id), "session").IsAbsent());

  // The first open's copy is cut short at the brain folder: the session
  // must not run without its conversation.
  fs::create_directories(iso());
  std::ofstream(iso() + "/brain") << "in the way";
  auto failed = run({"send", id, "say:不该到达"});
  EXPECT_NE(failed.code, 0);
  EXPECT_THAT(failed.err, testing::HasSubstr("克隆会话记录目录失败")) << failed.out;
  EXPECT_TRUE(fs::exists(iso() + "/conversations/" + id + ".db"));

  // The next open completes the copy and runs agy on the isolated home.
  fs::remove(iso() + "/brain");
  auto sent = run({"send", id, "say:已导入"});
  ASSERT_EQ(sent.code, 0) << sent.err;
  auto waited = run({"wait", id, "--timeout", "60"});
  EXPECT_EQ(waited.out, "空闲\n") << waited.err;
  EXPECT_EQ(run({"view", id}).out, "已导入\n");
  EXPECT_TRUE(fs::exists(iso() + "/brain/" + id + "/.system_generated/logs/transcript_full.jsonl"));
  EXPECT_THAT(testkit::ReadAll(cli_.Root() + "/agy.log"),
              testing::HasSubstr("--gemini-dir " + cli_.Root() + " --app-data-dir it's imported"));
  // The desktop app's files are never written.
  EXPECT_THAT(testkit::ReadAll(logs + "/transcript_full.jsonl"), testing::Not(testing::HasSubstr("已导入")));
}

TEST_F(AgyImport, TheCheckReplyCarriesTheCardAndTheAgyMember) {
  auto [st, body] = call("GET", "/api/check");
  ASSERT_EQ(st, 200) << jsx::Marshal(body).value_or("");
  EXPECT_EQ(jsx::Get(body, "agy").AsObject() ? jsx::Truthy(jsx::Path(body, {"agy", "installed"})) : false, true)
      << jsx::Marshal(body).value_or("");
  EXPECT_TRUE(jsx::Truthy(jsx::Path(body, {"agy", "loggedIn"})));
  EXPECT_THAT(jsx::Str(jsx::Path(body, {"agy", "command"})), testing::HasSubstr("install.sh"));
  auto [ast, abody] = call("POST", "/api/check/agy", R"({"action":"login","openMode":"phone"})");
  EXPECT_EQ(ast, 400);
  EXPECT_EQ(jsx::Str(jsx::Get(abody, "error")), "不支持的登录打开方式");
  auto [rst, rbody] = call("POST", "/api/check/agy", R"({"action":"refresh"})");
  EXPECT_EQ(rst, 200) << jsx::Marshal(rbody).value_or("");
  EXPECT_TRUE(jsx::Truthy(jsx::Path(rbody, {"card", "loggedIn"})));
  EXPECT_TRUE(jsx::Truthy(jsx::Path(rbody, {"agy", "canLogout"})));
}

}  // namespace
}  // namespace vesk
