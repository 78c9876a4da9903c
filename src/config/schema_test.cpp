#include "config/schema.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testkit/testkit.h"

namespace vesk::config {
namespace {

using testkit::LogCapture;
using testkit::ModeOf;
using testkit::Names;
using testkit::ReadAll;
using testkit::TempDir;
using testkit::WriteAll;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::Pair;
using ::testing::StartsWith;

constexpr std::string_view kStoreKeys[] = {"items", "title"};
constexpr std::string_view kNoteKeys[] = {"name", "n"};

// A small store that follows the shared protocol: a title and a list of
// named notes, each note keeping the members it does not know.
class NoteStore {
 public:
  explicit NoteStore(std::string path) : path_(std::move(path)) { load(); }

  [[nodiscard]] Status Add(std::string name, int64_t n) {
    TRY(guard_.CheckWritable("notes.json"));
    notes_.push_back({std::move(name), n, {}});
    return save();
  }
  size_t size() const { return notes_.size(); }
  const SchemaGuard& guard() const { return guard_; }

 private:
  struct Note {
    std::string name;
    int64_t n = 0;
    RawMap extras;
  };

  // The file in the store's shape: an object whose `items` is a list of
  // objects with a string `name`, and whose `title` is a string.
  bool decode(std::string_view bytes) {
    auto v = jsx::Decode(bytes);
    if (!v || !v->AsObject()) return false;
    const jsx::Object& doc = *v->AsObject();
    const jsx::Value& title = doc.Get("title");
    if (!title.IsAbsent() && !title.AsString()) return false;
    const jsx::Value& items = doc.Get("items");
    if (!items.IsAbsent() && !items.AsList()) return false;
    std::vector<Note> notes;
    if (const jsx::List* list = items.AsList()) {
      for (const jsx::Value& item : *list) {
        const jsx::Object* o = item.AsObject();
        if (!o || !o->Get("name").AsString()) return false;
        notes.push_back({*o->Get("name").AsString(), static_cast<int64_t>(jsx::Num(o->Get("n"))),
                         CaptureItemExtras(*o, kNoteKeys)});
      }
    }
    title_ = title.AsString() ? *title.AsString() : "";
    notes_ = std::move(notes);
    return true;
  }

  void load() {
    std::string bytes = guard_.ReadStore(path_);
    if (bytes.empty()) return;
    int64_t version = InspectSchemaVersion(bytes);
    if (decode(bytes)) {
      guard_ = NewSchemaGuard(bytes, kStoreKeys);
    } else {
      guard_.DecodeFailed("notes.json", version);
    }
  }

  Status save() {
    std::vector<std::string> items;
    for (const Note& note : notes_) {
      auto obj = jsx::Obj({{"name", note.name}, {"n", note.n}});
      items.push_back(TRY(MarshalItemWithExtras(*obj, note.extras)));
    }
    auto record = jsx::Obj({{"title", title_}});
    std::string bytes =
        TRY(guard_.MarshalIndent(*record, "notes.json", {RawMap{{"items", TRY(MarshalRawSlice(items))}}}));
    return guard_.WriteFile(path_, bytes);
  }

