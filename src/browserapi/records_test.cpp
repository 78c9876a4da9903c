/*
 * Pins the exact JSON text of the browser records, because clients depend on key names, key order
 * and which members are left out. The json helper turns a converted record into text and decode
 * goes the other way, so cases can be written as literals. The tests then cover writing, a round
 * trip, the short form of a saved tab and the errors for members of the wrong kind.
 */
#include "browserapi/records.h"

#include <gtest/gtest.h>

namespace vesk::browserapi {
namespace {

// Compares as text on purpose: a changed key order or a newly written empty member shows up as a
// difference.
std::string json(const jsx::Value& v) { return jsx::Marshal(v).value(); }

template <class T>
T decode(std::string_view text) {
  // Starts from the record's default values, so members missing from the text can be checked
  // against those defaults.
  T out;
  auto st = FromJSON(jsx::Decode(text).value(), out);
  // A failed read is reported with the input and the message but does not stop the test; the
  // caller still gets whatever was filled in.
  EXPECT_TRUE(st) << text << ": " << (st ? "" : st.error().message);
  return out;
}

// Each case sets few members, so the expected text shows both what is always written and what is
// dropped. The cases to watch are optional false values, which must appear, and plain false values
// marked for omission, which must not.
TEST(RecordsTest, LeavesOutWhatIsEmpty) {
  struct Case {
    const char* name;
    // Owns its text because json returns a temporary; the other two members point at literals.
    std::string got;
    const char* want;
  } cases[] = {
      {"empty status", json(ToJSON(Status{})),
       R"({"connected":false,"mode":"","preferredMode":"","headless":false,"managedRunning":false,"canGoBack":false,)"
       R"("canGoForward":false,"tabs":[],"lastTabCount":0,"hostOs":"","chromeAvailable":false,"agentControlled":false,)"
       R"("streamSupported":false,"streamActive":false})"},
      {"tab", json(ToJSON(TabInfo{.id = "T", .title = "t", .url = "u", .active = true})),
       R"({"id":"T","title":"t","url":"u","active":true})"},
      {"agent tab", json(ToJSON(TabInfo{.id = "T", .agentActive = true, .sessionId = "S"})),
       R"({"id":"T","title":"","url":"","active":false,"agentActive":true,"sessionId":"S"})"},
      {"saved tab", json(ToJSON(SavedTab{.url = "https://a.com"})), R"({"url":"https://a.com","title":""})"},
      {"site", json(ToJSON(FrequentSite{.url = "u", .visits = 2, .lastVisitedAt = 1700000000123})),
       R"({"url":"u","title":"","host":"","visits":2,"lastVisitedAt":1700000000123})"},
      {"handled dialog without an action", json(ToJSON(DialogResult{.targetId = "T", .handled = true})),
       R"({"targetId":"T","handled":true})"},
      {"dialog result with its dialog",
       json(ToJSON(DialogResult{.targetId = "T", .action = "accept", .dialog = DialogInfo{.type = "alert"}})),
       R"({"targetId":"T","handled":false,"action":"accept","dialog":{"targetId":"","type":"alert","message":""}})"},
      {"viewport", json(ToJSON(ViewportState{.width = 390, .height = 844, .dpr = 3, .mobile = true, .mode = "mobile",
                                             .automatic = true})),
       R"({"width":390,"height":844,"dpr":3,"mobile":true,"mode":"mobile","auto":true})"},
      {"element with tri-state flags",
       json(ToJSON(SnapshotElement{.index = 1, .tag = "input", .checked = false, .x = 10.5, .y = 20, .width = 30,
                                   .height = 40})),
       R"({"index":1,"tag":"input","checked":false,"x":10.5,"y":20,"width":30,"height":40})"},
      {"snapshot", json(ToJSON(SnapshotResult{.targetId = "T", .viewport = {1280, 800}})),
       R"({"targetId":"T","title":"","url":"","viewport":[1280,800],"text":"","elements":[]})"},
      {"batch step", json(ToJSON(BatchStep{.action = "click", .target = "#b", .doubleClick = true, .accept = false,
                                           .mobile = true, .automatic = true})),
       R"({"action":"click","target":"#b","double":true,"accept":false,"mobile":true,"auto":true})"},
      {"bare batch step", json(ToJSON(BatchStep{})), R"({"action":""})"},
      {"batch", json(ToJSON(BatchResult{.total = 2, .completed = 1, .failed = 1, .failedStep = 1,
                                        .error = "第 1 步（click）失败：x",
                                        .steps = {BatchStepResult{.step = 1, .action = "click", .error = "x"}}})),
       R"({"targetId":"","total":2,"completed":1,"succeeded":0,"failed":1,"failedStep":1,)"
       R"("error":"第 1 步（click）失败：x","elapsedMs":0,"steps":[{"step":1,"action":"click","ok":false,)"
       R"("elapsedMs":0,"error":"x"}]})"},
      {"step result with its record",
       json(ToJSON(BatchStepResult{.step = 1, .ok = true, .result = ToJSON(NavResult{.targetId = "T", .action = "goto"})})),
       R"({"step":1,"action":"","ok":true,"elapsedMs":0,"result":{"targetId":"T","action":"goto"}})"},
      {"do result", json(ToJSON(DoResult{.status = "done", .summary = "ok", .elapsedMs = 12})),
       R"({"status":"done","summary":"ok","elapsedMs":12})"},
      {"profile", json(ToJSON(ProfileInfo{.id = "p1", .name = "工作", .isDefault = false, .tabCount = 2})),
       R"({"id":"p1","name":"工作","isDefault":false,"running":false,"tabCount":2})"},
      {"profiles", json(ToJSON(ProfilesListResult{.maxRunning = 8})),
       R"({"profiles":[],"maxRunning":8,"runningCount":0})"},
      {"wait", json(ToJSON(WaitResult{.targetId = "T", .elapsedMs = 5, .condition = "selector #a"})),
       R"({"targetId":"T","elapsedMs":5,"condition":"selector #a"})"},
      {"point", json(ToJSON(ActionPointResult{.x = 1.5, .y = 2})), R"({"targetId":"","x":1.5,"y":2})"},
  };
  // The case name is printed on failure, since all the records share this one check.
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.name;
}

// Fills members of each shape: flags, numbers, nested lists, an optional record and a list of
// strings.
TEST(RecordsTest, ReadsBackWhatItWrites) {
  Status s{.connected = true,
           .profileId = "p",
           .mode = "managed",
           .tabs = {TabInfo{.id = "A", .active = true}},
           .lastTabCount = 1,
           .lastTabs = {SavedTab{.url = "https://a.com/", .title = "A", .host = "a.com"}},
           .frequentSites = {FrequentSite{.url = "https://b.com/", .visits = 3, .lastVisitedAt = 1700000000000}},
           .dialog = DialogInfo{.targetId = "A", .type = "confirm", .message = "sure?"},
           .sessions = {"s1"},
           .screenLocked = true,
           .streamSubscribers = 2};
  const std::string text = json(ToJSON(s));
  Status back = decode<Status>(text);
  // The records have no equality operator, so the copy is written out again and the two texts are
  // compared. A member lost in reading would be missing from the second text.
  EXPECT_EQ(json(ToJSON(back)), text);
  ASSERT_TRUE(back.dialog.has_value());
  EXPECT_EQ(back.dialog->message, "sure?");
  // A millisecond time exceeds 32 bits, so this also shows that the value is not cut short.
  EXPECT_EQ(back.frequentSites[0].lastVisitedAt, 1700000000000);

  // Mixes an explicit false, a negative fraction, an integer and a key that no member claims; the
  // last must not make the read fail.
  BatchStep step = decode<BatchStep>(R"({"action":"dialog","accept":false,"delta":-120.5,"max":30,"unknown":1})");
  ASSERT_TRUE(step.accept.has_value());
  EXPECT_FALSE(*step.accept);
  EXPECT_EQ(step.delta, -120.5);
  EXPECT_EQ(step.max, 30);
  // A key that was not sent leaves the optional empty, which is distinct from the false held by
  // accept above.
  EXPECT_FALSE(step.mobile.has_value());
}

TEST(RecordsTest, ASavedTabMayBeABareAddress) {
  SavedTab bare = decode<SavedTab>(R"("https://a.com/x")");
  EXPECT_EQ(bare.url, "https://a.com/x");
  EXPECT_EQ(bare.title, "");
  EXPECT_EQ(bare.host, "");

  // The short form must also work for elements inside a list, and both forms may stand side by
  // side in it.
  Status s = decode<Status>(R"({"lastTabs":["https://a.com/",{"url":"https://b.com/","title":"B"}]})");
  ASSERT_EQ(s.lastTabs.size(), 2u);
  EXPECT_EQ(s.lastTabs[0].url, "https://a.com/");
  EXPECT_EQ(s.lastTabs[1].title, "B");

  // A number is neither an address nor an object. With no key to name at the top level, the
  // message says "(对象)", that is, object.
  SavedTab t;
  auto st = FromJSON(jsx::Decode("42").value(), t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message, "JSON 字段 (对象) 的类型不对");
}

// The message has to name the offending key. For a bad member in a nested record that is the inner
// key, so a numeric tab id reports id and not tabs; a bad element in a list of plain strings has
// no key of its own and reports the list, sessions.
TEST(RecordsTest, RefusesMembersOfTheWrongKind) {
  struct Case {
    const char* in;
    const char* err;
  } cases[] = {
      {R"({"connected":"yes"})", "JSON 字段 connected 的类型不对"},
      {R"({"lastTabCount":1.5})", "JSON 字段 lastTabCount 的类型不对"},
      {R"({"tabs":{}})", "JSON 字段 tabs 的类型不对"},
      {R"({"tabs":[{"id":7}]})", "JSON 字段 id 的类型不对"},
      {R"({"sessions":[1]})", "JSON 字段 sessions 的类型不对"},
  };
  for (const Case& c : cases) {
    // A new record for each case keeps one failed read from affecting the next.
    Status s;
    auto st = FromJSON(jsx::Decode(c.in).value(), s);
    ASSERT_FALSE(st) << c.in;
    EXPECT_EQ(st.error().message, c.err);
  }
  // Null counts as absent for a plain bool as well as for an optional record, so neither is a
  // wrong kind.
  Status s;
  EXPECT_TRUE(FromJSON(jsx::Decode(R"({"connected":null,"dialog":null})").value(), s));
}

}  // namespace
}  // namespace vesk::browserapi
