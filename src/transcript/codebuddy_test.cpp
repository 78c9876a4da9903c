/*
 * Checks how CodeBuddy lines turn into display rows, images and file edits. The line tests hand
 * JSON text straight to the readers, with a byte offset that the expected ids repeat. The blob
 * tests build a temporary home, because image files are looked up from the transcript's own path,
 * and then read the same images back from disk by row and index. The edit test writes a whole
 * transcript and goes through the shared `Edits` entry, where a call counts only once a later
 * result completes it.
 */
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "testkit/testkit.h"
#include "transcript/claude.h"
#include "transcript/codebuddy.h"
#include "transcript/dialects.h"
#include "transcript/edits.h"
#include "transcript/testutil.h"
#include "transcript/transcript.h"

namespace vesk::transcript {
namespace {

using testing::Q;
using testkit::TempDir;

std::string Json(const jsx::Value& v) { return jsx::Marshal(v).value_or("?"); }

// Flattens a row to one string so that a mismatch prints in full. An absent error shows as an
// empty field and stays distinct from "false", while absent and empty text look the same here.
std::string Row(const Item& it) {
  std::string err = it.Error ? (*it.Error ? "true" : "false") : "";
  return fmt::format("{}|{}|{}|{}|{}|{}", it.Kind, it.Text.value_or(""), it.Tool, err, it.Msg,
                     it.Name.value_or(""));
}

TEST(CodeBuddyItems, LinesBecomeRows) {
  struct Case {
    std::string name;
    std::string line;
    std::vector<std::string> rows;  // kind|text|tool|error|msg|name
  };
  // An empty row list means that the line must yield nothing, as with a type in the wrong case, a
  // blank tool name or broken JSON.
  const std::vector<Case> cases = {
      {"user message with a padded role",
       R"({"type":"message","role":" User ","content":"hello"})", {"user|hello||||"}},
      {"type is compared exactly", R"({"type":"Message","role":"user","content":"hello"})", {}},
      {"role from the nested message",
       R"({"type":"message","role":"","message":{"role":"assistant","id":"m9","content":[{"type":"output_text","text":"a"}]}})",
       {"text|a|||m9|"}},
      {"assistant texts, only the first opens the message",
       R"({"type":"message","role":"assistant","id":"m1","content":[{"type":"text","text":"one"},{"type":"text","text":"  "},{"type":"text","text":"two"}]})",
       {"text|one|||m1|", "text|two||||"}},
      {"assistant without id", R"({"type":"message","role":"assistant","content":"x"})",
       {"text|x|||cb-512|"}},
      {"assistant in error",
       R"({"type":"message","role":"assistant","is_error":true,"id":"m1","content":[{"type":"text","text":"one"},{"type":"text","text":"two"}]})",
       {"note|one||true||", "note|two||true||"}},
      {"assistant error object only",
       R"({"type":"message","role":"assistant","content":[{"type":"text","text":" "}],"error":{"output":"rate limited"}})",
       {"note|rate limited||true||"}},
      {"error line without text", R"({"type":"error"})", {"note|模型请求出错||true||"}},
      {"error line with output", R"({"type":"error","output":[{"text":"a"},"b",3]})",
       {"note|a\nb||true||"}},
      {"call with JSON text arguments",
       R"({"type":"function_call","name":"Run_Command","call_id":"c1","arguments":"{\"CommandLine\":\"dir\"}"})",
       {"tool||c1|||Bash"}},
      {"call without id", R"({"type":"function_call","name":"mystery","arguments":"not json"})",
       {"tool||cb-call-512|||mystery"}},
      {"call with a blank name", R"({"type":"function_call","name":"  "})", {}},
      {"result", R"({"type":"function_call_result","callId":" c1 ","output":"fine"})",
       {"result|fine|c1|false||"}},
      {"result without id", R"({"type":"function_call_result","result":{"text":"t"}})",
       {"result|t||false||"}},
      {"result error text", R"({"type":"function_call_result","call_id":"c1","error":"denied"})",
       {"result|denied|c1|true||"}},
      // `error: false` says there is no error.
      {"result error false", R"({"type":"function_call_result","call_id":"c1","error":false,"output":"ok"})",
       {"result|ok|c1|false||"}},
      {"result error null", R"({"type":"function_call_result","call_id":"c1","error":null,"content":"c"})",
       {"result|c|c1|false||"}},
      {"not JSON", "{", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The offset 512 comes back in the ids made up for lines without one, such as `cb-512` and
    // `cb-call-512`.
    std::vector<Item> rows = codebuddyItems(c.line, 512, "");
    std::vector<std::string> got;
    for (const Item& it : rows) got.push_back(Row(it));
    EXPECT_EQ(got, c.rows);
    // The number after the dot counts the rows produced, not the content blocks: with a blank text
    // between "one" and "two", the rows are still 512.0 and 512.1.
    for (size_t k = 0; k < rows.size(); ++k) EXPECT_EQ(rows[k].ID, fmt::format("512.{}", k));
  }
}

TEST(CodeBuddyItems, ToolInputsAndTimes) {
  std::vector<Item> rows = codebuddyItems(
      R"({"type":"function_call","name":"run_command","arguments":"{\"CommandLine\":\"dir\"}","timestamp":1700000000})",
      0, "");
  ASSERT_EQ(rows.size(), 1u);
  // The arguments arrive as a string that holds JSON, so they are decoded a second time before
  // `CommandLine` becomes `command`.
  EXPECT_EQ(Json(rows[0].Input), R"({"command":"dir"})");
  // A ten-digit timestamp is read as seconds and scaled by 1000; the thirteen-digit one in the
  // next case is already in milliseconds and stays as it is.
  EXPECT_EQ(rows[0].Time, 1700000000000.0);
  rows = codebuddyItems(
      R"({"type":"function_call","name":"x","arguments":"oops","timestamp":1700000000000})", 0, "");
  // Arguments that do not decode are kept as text under `raw`, so the row still shows what was
  // sent.
  EXPECT_EQ(Json(rows[0].Input), R"({"raw":"oops"})");
  EXPECT_EQ(rows[0].Time, 1700000000000.0);
  rows = codebuddyItems(
      R"({"type":"message","role":"user","content":"x","created_at":"2024-01-01T00:00:00Z"})", 0, "");
  EXPECT_EQ(rows[0].Time, 1704067200000.0);

