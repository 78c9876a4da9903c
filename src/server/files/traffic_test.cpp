// A paired phone's upload and its file reply through the reverse tunnel land
// in the remote traffic counter as file bytes; a refused reply adds nothing.
#include <gtest/gtest.h>

#include <filesystem>

#include "server/pairing_testing.h"
#include "testkit/testkit.h"

namespace vesk::server {
namespace {

using testing::Wire;

// A running service with one session, a folder on disk behind it and a provider that takes
// attachments. A test pairs dev_ as a phone, sends requests through Tunnelled and reads the
// counter with FileBytes after each step, so the expected numbers are running totals.
class TrafficFilesTest : public testing::PairingService {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PairingService::SetUp());
    p_ = AddProvider("claude", "Claude Code");
    // Without Attach the upload action answers 403 before it reads the body.
    p_->SetCaps(agent::Caps{.Attach = true});
    work = tmp_.Path("code/demo/work");
    std::filesystem::create_directories(work);
    AddSession(std::string(kSid), {.title = "流量", .workspace = work, .added = 1700000000000, .agent = "claude"});
    Start();
    // The upload looks up the session's row, so the tests wait until it is there; Invalidate runs
    // again on each poll.
    ASSERT_TRUE(::testing::AssertionResult(testing::Eventually([&] {
      Invalidate(state());
      return RowOf(state(), kSid).has_value();
    })));
  }
  // The files feature of the remote counter's month: [direct, forward].
  std::pair<int64_t, int64_t> FileBytes() {
    // The pointer is copied under the lock and encoded outside it; the copy keeps the counter
    // alive meanwhile.
    std::shared_ptr<relay::Stats> remote;
    {
      std::lock_guard lock(state().sync.mu);
      remote = state().sync.remote;
    }
    // No counter, or one without a month, reads as zero traffic.
    if (!remote) return {0, 0};
    const jsx::Value v = jsx::Decode(remote->Encoded()).value();
    const jsx::Object* months = jsx::Get(v, "Months").AsObject();
    if (!months || months->empty()) return {0, 0};
    const jsx::Value& m = months->entries().back().second;
    return {static_cast<int64_t>(jsx::Num(jsx::Get(m, "direct").AsList()->at(2))),
            static_cast<int64_t>(jsx::Num(jsx::Get(m, "forward").AsList()->at(2)))};
  }

  static constexpr std::string_view kSid = "sess-traffic-1";
  std::shared_ptr<fakes::FakeProvider> p_;
  testing::TestDevice dev_;
  std::string work;
};

TEST_F(TrafficFilesTest, RelayedUploadAndDownloadAreCounted) {
  const std::string token = Pair(dev_, "phone");
  ASSERT_FALSE(token.empty());
  const std::string path = fmt::format("/api/sessions/{}/upload", kSid), body(300000, 'u');
  // The device signs the method, path, boot value and body, so the signed string has to be the
  // very body that is sent.
  Wire up = Tunnelled("POST", path, {CookieHeader(token), dev_.SignHeader("POST", path, Boot(), body),
                                     "X-Vesk-Filename: t.bin"}, body);
  ASSERT_EQ(up.status, 200) << up.body;
  // Tunnelled bytes belong to the forward half, so direct stays 0.
  EXPECT_EQ(FileBytes(), (std::pair<int64_t, int64_t>{0, 300000}));

  // A file of the session's folder, opened through the relay too.
  testkit::WriteAll(work + "/t.bin", std::string(300000, '\0'));  // no text preview in the reply
  const std::string open = fmt::format("/api/sessions/{}/file", kSid);
  const std::string ask = *jsx::Marshal(jsx::Value(jsx::Obj({{"path", work + "/t.bin"}})));
  Wire opened = Tunnelled("POST", open, {CookieHeader(token), dev_.SignHeader("POST", open, Boot(), ask),
                                         "Content-Type: application/json"}, ask);
  ASSERT_EQ(opened.status, 200) << opened.body;
  EXPECT_EQ(FileBytes(), (std::pair<int64_t, int64_t>{0, 300000})) << "a JSON reply is no file";
  const std::string ticket = opened.str("ticket");
  ASSERT_FALSE(ticket.empty()) << opened.body << opened.head;
  // The cookie alone is sent here: fetching by ticket takes no signature header.
  Wire got = Tunnelled("GET", "/file/" + ticket + "/t.bin", {CookieHeader(token)});
  ASSERT_EQ(got.status, 200) << got.head;
  ASSERT_EQ(got.body.size(), 300000u) << got.head;
  EXPECT_EQ(FileBytes(), (std::pair<int64_t, int64_t>{0, 600000}));

  // Both ends of a range count, so 0-99 is 100 bytes: 600000 + 100 = 600100. The 404 below adds
  // nothing to that.
  Wire ranged = Tunnelled("GET", "/file/" + ticket + "/t.bin", {CookieHeader(token), "Range: bytes=0-99"});
  ASSERT_EQ(ranged.status, 206) << ranged.head;
  Wire gone = Tunnelled("GET", "/file/AAAAAAAAAAAAAAAAAAAAAAAA/t.bin", {CookieHeader(token)});
  EXPECT_EQ(gone.status, 404);
  EXPECT_EQ(FileBytes(), (std::pair<int64_t, int64_t>{0, 600100}));

}

}  // namespace
}  // namespace vesk::server
