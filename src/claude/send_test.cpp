/*
 * Checks the limits on a message's parts and how parts turn into content blocks, using temporary
 * files. A table runs lists of parts through validateParts and compares the failure's code and
 * text; the accepted list must give no failure. A 16-byte picture then goes through
 * encodeImageBlock and buildContentBlocks, next to text files with picture names that must be
 * refused.
 */
#include <filesystem>

#include <gtest/gtest.h>

#include "claude/runtime.h"
#include "osutil/fileutil.h"
#include "testkit/testkit.h"

namespace vesk::claude {
namespace {

// A file of `size` bytes starting with `head` (sparse, so 30 MiB cost nothing).
std::string sized(const testkit::TempDir& tmp, std::string_view name, std::string_view head, uintmax_t size) {
  std::string p = tmp.Write(name, head);
  std::filesystem::resize_file(p, size);
  return p;
}

const std::string kPNG = "\x89PNG\r\n\x1a\n";

TEST(ContentBlocks, ImageLimitsAndFormats) {
  testkit::TempDir tmp;
  const uintmax_t mb30 = 31457280;
  std::string exact = sized(tmp, "exact.png", kPNG, mb30);
  std::string over = sized(tmp, "over.png", kPNG, mb30 + 1);
  std::string second = sized(tmp, "second.png", kPNG, mb30);
  // The two full-size files make 2 × 31457280 = 62914560 bytes, exactly 60 MiB, so these 16 bytes
  // are what takes the sum over the limit.
  std::string tiny = sized(tmp, "tiny.png", kPNG, 16);
  std::string textPNG = tmp.Write("notes.png", "just text");
  std::string textBMP = tmp.Write("notes.bmp", "just text");
  struct Case {
    const char* name;
    std::vector<agent::Part> parts;
    int code;  // 0: accepted
    std::string msg;
  } cases[] = {
      {"exactly 30 MiB", {{.Image = exact}}, 0, ""},
      {"one byte more", {{.Image = over}}, 413, "图片不能超过 30 MB"},
      {"over 60 MiB together", {{.Image = exact}, {.Image = second}, {.Image = tiny}}, 413,
       "单条消息图片总大小不能超过 60 MB"},
      {"missing", {{.Image = tmp / "gone.png"}}, 400, "图片不存在：gone.png"},
      {"blank texts only", {{.Text = "  "}, {.Text = "\n"}}, 400, "消息不能为空"},
  };
  for (const Case& c : cases) {
    agent::MaybeFail f = validateParts(c.parts);
    EXPECT_EQ(f ? f->Code : 0, c.code) << c.name;
    if (f) { EXPECT_EQ(f->Msg, c.msg) << c.name; }
  }

  // The bytes decide, never the name: a text file named .png is no picture.
  auto b = encodeImageBlock(tiny);
  ASSERT_TRUE(b);
  EXPECT_EQ(jsx::Str(jsx::Path(*b, {"source", "media_type"})), "image/png");
  // 16 bytes are five groups of three and one byte left over, hence 24 characters ending in two
  // pads; the zeros after the signature come from the resize.
  EXPECT_EQ(jsx::Str(jsx::Path(*b, {"source", "data"})), "iVBORw0KGgoAAAAAAAAAAA==");  // padded standard base64
  for (const std::string& path : {textPNG, textBMP}) {
    auto bad = encodeImageBlock(path);
    ASSERT_FALSE(bad) << path;
    EXPECT_EQ(bad.error().Msg, "不支持的图片格式：" + osutil::PathBase(path));
  }

  // With parts the message's own text is not used; order is kept.
  auto blocks = buildContentBlocks("ignored", {{.Text = "看图"}, {.Image = tiny}, {.Text = ""}});
  ASSERT_TRUE(blocks);
  // Three parts give two blocks: the empty text leaves none.
  ASSERT_EQ(blocks->size(), 2u);
  EXPECT_EQ(jsx::Str(jsx::Get((*blocks)[0], "text")), "看图");
  EXPECT_EQ(jsx::Str(jsx::Get((*blocks)[1], "type")), "image");
  auto plain = buildContentBlocks("  hi  ", {});
  ASSERT_TRUE(plain);
  EXPECT_EQ(jsx::Str(jsx::Get((*plain)[0], "text")), "  hi  ");  // unchanged
  // Without parts the text itself must hold more than blanks.
  EXPECT_EQ(buildContentBlocks(" ", {}).error().Msg, "消息不能为空");
}

}  // namespace
}  // namespace vesk::claude
