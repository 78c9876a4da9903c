#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "claude/runtime.h"
#include "osutil/procgroup.h"
#include "testkit/testkit.h"

namespace vesk::claude {
namespace {

class AuthFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    env_.Set("VESK_CLAUDE_CONFIG", tmp_.path().c_str());
    env_.Set("ANTHROPIC_API_KEY", nullptr);
  }
  testkit::TempDir tmp_;
  testkit::ScopedEnv env_;
};

TEST_F(AuthFiles, CredentialsFingerprintFollowsTheFilesAndTheKey) {
  EXPECT_EQ(DiskAuthFingerprint(), "");
  tmp_.Write(".credentials.json", R"({"token":"a"})");
  std::string a = DiskAuthFingerprint();
  EXPECT_TRUE(a.starts_with("disk:")) << a;
  EXPECT_EQ(a.size(), 5u + 16u);
  EXPECT_EQ(DiskAuthFingerprint(), a);  // stable
  tmp_.Write(".credentials.json", R"({"token":"b"})");
  std::string b = DiskAuthFingerprint();
  EXPECT_NE(b, a);
  env_.Set("ANTHROPIC_API_KEY", "sk-one");
  std::string k1 = DiskAuthFingerprint();
  env_.Set("ANTHROPIC_API_KEY", "sk-two");
  EXPECT_NE(DiskAuthFingerprint(), k1);
  EXPECT_NE(k1, b);
  env_.Set("ANTHROPIC_API_KEY", "   ");  // blank counts as unset
  EXPECT_EQ(DiskAuthFingerprint(), b);
  std::filesystem::remove(tmp_ / ".credentials.json");
  std::filesystem::create_directories(tmp_ / "credentials.json");  // a folder is no credentials file
  EXPECT_EQ(DiskAuthFingerprint(), "");
}

TEST(AuthIdentity, HashesAndAccountKeys) {
  EXPECT_EQ(hashClaudeAuthIdentity(false, "oauth", "a@b.c", "u", "o", "pro"), "out");
  EXPECT_EQ(hashClaudeAuthIdentity(true, "", "", "", "", ""), "ok");
  EXPECT_EQ(hashClaudeAuthIdentity(true, " OAuth ", "", "", "", ""), "m:oauth");
  std::string id = hashClaudeAuthIdentity(true, "oauth", "A@B.c", "U1", "O1", "pro");
  EXPECT_TRUE(id.starts_with("id:")) << id;
  EXPECT_EQ(id, hashClaudeAuthIdentity(true, "OAUTH", " a@b.c ", "u1", "o1", "max"));  // case, blanks, plan
  EXPECT_NE(id, hashClaudeAuthIdentity(true, "oauth", "x@b.c", "U1", "O1", "pro"));
  EXPECT_EQ(quotaAccountFingerprint(false, "oauth", "a@b.c", "u", "", ""), "");
  std::string byUUID = quotaAccountFingerprint(true, "oauth", "a@b.c", "u-1", "", "");
  EXPECT_TRUE(byUUID.starts_with("a:")) << byUUID;
  EXPECT_EQ(byUUID, quotaAccountFingerprint(true, "oauth", "other@b.c", "u-1", "", ""));  // the uuid decides
  EXPECT_NE(quotaAccountFingerprint(true, "oauth", "a@b.c", "", "", ""), byUUID);        // else the e-mail
}

TEST(AuthErrors, AuthAndQuotaTexts) {
  struct Case {
    const char* text;
    bool want;
  } cases[] = {
      {"API Error: 401 {\"type\":\"error\"}", true},
      {"Invalid API key · Please run /login", true},
      {"{\"code\":429}", true},
      {"{\"code\": 401}", true},
      {"You've hit your 5-hour limit", true},
      {"登录已失效，请重新登录", true},
      {"rate_limit_error", true},
      {"", false},
      {"   ", false},
      {"API Error: 500 overloaded", false},
  };
  for (const Case& c : cases) EXPECT_EQ(isAuthOrQuotaError(c.text), c.want) << c.text;
}

// --- Transcript tails ----------------------------------------------------------------------

std::string line(std::string_view type, std::string_view uuid, std::string_view extra = "") {
  return fmt::format(R"({{"type":"{}","uuid":"{}"{}}})", type, uuid, extra) + "\n";
}

TEST_F(AuthFiles, TailStartsAtAWholeLine) {
  std::string big = line("user", "cut", R"(,"pad":")" + std::string(3 << 20, 'x') + "\"");
  std::string path = tmp_.Write("t.jsonl", big + line("assistant", "a1") + "not json\n" + line("user", "u2"));
  auto tail = readTailEntries(path, 2097152);
  ASSERT_EQ(tail.size(), 2u);  // the cut first line and the bad line are dropped
  EXPECT_EQ(tail[0].uuid, "a1");
  EXPECT_EQ(tail[1].uuid, "u2");
  EXPECT_TRUE(readTailEntries(tmp_ / "missing.jsonl", 2097152).empty());
}

