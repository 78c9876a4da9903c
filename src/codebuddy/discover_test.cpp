/*
 * Checks how JSON values become timestamps and short titles, then runs discovery and deletion over
 * transcripts written below the fixture's home folder. The merge test writes transcripts and index
 * files that overlap on purpose, calls discovery once and compares order, titles, workspaces and
 * times. The deletion test first lets a transcript path be remembered, then deletes, so that both
 * the files and the remembered path are checked.
 */
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "codebuddy/home.h"
#include "codebuddy/provider.h"
#include "codebuddy/test_fixture.h"
#include "transcript/transcript.h"

namespace vesk::codebuddy {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

// Results are milliseconds since 1970. A number such as 1767225600 is taken as seconds and
// multiplied by 1000, while 1767225600123 is already in milliseconds and stays. 08:00 at +08:00 is
// midnight UTC, and a text without a zone is read as UTC. Zero, negative, hexadecimal and wordy
// candidates are passed over until one fits; when none does the result is 0.
TEST(TimestampTest, NumbersTextsAndZones) {
  struct Case {
    std::string json;  // the candidate values, a JSON list
    double want;
  } cases[] = {
      {R"([1767225600])", 1767225600000},
      {R"([1767225600123])", 1767225600123},
      {R"(["1767225600"])", 1767225600000},
      {R"(["2026-01-02T08:00:00+08:00"])", 1767312000000},
      {R"(["2026-01-01T00:00:00.5Z"])", 1767225600500},
      {R"(["2026-01-01T00:00:00"])", 1767225600000},
      {R"([0, -5, "soon", "", "0x10", "1767225600"])", 1767225600000},
      {R"([null, true, {}])", 0},
  };
  for (const Case& c : cases) {
    auto v = jsx::Decode(c.json);
    ASSERT_TRUE(v) << c.json;
    // These pointers lead into the list held by `v`, so `v` has to outlive the call below.
    std::vector<const jsx::Value*> values;
    for (const jsx::Value& x : *v->AsList()) values.push_back(&x);
    EXPECT_EQ(parseAnyTimestamp(values), c.want) << c.json;
  }
}

// The limit counts characters, not bytes: each of these takes three bytes in UTF-8, yet thirty are
// kept, the 31st is dropped and an ellipsis is added. Blank lines are skipped before the first
// line is chosen. In a list, the image part and the blank text part are passed over and the
// `input_text` part is used; an object or a number gives an empty text.
TEST(ShortTextTest, FirstLineCutAtThirtyUnits) {
  const std::string thirtyOne = "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十多";
  struct Case {
    std::string json, want;
  } cases[] = {
      {jsx::Quote(thirtyOne), "一二三四五六七八九十一二三四五六七八九十一二三四五六七八九十…"},
      {R"("   \n  第二行有字 \n第三行")", "第二行有字"},
      {R"([{"type":"image"},{"type":"text","text":"  "},{"type":"input_text","text":"部分"}])", "部分"},
      {R"({"text":"not a list"})", ""},
      {R"(42)", ""},
  };
  for (const Case& c : cases) {
    auto v = jsx::Decode(c.json);
    ASSERT_TRUE(v) << c.json;
    EXPECT_EQ(extractShortText(*v), c.want) << c.json;
  }
}

class DiscoverTest : public CodeBuddyTest {
 protected:
  // Relative to the fixture's home, so it fits both `home_.Write` and `home_.Path`.
  std::string projects(const std::string& rel = "") { return ".codebuddy/projects/" + rel; }
  void transcriptAt(const std::string& folder, const std::string& id, const std::string& body) {
    home_.Write(projects(folder + "/" + id + ".jsonl"), body);
  }
  // A failure is recorded without stopping the test, and an empty list is returned so that the
  // caller can go on. The error may only be read when there is no value, hence the condition in
  // the message.
  std::vector<agent::DiscoveredSession> discover() {
    auto got = Discover(agent::Ctx::Background());
    EXPECT_TRUE(got) << (got ? "" : got.error().message);
    return got ? *got : std::vector<agent::DiscoveredSession>{};
  }
};

TEST_F(DiscoverTest, TranscriptsAndIndexesMerged) {
  // Every record ends in a newline because a transcript holds one JSON value per line.
  const std::string user = R"({"type":"user","cwd":"/w/one","content":"第一句"})" "\n";
  transcriptAt("-w-one", "aaaa0000-0000-4000-8000-000000000001", user + R"({"type":"ai-title","title":"标题"})" "\n");
  transcriptAt("-w-one", "aaaa0000-0000-4000-8000-000000000002", "");                        // empty
  transcriptAt("-w-one", "short", user);                                                      // bad id
  // A title record alone does not make this transcript a session: 03 is listed through the index
  // files below, with their title and time.
  transcriptAt("-w-one", "aaaa0000-0000-4000-8000-000000000003", R"({"type":"title","title":"只有标题"})" "\n");
  transcriptAt("-w-two", "aaaa0000-0000-4000-8000-000000000004",
               R"({"type":"message","message":{"role":"user","content":[{"type":"text","text":"从消息取"}]}})" "\n");
  transcriptAt("misc", "aaaa0000-0000-4000-8000-000000000005", R"({"type":"assistant"})" "\n");
  // Both spellings of the id and time keys are accepted. Entry 07 has nothing but an id and the
  // last entry is a number; neither gives a session.
  home_.Write(".codebuddy/sessions-index.json",
              R"({"entries":[{"session_id":"aaaa0000-0000-4000-8000-000000000003","title":"首个索引","updated_at":5},)"
              R"({"id":"aaaa0000-0000-4000-8000-000000000006","cwd":"/w/six","updatedAt":7},)"
              R"({"id":"aaaa0000-0000-4000-8000-000000000007"}, 12]})");
  // Names 03 again, with another title and a later time, to show how two index files are merged.
  // 08 is known from here alone.
  home_.Write(".codebuddy/zz/sidebar-list-snapshot.json",
              R"([{"id":"aaaa0000-0000-4000-8000-000000000003","title":"第二个索引","updatedAt":9},)"
              R"({"id":"aaaa0000-0000-4000-8000-000000000008","title":"侧栏","updatedAt":7}])");
  // A snapshot inside the projects folder is not an index, so 09 must stay out of the result.
  home_.Write(".codebuddy/projects/sidebar-list-snapshot.json", R"([{"id":"aaaa0000-0000-4000-8000-000000000009","title":"不读"}])");

  const auto when = fs::file_time_type::clock::now();
  // The three files get one and the same time. Otherwise their order would depend on how quickly
  // they were written, and the tie broken by id would not be tested.
  for (const char* f : {"-w-one/aaaa0000-0000-4000-8000-000000000001.jsonl", "-w-two/aaaa0000-0000-4000-8000-000000000004.jsonl",
                        "misc/aaaa0000-0000-4000-8000-000000000005.jsonl"})
    fs::last_write_time(home_.Path(projects(f)), when);

  std::vector<agent::DiscoveredSession> got = discover();
  std::map<std::string, agent::DiscoveredSession> byID;
  std::vector<std::string> order;
  for (const auto& s : got) {
    // The last two characters tell the ids of this test apart, for instance "03".
    byID[s.Session.substr(s.Session.size() - 2)] = s;
    order.push_back(s.Session.substr(s.Session.size() - 2));
  }
  // 01, 04 and 05 from their transcripts (now), then by the index times;
  // equal times in id order.
  EXPECT_THAT(order, ElementsAre("01", "04", "05", "03", "06", "08"));
  EXPECT_EQ(byID["01"].Title, "标题");
  EXPECT_EQ(byID["01"].Workspace, "/w/one");
  EXPECT_EQ(byID["01"].Agent, "codebuddy");
  EXPECT_EQ(byID["04"].Title, "从消息取");
  EXPECT_EQ(byID["05"].Title, "aaaa0000");  // no title, no folder
  EXPECT_EQ(byID["03"].Title, "首个索引");  // the first file's title, the larger time
  // The index time 9 is read as seconds, giving 9000 ms. That puts 03 ahead of 06 and 08, which
  // share 7000.
  EXPECT_EQ(byID["03"].UpdatedAt, 9000);
  // Without a title of its own, the session is named after the last part of its workspace, /w/six.
  EXPECT_EQ(byID["06"].Title, "six");
  EXPECT_EQ(byID["06"].Workspace, "/w/six");
  EXPECT_EQ(byID["08"].Title, "侧栏");
}

TEST_F(DiscoverTest, AnEndedContextEndsIt) {
  transcriptAt("-w", "aaaa0000-0000-4000-8000-000000000001", R"({"type":"user","content":"x"})" "\n");
  // A negative timeout puts the deadline in the past, so the context has ended before discovery
  // starts. The result is then an error, not a partial list.
  agent::Ctx ended = agent::Ctx::Background().WithTimeout(std::chrono::seconds(-1));
  EXPECT_FALSE(Discover(ended));
  // A home that does not exist is no failure: discovery succeeds with nothing in it.
  env_.Set("VESK_CODEBUDDY_HOME", home_.Path("nowhere").c_str());
  EXPECT_THAT(discover(), ::testing::IsEmpty());
}

TEST_F(DiscoverTest, DeletionMovesEveryCopyAndNeverFollowsALink) {
  env_.Set("VESK_TRASH_DIR", home_.Path("trash").c_str());
  fs::create_directories(home_.Path("trash"));
  const std::string id = "bbbb0000-0000-4000-8000-000000000001";
  auto bad = DeleteLocalSessionFiles("abc1234", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, R"(无效的 WorkBuddy 会话编号："abc1234")");
  // With a valid id but no files the call succeeds and returns false, which keeps "nothing to
  // delete" apart from an error.
  auto none = DeleteLocalSessionFiles(id, "/w/one");
  ASSERT_TRUE(none);
  EXPECT_FALSE(*none);

  transcriptAt(transcript::EncodeDir("/w/one"), id, "{}\n");
  // The folder named after the id, beside the transcript, belongs to the session and has to go
  // with it.
  home_.Write(projects(transcript::EncodeDir("/w/one") + "/" + id + "/tool.txt"), "t");
  transcriptAt("other", id, "{}\n");
  home_.Write("outside/" + id + ".jsonl", "{}\n");
  // The linked folder shows the same id, but its file lies outside the projects folder and must
  // survive.
  fs::create_directory_symlink(home_.Path("outside"), home_.Path(projects("linked")));
  // Another agent's folders moved for a test leave the projects root empty;
  // the transcript is still where it was read from.
  env_.Set("VESK_PROJECTS", home_.Path("claude-projects").c_str());
  ASSERT_EQ(ProjectsRoot(), "");
  // Besides checking the lookup, this call makes `RecordFile` remember the path, which the
  // deletion must then drop.
  ASSERT_FALSE(RecordFile(id, "/w/one").empty());

  // Blanks around the id are tolerated.
  auto done = DeleteLocalSessionFiles(" " + id + " ", "/w/one");
  ASSERT_TRUE(done) << done.error().message;
  EXPECT_TRUE(*done);
  EXPECT_FALSE(fs::exists(home_.Path(projects(transcript::EncodeDir("/w/one") + "/" + id + ".jsonl"))));
  EXPECT_FALSE(fs::exists(home_.Path(projects(transcript::EncodeDir("/w/one") + "/" + id))));
  EXPECT_FALSE(fs::exists(home_.Path(projects("other/" + id + ".jsonl"))));
  EXPECT_TRUE(fs::exists(home_.Path("outside/" + id + ".jsonl")));
  // The remembered path is dropped (what it finds now is the linked copy).
  EXPECT_EQ(RecordFile(id, "/w/one"), home_.Path(projects("linked/" + id + ".jsonl")));
  int trashed = 0;
  for (auto it = fs::recursive_directory_iterator(home_.Path("trash")); it != fs::recursive_directory_iterator(); ++it)
    if (it->path().filename().string().starts_with("bbbb0000")) ++trashed;
  // The three are the transcript in the workspace's folder, the folder named after the id and the
  // copy in `other`. The file tool.txt is walked too but does not match the prefix.
  EXPECT_EQ(trashed, 3);
}

}  // namespace
}  // namespace vesk::codebuddy
