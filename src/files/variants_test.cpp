// Picture variants: target sizes, when a picture is reduced and when it is
// passed on, the cache's bounds, and the preview encoder's choice on
// synthetic pictures, decoded back.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>

#include "files/files.h"
#include "files/picture.h"
#include "testkit/testkit.h"

namespace vesk::files {
namespace {

Picture Fill(int w, int h, const std::function<std::array<uint8_t, 4>(int, int)>& at) {
  Picture p{.w = w, .h = h, .px = std::vector<uint8_t>(static_cast<size_t>(w) * h * 4)};
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      auto c = at(x, y);
      std::copy(c.begin(), c.end(), p.At(x, y));
    }
  return p;
}
Picture Noise(int w, int h, unsigned seed = 7) {
  std::mt19937 rng(seed);
  return Fill(w, h, [&](int x, int y) {
    // A smooth base with grain, like a photograph.
    return std::array<uint8_t, 4>{static_cast<uint8_t>((x * 255 / w + rng() % 60) % 256),
                                  static_cast<uint8_t>((y * 255 / h + rng() % 60) % 256),
                                  static_cast<uint8_t>(rng() % 256), 255};
  });
}

TEST(ImageDimensionsTest, WorkedSizes) {
  struct {
    int w, h;
    std::string variant;
    int wantW, wantH;
  } cases[] = {
      {4000, 3000, "thumb", 960, 720},     {961, 10, "thumb", 960, 10},         {500, 400, "thumb", 500, 400},
      {4800, 3600, "preview", 2400, 1800}, {6000, 2000, "preview", 3600, 1200}, {3000, 1200, "preview", 3000, 1200},
      {10000, 1000, "preview", 7745, 774}, {1600, 900, "preview", 1600, 900},   {3, 7000, "thumb", 1, 960},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{}x{} {}", c.w, c.h, c.variant));
    EXPECT_EQ(imageDimensions(c.w, c.h, c.variant), std::pair(c.wantW, c.wantH));
  }
}

TEST(ResizeImageTest, TallThumbThresholdGifAndPreviewsThatDoNotHelp) {
  // 100x300: its thumbnail is the top square on white, even when larger.
  Picture tall = Fill(100, 300, [](int, int y) {
    return y < 100 ? std::array<uint8_t, 4>{200, 0, 0, 255} : std::array<uint8_t, 4>{0, 0, 0, 0};
  });
  const std::string png = *EncodePNG(tall);
  auto thumb = resizeImage(png, "image/png", "thumb");
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->second, "image/jpeg");
  EXPECT_EQ(PictureSize(thumb->first), std::pair(100, 100));
  auto back = DecodePicture(thumb->first);
  ASSERT_TRUE(back);
  EXPECT_NEAR(back->At(50, 50)[0], 200, 8);
  EXPECT_NEAR(back->At(50, 50)[1], 0, 8);