  std::string path_;
  SchemaGuard guard_;
  std::string title_;
  std::vector<Note> notes_;
};

TEST(SchemaStoreTest, NewerUndecodableFileIsNeverTouched) {
  TempDir dir;
  const std::string path = dir / "notes.json";
  const std::string before = R"({"schemaVersion": 2, "items": {"a": "a map in a newer format"}})";
  WriteAll(path, before);
  LogCapture logs;
  NoteStore store(path);
  EXPECT_TRUE(store.guard().ReadOnly());
  EXPECT_EQ(store.size(), 0u);
  EXPECT_THAT(logs.lines(),
              ElementsAre("notes.json 含高版本格式（schemaVersion=2 > 1），已进入只读兼容保护，不覆写原文件"));

  for (int i = 0; i < 2; ++i) {
    auto st = store.Add("x", 1);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().code, Code::kPermission);
    EXPECT_EQ(st.error().message,
              "notes.json 含高版本格式（schemaVersion=2 > 1），为防止丢失新版配置已拒绝降级覆写："
              "配置文件版本高于当前支持版本，已进入只读兼容保护，请升级后再修改");
    EXPECT_TRUE(IsFutureSchema(st.error()));
  }
  EXPECT_EQ(ReadAll(path), before);
  EXPECT_THAT(Names(dir.path()), ElementsAre("notes.json"));
}

TEST(SchemaStoreTest, NewerDecodableFileKeepsVersionAndUnknownMembers) {
  TempDir dir;
  const std::string path = dir / "notes.json";
  WriteAll(path, R"({"title": "t", "schemaVersion": 5, "future": {"z": 1, "x": [1, 2.0]},
    "items": [{"name": "a", "n": 1, "color": "<red>"}, {"n": 2, "name": "b"}]})");
  NoteStore store(path);
  EXPECT_FALSE(store.guard().ReadOnly());
  EXPECT_EQ(store.guard().Version(), 5);
  ASSERT_TRUE(store.Add("c", 3));
  // Top-level keys sorted; an item with kept members has all its keys sorted,
  // the others keep the record's order; nothing escaped; no final line feed.
  EXPECT_EQ(ReadAll(path),
            "{\n"
            "  \"future\": {\n"
            "    \"z\": 1,\n"
            "    \"x\": [\n"
            "      1,\n"
            "      2.0\n"
            "    ]\n"
            "  },\n"
            "  \"items\": [\n"
            "    {\n"
            "      \"color\": \"<red>\",\n"
            "      \"n\": 1,\n"
            "      \"name\": \"a\"\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"b\",\n"
            "      \"n\": 2\n"
            "    },\n"
            "    {\n"
            "      \"name\": \"c\",\n"
            "      \"n\": 3\n"
            "    }\n"
            "  ],\n"
            "  \"schemaVersion\": 5,\n"
            "  \"title\": \"t\"\n"
            "}");
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_THAT(Names(dir.path()), ElementsAre("notes.json"));

  // A second load and save changes nothing but the new note.
  NoteStore again(path);
  EXPECT_EQ(again.size(), 3u);
  EXPECT_EQ(again.guard().Version(), 5);
}

TEST(SchemaStoreTest, NewAndUnversionedFilesAreWrittenWithVersionOne) {
  TempDir dir;
  for (bool existing : {false, true}) {
    SCOPED_TRACE(existing);
    const std::string path = dir / "notes.json";
    if (existing) WriteAll(path, R"({"items": [], "title": "t"})");
    NoteStore store(path);
    ASSERT_TRUE(store.Add("a", 1));
    EXPECT_EQ(ReadAll(path).substr(ReadAll(path).find("\"schemaVersion\"")),
              existing ? "\"schemaVersion\": 1,\n  \"title\": \"t\"\n}" : "\"schemaVersion\": 1,\n  \"title\": \"\"\n}");
  }
}

TEST(SchemaStoreTest, DamagedFileIsKeptAsideBeforeTheFirstWrite) {
  const std::string_view cases[] = {
      R"({"items": [)",                          // not JSON
      R"({"schemaVersion": 3, "items": [)",      // not JSON: no version can be read
      R"({"schemaVersion": 1, "items": "x"})",   // JSON, not the store's shape
      R"(["a", "b"])",                           // not an object
  };
  for (std::string_view before : cases) {
    SCOPED_TRACE(before);
    TempDir dir;
    const std::string path = dir / "notes.json";
    WriteAll(path, before);
    LogCapture logs;
    NoteStore store(path);
    EXPECT_FALSE(store.guard().ReadOnly());
    EXPECT_TRUE(store.guard().Damaged());
    EXPECT_EQ(store.size(), 0u);
    EXPECT_THAT(logs.lines(), IsEmpty());

    ASSERT_TRUE(store.Add("a", 1));
    auto names = Names(dir.path());
    ASSERT_EQ(names.size(), 2u);
    EXPECT_THAT(names[1], StartsWith("notes.json.corrupt-"));
    EXPECT_EQ(ReadAll(dir / names[1]), before);
    EXPECT_EQ(logs.lines().size(), 1u);

    ASSERT_TRUE(store.Add("b", 2));  // kept once only
    EXPECT_EQ(Names(dir.path()).size(), 2u);
    EXPECT_EQ(NoteStore(path).size(), 2u);
  }
}

