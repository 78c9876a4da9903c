#include "agent/provider.h"

#include <gtest/gtest.h>

#include <limits>

#include "agent/caps.h"
#include "jsx/jsx.h"

namespace vesk::agent {
namespace {

// The ask carries the input's text members, short, so that the page can name
// the step; a file's whole content never rides along.
TEST(StepInput, KeepsShortTextMembersOnly) {
  std::string wide;
  for (int i = 0; i < 200; ++i) wide += "写";  // 3 bytes each
  struct Case {
    const char* name;
    std::string input;
    std::string want;  // compact JSON; empty = absent
  } cases[] = {
      {"a path and a short text", R"({"file_path":"/w/hello.py","mode":"w"})", R"({"file_path":"/w/hello.py","mode":"w"})"},
      {"lists, objects, numbers and empty texts go", R"({"edits":[{"a":1}],"n":3,"o":{"x":"y"},"e":"","command":"ls"})",
       R"({"command":"ls"})"},
      {"no text at all", R"({"n":1})", ""},
      {"not an object", R"(["a"])", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    jsx::Value got = StepInput(jsx::Decode(c.input).value());
    if (c.want.empty()) {
      EXPECT_TRUE(got.IsAbsent());
    } else {
      ASSERT_NE(got.AsObject(), nullptr);
      EXPECT_EQ(got.AsObject()->MarshalJSON().value(), c.want);
    }
  }
  // Long texts are cut on a character boundary.
  auto in = jsx::Obj({{"file_path", "/w/a.txt"}, {"content", wide}});
  jsx::Value got = StepInput(jsx::Value(in));
  const std::string cut = jsx::Str(got.AsObject()->Get("content"));
  EXPECT_LE(cut.size(), 300u);
  EXPECT_GT(cut.size(), 290u);
  EXPECT_EQ(cut.size() % 3, 0u);
  EXPECT_EQ(jsx::Str(got.AsObject()->Get("file_path")), "/w/a.txt");
  EXPECT_EQ(ToJSON(Ask{.Tool = "Write", .Input = got})->Get("input"), got);
  EXPECT_FALSE(ToJSON(Ask{.Tool = "Write"})->Has("input"));
}

}  // namespace
}  // namespace vesk::agent

namespace vesk::agent {
namespace {

// A discovered session's text written straight equals its value tree's
// encoding, and a time `Marshal` refuses is refused.
TEST(DiscoveredSessionText, IsItsJSONForm) {
  const std::vector<DiscoveredSession> cases = {
      {},
      {.Session = "s1", .Agent = "claude", .Title = "标题 \"引号\"\n<b>", .Workspace = "/w/\u00e9", .UpdatedAt = 1.7e12},
      {.Session = "s2", .Agent = "codex", .Group = "g", .Source = "t3", .UpdatedAt = 1700000000123.5, .Imported = true,
       .Pinned = true},
  };
  for (const DiscoveredSession& d : cases) {
    std::string text;
    ASSERT_TRUE(AppendJSON(text, d));
    EXPECT_EQ(text, *jsx::Marshal(ToJSON(d)));
  }
  std::string text = "x";
  EXPECT_FALSE(AppendJSON(text, {.UpdatedAt = std::numeric_limits<double>::infinity()}));
  EXPECT_EQ(text, "x");
}

}  // namespace
}  // namespace vesk::agent
