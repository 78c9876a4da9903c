/*
 * Checks image sizes against small handmade headers, and image lookup and folder containment
 * against real files in temporary folders. The lookup tests write one transcript line, list it
 * through New() and fetch the bytes through ImageAt(), since the numbers given by the first must
 * be the ones the second understands. Refused cases are checked as closely as accepted ones.
 */
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "testkit/testkit.h"
#include "transcript/claude.h"
#include "transcript/testutil.h"
#include "transcript/transcript.h"

namespace vesk::transcript {
namespace {

using testkit::TempDir;

// Builds a WebP file whose chunk body starts at offset 16. The RIFF size stays zero because
// webpSize() does not look at it, and the padding to 40 bytes clears its minimum of 30.
std::string riff(std::string_view chunk, std::string body) {
  std::string b = "RIFF";
  b += std::string(4, '\0');
  b += "WEBP";
  b += chunk;
  b += body;
  b.resize(std::max<size_t>(b.size(), 40), '\0');
  return b;
}

TEST(ImageSizes, HeadersOfEachType) {
  // VP8X: 24-bit width-1 at 24 and height-1 at 27.
  std::string vp8x = riff("VP8X", std::string(8, '\0'));
  // Little-endian FF 03 00 is 1023.
  vp8x[24] = char(0xFF), vp8x[25] = char(0x03);  // 1023 -> 1024
  vp8x[27] = char(0x09);                         // 9 -> 10
  EXPECT_EQ(webpSize(vp8x), std::make_pair(1024, 10));
  // VP8: 14-bit fields at 26 and 28, no +1.
  std::string vp8 = riff("VP8 ", std::string(20, '\0'));
  vp8[26] = char(0x20), vp8[27] = char(0xC1);  // top bits cleared: 0x0120
  vp8[28] = char(0x10);
  EXPECT_EQ(webpSize(vp8), std::make_pair(0x120, 0x10));
  // VP8L: 14 bits each, +1.
  std::string vp8l = riff("VP8L", std::string(20, '\0'));
  uint32_t v = (99u) | (49u << 14);
  // Written low byte first from offset 21; offset 20 is the signature byte, which webpSize()
  // skips.
  for (int k = 0; k < 4; ++k) vp8l[21 + k] = char(v >> (8 * k));
  EXPECT_EQ(webpSize(vp8l), std::make_pair(100, 50));
  EXPECT_EQ(webpSize("RIFF"), std::make_pair(0, 0));

  EXPECT_EQ(decodeImageSize(testing::PngHeader(640, 480)), std::make_pair(640, 480));
  std::string gif = "GIF89a";
  // The explicit length keeps the zero bytes, at which a plain literal would end.
  gif += std::string("\x20\x01\x10\x00", 4);
  EXPECT_EQ(decodeImageSize(gif), std::make_pair(0x120, 0x10));
  // The walk skips a four-byte application segment, then reads height 0x01E0 (480) before width
  // 0x0280 (640).
  std::string jpeg("\xFF\xD8\xFF\xE0\x00\x04\x00\x00\xFF\xC0\x00\x11\x08\x01\xE0\x02\x80", 17);
  EXPECT_EQ(decodeImageSize(jpeg), std::make_pair(640, 480));
  EXPECT_EQ(decodeImageSize("not an image"), std::make_pair(0, 0));
}

TEST(ImageAtTest, NumbersMatchPicsAndTypesAreChecked) {
  TempDir dir;
  const std::string inTool = testing::PngHeader(1, 1);
  const std::string first = testing::PngHeader(2, 2) + "first";
  const std::string second = testing::PngHeader(3, 3) + "second";
  std::string head = testing::UserLine("hello");
  // Walking order sets the numbers: the image nested in the tool result is 0, the two top-level
  // PNGs are 1 and 2, and the SVG is 3.
  std::string line = R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"t","content":[)" +
                     testing::ImageBlock(inTool) + "]}," + testing::ImageBlock(first) + "," +
                     testing::ImageBlock(second) + "," + testing::ImageBlock("<svg/>", "image/svg+xml") + "]}}\n";
  std::string p = dir.Write("s.jsonl", head + line);
  // The second line starts right after the first one's line feed, so the length of `head` is a
  // valid offset.
  const int64_t off = static_cast<int64_t>(head.size());

  std::vector<Item> rows = New("claude", p, 0).items;
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[2].Pics.size(), 3u);  // the SVG is listed with a 0 x 0 size
  // The third picture of this row has number 3, not 2: numbers run through the whole line, across
  // the rows made from it.
  EXPECT_EQ(rows[2].Pics[2], (Pic{0, 0, 3}));

