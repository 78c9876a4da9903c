// Message parts: display text, image markers, mentions and the refusals,
// over real files and folders.
#include "server/sessions/parts.h"

#include <gtest/gtest.h>

#include "files/files.h"

#include "testkit/testkit.h"

namespace vesk::server {
namespace {

jsx::Value Parts(std::initializer_list<jsx::Value> els) { return jsx::List(els); }
jsx::Value Text(std::string t) { return jsx::Obj({{"text", std::move(t)}}); }
jsx::Value Image(std::string p) { return jsx::Obj({{"image", std::move(p)}}); }
jsx::Value File(std::string p) { return jsx::Obj({{"file", std::move(p)}}); }

// Sets up a real picture name, a file with an unlisted extension and a folder with a space. One
// byte of content is enough, since the code judges a picture by its name and never opens it.
class PartsTest : public ::testing::Test {
 protected:
  PartsTest() {
    // The upper-case extension covers the lower-casing before the comparison.
    png_ = tmp_.Write("shot.PNG", "x");
    bmp_ = tmp_.Write("old.bmp", "x");
    dir_ = tmp_.Path("my docs");
    std::filesystem::create_directories(dir_);
  }
  testkit::TempDir tmp_;
  std::string png_, bmp_, dir_;
};

TEST_F(PartsTest, PlainText) {
  BuiltMessage m = SendParts(jsx::Value(), "  词\a ");
  EXPECT_EQ(m.refusal, "");
  EXPECT_EQ(m.text, "词");
  EXPECT_TRUE(m.parts.empty());
  // An empty list falls back to the plain text. The delete character is stripped, then the blanks
  // are trimmed, and nothing is left.
  EXPECT_EQ(SendParts(Parts({}), "\x7f \t").refusal, "消息不能为空");
  // Exactly at the limit, which is still accepted.
  EXPECT_EQ(SendParts(jsx::Value(), std::string(50000, 'a')).refusal, "");
  std::string wide;
  for (int i = 0; i < 25001; ++i) wide += "\xF0\x9F\x98\x80";  // U+1F600 counts two units
  // 25001 characters of two units make 50002, just over the limit although the character count is
  // far below it.
  EXPECT_EQ(SendParts(jsx::Value(), wide).refusal, "内容过长");
}

TEST_F(PartsTest, MentionsAndImages) {
  std::string esc = files::Escape(dir_, true);
  EXPECT_TRUE(esc.ends_with("my\\ docs/")) << esc;

  BuiltMessage folder = SendParts(Parts({Text("看看 "), File(dir_)}), "");
  EXPECT_EQ(folder.text, "看看 " + esc);
  EXPECT_TRUE(folder.parts.empty());

  // Spaces are added after the first mention and before the second; the last text brings its own,
  // so none is doubled.
  BuiltMessage spaced = SendParts(Parts({File(dir_), Text("里面"), File(dir_), Text(" 外面")}), "");
  EXPECT_EQ(spaced.text, esc + " 里面 " + esc + " 外面") << "a mention first gets no leading space";

  BuiltMessage img = SendParts(Parts({Text("词"), Image(png_), Text(" 后面")}), "");
  EXPECT_EQ(img.text, "词[Image #1] 后面");
  ASSERT_EQ(img.parts.size(), 3u);
  EXPECT_EQ(img.parts[0], (agent::Part{.Text = "词"}));
  EXPECT_EQ(img.parts[1], (agent::Part{.Image = png_}));
  EXPECT_EQ(img.parts[2], (agent::Part{.Text = " 后面"})) << "the last part keeps its leading space";

  // The trailing space goes because it ends the whole message.
  BuiltMessage first = SendParts(Parts({Image(png_), Text("说明 ")}), "");
  ASSERT_EQ(first.parts.size(), 3u);
  EXPECT_EQ(first.parts[0].Text, "") << "a message that starts with a picture has an empty first text";
  EXPECT_EQ(first.parts[2].Text, "说明");
  EXPECT_EQ(first.text, "[Image #1]说明");

  BuiltMessage bmp = SendParts(Parts({Image(bmp_)}), "");
  EXPECT_EQ(bmp.text, files::Escape(bmp_, false)) << "an unknown picture type is a mention";
  EXPECT_TRUE(bmp.parts.empty());
}

TEST_F(PartsTest, Refusals) {
  struct Case {
    jsx::Value parts;
    std::string want;
  };
  // One element more than the 200 allowed.
  jsx::List many(201, Text("a"));
  std::vector<Case> cases = {
      {jsx::Value(many), "附件过多"},
      {Parts({Image("relative/shot.png")}), "附件的路径无效"},
      {Parts({Image("")}), "附件的路径无效"},
      {Parts({File(tmp_.Path("a\nb"))}), "附件的路径无效"},
      {Parts({Image(tmp_.Path("gone.png"))}), "附件不存在：gone.png"},
      {Parts({Text("\x01\x02")}), "消息不能为空"},
  };
  // The text argument is valid on its own, so the refusals also show that it is not used once
  // there is a parts list.
  for (const Case& c : cases) EXPECT_EQ(SendParts(c.parts, "ignored").refusal, c.want) << c.want;
}

}  // namespace
}  // namespace vesk::server