  struct Case {
    std::string name, args, shown, input;
  };
  // The inputs are compared as marshalled text, so key order counts: `pattern` must precede `path`
  // although the given object starts with `dir`. In the `Read_File` case a null `path` must not
  // hide the usable `Path`.
  const std::vector<Case> cases = {
      {"replace_file_content", R"({"TargetFile":"/f","Target":"a","Replacement":"b"})", "Edit",
       R"({"file_path":"/f","old_string":"a","new_string":"b"})"},
      {"Read_File", R"({"path":null,"Path":"/p"})", "Read", R"({"file_path":"/p"})"},
      {"list_files", R"({"dir":"/d","glob":"*.go"})", "Glob", R"({"pattern":"*.go","path":"/d"})"},
      {"ask_user_question", R"({"q":1})", "AskUserQuestion", R"({"q":1})"},
      {" Custom ", R"({"a":1})", "Custom", R"({"a":1})"},
  };
  for (const Case& c : cases) {
    CbTool t = cbNormalizeTool(c.name, *jsx::Decode(c.args).value().AsObject());
    EXPECT_EQ(t.name, c.shown) << c.name;
    EXPECT_EQ(Json(jsx::Value(t.input)), c.input) << c.name;
  }
}

// Gives each test a home in which `blobs` and `projects` are siblings and a transcript sits one
// folder below `projects`, the layout from which the blobs folder is derived.
class CodeBuddyBlobs : public ::testing::Test {
 protected:
  void SetUp() override {
    std::filesystem::create_directories(dir_.Path("home/blobs"));
    std::filesystem::create_directories(dir_.Path("home/projects/wd"));
    // The transcript starts empty; a test that reads it back from disk has to write its lines
    // first.
    path_ = dir_.Write("home/projects/wd/s1.jsonl", "");
  }
  TempDir dir_;
  std::string path_;
};

TEST_F(CodeBuddyBlobs, BlobImagesStayInsideTheBlobsFolder) {
  EXPECT_EQ(codebuddyBlobsDir(path_), dir_.Path("home/blobs"));
  // The same bytes serve as blob, link target and inline data, so a size of 32 by 16 shows that an
  // image was reached and 0 by 0 that it was not.
  const std::string png = testing::PngHeader(32, 16);
  // The file lies in a folder named after the first two digits of its hash. The reference below
  // spells the hash in capitals and must still find it.
  dir_.Write("home/blobs/ab/abcdef0123.png", png);
  const std::string secret = dir_.Write("secret.png", png);
  std::filesystem::create_directories(dir_.Path("home/blobs/ef"));
  // One link is reached by hash and the other by path. Both must exist, or the zero sizes expected
  // below would prove nothing, hence the fatal assertions.
  ASSERT_EQ(::symlink(secret.c_str(), dir_.Path("home/blobs/ef/ef00112233.png").c_str()), 0);
  ASSERT_EQ(::symlink(secret.c_str(), dir_.Path("home/blobs/escape.png").c_str()), 0);

  // Doubled braces come out as single ones; only the lone pair after `data` is filled in.
  const std::string line = fmt::format(
      R"({{"type":"message","role":"user","content":[{{"type":"image_blob_ref","sha256":"ABCDEF0123"}},{{"type":"image_blob_ref","hash":"ef00112233"}},{{"type":"image_blob_ref","path":"escape.png"}},{{"type":"image_blob_ref","sha256":"abcdef0"}},{{"type":"image","data":{},"mimeType":"image/png"}}]}})",
      Q(testing::Base64(png)));
  std::vector<Item> rows = codebuddyItems(line, 0, path_);
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].Kind, "user");
  // The text is present but empty; an absent value would not compare equal.
  EXPECT_EQ(rows[0].Text, "");
  // References that cannot be resolved still count, so `N` stays the position of the block and a
  // later lookup by that number meets the same one.
  EXPECT_EQ(rows[0].Images, 5);
  ASSERT_EQ(rows[0].Pics.size(), 5u);
  EXPECT_EQ(rows[0].Pics[0], (Pic{.W = 32, .H = 16, .N = 0}));
  EXPECT_EQ(rows[0].Pics[1], (Pic{.W = 0, .H = 0, .N = 1}));  // link out of the folder
  EXPECT_EQ(rows[0].Pics[2], (Pic{.W = 0, .H = 0, .N = 2}));
  EXPECT_EQ(rows[0].Pics[3], (Pic{.W = 0, .H = 0, .N = 3}));  // hash too short
  EXPECT_EQ(rows[0].Pics[4], (Pic{.W = 32, .H = 16, .N = 4}));

  // `ImageAt` reads the line from the file again, so the transcript must now hold it, at the
  // offset 0 that is asked for.
  dir_.Write("home/projects/wd/s1.jsonl", line + "\n");
  Result<Image> blob = ImageAt("codebuddy", path_, 0, 0);
  ASSERT_TRUE(blob.has_value());
  EXPECT_EQ(blob->bytes, png);
  EXPECT_EQ(blob->type, "image/png");
  // Indexes 1 to 3 name blocks whose file is refused and 5 lies past the last index, 4. All of
  // them give the same message.
  for (int n : {1, 2, 3, 5}) {
    Result<Image> refused = ImageAt("codebuddy", path_, 0, n);
    ASSERT_FALSE(refused.has_value()) << n;
    EXPECT_EQ(refused.error().message, "图片不存在");
  }
  Result<Image> inline_ = ImageAt("codebuddy", path_, 0, 4);
  ASSERT_TRUE(inline_.has_value());
  EXPECT_EQ(inline_->bytes, png);
}

