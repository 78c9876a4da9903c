// Opening counters, quiet marks, presence, the key lock's deadline on a
// running service, the prompt check, and the host facts.
#include "server/state/markers.h"

#include <gtest/gtest.h>

#include <ctime>
#include <future>
#include <thread>

#include "server/core/host.h"
#include "server/state/overview.h"
#include "transcript/transcript.h"
#include "server/testing.h"

namespace vesk::server {
namespace {

using testing::Answer;
using testing::ServiceTest;

// Two openings overlap, so after the first -1 the count is 1 and the session is still busy; the
// second removes the entry.
TEST(Markers, OpeningCountersVanishAtZero) {
  Wakers w;
  w.Mark("s", 1);
  w.Mark("s", 1);
  w.Mark("s", -1);
  EXPECT_TRUE(w.Busy("s"));
  w.Mark("s", -1);
  EXPECT_FALSE(w.Busy("s"));
  w.Mark("t", -1);
  EXPECT_FALSE(w.Busy("t"));
  w.Mark("t", 1);
  EXPECT_TRUE(w.Busy("t")) << "a -1 without a counter left nothing behind";
}

// The first Take removes the mark, so the next finds none. The same holds for a lapsed mark, which
// answers false and is gone as well.
TEST(Markers, QuietMarksAreTakenOnceAndLapse) {
  testkit::TempDir tmp;
  testkit::ScopedEnv env("VESK_HOME", tmp.path());
  env.Set("VESK_TEST_TICK", "1");  // 120 s become 120 ms
  QuietMarks q;
  q.Mark("s");
  EXPECT_TRUE(q.Take("s"));
  EXPECT_FALSE(q.Take("s"));
  q.Mark("s");
  std::this_thread::sleep_for(std::chrono::milliseconds(150));
  EXPECT_FALSE(q.Take("s")) << "an old mark is removed and does not silence";
  EXPECT_FALSE(q.Take("s"));
}

TEST(Markers, PresenceTimeToLive) {
  struct Case {
    const char* value;
    int want;
  };
  // The cases cover unset, below 1, no digits, digits followed by other text, and a valid number.
  for (Case c : {Case{nullptr, 60}, {"0", 60}, {"-4", 60}, {"soon", 60}, {"10x", 60}, {"10", 10}}) {
    // A new scope in each round keeps one case's value from reaching the next.
    testkit::ScopedEnv env;
    env.Set("VESK_PRESENCE_TTL", c.value);
    EXPECT_EQ(PresenceTTL().count(), c.want) << (c.value ? c.value : "unset");
  }
  Presence p;
  // Before any report the app counts as not in front.
  EXPECT_FALSE(p.AppInFront());
  p.Set(true);
  EXPECT_TRUE(p.AppInFront());
  p.Set(false);
  EXPECT_FALSE(p.AppInFront());
  testkit::ScopedEnv env("VESK_PRESENCE_TTL", "1");
  p.Set(true);
  // The time-to-live is not scaled by the test tick, so this has to outlast a real second.
  std::this_thread::sleep_for(std::chrono::milliseconds(1100));
  EXPECT_FALSE(p.AppInFront()) << "a report lapses after the time-to-live";
}

TEST(Markers, KeyLockWaitsUntilItsDeadline) {
  KeyLocks keys;
  auto held = keys.Hold("s");
  auto start = std::chrono::steady_clock::now();
  // The key is held on this very thread, so the call can end only by reaching its deadline.
  EXPECT_FALSE(keys.HoldUntil("s", start + std::chrono::milliseconds(50)));
  // Shows that the call waited out its 50 ms and did not fail at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(50));
  // The deadline `start` has already passed, yet a free key is still granted.
  EXPECT_TRUE(keys.HoldUntil("other", start)) << "other sessions are not held up";
  auto later = std::async(std::launch::async, [&] {
    return keys.HoldUntil("s", std::chrono::steady_clock::now() + std::chrono::seconds(5)).has_value();
  });
  // Gives the other thread time to block on the key. The next line moves `held` into a block,
  // whose end releases it long before the 5 s are over.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  { auto released = std::move(held); }
  EXPECT_TRUE(later.get());
}

class MarkersServiceTest : public ServiceTest {};

// Two sends to one session contend for its key while the first handler is blocked: the second must
// be refused after the wait, and the session must work again afterwards.
TEST_F(MarkersServiceTest, BusySessionAnswers409InsteadOfWaitingForEver) {
  testkit::ScopedEnv tick("VESK_TEST_TICK", "2");  // the 30 s wait becomes 60 ms
  std::promise<void> entered;
  std::promise<void> release;
  auto released = release.get_future().share();
  std::atomic<bool> first = true;
  // Replaces the real action. `first.exchange(false)` is true for one call only, so the first
  // request blocks and later ones answer at once.
  state().routes.SetActionHandler("send", [&](Server::State&, ReqCtx& c) {
    if (first.exchange(false)) {
      entered.set_value();
      released.wait();
    }
    c.x.Send(200, jsx::Obj({{"ok", true}}));
  });
  Start();
  auto slow = std::async(std::launch::async, [&] { return Call("POST", "/api/sessions/abcdefgh12/send", "{}"); });
  // Without this wait the second request could get in first, block in the handler and never return
  // to release it.
  entered.get_future().wait();
  Answer busy = Call("POST", "/api/sessions/abcdefgh12/send", "{}");
  EXPECT_EQ(busy.status, 409);
  EXPECT_EQ(busy.error(), "会话正忙，请稍后再试");
  // The key belongs to one session, so a different ID is served while the first is still stuck.
  EXPECT_EQ(Call("POST", "/api/sessions/abcdefgh99/send", "{}").status, 200) << "another session goes on";
  release.set_value();
  // The slow request must be finished before the last send, or that one might still find the key
  // taken.
  EXPECT_EQ(slow.get().status, 200);
  EXPECT_EQ(Call("POST", "/api/sessions/abcdefgh12/send", "{}").status, 200);
}

TEST_F(MarkersServiceTest, PresenceRouteAndPromptCheck) {
  AddProvider("fake", "Fake Agent");
  AddSession("fake0000001", sessions::Entry{.added = 1, .agent = "fake"});
  Start();
  // `front` is judged by truthiness: 1 counts as in front, and the empty string below does not.
  EXPECT_EQ(Call("POST", "/api/presence", R"({"front":1})").body, R"({"ok":true})");
  EXPECT_TRUE(state().present.AppInFront());
  EXPECT_EQ(Call("POST", "/api/presence", R"({"front":""})").status, 200);
  EXPECT_FALSE(state().present.AppInFront());

  // A quiet send explains the prompt: no touch.
  state().quiet.Mark("fake0000001");
  Prompted(state(), "fake0000001", std::chrono::system_clock::now());
  // A check started by mistake runs in the background, so it is given time to leave a touch before
  // the assertion.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(state().touched->Get("fake0000001"), 0);
  // Without one, a session with no transcript file counts the prompt as the
  // user's at once.
  Prompted(state(), "fake0000001", std::chrono::system_clock::now());
  // The earlier call used up the quiet mark, so this one starts a check, which finds no file and
  // records the touch.
  ASSERT_TRUE(testing::Eventually([&] { return state().touched->Get("fake0000001") > 0; }));
}

// A Claude Code session without a provider: the check reads its transcript.
TEST_F(MarkersServiceTest, PromptCheckAsksTheTranscriptWhoSpoke) {
  testkit::ScopedEnv env("VESK_PROJECTS", tmp_.Path("projects"));
  env.Set("VESK_TEST_TICK", "100");  // the 3 s deadline becomes 300 ms
  const std::string work = tmp_.Path("work");
  AddSession("claude00001", sessions::Entry{.workspace = work, .added = 1});
  const std::string file = tmp_.Path("projects/" + transcript::EncodeDir(work) + "/claude00001.jsonl");
  // Builds a user record stamped at a given time. The format has whole seconds, so the stamp can
  // be up to 1 s before `at`, which the 2 s of slack in Prompted absorbs.
  auto line = [](std::string_view text, std::chrono::system_clock::time_point at) {
    std::time_t t = std::chrono::system_clock::to_time_t(at);
    std::tm tm{};
    gmtime_r(&t, &tm);
    char ts[32];
    std::strftime(ts, sizeof ts, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return fmt::format(R"({{"type":"user","timestamp":"{}","message":{{"role":"user","content":{}}}}})", ts,
                       jsx::Quote(text)) +
           "\n";
  };
  Start();
  // Confirms that the entry alone yields no path; the file is first written inside the loop.
  ASSERT_EQ(FileOf(state(), "claude00001"), "") << "no transcript yet";
  struct Case {
    std::string name, text;
    std::chrono::seconds age;
    bool touch;
  };
  // The third case is a prompt 60 s old, far outside the slack, so the check keeps polling and
  // falls back to "the user's" at the deadline.
  std::vector<Case> cases = {
      {"a wake-up records nothing", "<task-notification><summary>s</summary></task-notification>",
       std::chrono::seconds(0), false},
      {"the user's prompt is a touch", "do it", std::chrono::seconds(0), true},
      {"nothing new by the deadline counts as the user's", "old", std::chrono::seconds(60), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears the previous touch, so that a value above 0 can come only from the current case.
    ASSERT_TRUE(state().touched->Remove({"claude00001"}));
    const auto now = std::chrono::system_clock::now();
    tmp_.Write(file.substr(tmp_.path().size() + 1), line(c.text, now - c.age));
    transcript::ForgetPath("claude00001");
    Prompted(state(), "claude00001", now);
    // With a 300 ms deadline the check looks at about 0 and 200 ms and gives up near 400 ms, so
    // 600 ms covers the slowest case.
    std::this_thread::sleep_for(std::chrono::milliseconds(600));
    // Get returns 0 for a session without a touch, so above 0 means that one was recorded.
    EXPECT_EQ(state().touched->Get("claude00001") > 0, c.touch);
  }
}

TEST(HostFacts, FormFactorAndSiteDomain) {
  testkit::TempDir tmp;
  tmp.Write("laptop/AC/type", "Mains\n");
  tmp.Write("laptop/BAT0/type", "Battery\n");
  tmp.Write("tower/AC/type", "Mains\n");
  // One supply of type Battery is enough for "laptop"; mains alone or a missing directory gives
  // "tower".
  EXPECT_EQ(hostFormFrom(tmp.Path("laptop")), "laptop");
  EXPECT_EQ(hostFormFrom(tmp.Path("tower")), "tower");
  EXPECT_EQ(hostFormFrom(tmp.Path("none")), "tower");
  // The real machine may be either, so only the range of answers is tested.
  EXPECT_TRUE(PlatformHostForm() == "tower" || PlatformHostForm() == "laptop");

  tmp.Write("app/bin/vesk.json", R"({"domain":"  "})");
  tmp.Write("app/vesk.json", R"({"domain":" example.org "})");
  tmp.Write("given/vesk.json", R"({"domain":"given.example"})");
  tmp.Write("broken/vesk.json", "{");
  const std::string exe = tmp.Path("app/bin/vesk");
  // A domain in the given directory wins over the files near the program.
  EXPECT_EQ(siteDomainFor(tmp.Path("given"), exe), "given.example");
  // The given file does not parse and the one in app/bin is blank, so app/vesk.json is used and
  // its spaces are trimmed.
  EXPECT_EQ(siteDomainFor(tmp.Path("broken"), exe), "example.org") << "blank beside the program: the parent";
  // There is no file beside the program in given/x, so its parent directory supplies the domain.
  EXPECT_EQ(siteDomainFor("", tmp.Path("given/x/vesk")), "given.example");
  EXPECT_EQ(siteDomainFor("", tmp.Path("nowhere/vesk")), kDefaultSiteDomain);

  // Spaces around the name are trimmed, while the empty value set below falls back to the
  // platform's name.
  testkit::ScopedEnv env("VESK_HOST_NAME", " box ");
  EXPECT_EQ(ComputerName(), "box");
  env.Set("VESK_HOST_NAME", "");
  EXPECT_EQ(ComputerName(), PlatformComputerName());
  EXPECT_NE(PlatformComputerName(), "");
}

}  // namespace
}  // namespace vesk::server
