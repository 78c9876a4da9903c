// The action texts read without a browser: targets, key combinations,
// batch action words and wait conditions.
#include <gtest/gtest.h>

#include "browser/automate_actions.h"

namespace vesk::browser {
namespace {

// The rows cover the parser's branches in turn: a number, a point, a selector and the refusals.
// Success and failure are both rendered to one string, so a single column states the expected
// outcome and a row that moves from one kind to another fails visibly.
TEST(TargetSpecs, EveryForm) {
  struct Case {
    std::string in;
    std::string want;  // "number N", "point X,Y", "selector S", or the error
  } cases[] = {
      {"12", "number 12"},
      {"[ 12 ]", "number 12"},
      {" 007 ", "number 7"},
      {"0", "快照编号无效「0」（编号须为从 1 开始的正整数）"},
      {"-1", "快照编号无效「-1」（编号须为从 1 开始的正整数）"},
      {"+3", "快照编号无效「+3」（编号须为从 1 开始的正整数）"},
      {" [0] ", "快照编号无效「 [0] 」（编号须为从 1 开始的正整数）"},
      {"[-4]", "快照编号无效「[-4]」（编号须为从 1 开始的正整数）"},
      // Too large for 64 bits: neither a number nor an invalid one.
      {"123456789012345678901234", "selector 123456789012345678901234"},
      {"320,240", "point 320,240"},
      {"320 , 240.5", "point 320,240.5"},
      {"1e2,0", "point 100,0"},
      {"-1,5", "坐标不能为负数「-1,5」（格式：非负数字 x,y，如 320,240）"},
      {"1000000,0", "point 1000000,0"},
      {"1e39,5", "坐标超出范围「1e39,5」（x、y 须在 0 到 1000000 之间，如 320,240）"},
      {"5, 1000000.5", "坐标超出范围「5, 1000000.5」（x、y 须在 0 到 1000000 之间，如 320,240）"},
      {"1,2,3", "坐标格式无效「1,2,3」（须为两个非负数字 x,y，如 320,240）"},
      {"5,", "坐标格式无效「5,」（须为两个非负数字 x,y，如 320,240）"},
      {",5", "坐标格式无效「,5」（须为两个非负数字 x,y，如 320,240）"},
      {"a, 5", "坐标格式无效「a, 5」（须为两个非负数字 x,y，如 320,240）"},
      {"nan,1", "坐标格式无效「nan,1」（须为两个非负数字 x,y，如 320,240）"},
      {"a, b", "selector a, b"},
      {".x, .y", "selector .x, .y"},
      {" button ", "selector button"},
      {"  ", "请指定点击或输入目标（快照编号、CSS 选择器或坐标 x,y）"},
  };
  for (const auto& c : cases) {
    auto got = parseTargetSpec(c.in);
    std::string text;
    if (!got) {
      // Messages are compared whole, so they pin the quoting too: " [0] " must come back with its
      // outer spaces, although parsing trims them.
      text = got.error().message;
    } else if (got->kind == TargetKind::kNumber) {
      text = "number " + std::to_string(got->index);
    } else if (got->kind == TargetKind::kPoint) {
      // Doubles print in their shortest form here, so "1e2,0" reads as 100,0 and a kept fraction
      // shows as 240.5.
      text = fmt::format("point {},{}", got->x, got->y);
    } else {
      text = "selector " + got->selector;
    }
    EXPECT_EQ(text, c.want) << "target「" << c.in << "」";
  }
}

// Pins how case and modifiers interact: Ctrl+A carries the key "a" and no text, Ctrl+Shift+A the
// key "A" with modifiers 2 + 8 = 10, and plain Shift+a still types "A".
TEST(KeyCombos, TextToStroke) {
  using V = std::vector<std::string>;
  // Fields a row leaves out keep their defaults and are compared as well. The F13 row therefore
  // also asserts key code 0, no text and no editing commands.
  struct Case {
    std::string in;
    keyDef want;
  } cases[] = {
      {"Ctrl+A", {.key = "a", .code = "KeyA", .keyCode = 65, .modifiers = 2, .commands = V{"selectAll"}}},
      {"Ctrl+Shift+A", {.key = "A", .code = "KeyA", .keyCode = 65, .modifiers = 10}},
      {"a", {.key = "a", .code = "KeyA", .keyCode = 65, .text = "a"}},
      {"Shift+a", {.key = "A", .code = "KeyA", .keyCode = 65, .modifiers = 8, .text = "A"}},
      {"Cmd+C", {.key = "c", .code = "KeyC", .keyCode = 67, .modifiers = 4, .commands = V{"copy"}}},
      {"Meta+c", {.key = "c", .code = "KeyC", .keyCode = 67, .modifiers = 4, .commands = V{"copy"}}},
      {"super+c", {.key = "c", .code = "KeyC", .keyCode = 67, .modifiers = 4, .commands = V{"copy"}}},
      {"Alt+C", {.key = "C", .code = "KeyC", .keyCode = 67, .modifiers = 1, .text = "C"}},
      {"F5", {.key = "F5", .code = "F5", .keyCode = 116}},
      {"Ctrl+F5", {.key = "F5", .code = "F5", .keyCode = 116, .modifiers = 2}},
      {"F13", {.key = "F13", .code = "F13"}},
      {"Enter", {.key = "Enter", .code = "Enter", .keyCode = 13, .text = "\r"}},
      {"RETURN", {.key = "Enter", .code = "Enter", .keyCode = 13, .text = "\r"}},
      {"PgDn", {.key = "PageDown", .code = "PageDown", .keyCode = 34}},
      {"pagedown", {.key = "PageDown", .code = "PageDown", .keyCode = 34}},
      {"space", {.key = " ", .code = "Space", .keyCode = 32, .text = " "}},
      {"7", {.key = "7", .code = "Digit7", .keyCode = 55, .text = "7"}},
      {"/", {.key = "/", .text = "/"}},
      {"é", {.key = "é", .text = "é"}},
      // A lone modifier is a key of that name; the last part is never a modifier.
      {"shift", {.key = "shift", .code = "shift"}},
      {" ctrl + shift ", {.key = "shift", .code = "shift", .modifiers = 2}},
  };
  for (const auto& c : cases) {
    auto got = parseKeyCombo(c.in);
    // ASSERT rather than EXPECT, because the next line dereferences the result, which holds no
    // stroke after an error.
    ASSERT_TRUE(got) << c.in << ": " << got.error().message;
    // The comparison covers every field of the stroke, commands included; the message prints the
    // others but not the commands.
    EXPECT_EQ(*got, c.want) << c.in << ": key " << got->key << " code " << got->code << " keyCode " << got->keyCode
                            << " modifiers " << got->modifiers << " text「" << got->text << "」";
  }
  struct Bad {
    std::string in, want;
  } bad[] = {
      {"", "请指定按键名称，如 Enter、Escape、Cmd+A"},
      {"  ", "请指定按键名称，如 Enter、Escape、Cmd+A"},
      {"Ctrl++", "无效的按键组合：Ctrl++"},
      {"+", "无效的按键组合：+"},
  };
  // The error is read without a check first, so a row belongs here only if its text is refused.
  for (const auto& b : bad) EXPECT_EQ(parseKeyCombo(b.in).error().message, b.want) << b.in;
}

// Trimming and lower-casing happen before the lookup, as " Navigate " and "ALERT" show. A word
// without an alias, such as "shot", comes back as it is; refusing unknown actions is left to the
// batch.
TEST(BatchActions, Aliases) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {" Navigate ", "goto"}, {"nav", "goto"},         {"fill", "type"},      {"ALERT", "dialog"},
      {"js", "eval"},         {"fwd", "forward"},      {"key", "press"},      {"snap", "snapshot"},
      {"refresh", "reload"},  {"Click", "click"},      {"shot", "shot"},
  };
  for (const auto& c : cases) EXPECT_EQ(normalizeBatchAction(c.in), c.want) << c.in;
}

TEST(WaitConditions, Description) {
  // Selectors are trimmed and text is shown quoted with its inner quotes escaped; conditions are
  // joined by 且.
  EXPECT_EQ(describeWaitCondition({.selector = " #a ", .text = "say \"hi\""}), "出现 #a 且 包含文本 \"say \\\"hi\\\"\"");
  // The script's source stays out of the description, which says only that a JS condition is
  // awaited.
  EXPECT_EQ(describeWaitCondition({.gone = ".mask", .script = "x"}), "消失 .mask 且 JS 条件为真");
  // Blank text counts as no condition at all, which leaves the description empty.
  EXPECT_EQ(describeWaitCondition({.text = "  "}), "");
}

}  // namespace
}  // namespace vesk::browser