TEST_F(CodeBuddyBlobs, HomeFromTheEnvironment) {
  ::setenv("CODEBUDDY_HOME", " /cb ", 1);
  ::setenv("VESK_CODEBUDDY_HOME", "  ", 1);
  // The blank first variable is trimmed to nothing and counts as unset, so the second one is used,
  // without its padding.
  EXPECT_EQ(codebuddyHomeDir(), "/cb");
  // This path has no `projects` folder above it, so the blobs folder falls back to the home.
  EXPECT_EQ(codebuddyBlobsDir("/x/y.jsonl"), "/cb/blobs");
  ::setenv("VESK_CODEBUDDY_HOME", "/v", 1);
  // Non-fatal checks let the test reach the cleanup below even after a mismatch; the variables
  // belong to the whole process.
  EXPECT_EQ(codebuddyHomeDir(), "/v");
  ::unsetenv("VESK_CODEBUDDY_HOME");
  ::unsetenv("CODEBUDDY_HOME");
}

TEST(CodeBuddyEdits, CallsCompletedWithoutErrorAreEdits) {
  TempDir dir;
  // The lines mix the accepted spellings: arguments under `arguments` or `input`, and ids under
  // `call_id`, `callId` or `id`.
  const std::string lines =
      std::string(R"({"type":"function_call","name":"replace_file_content","call_id":"c1","arguments":{"TargetFile":"/f","Target":"a","Replacement":"b"}})") + "\n" +
      R"({"type":"function_call","name":"write_file","arguments":{"path":"/nobody"}})" + "\n" +
      R"({"type":"function_call","name":"multi_edit","id":"c2","input":{"path":"/g","edits":[{"old_string":"1","new_string":"2"},7]}})" + "\n" +
      R"({"type":"function_call","name":"write","id":"c3","input":{"path":"/h","content":"all"}})" + "\n" +
      R"({"type":"function_call_result","call_id":"c1","error":false})" + "\n" +
      R"({"type":"function_call_result","callId":"c2"})" + "\n" +
      R"({"type":"function_call_result","id":"c3","isError":true})" + "\n";
  const std::string p = dir.Write("s.jsonl", lines);
  std::vector<Edit> edits = Edits("codebuddy", p, 0, static_cast<int64_t>(lines.size()));
  // Two of the four calls remain: the `write_file` call never gets a result, and the result of c3
  // is an error.
  ASSERT_EQ(edits.size(), 2u);
  EXPECT_EQ(edits[0].Name, "Edit");
  EXPECT_EQ(edits[0].Path, "/f");
  EXPECT_EQ(edits[0].Pairs, (std::vector<Pair>{{"a", "b"}}));
  EXPECT_EQ(edits[1].Name, "MultiEdit");
  // The stray 7 in the list is not an object, yet it still yields a pair of empty texts.
  EXPECT_EQ(edits[1].Pairs, (std::vector<Pair>{{"1", "2"}, {"", ""}}));
  // Here the words stand inside a text value with escaped quotes, which must not pass for a call
  // line.
  EXPECT_FALSE(isCodeBuddyCallLine(R"({"type":"message","text":"\"type\": \"function_call\""})"));
}

}  // namespace
}  // namespace vesk::transcript
