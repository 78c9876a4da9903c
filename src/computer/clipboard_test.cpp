// The clipboard through the fake helper: the 256 KB cap both ways, cut at a
// character boundary, and concealed content kept from agents.
#include <gtest/gtest.h>

#include "computer/manager_testing.h"

namespace vesk::computer {
namespace {

using namespace std::chrono_literals;
using testing::Within;
using testing::HelperRig;

TEST(ClipboardTest, TruncateAtCharacterBoundary) {
  struct Case {
    std::string text;
    int64_t limit;
    std::string want;
  };
  // Covers limits of zero and below, text that fits, cuts inside 3-byte and 4-byte characters, and
  // the slower walk taken when invalid bytes come before the cut.
  const Case cases[] = {
      {"abc", 0, ""},
      {"abc", -1, ""},
      {"abc", 3, "abc"},
      {"abc", 5, "abc"},
      {"ab\xE4\xBD\xA0", 3, "ab"},              // 你 cut inside
      {"\xF0\x9F\x90\xB4x", 2, ""},              // nothing before the 4-byte character
      {"a\xF0\x9F\x90\xB4x", 5, "a\xF0\x9F\x90\xB4"},
      {"a\xFF" "bc\xE4\xBD\xA0", 5, "a\xFF" "bc"},  // a bad byte counts as a character
      {"\xFF\xFF\xFF", 2, "\xFF\xFF"},
  };
  for (const auto& c : cases) EXPECT_EQ(truncateUTF8Bytes(c.text, c.limit), c.want) << c.limit;
}

TEST(ClipboardTest, ReadCapsAndConceals) {
  HelperRig rig;
  rig.StartHelper();
  auto m = rig.Make();
  // A 4-byte character straddles the cap at 262142..262145.
  std::string big(262142, 'a');
  // The character takes the length to 262146, so the cap of 262144 falls inside it and the cut
  // goes back to 262142.
  big += "\xF0\x9F\x90\xB4";
  big += std::string(300000 - big.size(), 'b');
  // The reply gives no total, so the 300000 expected below must come from measuring the text
  // before it is cut.
  ASSERT_TRUE(rig.fake->Answer("clipboard.get", {.result = jsx::Marshal(jsx::Obj({{"text", big}})).value()}));
  auto r = m->GetClipboard(Within(5s), false);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->OK);
  EXPECT_EQ(r->Action, "get");
  EXPECT_EQ(r->Text, std::string(262142, 'a'));
  EXPECT_EQ(r->Bytes, 262142);
  EXPECT_EQ(r->TotalBytes, 300000);
  EXPECT_TRUE(r->Truncated);
  auto req = rig.Requests("clipboard.get");
  EXPECT_EQ(jsx::Marshal(req[0].params).value(), R"({"isAgent":false,"actor":"human"})");

  // Three characters of 3 bytes each, which makes the 9 bytes expected for both sizes.
  ASSERT_TRUE(rig.fake->Answer("clipboard.get", {.result = R"({"text":"短文本"})"}));
  r = m->GetClipboard(Within(5s), true);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Bytes, 9);
  EXPECT_EQ(r->TotalBytes, 9) << "no total from the helper";
  EXPECT_FALSE(r->Truncated);

  // Two reads see this concealed reply: a person's, which succeeds with the text and size removed,
  // and an agent's, which fails.
  ASSERT_TRUE(rig.fake->Answer("clipboard.get", {.result = R"({"text":"hunter2","bytes":7,"concealed":true})"}, 2));
  r = m->GetClipboard(Within(5s), false);
  ASSERT_TRUE(r);
  EXPECT_TRUE(r->OK);
  EXPECT_TRUE(r->Concealed);
  EXPECT_EQ(r->Text, "");
  EXPECT_EQ(r->Bytes, 0);
  r = m->GetClipboard(Within(5s), true);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsHost("concealed_clipboard"));
  EXPECT_EQ(r.error().Text(), "剪贴板当前包含受保护的密码内容，禁止 AI 读取");
  // The agent's request did reach the helper; the refusal is decided from the reply, because only
  // that says the content is concealed.
  EXPECT_EQ(jsx::Str(jsx::Get(rig.Requests("clipboard.get").back().params, "actor")), "agent");
}

TEST(ClipboardTest, WriteCap) {
  HelperRig rig;
  rig.StartHelper();
  auto m = rig.Make();
  // Exactly 256 * 1024 bytes. The limit is inclusive, so this passes and one byte more is refused
  // below.
  auto r = m->SetClipboard(Within(5s), std::string(262144, 'x'), true);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Action, "set");
  EXPECT_EQ(r->Bytes, 262144);
  EXPECT_EQ(r->TotalBytes, 262144);
  // The change count comes from the helper's reply, unlike the sizes, which SetClipboard takes
  // from the request.
  EXPECT_EQ(r->ChangeCount, 1);
  EXPECT_EQ(r->Text, "");
  // Reading the text back shows that a full-size value also passes the read side without being
  // cut.
  auto back = m->GetClipboard(Within(5s), false);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Bytes, 262144);

  r = m->SetClipboard(Within(5s), std::string(262145, 'x'), false);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().IsHost("clipboard_too_large"));
  EXPECT_EQ(r.error().Text(), "剪贴板文本超过 256 KB 上限（当前 262145 字节）");
  // The count is still 1 from the first write, so the size check ran before the call to the
  // helper.
  EXPECT_EQ(rig.fake->Count("clipboard.set"), 1u) << "nothing sent";
}

TEST(ClipboardTest, WithoutHelperOrManager) {
  HelperRig rig;
  // Clearing the helper option leaves the manager with nothing to connect to, so both calls fail
  // in ensureClient.
  auto m = rig.Make([](ManagerOptions& o) { o.helper = {}; });
  auto r = m->GetClipboard(Within(2s), false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), kUnsupportedText);
  EXPECT_EQ(m->SetClipboard(Within(2s), "x", false).error().Text(), kUnsupportedText);
  // After shutdown the closed check comes before ensureClient, so the same calls now report the
  // clipboard as unavailable instead of unsupported.
  m->Shutdown();
  EXPECT_EQ(m->GetClipboard(Within(2s), false).error().Text(), "电脑剪贴板暂时不可用，请稍后重试");
  EXPECT_EQ(m->SetClipboard(Within(2s), "x", false).error().Text(), "电脑剪贴板暂时不可用，请稍后重试");
}

}  // namespace
}  // namespace vesk::computer