TEST(SchemaStoreTest, UnreadableFileIsKeptAsideWithoutReadingIt) {
  TempDir dir;
  const std::string path = dir / "notes.json";
  WriteAll(path, R"({"items": [{"name": "a"}]})");
  ::chmod(path.c_str(), 0);
  SchemaGuard guard;
  if (::access(path.c_str(), R_OK) == 0) {
    guard.MarkDamaged();  // root reads anything: mark it as a failed read would
  } else {
    EXPECT_EQ(guard.ReadStore(path), "");
  }
  ASSERT_TRUE(guard.Damaged());
  ASSERT_TRUE(guard.WriteFile(path, "{}"));
  auto names = Names(dir.path());
  ASSERT_EQ(names.size(), 2u);
  ::chmod((dir / names[1]).c_str(), 0600);
  EXPECT_EQ(ReadAll(dir / names[1]), R"({"items": [{"name": "a"}]})");
  EXPECT_EQ(ReadAll(path), "{}");
}

TEST(SchemaStoreTest, MissingFileIsNotDamaged) {
  TempDir dir;
  SchemaGuard guard;
  EXPECT_EQ(guard.ReadStore(dir / "none.json"), "");
  EXPECT_FALSE(guard.Damaged());
}

TEST(SchemaVersionTest, Inspect) {
  struct Case {
    std::string_view bytes;
    int64_t want;
  } cases[] = {
      {R"({"schemaVersion": 2})", 2},
      {R"(  {"schemaVersion": 4}  )", 4},
      {R"({"schemaVersion": "2"})", 0},
      {R"({"schemaVersion": 2.5})", 0},
      {R"({"schemaVersion": 1e20})", 0},
      {R"({"schemaVersion": 99999999999999999999})", 0},
      {R"({"schemaVersion": 3.0})", 3},
      {R"({"schemaVersion": 2.0})", 2},
      {R"({"schemaVersion": 1e1})", 10},
      {R"({"schemaVersion": 9007199254740992})", 9007199254740992},
      {R"({"schemaVersion": 0})", 0},
      {R"({"schemaVersion": -3})", 0},
      {R"({"schemaVersion": 0.5})", 0},
      {R"({"schemaVersion": null})", 0},
      {R"({"schemaVersion": true})", 0},
      {R"({"other": 2})", 0},
      {R"([{"schemaVersion": 2}])", 0},
      {R"({"schemaVersion": 2)", 0},
      {R"({"schemaVersion": 2} x)", 0},
      {"", 0},
  };
  for (const auto& c : cases) EXPECT_EQ(InspectSchemaVersion(c.bytes), c.want) << c.bytes;
}

TEST(SchemaGuardTest, NewGuardKeepsUnknownTopLevelMembers) {
  // An empty name in the known list knows nothing.
  constexpr std::string_view known[] = {"", "b"};
  SchemaGuard g = NewSchemaGuard(R"({"": 1, "a": {"x" : [1]}, "b": 2, "schemaVersion": 3})", known);
  EXPECT_EQ(g.Version(), 3);
  EXPECT_FALSE(g.ReadOnly());
  EXPECT_THAT(g.Extras(), ElementsAre(Pair("", "1"), Pair("a", R"({"x":[1]})")));

  for (std::string_view bad : {"", "[1]", "{", "null", R"("{}")"}) {
    SchemaGuard zero = NewSchemaGuard(bad, {"b"});
    EXPECT_EQ(zero.Version(), 0) << bad;
    EXPECT_THAT(zero.Extras(), IsEmpty()) << bad;
  }
}