TEST_F(AuthFiles, ExternalDriftAndResumeAnchor) {
  std::set<std::string, std::less<>> known{"u1", "a1"};
  struct Case {
    const char* name;
    std::string body;
    bool drift;
  } cases[] = {
      {"only own lines", line("user", "u1") + line("assistant", "a1"), false},
      {"a foreign reply after ours", line("user", "u1") + line("assistant", "a1") + line("assistant", "x9"), true},
      {"side chains and meta lines do not count",
       line("user", "u1") + line("assistant", "a1") + line("assistant", "s1", R"(,"isSidechain":true)") +
           line("user", "m1", R"(,"isMeta":true)") + line("summary", "z"),
       false},
      {"nothing of ours at all", line("user", "y1"), true},
  };
  for (const Case& c : cases) {
    std::string path = tmp_.Write("d.jsonl", c.body);
    EXPECT_EQ(HasExternalDrift(path, known), c.drift) << c.name;
  }
  EXPECT_FALSE(HasExternalDrift(tmp_ / "d.jsonl", {}));  // nothing known: no judgement

  const std::string interrupted = R"(,"message":{"content":[{"type":"text","text":"[Request interrupted by user]"}]})";
  std::string path = tmp_.Write("r.jsonl", line("user", "u1") + line("assistant", "a1") +
                                               line("user", "i1", interrupted) + line("user", "i2", interrupted));
  EXPECT_EQ(SafeResumeAnchor(path), "a1");
  path = tmp_.Write("r.jsonl", line("user", "u1") + line("assistant", "a1"));
  EXPECT_EQ(SafeResumeAnchor(path), "");
  path = tmp_.Write("r.jsonl", line("user", "i1", interrupted));
  EXPECT_EQ(SafeResumeAnchor(path), "");  // no sound entry before it
}

TEST_F(AuthFiles, ExternalOwnerMustBeALiveClaudeProcess) {
  std::string sessions = tmp_ / "sessions";
  env_.Set("VESK_SESSIONS", sessions.c_str());
  // A process named claude that stays up, and one that is not Claude Code.
  std::string bin = tmp_ / "bin/claude";
  std::filesystem::create_directories(tmp_ / "bin");
  std::filesystem::copy_file("/bin/sleep", bin);
  auto claude = osutil::StartProcGroup({.program = bin, .args = {"30"}}).value();
  auto other = osutil::StartProcGroup({.program = "/bin/sleep", .args = {"30"}}).value();
  tmp_.Write(fmt::format("sessions/{}.json", other->Pid()), fmt::format(R"({{"pid":{},"sessionId":"sess-1"}})", other->Pid()));
  EXPECT_EQ(FindExternalOwner("sess-1", {}), std::nullopt);  // a live pid that is not Claude Code
  tmp_.Write(fmt::format("sessions/{}.json", claude->Pid()), fmt::format(R"({{"sessionId":"sess-1"}})"));
  EXPECT_EQ(FindExternalOwner("sess-1", {}), claude->Pid());  // the pid from the file name
  EXPECT_EQ(FindExternalOwner("sess-1", {claude->Pid()}), std::nullopt);  // our own process
  EXPECT_EQ(FindExternalOwner("sess-2", {}), std::nullopt);
  (void)claude->Kill();
  claude->Wait();
  EXPECT_EQ(FindExternalOwner("sess-1", {}), std::nullopt);  // it has ended
}

// --- Login links -------------------------------------------------------------------------------

TEST(LoginLinks, ControlSequencesAndLinks) {
  EXPECT_EQ(stripClaudeANSI("\x1b[1;32mgo\x1b[0m \x1b]8;;https://x\x07link\x1b]8;;\x07"), "go  link ");
  const std::string ok = "https://claude.ai/oauth/authorize?code=true&redirect_uri=x";
  struct Case {
    std::string text;
    std::string url;
    bool exact;
  } cases[] = {
      {"Open: " + ok + ").", ok, false},  // sentence punctuation is cut
      {"\x1b[4m" + ok + "\x1b[0m", ok, false},
      {"https://192.168.1.4/login and https://localhost/x", "", false},  // local and IP hosts never
      {"https://evil.example.com/claude.ai", "", false},
      {"plain https://console.anthropic.com/login VESK_INTERCEPTED_LOGIN_URL " + ok, ok, true},
  };
  for (const Case& c : cases) {
    auto got = extractClaudeLoginURL(c.text);
    if (c.url.empty()) {
      EXPECT_FALSE(got) << c.text << " gave " << got->url;
      continue;
    }
    ASSERT_TRUE(got) << c.text;
    EXPECT_EQ(got->url, c.url);
    EXPECT_EQ(got->exact, c.exact);
  }
}

}  // namespace
}  // namespace vesk::claude
