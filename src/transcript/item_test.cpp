/*
 * Pins the row model's observable contract: the exact JSON text of rows, pages and agents, the
 * parsing of formats and row ids, text shortening, and the clean-up of error notes. The JSON tests
 * pass a value through ToJSON and the JSON helper and compare whole strings, so key order and
 * omitted keys count as much as values. The clean-up tests build small rows with note and row,
 * then reduce the outcome to ids, which checks both survival and order. Table cases stream their
 * name or input into the failure message, and the tests share no state.
 */
#include "transcript/item.h"

#include <gtest/gtest.h>

namespace vesk::transcript {
namespace {

// A failed marshal is recorded as a test failure and yields an empty string, so the caller's
// comparison still runs without reading a missing value.
std::string JSON(const jsx::ObjectPtr& o) {
  Result<std::string> s = o->MarshalJSON();
  EXPECT_TRUE(s.has_value());
  return s.value_or("");
}

TEST(ItemJSON, MinimalRowWritesThreeKeys) {
  // The time exceeds 32 bits, so this also checks that a large double prints as a plain integer,
  // with no exponent or fraction.
  Item it{.ID = "0.0", .Time = 1735787045678, .Kind = "text"};
  EXPECT_EQ(JSON(ToJSON(it)), R"({"id":"0.0","time":1735787045678,"kind":"text"})");
}

TEST(ItemJSON, GoldenFullRowKeepsKeyOrder) {
  Item it;
  it.ID = "12.1";
  it.Time = 5;
  it.Kind = "result";
  it.Text = "out";
  it.Cut = 3;
  it.Images = 1;
  it.Pics = {{.W = 10, .H = 20, .N = 0}};
  it.Tool = "t1";
  it.Error = false;
  it.Name = "Bash";
  it.Input = jsx::Value(jsx::Obj({{"command", "ls"}}));
  it.From = "alice";
  it.Label = "由定时任务发送";
  it.Agent = "a1";
  it.Wake = true;
  it.Idle = true;
  it.Msg = "m";
  it.Out = 7;
  it.Created = true;
  it.Commentary = true;
  it.DurationMs = 9;
  // The empty Header must vanish from the answer object, whereas the picture's n above is written
  // even at 0.
  it.Answers = {{.Header = "", .Question = "q", .Answer = "a"}};
  it.step = 4;  // never written
  EXPECT_EQ(JSON(ToJSON(it)),
            R"({"id":"12.1","time":5,"kind":"result","text":"out","cut":3,"images":1,)"
            R"("pics":[{"w":10,"h":20,"n":0}],"tool":"t1","error":false,"name":"Bash",)"
            R"("input":{"command":"ls"},"from":"alice","label":"由定时任务发送","agent":"a1",)"
            R"("wake":true,"idle":true,"msg":"m","out":7,"created":true,"commentary":true,)"
            R"("durationMs":9,"answers":[{"question":"q","answer":"a"}]})");
}

// Each case sets an optional to its zero value, which must still reach the JSON: Out at 0.0 gives
// "out":0, while Cut at 0 gives no key.
TEST(ItemJSON, OptionalMembersPresentButEmpty) {
  struct Case {
    const char* name;
    Item item;
    const char* want;
  } cases[] = {
      {"successful result writes error false",
       {.ID = "1.0", .Kind = "result", .Error = false},
       R"({"id":"1.0","time":0,"kind":"result","error":false})"},
      {"image-only user row writes an empty text",
       {.ID = "2.0", .Kind = "user", .Text = "", .Images = 1, .Pics = {{.W = 1, .H = 2, .N = 0}}},
       R"({"id":"2.0","time":0,"kind":"user","text":"","images":1,"pics":[{"w":1,"h":2,"n":0}]})"},
      {"empty name and from are written",
       {.ID = "3.0", .Kind = "tool", .Name = "", .From = ""},
       R"({"id":"3.0","time":0,"kind":"tool","name":"","from":""})"},
      {"out zero is written",
       {.ID = "4.0", .Kind = "text", .Out = 0.0},
       R"({"id":"4.0","time":0,"kind":"text","out":0})"},
  };
  for (const Case& c : cases) EXPECT_EQ(JSON(ToJSON(c.item)), c.want) << c.name;
}

// An empty page still writes items as [] and both offsets as 0; only missing depends on its value.
TEST(PageJSON, EmptyPageWritesEmptyListAndNoMissing) {
  EXPECT_EQ(JSON(ToJSON(Page{})), R"({"items":[],"start":0,"end":0})");
  Page p{.Items = {{.ID = "0.0", .Kind = "user", .Text = "hi"}}, .Start = 0, .End = 42, .Missing = true};
  EXPECT_EQ(JSON(ToJSON(p)),
            R"({"items":[{"id":"0.0","time":0,"kind":"user","text":"hi"}],"start":0,"end":42,"missing":true})");
}

TEST(PageJSON, RoundTripThroughJSON) {
  Page p{.Items = {{.ID = "7.2", .Time = 3, .Kind = "result", .Text = "x", .Tool = "t", .Error = true},
                   {.ID = "9.0", .Kind = "tool", .Name = "Edit", .Input = jsx::Value(jsx::Obj({{"a", 1}}))}},
         .Start = 7,
         .End = 100};
  Result<std::string> s = ToJSON(p)->MarshalJSON();
  ASSERT_TRUE(s);
  Result<jsx::Value> v = jsx::Decode(*s);
  ASSERT_TRUE(v);
  Page back = PageFromJSON(*v);
  // Comparing the re-encoded text checks what a client can see; a member that is never written,
  // such as step, is outside this test.
  EXPECT_EQ(JSON(ToJSON(back)), *s);
}

// Unlike a row, an agent writes its empty strings and false flags; only pending is left out.
TEST(AgentJSON, PendingLeftOutWhenAbsent) {
  Agent a{.ID = "a1", .Finished = false, .Start = 1, .At = 2};
  EXPECT_EQ(JSON(ToJSON(a)),
            R"({"id":"a1","description":"","tool":"","parent":"","finished":false,"start":1,"at":2,"doing":""})");
  a.Pending = Item{.ID = "5.0", .Kind = "tool"};
  EXPECT_NE(JSON(ToJSON(a)).find(R"("pending":{"id":"5.0")"), std::string::npos);
}

TEST(FormatTest, NormalisesExactly) {
  struct Case {
    const char* in;
    Dialect want;
  } cases[] = {{"", Dialect::kClaude},       {"claude", Dialect::kClaude},
               {"Claude", Dialect::kClaude}, {"AGY", Dialect::kClaude},
               {"agy", Dialect::kAgy},       {"codebuddy", Dialect::kCodeBuddy},
               {" agy", Dialect::kClaude}};
  for (const Case& c : cases) EXPECT_EQ(Format(c.in).dialect(), c.want) << c.in;
  // FormatForAgent trims and lower-cases before matching, so " AGY " is accepted here although
  // Format itself turns " agy" into Claude.
  EXPECT_EQ(FormatForAgent(" AGY ").dialect(), Dialect::kAgy);
  EXPECT_EQ(FormatForAgent("CodeBuddy").dialect(), Dialect::kCodeBuddy);
  EXPECT_EQ(FormatForAgent("codex").dialect(), Dialect::kClaude);
}

// Parsing stops at the first dot, so "77.err.3" gives 77, and an id without a dot is read whole.
// An unparsable id gives 0, the same value as a real row at offset 0.
TEST(LineOfTest, NumberBeforeFirstDot) {
  struct Case {
    const char* id;
    int64_t want;
  } cases[] = {{"1234.2", 1234}, {"0.0", 0}, {"77.err.3", 77}, {"abc.1", 0}, {"", 0}, {"99", 99}};
  for (const Case& c : cases) EXPECT_EQ(lineOf(Item{.ID = c.id}), c.want) << c.id;
}

// In "a, emoji, b" with limit 2, the letter uses one unit and the emoji would bring the total to
// 3, so only "a" stays and 4 - 1 = 3 units are cut.
TEST(CutTest, CountsUTF16UnitsAndKeepsWholeCharacters) {
  struct Case {
    const char* name;
    std::string text;
    int limit;
    std::string want;
    int wantCut;
  } cases[] = {
      {"fits", "hello", 5, "hello", 0},
      {"one over", std::string(6001, 'a'), 6000, std::string(6000, 'a'), 1},
      {"emoji counts two", "a\U0001F600b", 2, "a", 3},
      {"emoji not split", "\U0001F600\U0001F600", 3, "\U0001F600", 2},
      {"chinese counts one", "你好世界", 2, "你好", 2},
      {"limit zero", "abc", 0, "", 3},
      {"limit negative", "abc", -1, "", 3},
  };
  for (const Case& c : cases) {
    Item it = cut(c.text, c.limit, Item{});
    // The placeholder tells an absent text from the empty one that a limit of 0 or less must
    // produce.
    EXPECT_EQ(it.Text.value_or("<none>"), c.want) << c.name;
    EXPECT_EQ(it.Cut, c.wantCut) << c.name;
  }
  // Nothing removed: the given cut stays.
  EXPECT_EQ(cut("ab", 10, Item{.Cut = 4}).Cut, 4);
}

// Meets every condition of a removable model error note as long as the id has no ".sh"; cases then
// break one condition at a time.
Item note(std::string id, std::string text) {
  return {.ID = std::move(id), .Kind = "note", .Text = std::move(text), .Error = true};
}
// The default text is not blank, so a text or thinking row counts as progress unless the case
// passes blank text.
Item row(std::string id, std::string kind, std::string text = "x") {
  return {.ID = std::move(id), .Kind = std::move(kind), .Text = std::move(text)};
}

std::vector<std::string> ids(const std::vector<Item>& items) {
  std::vector<std::string> out;
  for (const Item& it : items) out.push_back(it.ID);
  return out;
}

TEST(CleanErrorNotes, Table) {
  using V = std::vector<std::string>;
  Item wakeNote = note("w", "boom");
  wakeNote.Wake = true;
  // A removed repeat sets changed but not dropped: among e1, b1, e2, b2, e3 the blank rows are no
  // progress, so e1 stays, e2 and e3 go as repeats, and no id is reported as superseded.
  struct Case {
    const char* name;
    std::vector<Item> in;
    V kept;
    V dropped;
    bool changed;
  } cases[] = {
      {"superseded by a reply", {row("u", "user"), note("e", "boom"), row("t", "text")}, {"u", "t"}, {"e"}, true},
      {"nothing after the note", {row("u", "user"), row("t", "text"), note("e", "boom")}, {"u", "t", "e"}, {}, false},
      {"next turn does not supersede",
       {row("u", "user"), note("e", "boom"), row("u2", "user"), row("t", "text")},
       {"u", "e", "u2", "t"}, {}, false},
      {"blank thinking is no progress", {note("e", "boom"), row("k", "thinking", " ")}, {"e", "k"}, {}, false},
      {"thinking with text is progress", {note("e", "boom"), row("k", "thinking", "hm")}, {"k"}, {"e"}, true},
      {"queued is a boundary", {note("e", "boom"), row("q", "queued"), row("c", "tool")}, {"e", "q", "c"}, {}, false},
      {"repeats collapse to the first",
       {note("e1", "boom"), row("b1", "text", ""), note("e2", "boom"), row("b2", "text", " "), note("e3", "boom")},
       {"e1", "b1", "b2"}, {}, true},
      {"wake note is never removed", {wakeNote, row("t", "text")}, {"w", "t"}, {}, false},
      {"shell note is never removed", {note("5.sh.1.1", "boom"), row("t", "text")}, {"5.sh.1.1", "t"}, {}, false},
      {"no notes at all", {row("u", "user"), row("t", "text")}, {"u", "t"}, {}, false},
  };
  for (const Case& c : cases) {
    Cleaned got = CleanTurnErrorNotesWithDropped(c.in);
    EXPECT_EQ(got.changed, c.changed) << c.name;
    // An unchanged outcome carries no items, so the input stands in for them.
    EXPECT_EQ(ids(got.changed ? got.items : c.in), c.kept) << c.name;
    if (c.dropped.empty()) {
      EXPECT_FALSE(got.dropped.has_value()) << c.name;
    } else {
      ASSERT_TRUE(got.dropped.has_value()) << c.name;
      // The set iterates in sorted order, so a case with several dropped ids must list them
      // sorted.
      EXPECT_EQ(V(got.dropped->begin(), got.dropped->end()), c.dropped) << c.name;
    }
    // The by-value form must agree even when nothing changed, where it has to hand back the input
    // rather than the empty list.
    EXPECT_EQ(ids(CleanTurnErrorNotes(c.in)), c.kept) << c.name;
  }
}

TEST(ProgressItem, Kinds) {
  EXPECT_TRUE(IsModelProgressItem(row("a", "text", "hi")));
  // U+3000 is the ideographic space, so the blank test has to look beyond ASCII whitespace.
  EXPECT_FALSE(IsModelProgressItem(row("a", "text", " \u3000")));
  EXPECT_TRUE(IsModelProgressItem(Item{.Kind = "text", .Images = 1}));
  EXPECT_TRUE(IsModelProgressItem(Item{.Kind = "tool"}));
  EXPECT_TRUE(IsModelProgressItem(Item{.Kind = "result"}));
  // A note is no progress even with text; otherwise a second error note would supersede the first
  // instead of collapsing into it.
  EXPECT_FALSE(IsModelProgressItem(row("a", "note", "x")));
}

}  // namespace
}  // namespace vesk::transcript