TEST(SchemaGuardTest, ReadOnlyAndVersions) {
  SchemaGuard g;
  EXPECT_EQ(g.EffectiveVersion(), 1);
  EXPECT_TRUE(g.CheckWritable("x.json"));
  g.EnterReadOnly(4);
  g.EnterReadOnly(2);  // never lowered
  EXPECT_EQ(g.Version(), 4);
  EXPECT_EQ(g.EffectiveVersion(), 4);
  auto st = g.CheckWritable("");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message, StartsWith("配置文件 含高版本格式（schemaVersion=4 > 1）"));
  EXPECT_FALSE(g.MarshalIndent(*jsx::NewObject(), "x.json"));
  TempDir dir;
  EXPECT_FALSE(g.WriteFile(dir / "x.json", "{}"));
  EXPECT_THAT(Names(dir.path()), IsEmpty());
  EXPECT_TRUE(IsFutureSchema(ErrFutureSchema()));
  EXPECT_FALSE(IsFutureSchema(Error(Code::kIO, "write: No space left on device")));
}

TEST(SchemaGuardTest, MarshalIndentOverlaysAndExtras) {
  SchemaGuard g = NewSchemaGuard(R"({"kept": [1], "title": "old", "gone": 1})", {"title", "items"});
  auto record = jsx::Obj({{"title", "new"}, {"items", jsx::List{}}, {"schemaVersion", 7}, {"drop", 1}});
  auto out = g.MarshalIndent(*record, "x.json",
                             {RawMap{{"items", " [1,2] "}, {"drop", ""}}, RawMap{{"gone", "\"mine\""}}});
  ASSERT_TRUE(out) << out.error().message;
  // The record's own `gone` wins over the kept extra of that name.
  EXPECT_EQ(*out,
            "{\n  \"gone\": \"mine\",\n  \"items\": [\n    1,\n    2\n  ],\n  \"kept\": [\n    1\n  ],\n"
            "  \"schemaVersion\": 1,\n  \"title\": \"new\"\n}");

  auto bad = g.MarshalIndent(*record, "x.json", {RawMap{{"items", "[1,"}}});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().code, Code::kInvalid);
}

TEST(ItemExtrasTest, CaptureAndMerge) {
  RawMap extras = CaptureItemExtras(R"({"name": "a", "n": 1, "color": "red", "schemaVersion": 2})", kNoteKeys);
  EXPECT_THAT(extras, ElementsAre(Pair("color", "\"red\""), Pair("schemaVersion", "2")));
  for (std::string_view bad : {"", "[]", "{", R"({"name": "a"})", "7"}) {
    EXPECT_THAT(CaptureItemExtras(bad, kNoteKeys), IsEmpty()) << bad;
  }

  auto item = jsx::Obj({{"name", "a"}, {"n", 1}});
  EXPECT_EQ(MarshalItemWithExtras(*item, {}).value(), R"({"name":"a","n":1})");
  EXPECT_EQ(MarshalItemWithExtras(*item, {{"color", ""}}).value(), R"({"name":"a","n":1})");
  // A member the record now has is not added back from the extras.
  EXPECT_EQ(MarshalItemWithExtras(*item, {{"n", "9"}, {"color", "\"<b>\""}}).value(),
            R"({"color":"<b>","n":1,"name":"a"})");
  EXPECT_FALSE(MarshalItemWithExtras(*item, {{"color", "{"}}));
}

TEST(ItemExtrasTest, RawSlice) {
  EXPECT_EQ(MarshalRawSlice({}).value(), "[]");
  std::vector<std::string> items = {R"( { "a" : 1 } )", "2", ""};
  EXPECT_EQ(MarshalRawSlice(items).value(), R"([{"a":1},2,null])");
  std::vector<std::string> bad = {"{"};
  EXPECT_FALSE(MarshalRawSlice(bad));
}

}  // namespace
}  // namespace vesk::config
