// The group's life in a running service: the summary, the host endpoints on
// a lone host, /group/sync's refusals and body limit, and the reset with
// recording stand-ins for the stores of other areas.
#include "server/group/group_life.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "server/state/profile.h"
#include "server/testing.h"
#include "support/group_seed.h"

namespace vesk::server {
namespace {

namespace fs = std::filesystem;
using testing::Answer;
using testing::Body;
using ::testing::ElementsAre;

class GroupLifeTest : public testing::ServiceTest {};

// A host on its own still has a group id and an identity of kind "local"; only the relay member is
// missing.
TEST_F(GroupLifeTest, TheSummaryOfALoneHost) {
  Start();
  Answer a = Call("GET", "/api/group");
  ASSERT_EQ(a.status, 200) << a.body;
  const jsx::Value v = a.json();
  ASSERT_TRUE(v.AsObject());
  // Compares the whole key list, so an added, lost or reordered member fails the test.
  EXPECT_EQ(v.AsObject()->Keys(),
            (std::vector<std::string>{"devices", "direct", "groupId", "hosts", "identity", "me", "relayAdmin"}))
      << "sorted, and no relay member without a relay";
  EXPECT_EQ(jsx::Str(jsx::Get(v, "groupId")), state().hostGroup->GroupID());
  for (const char* list : {"devices", "direct", "hosts"}) EXPECT_TRUE(jsx::Get(v, list).AsList()) << list;
  EXPECT_EQ(jsx::Str(jsx::Path(v, {"identity", "kind"})), "local");
  // Compared as text, which also fixes the order of the two members.
  EXPECT_EQ(jsx::Marshal(jsx::Get(v, "relayAdmin")).value_or(""), R"({"enabled":false,"authenticated":false})");
  EXPECT_EQ(jsx::Str(jsx::Path(v, {"me", "id"})), state().hostGroup->ID());
}

TEST_F(GroupLifeTest, TheHostEndpointsOfALoneHost) {
  Start();
  const std::string me = state().hostGroup->ID();
  struct Case {
    const char* path;
    std::string body;
    int status;
    const char* error;
  };
  // Removal looks at the number of hosts before the id, so the unknown eeee0005 gets the same 409
  // as this host's own id. Rename has no such check and reaches the 404.
  const std::vector<Case> cases = {
      {"/api/host/remove", Body({{"id", me}}), 409, "仅剩一台电脑，无法移除"},
      {"/api/host/remove", Body({{"id", "eeee0005"}}), 409, "仅剩一台电脑，无法移除"},
      {"/api/host/rename", Body({{"id", "eeee0005"}, {"name", "x"}}), 404, "未找到该电脑"},
  };
  for (const Case& c : cases) {
    Answer a = Call("POST", c.path, c.body);
    EXPECT_EQ(a.status, c.status) << c.path << " " << c.body;
    EXPECT_EQ(a.error(), c.error) << c.path << " " << c.body;
  }
  // The name carries blanks and a tab around it. The reply must repeat the name as stored, which
  // is the trimmed one.
  Answer renamed = Call("POST", "/api/host/rename", Body({{"id", me}, {"name", "  书房\t"}}));
  EXPECT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(jsx::Str(jsx::Get(renamed.json(), "name")), state().hostGroup->Me().name);
  EXPECT_EQ(state().hostGroup->Me().name, "书房");
}

TEST_F(GroupLifeTest, SyncRefusalsAndTheLargerBodyLimit) {
  Start();
  // An empty object names no sender and carries no signature, so it is refused with 403 and not as
  // malformed JSON.
  Answer empty = Call("POST", "/group/sync", "{}");
  EXPECT_EQ(empty.status, 403);
  EXPECT_EQ(empty.error(), "主机组、成员密钥或入组代次不符");
  // A document of several MiB is read, not refused as too long.
  const std::string big = Body({{"from", "aaaa0001"}, {"sig", std::string(3 << 20, 'x')}});
  Answer large = Call("POST", "/group/sync", big);
  EXPECT_EQ(large.status, 403) << large.body.substr(0, 200);
  // The string alone is 16 MiB plus one byte, so the body is over 16 MiB whatever the JSON around
  // it adds.
  Answer over = Call("POST", "/group/sync", Body({{"sig", std::string((16 << 20) + 1, 'x')}}));
  EXPECT_EQ(over.status, 413);
}

// This host in a group of two, so that a member can send.
class LongSyncTest : public testing::ServiceTest {
 protected:
  // The group is seeded before the base SetUp, so it is already there when that runs. This needs
  // home_ and tmp_ to be ready from construction.
  void SetUp() override {
    // The first seed lives in home_ and is the host under test; bbbb0002 is the other member, in
    // whose name the tests send.
    seeds_ = {{.home = home_, .id = "aaaa0001", .slot = 1, .addr = "aaaaaaaaa1", .name = "desk"},
              {.home = tmp_.Path("other"), .id = "bbbb0002", .slot = 2, .addr = "bbbbbbbbb2", .name = "studio"}};
    testsupport::SeedGroup(seeds_);
    ServiceTest::SetUp();
  }
  // A connection that has sent the head of a /group/sync of `length` bytes
  // and the body's first bytes `start`, padded to just past the usual
  // limit; -1 when it cannot connect.
  int Begin(size_t length, const std::string& start) {
    const int fd = testkit::ConnectLoopback(state().port);
    if (fd < 0) return -1;
    // Without a receive timeout a server that never answered would hang the test; with it recv
    // fails after 30 s and ReplyHead returns.
    timeval tv{.tv_sec = 30, .tv_usec = 0};
    ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    std::string head = fmt::format(
        "POST /group/sync HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nContent-Type: application/json\r\n"
        "Content-Length: {}\r\n\r\n",
        state().port, length);
    // `start` counts towards the 300 KiB (307,200 bytes), so the amount sent is the same for every
    // sender. As `length` is larger, the request stays unfinished.
    Send(fd, head + start + std::string((300 << 10) - start.size(), 'x'));
    return fd;
  }
  // Loops because send may take only part of the data. The server may close early, and
  // MSG_NOSIGNAL turns that into an error return instead of a SIGPIPE that would end the test
  // process. Errors are not reported; the tests judge by the reply.
  static void Send(int fd, std::string_view b) {
    while (!b.empty()) {
      const ssize_t n = ::send(fd, b.data(), b.size(), MSG_NOSIGNAL);
      if (n <= 0) return;
      b.remove_prefix(static_cast<size_t>(n));
    }
  }
  // The reply's status line and headers, up to 30 s; "" when none came.
  static std::string ReplyHead(int fd) {
    testkit::ChildSignalBlocked quiet;
    std::string got;
    char buf[4096];
    while (got.find("\r\n\r\n") == std::string::npos) {
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      // Ends on a closed connection, a timeout or any other error, keeping what has arrived so
      // far.
      if (n <= 0) break;
      got.append(buf, static_cast<size_t>(n));
    }
    // Cuts off body bytes that came in the same read. Without a blank line find gives npos, and
    // substr then returns everything received.
    return got.substr(0, got.find("\r\n\r\n"));
  }
  std::vector<testsupport::SeedHost> seeds_;
};

// Anyone who reaches the entry may post a sync: a long body is read on only
// when a known host sent it, two at a time, and a short one is never held up.
TEST_F(LongSyncTest, LongBodiesNeedAKnownSenderAndAPlace) {
  Start();
  // 4 MiB lies well above the 300 KiB that Begin sends and below the 16 MiB at which a body is too
  // long.
  const size_t kLong = 4 << 20;
  // dddd0004 is not among the seeds. Only the first 300 KiB are ever sent, so a reply at all shows
  // that the server did not wait for the rest.
  const int stranger = Begin(kLong, R"({"from":"dddd0004","box":")");
  ASSERT_GE(stranger, 0);
  const std::string refused = ReplyHead(stranger);
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 403")) << "a stranger's body ends after its start: " << refused;
  ::close(stranger);

  // The JSON is left open inside the `sig` string, so the padding simply continues its value.
  const std::string member = R"({"from":"bbbb0002","sig":")";
  const int first = Begin(kLong, member), second = Begin(kLong, member);
  ASSERT_GE(first, 0);
  ASSERT_GE(second, 0);
  // Both must be counted before the third connects; otherwise the third could take a place and one
  // of these would be turned away.
  ASSERT_TRUE(testing::Eventually([&] { return state().longSyncs->load() == 2; }, std::chrono::seconds(30)));
  const int third = Begin(kLong, member);
  const std::string busy = ReplyHead(third);
  EXPECT_TRUE(busy.starts_with("HTTP/1.1 503")) << busy;
  EXPECT_NE(busy.find("Retry-After: "), std::string::npos) << busy;
  ::close(third);
  EXPECT_EQ(Call("POST", "/group/sync", "{}").status, 403) << "a short sync is not held up";

