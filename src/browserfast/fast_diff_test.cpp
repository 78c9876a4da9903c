/*
 * Checks the snapshot texts, the choice between diff and full text, and the hash, with pages built
 * by two small helpers. The helpers hold title, viewport and default position constant, so that a
 * test shows just the difference it sets up. Many expectations compare literal output, which makes
 * headings, punctuation and line breaks part of what is fixed here. The diff tests take each
 * fallback in turn and stay clear of the other limits by their choice of element count and text
 * length.
 */
#include "browserfast/fast_diff.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::browserfast {
namespace {

using browserapi::SnapshotElement;
using browserapi::SnapshotResult;
using ::testing::HasSubstr;
using ::testing::Not;

// Elements share one place unless told otherwise, so with default coordinates a pair always passes
// the 24-pixel check and only tag and text tell them apart.
SnapshotElement el(int index, std::string tag, std::string text, double x = 100, double y = 100) {
  return {.index = index, .tag = std::move(tag), .text = std::move(text), .x = x, .y = y, .width = 80, .height = 20};
}

SnapshotResult page(std::vector<SnapshotElement> elements, std::string url = "https://shop.test/list?page=1",
                    std::string text = "") {
  return {.targetId = "T1",
          .title = "商品列表",
          .url = std::move(url),
          .viewport = {1280, 840},
          .text = std::move(text),
          .elements = std::move(elements)};
}

// The rows cover 640.5 rounding to the even 640, a role equal to the tag being dropped, blanks
// trimmed before quoting, and 50 characters cut to 44 plus the mark. Context, disabled and width
// are set in the fourth row to show that they do not print.
TEST(FastSnapshotText, ElementLines) {
  struct Row {
    SnapshotElement e;
    std::string want;
  } rows[] = {
      {{.index = 1, .tag = "button", .text = "搜索", .x = 640.5, .y = 88.4}, R"([1] <button> "搜索" (640,88))"},
      {{.index = 2, .tag = "input", .role = "searchbox", .type = "text", .placeholder = " 输入关键词 ", .value = "鞋",
        .x = 1.5, .y = 2.5},
       R"([2] <input/searchbox type=text> placeholder="输入关键词" val="鞋" (2,2))"},
      {{.index = 3, .tag = "a", .role = "a", .text = "say \"hi\"\n", .href = "https://a.test/x"},
       R"([3] <a> "say \"hi\"" href=https://a.test/x (0,0))"},
      {{.index = 4, .tag = "div", .context = "ignored", .disabled = true, .width = 9}, "[4] <div> (0,0)"},
      {{.index = 5, .tag = "p", .text = std::string(50, 'x'), .href = std::string(60, 'h')},
       "[5] <p> \"" + std::string(44, 'x') + "…\" href=" + std::string(48, 'h') + "… (0,0)"},
  };
  for (const auto& r : rows) EXPECT_EQ(formatSnapshotElementLine(r.e), r.want);
}

TEST(FastSnapshotText, FullTextHeaderCapAndTail) {
  std::vector<SnapshotElement> els;
  for (int i = 1; i <= 103; ++i) els.push_back(el(i, "a", "链接"));
  SnapshotResult s = page(els, " https://shop.test/ ", "  第一行\n第二行  ");
  s.title = std::string(100, 'T');
  // The cut at 80 characters leaves the quote and 79 T. The backslash is added by quoting after
  // the cut, so it does not count towards the 80.
  s.title.replace(0, 1, "\"");
  const std::string full = FormatFullSnapshot(s);
  EXPECT_THAT(full, testing::StartsWith("【完整页面快照】\n标题=\"\\\"" + std::string(79, 'T') +
                                        "…\" 网址=https://shop.test/ 视口=1280×840\n摘要：\n第一行\n第二行\n"
                                        "可交互元素（103 个）：\n[1] <a> \"链接\" (100,100)\n"));
  EXPECT_THAT(full, HasSubstr("[100] <a>"));
  EXPECT_THAT(full, Not(HasSubstr("[101]")));
  EXPECT_THAT(full, testing::EndsWith("[100] <a> \"链接\" (100,100)\n（其余 3 个元素已截断）\n"));

  // Blank page text drops the summary heading altogether, while an empty address keeps its label.
  const std::string bare = FormatFullSnapshot({.title = "空", .viewport = {0, 0}});
  EXPECT_EQ(bare, "【完整页面快照】\n标题=\"空\" 网址= 视口=0×0\n可交互元素（0 个）：\n");
}

TEST(FastSnapshotText, CutKeepsWholeCharacters) {
  EXPECT_EQ(truncateBrowserRunes("  中文字符  ", 2), "中文…");
  // Length is counted in characters: these two take 6 bytes in UTF-8 and still fit a limit of 2.
  // The halves below are exact in binary, so they are true ties and go to the even neighbour.
  EXPECT_EQ(truncateBrowserRunes("中文", 2), "中文");
  EXPECT_EQ(formatWhole(0.5), "0");
  EXPECT_EQ(formatWhole(1.5), "2");
  EXPECT_EQ(formatWhole(2.5), "2");
}

// A query or a plain anchor stays on the page, as does a host in other letter case; a path,
// scheme, host or "#/" route leaves it, and so does an address that cannot be parsed.
TEST(FastSnapshotDiff, CrossPageAndQuery) {
  struct Row {
    std::string prev, cur;
    bool cross;
  } rows[] = {
      {"https://a.test/x", " https://a.test/x ", false},
      {"https://a.test/x?q=1", "https://a.test/x?q=2", false},
      {"https://a.test/x#top", "https://a.test/x#bottom", false},
      {"https://a.test/x", "https://A.TEST/x", false},
      {"https://a.test/x", "https://a.test/y", true},
      {"https://a.test/#/home", "https://a.test/#/cart", true},
      {"https://a.test/x", "http://a.test/x", true},
      {"https://a.test/x", "https://b.test/x", true},
      {"https://a.test/x", "ht tp://%zz", true},
  };
  for (const auto& r : rows) EXPECT_EQ(isCrossPageNavigation(r.prev, r.cur), r.cross) << r.prev << " " << r.cur;

  auto d = BuildSnapshotDiff(page({el(1, "a", "x")}, "https://a.test/one"), page({el(1, "a", "x")}, "https://a.test/two"));
  EXPECT_FALSE(d.UsedDiff);
  EXPECT_EQ(d.Reason, "跨页跳转");
  // The element is the same on both pages, yet it is not counted, since comparison does not begin
  // after a move.
  EXPECT_EQ(d.Unchanged, 0);
  EXPECT_THAT(d.Text, testing::StartsWith("【完整页面快照】"));

  d = BuildSnapshotDiff(page({el(1, "a", "x")}, "https://a.test/one?q=1"), page({el(1, "a", "x")}, "https://a.test/one?q=2"));
  EXPECT_TRUE(d.UsedDiff);
  EXPECT_THAT(d.Text, HasSubstr("网址变化：https://a.test/one?q=1 -> https://a.test/one?q=2\n"));
}

TEST(FastSnapshotDiff, IdenticalSnapshots) {
  std::vector<SnapshotElement> els;
  for (int i = 1; i <= 5; ++i) els.push_back(el(i, "button", "按钮" + std::to_string(i), 10, 40.0 * i));
  auto d = BuildSnapshotDiff(page(els), page(els));
  EXPECT_TRUE(d.UsedDiff);
  EXPECT_EQ(d.Reason, "");
  EXPECT_EQ(d.Unchanged, 5);
  EXPECT_EQ(d.Text, "【增量页面快照】\n页面与上一轮完全一致（共 5 个可交互元素，无任何变化）\n");

  // A page so small that its full text is shorter than the diff still gets
  // the diff: the size fallback applies only above 240 bytes.
  const SnapshotResult tiny{.url = "https://a.test/"};
  d = BuildSnapshotDiff(tiny, tiny);
  // Confirms the premise: only at 240 bytes or less does the next line test the exemption from the
  // size comparison.
  EXPECT_LE(FormatFullSnapshot(tiny).size(), 240u);
  EXPECT_TRUE(d.UsedDiff);
}

// Expected pairing: 1, 5 and 7 to 10 are unchanged, 2, 3 and 4 changed, 6 is new. That is 4
// touched of 10, or 0.4, below the 0.55 limit.
TEST(FastSnapshotDiff, ChangedMovedAddedRemoved) {
  SnapshotElement box{.index = 2, .tag = "input", .type = "text", .placeholder = "姓名", .x = 300, .y = 200};
  SnapshotElement typed = box;
  typed.value = "张三";
  typed.x = 340;  // another place does not matter while the placeholder holds
  std::vector<SnapshotElement> before = {el(1, "button", "提交"), box, el(3, "a", "帮助", 10, 500),
                                         el(4, "a", "关于", 10, 600), el(5, "a", "旧链接", 10, 700)};
  std::vector<SnapshotElement> after = {el(1, "button", "提交"), typed, el(3, "a", "关于", 10, 500),
                                        el(4, "a", "帮助", 10, 600), el(5, "a", "旧链接", 10, 700)};
  // These four unchanged elements keep the diff alive: without them 4 of 6 would be touched, about
  // 0.67, and the full text would be sent.
  for (int i = 7; i <= 10; ++i) {
    before.push_back(el(i, "a", "页脚" + std::to_string(i), 900, 40.0 * i));
    after.push_back(before.back());
  }
  after.push_back(el(6, "a", "新链接", 10, 800));
  auto d = BuildSnapshotDiff(page(before), page(after));
  EXPECT_TRUE(d.UsedDiff) << d.Reason;
  EXPECT_EQ(d.Unchanged, 6);
  EXPECT_EQ(d.Changed, 3);
  EXPECT_EQ(d.Added, 1);
  EXPECT_EQ(d.Removed, 0);
  EXPECT_THAT(d.Text, HasSubstr("变更元素：\n~ [2] <input type=text> placeholder=\"姓名\" val=\"张三\" (340,200) "
                                "(val:\"\"->\"张三\")\n"));
  // 3 and 4 swapped labels within the same slot: same tag, no placeholder,
  // other text, same place: changed with a text note.
  EXPECT_THAT(d.Text, HasSubstr("~ [3] <a> \"关于\" (10,500) (text:\"帮助\"->\"关于\")\n"));
  EXPECT_THAT(d.Text, HasSubstr("新增元素：\n+ [6] <a> \"新链接\" (10,800)\n"));
  EXPECT_THAT(d.Text, testing::EndsWith("（其余 6 个未变元素沿用上一轮编号，当前总计 10 个可交互元素）\n"));
}

// Old 4 returns as 5, and number 4 now belongs to an image. Element 5 has no old namesake, so it
// finds old 4 by its key; the image differs in tag and becomes an addition. Nothing is left over
// to be removed.
TEST(FastSnapshotDiff, RenumberedElementKeepsItsOldNumber) {
  const std::vector<SnapshotElement> before = {el(1, "button", "提交", 10, 10), el(2, "a", "帮助", 10, 300),
                                               el(3, "a", "关于", 10, 400), el(4, "a", "联系", 10, 500)};
  const std::vector<SnapshotElement> after = {el(1, "button", "提交", 10, 10), el(2, "a", "帮助", 10, 300),
                                              el(3, "a", "关于", 10, 400), el(5, "a", "联系", 10, 500),
                                              el(4, "img", "", 90, 90)};
  auto d = BuildSnapshotDiff(page(before), page(after));
  EXPECT_THAT(d.Text, HasSubstr("~ [5] <a> \"联系\" (10,500) (原 [4])\n"));
  EXPECT_THAT(d.Text, HasSubstr("+ [4] <img> (90,90)\n"));
  EXPECT_EQ(d.Removed, 0);
  EXPECT_THAT(d.Text, Not(HasSubstr("移除元素")));

  // Removed lines: the first non-blank label, or none.
  d = BuildSnapshotDiff(page({el(1, "a", "x"), {.index = 2, .tag = "div"},
                              {.index = 3, .tag = "input", .placeholder = "邮箱"}}),
                        page({el(1, "a", "x")}));
  // 2 of 3 elements are gone, about 0.67, but the ratio applies only above 3 elements, so the
  // removed lines are still shown.
  EXPECT_THAT(d.Text, HasSubstr("移除元素：\n- [2] <div>\n- [3] <input> \"邮箱\"\n"));
}

TEST(FastSnapshotDiff, TooManyChangesSendTheFullText) {
  // Labels a to d stay where they were; others appear elsewhere.
  const auto four = [](std::vector<std::string> labels) {
    std::vector<SnapshotElement> out;
    for (int i = 0; i < static_cast<int>(labels.size()); ++i) {
      // Labels past "d" are put 490 pixels to the right. With neither text nor place in common, an
      // element of the same number is then no match and counts as added plus removed instead of
      // changed.
      out.push_back(el(i + 1, "a", labels[i], labels[i] <= "d" ? 10 : 500, 100.0 * i));
    }
    return out;
  };
  // 4 before, 4 after, one unchanged: (3 added + 3 removed) / 4 > 0.55.
  auto d = BuildSnapshotDiff(page(four({"a", "b", "c", "d"})), page(four({"a", "x", "y", "z"})));
  EXPECT_FALSE(d.UsedDiff);
  EXPECT_EQ(d.Reason, "页面元素变化过大");
  EXPECT_EQ(d.Unchanged, 1);
  // This fallback keeps the counts, unlike a move to another page.
  EXPECT_EQ(d.Added, 3);
  EXPECT_EQ(d.Removed, 3);

  // 3 and 3: the ratio is not applied.
  d = BuildSnapshotDiff(page(four({"a", "b", "c"})), page(four({"x", "y", "z"})));
  // 6 touched of 3 would be a ratio of 2, so only the element minimum lets the diff through.
  EXPECT_TRUE(d.UsedDiff) << d.Reason;
  EXPECT_EQ(d.Added, 3);
  EXPECT_EQ(d.Removed, 3);
}

TEST(FastSnapshotDiff, NearlyFullSizeSendsTheFullText) {
  // One long text line replaced: the diff carries both and outgrows the page.
  const std::string a(300, 'a'), b(300, 'b');
  // The added line of 302 characters fits its limit of 450, and the removed one is cut to 200, so
  // the two bring over 500 bytes against a full page with 300 bytes of text and a few short
  // headings.
  auto d = BuildSnapshotDiff(page({el(1, "a", "x")}, "https://a.test/", a), page({el(1, "a", "x")}, "https://a.test/", b));
  EXPECT_FALSE(d.UsedDiff);
  EXPECT_EQ(d.Reason, "增量体积接近完整快照");
  EXPECT_EQ(d.Unchanged, 1);
}

TEST(FastSnapshotDiff, TextLines) {
  // After line ends, indents and the blank line are dropped, "二" occurs twice before and three
  // times after, so one copy is reported. "一" with a carriage return equals "一" without.
  auto t = diffTextLines("一\n二\n二\n三", "一\r\n二\n  二 \n二\n\n四");
  EXPECT_EQ(t.added, "+ 二\n+ 四");
  EXPECT_EQ(t.removed, "- 三");
  t = diffTextLines(" same\n", "same");
  EXPECT_EQ(t.added, "");
  EXPECT_EQ(t.removed, "");
  std::string many;
  for (int i = 0; i < 100; ++i) many += "行" + std::to_string(i) + "\n";
  t = diffTextLines("", many);
  EXPECT_THAT(t.added, testing::EndsWith("…"));
  // A second cut of a text of 450 characters plus the mark only swaps the mark for itself. A
  // longer result would come out shorter and fail the comparison.
  EXPECT_EQ(truncateBrowserRunes(t.added, 450), t.added);

  auto d = BuildSnapshotDiff(page({el(1, "a", "x")}, "https://a.test/", "旧标题行\n保留"),
                             page({el(1, "a", "x")}, "https://a.test/", "保留\n新的一行"));
  // No element changed, but the text did, so the closing line is the count of unchanged elements
  // and not the one for an identical page.
  EXPECT_EQ(d.Text, "【增量页面快照】\n新增文本：\n+ 新的一行\n消失文本：\n- 旧标题行\n"
                    "（其余 1 个未变元素沿用上一轮编号，当前总计 1 个可交互元素）\n");
}

// The copy differs in place, size, context and the blanks around the address, none of which may
// change the hash; a single typed value must.
TEST(FastSnapshotHash, IgnoresPlaceAndSize) {
  const SnapshotResult a = page({el(1, "a", "x", 10, 20), el(2, "input", "")}, " https://a.test/ ", "文本");
  SnapshotResult b = a;
  b.url = "https://a.test/";
  for (auto& e : b.elements) {
    e.x += 300;
    e.y -= 7;
    e.width = 1;
    e.height = 2;
    e.context = "another";
  }
  EXPECT_EQ(computeBrowserSnapHash(a), computeBrowserSnapHash(b));
  b.elements[1].value = "typed";
  EXPECT_NE(computeBrowserSnapHash(a), computeBrowserSnapHash(b));

  // The bytes hashed, checked once against sha256sum:
  // printf 'https://a.test/|T|文本\n1|a|||x|||\n' | sha256sum
  const SnapshotResult c{.title = " T ", .url = "https://a.test/", .text = "文本", .elements = {{.index = 1, .tag = "a", .text = "x"}}};
  // A fixed digest catches what the comparisons above cannot: a new field order or separator would
  // change both of their sides alike. The title is hashed as "T" because it is trimmed first.
  EXPECT_EQ(computeBrowserSnapHash(c), "2f60f92548bdb9eb");
}

}  // namespace
}  // namespace vesk::browserfast