  Result<Image> img = ImageAt("claude", p, off, 1);
  ASSERT_TRUE(img);
  EXPECT_EQ(img->bytes, first);
  EXPECT_EQ(img->type, "image/png");
  EXPECT_EQ(ImageAt("claude", p, off, 0)->bytes, inTool);

  struct Case {
    const char* name;
    int64_t off;
    int n;
  } bad[] = {
      {"svg is not served", off, 3},
      {"no such image", off, 9},
      {"negative number", off, -1},
      {"negative offset", -1, 0},
      {"offset inside a line", off + 3, 0},
      {"line without images", 0, 0},
  };
  // Off + 3 fails because the byte before it is not a line feed, while offset 0 is a valid line
  // start whose record simply holds no images.
  for (const Case& c : bad) {
    Result<Image> r = ImageAt("claude", p, c.off, c.n);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message, "图片不存在") << c.name;
  }
  EXPECT_FALSE(ImageAt("claude", dir.Path("missing.jsonl"), 0, 0));
}

// The "*" is outside the base64 alphabet, so the strict decoder refuses the data although the
// media type is one that is served.
TEST(ImageAtTest, BadBase64Fails) {
  TempDir dir;
  std::string p = dir.Write(
      "s.jsonl",
      R"({"type":"user","message":{"content":[{"type":"image","source":{"type":"base64","media_type":"image/png","data":"iVBO*"}}]}})"
      "\n");
  EXPECT_FALSE(ImageAt("claude", p, 0, 0));
}

TEST(WithinDirTest, ContainmentAfterResolvingLinks) {
  TempDir root;
  TempDir outside;
  std::string inside = root.Write("conv/a.png", "x");
  std::string secret = outside.Write("secret.png", "s");
  ASSERT_EQ(::symlink(secret.c_str(), root.Path("conv/link.png").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), root.Path("conv/escape").c_str()), 0);
  const std::string conv = root.Path("conv");
  // Compared with the canonical path because the temporary folder may itself lie behind a link.
  EXPECT_EQ(withinDir(conv, inside), std::filesystem::canonical(inside).string());
  EXPECT_FALSE(withinDir(conv, conv));                        // not itself
  EXPECT_FALSE(withinDir(conv, "conv/a.png"));                // relative
  EXPECT_FALSE(withinDir(conv, root.Path("conv/link.png")));  // link that leaves
  // Here the link is a folder in the middle of the path, which a check of the last component alone
  // would miss.
  EXPECT_FALSE(withinDir(conv, root.Path("conv/escape/secret.png")));
  EXPECT_FALSE(withinDir(conv, root.Path("conv/../conv2/a.png")));
  EXPECT_FALSE(withinDir(conv, root.Path("conv/missing.png")));
  EXPECT_FALSE(withinDir("", inside));
}

TEST(SizeOfFileTest, RegularFilesOnly) {
  TempDir dir;
  std::string png = dir.Write("a.png", testing::PngHeader(7, 9));
  EXPECT_EQ(sizeOfFile(png), std::make_pair(7, 9));
  std::string fifo = dir.Path("pipe.png");
  // A plain read-only open of a pipe waits for a writer, and this one has none, so a blocking open
  // would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(sizeOfFile(fifo), std::make_pair(0, 0));  // never blocks on a pipe
  EXPECT_EQ(sizeOfFile(dir.Path("missing.png")), std::make_pair(0, 0));
}

}  // namespace
}  // namespace vesk::transcript
