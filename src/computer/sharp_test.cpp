// Still frames on the fake clock: the limit, one capture for many callers,
// the content-sequence cache and the media types.
#include "computer/sharp.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <future>

#include "computer/manager_testing.h"

namespace vesk::computer {
namespace {

using namespace std::chrono_literals;
using testing::Within;
using testing::HelperRig;
using testsupport::HelperAnswer;

// `EVP_EncodeBlock` also writes a closing NUL, which its result does not count. For 10 bytes the
// buffer has 16 + 1 characters and is cut back to 16.
std::string base64(std::string_view in) {
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// The data is one byte repeated, not a real picture: the manager checks the base64, the type and
// the size, not the image format.
HelperAnswer image(std::string_view mime, size_t bytes, std::chrono::milliseconds delay = 0ms) {
  return {.result = jsx::Marshal(jsx::Obj({{"mimeType", mime},
                                           {"data", base64(std::string(bytes, '\x42'))},
                                           {"width", 1},
                                           {"height", 1},
                                           {"displayId", "1"},
                                           {"frameSeq", 7}}))
                        .value(),
          .delay = delay};
}

// A manager already connected to the fake helper, with the fake clock at hand so that tests can
// age the cache without sleeping.
struct SharpRig {
  SharpRig() {
    rig.StartHelper();
    m = rig.Make();
    HelperRig::Connect(*m);
    clock = std::static_pointer_cast<testing::FakeWallClock>(rig.clock);
  }
  SharpFrame capture(std::string_view display, int64_t limit) {
    auto [f, err] = m->CaptureSharpFrame(Within(5s), display, limit);
    EXPECT_FALSE(err) << err->message;
    return f;
  }
  size_t calls() { return rig.fake->Count("stream.sharpFrame"); }

  HelperRig rig;
  std::unique_ptr<Manager> m;
  std::shared_ptr<testing::FakeWallClock> clock;
};

TEST(SharpTest, LimitsOutsideTheRangeAreFourMiB) {
  SharpRig s;
  for (int64_t limit : {int64_t{0}, int64_t{-1}, int64_t{10} << 20, int64_t{1000}}) {
    // Passes the 150 ms of the cache; otherwise the first PNG would answer the later passes and no
    // new `maxBytes` would reach the helper.
    s.clock->Advance(200ms);
    auto f = s.capture("", limit);
    EXPECT_FALSE(f.Skipped);
    EXPECT_EQ(f.MimeType, "image/png");
    const int64_t want = limit == 1000 ? 1000 : 4194304;
    EXPECT_EQ(jsx::Num(jsx::Get(s.rig.Requests("stream.sharpFrame").back().params, "maxBytes")), want) << limit;
  }
}

TEST(SharpTest, OneCaptureForCallersThatFitIt) {
  SharpRig s;
  // The 300 ms delay keeps the first capture running while the second caller arrives.
  ASSERT_TRUE(s.rig.fake->Answer("stream.sharpFrame", image("image/jpeg", 5000, 300ms)));
  auto a = std::async(std::launch::async, [&] { return s.capture("", 0); });
  ASSERT_TRUE(s.rig.fake->WaitRequests("stream.sharpFrame", 1));
  // Fits the running capture: 100000 is below its 4 MiB, and it was started without a display.
  // Should it finish first, the cache would answer, still with one call.
  auto b = std::async(std::launch::async, [&] { return s.capture("1", 100000); });
  const SharpFrame fa = a.get(), fb = b.get();
  EXPECT_EQ(s.calls(), 1u);
  EXPECT_FALSE(fa.Skipped);
  EXPECT_EQ(fa.Data.view(), fb.Data.view());
  EXPECT_EQ(fa.Data.data(), fb.Data.data()) << "one buffer";
  EXPECT_EQ(fa.Bytes, 5000);

  s.clock->Advance(200ms);
  ASSERT_TRUE(s.rig.fake->Answer("stream.sharpFrame", image("image/jpeg", 5000, 300ms)));
  // Runs with a limit of 1000, so the next request, for 4 MiB, cannot join it.
  auto small = std::async(std::launch::async, [&] { return s.capture("", 1000); });
  ASSERT_TRUE(s.rig.fake->WaitRequests("stream.sharpFrame", 2));
  auto large = std::async(std::launch::async, [&] { return s.capture("", 0); });
  const SharpFrame fs = small.get(), fl = large.get();
  EXPECT_EQ(s.calls(), 3u) << "a larger limit starts its own capture";
  EXPECT_TRUE(fs.Skipped) << "5000 bytes do not fit 1000";
  EXPECT_EQ(fs.Bytes, 5000);
  EXPECT_FALSE(fl.Skipped);
}

TEST(SharpTest, CachedWhileTheStreamShowsNoChange) {
  SharpRig s;
  // The helper never answers the attach: the test feeds the hub itself.
  ASSERT_TRUE(s.rig.fake->Answer("stream.attach", {.silent = true}, 0));
  auto viewer = s.m->SubscribeVideoStream("", "direct", false, 0, "dev:d1", "s1", false);
  auto frame = [&] {
    // A keyframe always raises the hub's content sequence, and its 1x1 size agrees with the
    // still's, as the cache demands.
    s.m->videoHub().Broadcast(
        VideoPacket{.Key = true, .Codec = "avc1.42E01F", .Width = 1, .Height = 1, .Payload = SharedBytes("idr")});
    // Empties the viewer's queue, so that it does not fill up over the test.
    while (viewer.queue->TryPop()) {
    }
  };
  // The first packet makes the stream count as running and its sequence nonzero; both are needed
  // for a frame to outlive the 150 ms.
  frame();
  ASSERT_TRUE(s.m->Status({}, false).StreamActive);
  EXPECT_FALSE(s.capture("", 0).Skipped);
  s.clock->Advance(10s);
  EXPECT_FALSE(s.capture("", 0).Skipped);
  EXPECT_EQ(s.calls(), 1u) << "unchanged content, any age";
  frame();
  EXPECT_FALSE(s.capture("", 0).Skipped);
  EXPECT_EQ(s.calls(), 2u) << "the content moved on";
  viewer.cancel();
}

// Served at 149 ms, captured anew at exactly 150 ms.
TEST(SharpTest, WithoutStreamCachedFor150ms) {
  SharpRig s;
  EXPECT_FALSE(s.capture("", 0).Skipped);
  s.clock->Advance(149ms);
  EXPECT_FALSE(s.capture("", 0).Skipped);
  EXPECT_EQ(s.calls(), 1u);
  s.clock->Advance(1ms);
  EXPECT_FALSE(s.capture("", 0).Skipped);
  EXPECT_EQ(s.calls(), 2u);
}

// The JPEG was captured under 640 KiB (655360 bytes), so the request for 4 MiB does not take it
// from the cache.
TEST(SharpTest, LossyFrameNotReusedForALargerLimit) {
  SharpRig s;
  ASSERT_TRUE(s.rig.fake->Answer("stream.sharpFrame", image("image/jpeg", 100000)));
  EXPECT_EQ(s.capture("", 640 << 10).MimeType, "image/jpeg");
  EXPECT_FALSE(s.capture("", 0).Skipped);
  EXPECT_EQ(s.calls(), 2u) << "a larger limit may give a better JPEG";

  // Ages out the JPEG: it was last captured under 4 MiB and would otherwise satisfy the 640 KiB
  // request.
  s.clock->Advance(200ms);
  ASSERT_TRUE(s.rig.fake->Answer("stream.sharpFrame", image("image/png", 100000)));
  EXPECT_EQ(s.capture("", 640 << 10).MimeType, "image/png");
  EXPECT_EQ(s.capture("", 0).MimeType, "image/png");
  EXPECT_EQ(s.calls(), 3u) << "a PNG is as good as it gets";
}

// Types are trimmed and matched in any case, and an unsupported one is skipped with an empty type.
// A reply that the helper itself skipped keeps its frame number and display.
TEST(SharpTest, MediaTypes) {
  struct Case {
    std::string mime;
    std::string want;  // empty: skipped
  };
  SharpRig s;
  for (const Case& c : {Case{"image/jpg", "image/jpeg"}, Case{" IMAGE/WEBP ", "image/webp"}, Case{"image/gif", ""}}) {
    // Each case needs a fresh capture, not the answer cached for the case before.
    s.clock->Advance(200ms);
    ASSERT_TRUE(s.rig.fake->Answer("stream.sharpFrame", image(c.mime, 10)));
    auto f = s.capture("", 0);
    EXPECT_EQ(f.Skipped, c.want.empty()) << c.mime;
    EXPECT_EQ(f.MimeType, c.want) << c.mime;
  }
  s.clock->Advance(200ms);
  ASSERT_TRUE(s.rig.fake->Answer("stream.sharpFrame", {.result = R"({"skipped":true,"displayId":"1","frameSeq":9})"}));
  auto f = s.capture("", 0);
  EXPECT_TRUE(f.Skipped);
  EXPECT_EQ(f.FrameSeq, 9u);
  EXPECT_EQ(f.DisplayID, "1");
}

// Two requests answered without a helper call: one for a display other than the streamed one, and
// one on a manager that has no connection.
TEST(SharpTest, SkippedWithoutAskingTheHelper) {
  SharpRig s;
  ASSERT_TRUE(s.m->RequestKeyframe(Within(2s), "1"));
  EXPECT_TRUE(s.capture("2", 0).Skipped) << "not the streamed display";
  EXPECT_EQ(s.calls(), 0u);
  EXPECT_FALSE(s.capture("1", 0).Skipped);

  // Never connected, unlike the managers that `SharpRig` makes; a still request must not dial by
  // itself.
  HelperRig idle;
  auto m = idle.Make();
  auto [f, err] = m->CaptureSharpFrame(Within(2s), "", 0);
  EXPECT_TRUE(f.Skipped);
  EXPECT_FALSE(err);
  EXPECT_EQ(idle.dials.load(), 0) << "no connection: never connects";
}

TEST(SharpTest, FitFrame) {
  const SharpFrame png{.Data = SharedBytes("12345"), .MimeType = "image/png", .DisplayID = "1", .Width = 3, .Height = 2,
                       .FrameSeq = 4, .Bytes = 5};
  // The limit is inclusive: 5 bytes fit 5 and not 4.
  EXPECT_FALSE(fitSharpFrame(png, 5).Skipped);
  const SharpFrame over = fitSharpFrame(png, 4);
  EXPECT_TRUE(over.Skipped);
  EXPECT_TRUE(over.Data.empty());
  EXPECT_EQ(over.MimeType, "");
  EXPECT_EQ(over.Bytes, 5);
  EXPECT_EQ(over.Width, 3);
  EXPECT_EQ(over.FrameSeq, 4u);
}

}  // namespace
}  // namespace vesk::computer
