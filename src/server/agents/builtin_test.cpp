/*
 * Tests the providers the service registers by itself, and the host object it hands to providers,
 * against a service built inside the test process. Each test makes a temporary folder, points
 * VESK_HOME into it, builds the service and then takes a provider or the host out of the server
 * state. Optional abilities are reached by dynamic_cast, so a null result means the provider lost
 * that interface. Program paths are steered through environment variables, and the variables a
 * provider needs at registration are set before Build.
 */
#include "server/agents/builtin.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include <chrono>
#include <functional>

#include "claude/provider.h"
#include "server/agents/sleep.h"
#include "server/state/overview.h"
#include "server/state/registry.h"
#include "transcript/transcript.h"
#include "server/server_state.h"
#include "support/in_process_service.h"
#include "testkit/testkit.h"

namespace vesk::server {
namespace {

TEST(BuiltinProviders, ClaudeCodeIsRegisteredFirst) {
  testkit::TempDir tmp;
  testkit::ScopedEnv env("VESK_HOME", tmp / "home");
  // Names a file that is never created, so the test does not depend on a Claude Code program
  // installed on the machine.
  env.Set("VESK_CLAUDE_CMD", (tmp / "no-claude").c_str());
  testsupport::InProcessService srv;
  auto built = srv.Build();
  ASSERT_TRUE(built) << built.error().message;
  Server::State& s = srv.state();
  ASSERT_FALSE(s.providers.empty());
  EXPECT_EQ(s.providers.front()->Kind(), "claude");
  // An empty kind falls back to the claude provider, which is why its place at the front is
  // checked as well.
  EXPECT_EQ(ProviderNamed(s, ""), s.providers.front().get());
  auto* p = dynamic_cast<claude::Provider*>(s.providers.front().get());
  ASSERT_NE(p, nullptr);
  // Its session list is the service's own.
  ASSERT_TRUE(s.list->Update([](sessions::Entries& m) {
    // Only sess-0001 is put in the list, so the Send to sess-0002 below has to fail with the
    // unknown-session error.
    m["sess-0001"] = sessions::Entry{.title = "t", .workspace = "/w"};
    return true;
  }));
  auto r = p->Send(agent::Ctx::Background(), "sess-0002", {.Text = "hi"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Msg, "会话不存在");
}

// The overview's "agy" says whether the Antigravity program is here.
TEST(BuiltinProviders, TheOverviewTellsWhetherAntigravityIsInstalled) {
  testkit::TempDir tmp;
  testkit::ScopedEnv env("VESK_HOME", tmp / "home");
  testsupport::InProcessService srv;
  auto built = srv.Build({.builtinProviders = false});
  ASSERT_TRUE(built) << built.error().message;
  // Built by hand because the service was told to register none; the shared_ptr keeps `meta` valid
  // for the whole test.
  std::shared_ptr<agent::Provider> p = NewAgyProvider(srv.state());
  auto* meta = dynamic_cast<OverviewMetaProvider*>(p.get());
  ASSERT_NE(meta, nullptr);
  const std::string bin = tmp / "agy";
  // The same provider object answers both rounds, the second after the file is gone, so an answer
  // remembered from the first round would fail here.
  for (bool installed : {true, false}) {
    SCOPED_TRACE(installed);
    if (installed) testkit::WriteAll(bin, "#!/bin/sh\n");
    else std::filesystem::remove(bin);
    env.Set("VESK_AGY", bin.c_str());
    Overview ov;
    // Starts from the wrong value, so the check passes only if FillOverviewMeta really writes the
    // field. With the program present, `agy` begins false and must become true.
    ov.agy = !installed;
    meta->FillOverviewMeta(ov, {});
    EXPECT_EQ(ov.agy, installed);
  }
  EXPECT_TRUE(meta->RecentFolders().empty());
}

TEST(ProviderHost, ReachesTheServicesOwnState) {
  testkit::TempDir tmp;
  testkit::ScopedEnv env("VESK_HOME", tmp / "home");
  testsupport::InProcessService srv;
  auto built = srv.Build({.builtinProviders = false});
  ASSERT_TRUE(built) << built.error().message;
  Server::State& s = srv.state();
  std::unique_ptr<acpruntime::Host> host = NewProviderHost(s);
  EXPECT_EQ(host->List(), s.list.get());

  // A deadline of now turns HoldUntil into a single try: it fails at once while the lock is held
  // instead of blocking the test.
  const auto now = [] { return std::chrono::steady_clock::now(); };
  // HoldSession gives back the function that frees the lock. Until it is called, the service's own
  // `keys` must refuse the same session, which proves that both use one lock table.
  std::function<void()> release = host->HoldSession("sess-0001");
  EXPECT_FALSE(s.keys.HoldUntil("sess-0001", now())) << "the session's lock is held";
  release();
  EXPECT_TRUE(s.keys.HoldUntil("sess-0001", now()));

  // The second argument is a change in a count: +1 marks the session as opening and the matching
  // -1 clears it, so callers have to pair them.
  host->MarkOpening("sess-0002", 1);
  EXPECT_TRUE(host->IsOpening("sess-0002"));
  host->MarkOpening("sess-0002", -1);
  EXPECT_FALSE(host->IsOpening("sess-0002"));

  host->MarkTouched("sess-0003");
  EXPECT_GT(s.touched->Get("sess-0003"), 0);
  EXPECT_TRUE(host->ValidSessionID("sess-0003"));
  // An id with path parts is refused; ids become file names, as the transcript paths in the tests
  // below show.
  EXPECT_FALSE(host->ValidSessionID("../etc"));
}

// A Claude Code session's record is lost only when no transcript of it is
// found and `olm` names no folder that holds one; `olm` is asked last.
TEST(BuiltinProviders, ClaudeCodeRecordLostAsksOlmLast) {
  testkit::TempDir tmp;
  testkit::ScopedEnv env("VESK_HOME", tmp / "home");
  env.Set("VESK_CLAUDE_CMD", (tmp / "no-claude").c_str());
  const std::string projects = tmp.Path("projects"), stored = tmp.Path("stored"), moved = tmp.Path("moved");
  env.Set("VESK_PROJECTS", projects.c_str());
  std::filesystem::create_directories(stored);
  std::filesystem::create_directories(moved);
  // Writes a one-line transcript for `sid` under the project folder whose name is the encoded form
  // of `dir`, which is where a session run in `dir` is looked for.
  auto keep = [&](const std::string& dir, const std::string& sid) {
    tmp.Write("projects/" + transcript::EncodeDir(dir) + "/" + sid + ".jsonl", "{}\n");
  };
  testsupport::InProcessService srv;
  auto built = srv.Build();
  ASSERT_TRUE(built) << built.error().message;
  auto* lost = dynamic_cast<LostRecordProvider*>(srv.state().providers.front().get());
  ASSERT_NE(lost, nullptr);
  const std::string calls = tmp.Path("olm.calls");
  // The script appends its second argument to the calls file and then names `moved` as the
  // session's folder. The file's existence therefore tells whether `olm` was run at all.
  const std::string olm = tmp.Write("bin/olm", "#!/bin/sh\necho \"$2\" >> " + calls + "\necho '{\"cwd\":\"" +
                                                   moved + "\",\"ready\":true}'\n");
  ::chmod(olm.c_str(), 0755);
  env.Set("VESK_OLM", olm.c_str());
  keep(stored, "sess-here");
  keep(moved, "sess-moved");
  // For sess-gone the script answers with `moved`, a folder that exists but has no sess-gone
  // transcript, so the record still counts as lost. The two found sessions must be settled without
  // running the script.
  struct {
    std::string sid, agent;
    bool lost, asked;
  } cases[] = {
      {"sess-here", "claude", false, false},
      {"sess-moved", "", false, false},  // found in another project folder
      {"sess-gone", "claude", true, true},
      {"sess-gone", "codex", false, false},  // not Claude Code's to judge
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid + " " + c.agent);
    // Both traces of the previous case are cleared: the calls file, and any transcript path
    // remembered for this id, since sess-gone appears twice.
    std::filesystem::remove(calls);
    transcript::ForgetPath(c.sid);
    sessions::Item item;
    item.session = c.sid;
    item.agent = c.agent;
    item.workspace = stored;
    EXPECT_EQ(lost->IsRecordLost(item), c.lost);
    EXPECT_EQ(std::filesystem::exists(calls), c.asked);
  }
}

// A CodeBuddy session's record is lost when its transcript is found neither
// in its workspace's project folder nor in any other; other kinds are not
// its to judge.
TEST(BuiltinProviders, CodeBuddyRecordLostWithoutItsTranscript) {
  testkit::TempDir tmp;
  testkit::ScopedEnv env("VESK_HOME", tmp / "home");
  env.Set("VESK_CLAUDE_CMD", (tmp / "no-claude").c_str());
  // The program is missing on purpose: the provider must still be registered, and it judges
  // records by the transcript files alone.
  env.Set("VESK_CODEBUDDY_BIN", (tmp / "no-codebuddy").c_str());
  env.Set("VESK_CODEBUDDY_HOME", (tmp / "cb").c_str());
  const std::string stored = tmp.Path("stored"), moved = tmp.Path("moved");
  tmp.Write("cb/projects/" + transcript::EncodeDir(stored) + "/cbhere-0001.jsonl", "{}\n");
  tmp.Write("cb/projects/" + transcript::EncodeDir(moved) + "/cbmoved-0001.jsonl", "{}\n");
  testsupport::InProcessService srv;
  auto built = srv.Build();
  ASSERT_TRUE(built) << built.error().message;
  // Looked up by kind, since the front of the provider list is Claude Code.
  auto* lost = dynamic_cast<LostRecordProvider*>(ProviderNamed(srv.state(), "codebuddy"));
  ASSERT_NE(lost, nullptr);
  // cbgone-0001 appears under three agents with nothing else changed, so the two false results
  // come from the agent check and not from the file search.
  struct {
    std::string sid, agent;
    bool lost;
  } cases[] = {
      {"cbhere-0001", "codebuddy", false},
      {"cbmoved-0001", "codebuddy", false},  // found in another project folder
      {"cbgone-0001", "codebuddy", true},
      {"../gone", "codebuddy", true},  // no valid id has no transcript
      {"cbgone-0001", "claude", false},
      {"cbgone-0001", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.sid + " " + c.agent);
    sessions::Item item;
    item.session = c.sid;
    item.agent = c.agent;
    item.workspace = stored;
    EXPECT_EQ(lost->IsRecordLost(item), c.lost);
  }
}

}  // namespace
}  // namespace vesk::server