  // A finished body gives its place back.
  Send(first, std::string(kLong - (300 << 10) - 2, 'x') + "\"}");
  // The send above completes the body exactly: 4,194,304 bytes less the 307,200 already sent and 2
  // for the closing quote and brace leaves 3,887,102 filler bytes.
  EXPECT_TRUE(ReplyHead(first).starts_with("HTTP/1.1 403")) << "read whole, then checked";
  ::close(first);
  // Falls to 1, not 0, because `second` is still open with its body unfinished.
  ASSERT_TRUE(testing::Eventually([&] { return state().longSyncs->load() == 1; }, std::chrono::seconds(30)));
  const int fourth = Begin(kLong, member);
  // The fourth connection reaches the count of 2 only by taking the place that `first` gave back.
  ASSERT_TRUE(testing::Eventually([&] { return state().longSyncs->load() == 2; }, std::chrono::seconds(30)));
  ::close(fourth);
  ::close(second);
}

TEST_F(GroupLifeTest, AResetClearsWhatTheOldGroupLeftAndEndsItsLife) {
  Start();
  Server::State& s = state();
  // Records the hooks in the order they are called, which is compared exactly below.
  std::vector<std::string> calls;
  s.life.clearTickets = [&] { calls.push_back("tickets"); };
  s.life.cancelVoiceStreams = [&] { calls.push_back("voice streams"); };
  s.life.resetVoice = [&] {
    calls.push_back("voice");
    return Status{};
  };
  s.tunnel.updateStats = [&] { calls.push_back("stats"); };
  s.tunnel.forgetEnroll = [&] { calls.push_back("enroll"); };
  for (const char* f : {"push-account.json", "push-key.pem", "tunnel-key", "tunnel-key.pub"})
    testkit::WriteAll(home_ + "/" + f, "x");
  fs::create_directories(home_ + "/avatars");
  testkit::WriteAll(home_ + "/avatars/a.webp", "x");
  (void)s.pairing.codes.New("local");
  // Shows that a code is pending, so the empty list after the reset means something.
  ASSERT_EQ(s.pairing.codes.Pending().size(), 1u);
  ASSERT_TRUE(s.profile->Update(true, "小王", false, ""));
  // Taken before the reset: the token belongs to the old life and must stop with it.
  const std::stop_token before = GroupContext(s);

  ResetGroup(s, false);
  // "voice" comes last because it is one of the store resets, which ResetGroup runs after the
  // streams, tickets and enrolment are dropped.
  EXPECT_THAT(calls, ElementsAre("stats", "voice streams", "tickets", "enroll", "voice"));
  EXPECT_TRUE(before.stop_requested()) << "work of the old group ends";
  // A new life is already in place, so work begun after the reset is not stopped by it.
  EXPECT_FALSE(GroupContext(s).stop_requested());
  EXPECT_TRUE(s.pairing.codes.Pending().empty());
  EXPECT_TRUE(s.profile->Profile().name.empty());
  EXPECT_THAT(s.profile->Profile().avatar, ::testing::StartsWith("builtin:"));
  for (const char* gone : {"push-account.json", "push-key.pem", "avatars"})
    EXPECT_FALSE(fs::exists(home_ + "/" + gone)) << gone;
  EXPECT_TRUE(fs::exists(home_ + "/tunnel-key")) << "kept unless asked";

  // The second reset finds the push files and avatars already gone, so it also covers missing
  // files; the log check below relies on that.
  ResetGroup(s, true);
  EXPECT_FALSE(fs::exists(home_ + "/tunnel-key"));
  EXPECT_FALSE(fs::exists(home_ + "/tunnel-key.pub"));
  EXPECT_EQ(testkit::ReadAll(home_ + "/server.log").find("清理原主机组凭据失败"), std::string::npos)
      << "missing files are no failure";
}

TEST_F(GroupLifeTest, RequestsOfTheGroupEndWithItsLife) {
  struct Case {
    Entry entry;
    const char* path;
    bool bound;
  };
  // The entry counts as well as the path: /api/sessions is bound when it comes in remotely but not
  // locally. /group/sync stays unbound even remotely, and the /h/7/ paths are bound from both the
  // local and the admin entry.
  const std::vector<Case> cases = {
      {Entry::kRemote, "/api/sessions", true},
      {Entry::kRemote, "/group/sync", false},
      {Entry::kLocal, "/h/7/api/sessions", true},
      {Entry::kAdmin, "/h/7/api/sessions", true},
      {Entry::kLocal, "/api/sessions", false},
      {Entry::kLocal, "/api/voice/stream", true},
      {Entry::kAdmin, "/local/relay-admin/status", true},
  };
  for (const Case& c : cases) {
    std::stop_source client;
    Request r{.entry = c.entry, .method = "GET", .path = c.path};
    r.gone = client.get_token();
    // Built after r.gone holds the client's token, since it has to join that token with the group
    // life. Being local to the loop, it is gone before the next case renews the life.
    GroupBound bound(state(), r);
    RenewGroupLife(state());
    // r.gone stops although the client's own source does not, so the binding works in one
    // direction only and leaves the client's source alone.
    EXPECT_EQ(r.gone.stop_requested(), c.bound) << c.path;
    EXPECT_FALSE(client.stop_requested());
  }
  // A client that goes still ends a bound request.
  std::stop_source client;
  Request r{.entry = Entry::kRemote, .method = "GET", .path = "/api/sessions"};
  r.gone = client.get_token();
  GroupBound bound(state(), r);
  // No renewal here: the client's stop alone has to reach r.gone through the binding.
  client.request_stop();
  EXPECT_TRUE(r.gone.stop_requested());
}

}  // namespace
}  // namespace vesk::server