  // A 500x400 JPEG under the threshold goes out as it is.
  const std::string small = *EncodeJPEG(Noise(500, 400), 60);
  ASSERT_LT(small.size(), 81'920u);
  EXPECT_FALSE(resizeImage(small, "image/jpeg", "thumb"));
  // Over the threshold but within the size: re-encoded only when smaller.
  const std::string heavy = *EncodeJPEG(Noise(900, 700), 100);
  ASSERT_GT(heavy.size(), 81'920u);
  auto re = resizeImage(heavy, "image/jpeg", "thumb");
  ASSERT_TRUE(re);
  EXPECT_LT(re->first.size(), heavy.size());
  // A transparent pixel of a PNG thumbnail is white.
  Picture clear = Fill(2000, 100, [](int, int) { return std::array<uint8_t, 4>{0, 0, 0, 0}; });
  auto white = resizeImage(*EncodePNG(clear), "image/png", "thumb");
  ASSERT_TRUE(white);
  EXPECT_GT(DecodePicture(white->first)->At(10, 10)[0], 245);

  // GIFs and broken pictures are never reduced.
  EXPECT_FALSE(isThumbCandidate("image/gif"));
  EXPECT_TRUE(isThumbCandidate(" Image/PNG ; x=1"));
  EXPECT_FALSE(resizeImage("GIF89a\x10\x00\x10\x00", "image/gif", "thumb"));
  EXPECT_FALSE(resizeImage(std::string("\x89PNG\r\n\x1a\n", 8) + std::string(100000, 'x'), "image/png", "thumb"));
  // A photograph's preview at quality 92 is larger than its q50 source:
  // the source goes out.
  const std::string photo = *EncodeJPEG(Noise(1600, 900), 50);
  ASSERT_GT(photo.size(), 245'760u);
  EXPECT_FALSE(resizeImage(photo, "image/jpeg", "preview"));
}

// Rows down a picture scaled in both directions come out in order and even
// across, with each filter row reading the source rows around its centre.
TEST(ScaleTest, EachRowFromTheSourceRowsAroundIt) {
  struct Case {
    int w, h, tw, th;
  } cases[] = {{40, 300, 10, 75}, {40, 300, 40, 299}, {30, 50, 60, 100}, {7, 1000, 3, 11}};
  for (const Case& c : cases) {
    Picture p{.w = c.w, .h = c.h};
    p.px.resize(static_cast<size_t>(c.w) * c.h * 4);
    for (int y = 0; y < c.h; ++y)
      for (int x = 0; x < c.w; ++x) {
        uint8_t* px = p.At(x, y);
        px[0] = px[1] = px[2] = static_cast<uint8_t>(y * 255 / (c.h - 1));
        px[3] = 255;
      }
    const Picture out = Scale(p, c.tw, c.th);
    ASSERT_EQ(out.w, c.tw);
    ASSERT_EQ(out.h, c.th);
    for (int y = 0; y < c.th; ++y) {
      const double centre = (y + 0.5) * c.h / c.th - 0.5;
      const double want = std::clamp(centre, 0.0, c.h - 1.0) * 255 / (c.h - 1);
      EXPECT_NEAR(out.At(0, y)[0], want, 2.5) << c.w << "x" << c.h << " row " << y;
      for (int x = 1; x < c.tw; ++x) ASSERT_EQ(out.At(x, y)[0], out.At(0, y)[0]) << "row " << y << " even across";
    }
  }
}

TEST(ThumbCacheTest, EvictsTheLeastRecentlyUsedAndRefusesHugeEntries) {
  thumbCache cache;
  for (int i = 0; i < 64; ++i) cache.put({.path = fmt::format("/p/{}", i), .variant = "thumb"}, "x", "image/jpeg");
  EXPECT_TRUE(cache.get({.path = "/p/0", .variant = "thumb"})) << "now the most recently used";
  cache.put({.path = "/p/64", .variant = "thumb"}, "x", "image/jpeg");
  EXPECT_EQ(cache.size(), 64u);
  EXPECT_TRUE(cache.get({.path = "/p/0", .variant = "thumb"}));
  EXPECT_FALSE(cache.get({.path = "/p/1", .variant = "thumb"})) << "the 65th entry pushes out the oldest";
  EXPECT_FALSE(cache.get({.path = "/p/0", .variant = "preview"})) << "the variant is part of the key";

  cache.put({.path = "/huge"}, std::string((24 << 20) + 1, 'x'), "image/png");
  EXPECT_FALSE(cache.get({.path = "/huge"}));
  // Bytes bound the cache too: two 13 MiB entries do not fit.
  cache.put({.path = "/a"}, std::string(13 << 20, 'a'), "image/png");
  cache.put({.path = "/b"}, std::string(13 << 20, 'b'), "image/png");
  EXPECT_FALSE(cache.get({.path = "/a"}));
  EXPECT_TRUE(cache.get({.path = "/b"}));
  EXPECT_LE(cache.bytes(), 24 << 20);
}

TEST(PreviewEncoderTest, ChoosesByPicture) {
  struct {
    std::string name;
    Picture pic;
    std::string type;
    bool paletted;
  } cases[] = {
      {"flat", Fill(1600, 900, [](int, int) { return std::array<uint8_t, 4>{30, 120, 200, 255}; }), "image/png", true},
      {"gradient", Fill(1600, 900, [](int x, int) {
         const auto v = static_cast<uint8_t>(x * 255 / 1599);
         return std::array<uint8_t, 4>{v, v, 128, 255};
       }), "image/png", true},
      {"photo", Noise(1600, 900), "image/jpeg", false},
      {"alpha", Fill(400, 300, [](int x, int) {
         return x < 200 ? std::array<uint8_t, 4>{0, 0, 0, 0} : std::array<uint8_t, 4>{100, 50, 0, 255};
       }), "image/png", true},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string type;
    auto bytes = encodePreview(c.pic, !c.pic.Opaque(), type);
    ASSERT_TRUE(bytes);
    EXPECT_EQ(type, c.type);
    if (type == "image/png") { EXPECT_EQ((*bytes)[25] == 3, c.paletted) << "PNG colour type"; }
    auto back = DecodePicture(*bytes);
    ASSERT_TRUE(back);
    ASSERT_EQ(back->w, c.pic.w);
    for (auto [x, y] : {std::pair{0, 0}, {c.pic.w / 2 + 3, c.pic.h / 2}, {c.pic.w - 1, c.pic.h - 1}})
      for (int k = 0; k < 4; ++k) EXPECT_NEAR(back->At(x, y)[k], c.pic.At(x, y)[k], type == "image/jpeg" ? 90 : 6);
  }
  // The gradient's inner pixels lie on ramps; a hard edge between two flats
  // does not.
  EXPECT_TRUE(smoothRamp({10, 10, 10, 255}, {12, 12, 12, 255}, {14, 14, 14, 255}));
  EXPECT_FALSE(smoothRamp({0, 0, 0, 255}, {0, 0, 0, 255}, {255, 255, 255, 255}));
  EXPECT_FALSE(smoothRamp({0, 0, 0, 255}, {128, 128, 128, 255}, {255, 255, 255, 255}));
  // A pixel transparent in the picture must stay so in the palette.
  bool friendly = false;
  Picture half = Fill(64, 64, [](int x, int) {
    return x == 0 ? std::array<uint8_t, 4>{0, 0, 0, 0} : std::array<uint8_t, 4>{0, 0, 0, 1};
  });
  auto colors = samplePreview(half, friendly);
  EXPECT_TRUE(friendly);
  EXPECT_EQ(colors.size(), 2u);
  EXPECT_TRUE(quantizePreview(half, colors));
  // More than 256 colours: a median cut to exactly 256 entries.
  std::vector<colorSample> many;
  for (int i = 0; i < 1000; ++i) many.push_back({{i % 256, i / 4 % 256, i * 7 % 256, 255}, 1 + i % 3});
  EXPECT_EQ(previewPalette(many).size(), 256u);
}

class ClaimedVariantTest : public ::testing::Test {
 protected:
  Claimed ClaimOf(const std::string& path, std::string type = "image/png") {
    struct stat st {};
    ::stat(path.c_str(), &st);
    return Claimed{.identity = {st.st_dev, st.st_ino}, .limit = 64 << 20, .File = path, .Kind = "image", .Name = "x",
                   .Type = std::move(type)};
  }
  testkit::TempDir tmp_;
  Files files_{tmp_.Path("home")};
};

TEST_F(ClaimedVariantTest, CachedUntilTheFileChanges) {
  const std::string path = tmp_.Write("shot.png", *EncodePNG(Noise(1200, 900)));
  auto first = files_.ReadClaimedVariant(ClaimOf(path), "t1", "thumb");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->variant, "thumb");
  EXPECT_EQ(first->type, "image/jpeg");
  EXPECT_EQ(first->size, static_cast<int64_t>(std::filesystem::file_size(path)));
  EXPECT_EQ(files_.thumbStore().size(), 1u);
  EXPECT_EQ(files_.ReadClaimedVariant(ClaimOf(path), "t1", "thumb")->bytes, first->bytes);
  EXPECT_EQ(files_.thumbStore().size(), 1u) << "served from the cache";
  std::filesystem::last_write_time(path, std::filesystem::file_time_type::clock::now() - std::chrono::hours(1));
  ASSERT_TRUE(files_.ReadClaimedVariant(ClaimOf(path), "t1", "thumb"));
  EXPECT_EQ(files_.thumbStore().size(), 2u) << "a new modification time is a new key";
  // The original, and pictures of other kinds, are the file itself.
  auto original = files_.ReadClaimedVariant(ClaimOf(path), "t1", "original");
  EXPECT_EQ(original->variant, "original");
  EXPECT_EQ(original->type, "image/png");
  Claimed pdf = ClaimOf(path, "application/pdf");
  pdf.Kind = "document";
  EXPECT_EQ(files_.ReadClaimedVariant(pdf, "t1", "thumb")->variant, "original");
  // Loaded bytes are cached under their ticket, and never without one.
  const std::string bytes = *EncodePNG(Noise(1200, 900, 9));
  Claimed held{.Kind = "image", .Type = "image/png", .Load = [bytes]() -> Result<std::string> { return bytes; }};
  EXPECT_EQ(files_.ReadClaimedVariant(held, "", "thumb")->variant, "thumb");
  EXPECT_EQ(files_.thumbStore().size(), 2u);
  EXPECT_EQ(files_.ReadClaimedVariant(held, "t2", "thumb")->variant, "thumb");
  EXPECT_EQ(files_.thumbStore().size(), 3u);
  // A file gone from under its ticket is an error, not a variant.
  std::filesystem::remove(path);
  EXPECT_FALSE(files_.ReadClaimedVariant(ClaimOf(path), "t1", "thumb"));
}

}  // namespace
}  // namespace vesk::files
