/*
 * Drives the usage store end to end: status-line documents are recorded into a `statusline.json`
 * in a temporary folder, and the tests then compare its raw bytes or load it through `Samples`.
 * The fixture passes times in as plain milliseconds, so stored `at` values and the choice of which
 * record to drop are predictable. Locking is exercised with a second open descriptor, a thread and
 * forked processes, since `RecordIn` must serialise writers that share no memory. The closing
 * tests need no file: they cover picking windows, hashing accounts and the JSON form.
 */
#include "usage/usage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "config/files.h"
#include "osutil/fileutil.h"
#include "osutil/unique_fd.h"
#include "testkit/testkit.h"

namespace vesk::usage {
namespace {

using std::chrono::milliseconds;
using std::chrono::system_clock;

// The clock counts from the Unix epoch, so `At(1000)` is stored as `"at":1000`.
system_clock::time_point At(int64_t ms) { return system_clock::time_point(milliseconds(ms)); }

// `tmp_`, `dir_` and `file_` must stay declared in this order, because the initialiser of each
// later one uses the one before it.
class UsageFileTest : public ::testing::Test {
 protected:
  // The marker tells a file that could not be read from one that exists but is empty.
  std::string read() { return config::ReadFile(file_).value_or("<missing>"); }
  // A failing `ASSERT_TRUE` returns from this helper only; the calling test is marked failed but
  // runs on.
  void write(std::string_view bytes) { ASSERT_TRUE(config::WriteFile(file_, bytes)); }
  Status record(std::string_view doc, int64_t ms) { return RecordIn(file_, doc, At(ms)); }

  testkit::TempDir tmp_;
  std::string dir_ = tmp_.path();
  std::string file_ = dir_ + "/statusline.json";
};

// `workspace`, `cost.other` and the null `five_hour` are dropped. The comparison is on bytes, so
// it also pins the key order: `id` comes before `display_name` in the input but after it in the
// file.
TEST_F(UsageFileTest, RecordKeepsTheSelectedMembers) {
  ASSERT_TRUE(record(R"({"session_id":"s1","model":{"id":"claude-opus-4-1","display_name":"Opus"},
      "workspace":{"dir":"/x"},"effort":{"level":"high"},"cost":{"total_cost_usd":1.234,"other":2},
      "context_window":{"context_window_size":200000},
      "rate_limits":{"seven_day":{"used_percentage":12.5,"resets_at":90},"five_hour":null}})",
                     1000));
  EXPECT_EQ(read(),
            R"({"s1":{"at":1000,"context_window":{"context_window_size":200000},"cost":{"total_cost_usd":1.234},)"
            R"("effort":{"level":"high"},"model":{"display_name":"Opus","id":"claude-opus-4-1"},)"
            R"("rate_limits":{"seven_day":{"resets_at":90,"used_percentage":12.5}}}})");
  // Both the lock file and the data file must be readable and writable by their owner alone.
  struct stat st {};
  ASSERT_EQ(::stat((dir_ + "/statusline.lock").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(UsageFileTest, RecordRefusals) {
  // An existing record is put in place first, so that the byte comparison after the refusals shows
  // that none of them touched the file.
  write(R"({"old":{"at":1}})");
  struct {
    const char* doc;
    const char* err;
  } cases[] = {
      {R"({"model":{"id":"x"}})", "没有会话编号"},
      {R"({"session_id":7})", "没有会话编号"},
      {R"({"session_id":""})", "没有会话编号"},
  };
  for (const auto& c : cases) {
    auto st = record(c.doc, 5);
    ASSERT_FALSE(st.has_value()) << c.doc;
    EXPECT_EQ(st.error().message, c.err);
  }
  // Only the failure is checked for text that is not JSON and for JSON that is not an object, not
  // the wording of the message.
  EXPECT_FALSE(record("not json", 5).has_value());
  EXPECT_FALSE(record("[1]", 5).has_value());
  EXPECT_EQ(read(), R"({"old":{"at":1}})");
  // A missing data home is an error and creates nothing.
  EXPECT_FALSE(RecordIn(dir_ + "/gone/statusline.json", R"({"session_id":"s"})", At(1)).has_value());
  EXPECT_FALSE(std::filesystem::exists(dir_ + "/gone"));
}

// A file that cannot be decoded (or read) is kept aside before it is
// replaced, never lost.
TEST_F(UsageFileTest, UnreadableFileIsKeptAside) {
  // Three kinds of damage: broken syntax, a top level that is not an object, and a record that is
  // not an object.
  for (const char* bad : {"{\"s0\": broken", "[1,2]", "{\"s0\":5}"}) {
    SCOPED_TRACE(bad);
    // Emptying the folder removes the copy kept aside in the previous round, so the list below
    // holds this round's copy alone.
    for (const auto& e : std::filesystem::directory_iterator(dir_)) std::filesystem::remove(e.path());
    write(bad);
    ASSERT_TRUE(record(R"({"session_id":"s1"})", 9));
    EXPECT_EQ(read(), R"({"s1":{"at":9}})");
    std::vector<std::string> aside;
    for (const auto& e : std::filesystem::directory_iterator(dir_)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("statusline.json.corrupt-")) aside.push_back(testkit::ReadAll(e.path().string()));
    }
    // Exactly one copy must exist, with the damaged bytes unchanged.
    EXPECT_EQ(aside, std::vector<std::string>{bad});
  }
}

// The lock's wait ends at the caller's deadline.
TEST_F(UsageFileTest, LockWaitEndsAtTheDeadline) {
  osutil::UniqueFd held(::open((dir_ + "/statusline.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600));
  ASSERT_TRUE(osutil::LockFileNonBlock(held.Get()));
  // Another open file description, as another process would have.
  const auto start = std::chrono::steady_clock::now();
  // The deadline is 200 ms from the start. The 2 s bound below lies under the default wait of 3 s,
  // so a call that ignored its deadline would fail the test.
  EXPECT_FALSE(RecordIn(file_, R"({"session_id":"s"})", At(1), start + milliseconds(200)));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  // Without the lock nothing may be written, not even a new file.
  EXPECT_EQ(read(), "<missing>");
}

// `model` is kept only as an object. `rate_limits` disappears as a whole once its single window is
// null, rather than leaving an empty object.
TEST_F(UsageFileTest, ModelAsTextIsNotKept) {
  ASSERT_TRUE(record(R"({"session_id":"s","model":"opus","rate_limits":{"five_hour":null}})", 7));
  EXPECT_EQ(read(), R"({"s":{"at":7}})");
}

// One bad record condemns the whole file: `a` is well formed, yet it is not carried over into the
// new file.
TEST_F(UsageFileTest, DamagedFileIsReplaced) {
  write(R"({"a":{"at":1},"b":3})");
  ASSERT_TRUE(record(R"({"session_id":"s"})", 9));
  EXPECT_EQ(read(), R"({"s":{"at":9}})");
}

TEST_F(UsageFileTest, KeepsAtMost300Records) {
  std::string big = "{";
  // Builds `s000` to `s299` with times 1000 to 1299, which fills the file exactly to its limit;
  // the next record has to push one out.
  for (int i = 0; i < 300; ++i) big += fmt::format(R"({}"s{:03}":{{"at":{}}})", i ? "," : "", i, 1000 + i);
  big += "}";
  write(big);
  ASSERT_TRUE(record(R"({"session_id":"new"})", 5000));
  auto doc = jsx::Decode(read()).value();
  EXPECT_EQ(doc.AsObject()->size(), 300u);
  EXPECT_FALSE(doc.AsObject()->Has("s000"));  // the smallest "at"
  EXPECT_TRUE(doc.AsObject()->Has("s001"));
  EXPECT_TRUE(doc.AsObject()->Has("new"));

  // The session just recorded stays even when its time is the smallest.
  ASSERT_TRUE(record(R"({"session_id":"early"})", 1));
  // `early` has time 1, below all the others, but the record being written is exempt. The oldest
  // of the rest, `s001` at 1001, goes instead.
  doc = jsx::Decode(read()).value();
  EXPECT_EQ(doc.AsObject()->size(), 300u);
  EXPECT_TRUE(doc.AsObject()->Has("early"));
  EXPECT_FALSE(doc.AsObject()->Has("s001"));
}

TEST_F(UsageFileTest, WaitsForAnotherHolderOfTheLock) {
  int fd = ::open((dir_ + "/statusline.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  // The lock is taken before the thread starts, so `record` is sure to find it held unless the 100
  // ms have already passed.
  ASSERT_TRUE(osutil::LockFileNonBlock(fd));
  std::thread release([fd] {
    std::this_thread::sleep_for(milliseconds(100));
    (void)osutil::UnlockFile(fd);
  });
  EXPECT_TRUE(record(R"({"session_id":"s"})", 3));
  // The thread must be finished before the descriptor is closed, as it still unlocks through it.
  release.join();
  ::close(fd);
  EXPECT_EQ(read(), R"({"s":{"at":3}})");
}

// Two status-line commands in two processes, recording many times at once:
// every record of both lands.
TEST_F(UsageFileTest, TwoProcessesRecordingAtOnceBothLand) {
  constexpr int kEach = 40;
  // The pipe serves as a starting gate: a child blocks in `read` until no write end is open. For
  // that reason each child closes its own copy of the write end first; otherwise it would wait on
  // itself for ever.
  int gate[2];
  ASSERT_EQ(::pipe(gate), 0);
  pid_t kids[2];
  for (int k = 0; k < 2; ++k) {
    kids[k] = ::fork();
    ASSERT_GE(kids[k], 0);
    if (kids[k] == 0) {
      ::close(gate[1]);
      char c;
      (void)!::read(gate[0], &c, 1);  // both start together
      // Failures are counted and passed on as the exit status, because a gtest failure recorded in
      // a child would not reach the parent. `_exit` also skips the destructors and test teardown
      // that the child inherited.
      int bad = 0;
      for (int i = 0; i < kEach; ++i) {
        auto doc = fmt::format(R"({{"session_id":"p{}-{}","cost":{{"total_cost_usd":{}}}}})", k, i, i);
        if (!RecordIn(file_, doc, At(1000 + i))) ++bad;
      }
      ::_exit(bad == 0 ? 0 : 1);
    }
  }
  ::close(gate[0]);
  ::close(gate[1]);  // EOF opens the gate for both
  // Both children must have ended before the file is read, or records could still be on their way.
  for (pid_t kid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(kid, &status, 0), kid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto doc = jsx::Decode(read());
  ASSERT_TRUE(doc.has_value());
  const jsx::Object* obj = doc->AsObject();
  ASSERT_NE(obj, nullptr);
  // Two times 40 gives 80 records, well under the limit of 300, so a missing one means a lost
  // update and not a dropped old record.
  EXPECT_EQ(obj->size(), size_t{2 * kEach});
  for (int k = 0; k < 2; ++k) {
    for (int i = 0; i < kEach; ++i) EXPECT_TRUE(obj->Has(fmt::format("p{}-{}", k, i))) << k << "-" << i;
  }
  // No temporary file is left behind.
  for (const auto& e : std::filesystem::directory_iterator(dir_)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".statusline.json.")) << e.path();
  }
}

TEST_F(UsageFileTest, SampleReadsTheRecords) {
  write(R"({"b":{"at":20,"model":{"id":"claude-opus-4-1"},"effort":{"level":"high"},
      "cost":{"total_cost_usd":1.234},"rate_limits":{"five_hour":{"used_percentage":12.5,"resets_at":90},
      "seven_day":{"used_percentage":"7"}}},
      "a":{"at":10,"cost":{"total_cost_usd":0.125},"rate_limits":{"five_hour":{"used_percentage":3}}}})");
  Samples s(file_);
  EXPECT_FALSE(s.Of("b").has_value());  // nothing before the first load
  s.Sample();
  auto b = s.Of("b");
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(b->Effort, "high");
  // Cost is rounded to two decimals (1.234 to 1.23) and the percentage to a whole number (12.5 to
  // 13). `resets_at` is in seconds and becomes milliseconds, 90 to 90000.
  EXPECT_DOUBLE_EQ(b->Cost, 1.23);
  ASSERT_TRUE(b->Limits.has_value());
  ASSERT_TRUE(b->Limits->Five.has_value());
  EXPECT_EQ(b->Limits->Five->Used, 13);
  EXPECT_EQ(b->Limits->Five->Resets, 90000);
  EXPECT_FALSE(b->Limits->Seven.has_value());  // a text percentage is no window
  EXPECT_FALSE(b->Context.has_value());
  EXPECT_FALSE(b->Model.empty());

  auto a = s.Of("a");
  ASSERT_TRUE(a.has_value());
  // A half is rounded up: 0.125 is exact in binary and gives 0.13.
  EXPECT_DOUBLE_EQ(a->Cost, 0.13);
  EXPECT_EQ(a->Limits->Five->Resets, 0);
  EXPECT_TRUE(a->Model.empty());
  EXPECT_EQ(s.ModelNames(), std::vector<std::string>{b->Model});
  EXPECT_FALSE(s.Of("c").has_value());
}

TEST_F(UsageFileTest, SampleReloadsOnChangeAndKeepsTheLastGoodState) {
  write(R"({"s":{"at":1,"effort":{"level":"low"}}})");
  Samples s(file_);
  s.Sample();
  EXPECT_EQ(s.Of("s")->Effort, "low");

  // Same size, new time.
  write(R"({"s":{"at":2,"effort":{"level":"mid"}}})");
  // `low` and `mid` have the same length, so the size gives no hint of the change. The second
  // entry sets a modification time far from that of the first write, so the test does not depend
  // on the file system's time resolution.
  struct timespec times[2] = {{0, UTIME_NOW}, {2000000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file_.c_str(), times, 0), 0);
  s.Sample();
  EXPECT_EQ(s.Of("s")->Effort, "mid");

  // Neither broken content nor a removed file may clear what was loaded before.
  write("{broken");
  s.Sample();
  EXPECT_EQ(s.Of("s")->Effort, "mid");
  std::filesystem::remove(file_);
  s.Sample();
  EXPECT_EQ(s.Of("s")->Effort, "mid");
}

TEST_F(UsageFileTest, ForCompletesFromTheTranscript) {
  write(R"({"w":{"at":1,"model":{"id":"m1"},"context_window":{"context_window_size":100000}},
            "big":{"at":2,"model":{"id":"m2"},"context_window":{"context_window_size":200000}},
            "plain":{"at":3}})");
  std::map<std::string, TranscriptUsage> transcripts = {
      {"150k", {"m0", true, 150000}},   {"250k", {"m0", true, 250000}},
      {"m2-150k", {"m2", true, 150000}}, {"m2-300k", {"m2", true, 300000}},
      {"model-only", {"claude-sonnet-4-5", false, 0}},
  };
  // The reader holds `transcripts` by reference; the map is declared before `s` and therefore
  // outlives it.
  Samples s(file_, [&](const std::string& path) {
    auto it = transcripts.find(path);
    return it == transcripts.end() ? TranscriptUsage{} : it->second;
  });
  s.Sample();

  // With no recorded size for the session or model, the window is 200000, or 1000000 once the
  // tokens exceed that: 150000 gives 75 %, 250000 gives 25 %. A size recorded for the session
  // itself stands, so `w` would reach 150 % and is capped at 100.
  struct {
    const char* session;
    const char* transcript;
    double size, used;
  } cases[] = {
      {"plain", "150k", 200000, 75},
      {"plain", "250k", 1000000, 25},
      {"w", "150k", 100000, 100},          // capped
      {"plain", "m2-150k", 200000, 75},    // the largest window of m2
      {"plain", "m2-300k", 1000000, 30},   // too small for the tokens
      {"unknown", "150k", 200000, 75},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.session) + " " + c.transcript);
    auto u = s.For(c.session, c.transcript);
    ASSERT_TRUE(u.has_value());
    ASSERT_TRUE(u->Context.has_value());
    EXPECT_EQ(u->Context->Size, c.size);
    EXPECT_EQ(u->Context->Used, c.used);
  }
  // With neither a sample nor a usable transcript there is no result. A transcript that names only
  // the model still yields a usage, but without a context.
  EXPECT_FALSE(s.For("unknown", "none").has_value());
  auto modelOnly = s.For("unknown", "model-only");
  ASSERT_TRUE(modelOnly.has_value());
  EXPECT_FALSE(modelOnly->Model.empty());
  EXPECT_FALSE(modelOnly->Context.has_value());
  // For never changes the sample it started from.
  EXPECT_FALSE(s.Of("plain")->Context.has_value());
}

// The process's samples read the data home and the real transcript reader.
TEST_F(UsageFileTest, DefaultSamplesReadClaudeTranscripts) {
  ::setenv("VESK_HOME", dir_.c_str(), 1);
  // `VESK_HOME` has to be set by now, since `Record` takes its path from the data home.
  ASSERT_TRUE(Record(R"({"session_id":"live-1","effort":{"level":"high"}})", system_clock::now()));
  const std::string transcript = dir_ + "/t.jsonl";
  std::ofstream(transcript) << R"({"type":"assistant","message":{"model":"claude-opus-4-1","usage":)"
                            << R"({"input_tokens":100000,"cache_creation_input_tokens":0,"cache_read_input_tokens":50000}}})"
                            << "\n";
  Sample();
  auto u = For("live-1", transcript);
  ::unsetenv("VESK_HOME");
  // The variable is unset ahead of these checks, because a failing `ASSERT_TRUE` returns at once
  // and would leave it set for later tests.
  ASSERT_TRUE(u.has_value());
  EXPECT_EQ(u->Effort, "high");
  EXPECT_FALSE(u->Model.empty());
  ASSERT_TRUE(u->Context.has_value());
  // Input and cache tokens are added up: 100000 + 0 + 50000 = 150000, which is 75 % of a 200000
  // window.
  EXPECT_EQ(u->Context->Tokens, 150000);
  EXPECT_EQ(u->Context->Used, 75);
}

TEST(FreshestTest, PicksEachWindow) {
  auto L = [](double used, double resets) { return Limit{.Used = used, .Resets = resets}; };
  // All balances share the same reset time and use, so only `Remaining` and `Unlimited` can decide
  // between them.
  auto C = [](std::optional<double> remaining, bool unlimited) {
    return Limit{.Resets = 5, .Unit = "credits", .Remaining = remaining, .Unlimited = unlimited};
  };
  struct {
    const char* name;
    std::vector<std::optional<Limits>> list;
    std::optional<Limit> five, seven;
  } cases[] = {
      {"later reset wins over more use", {Limits{L(90, 1), {}}, Limits{L(10, 2), {}}}, L(10, 2), {}},
      {"equal resets: more use", {Limits{L(10, 2), {}}, Limits{L(20, 2), {}}}, L(20, 2), {}},
      {"equal windows keep the first", {Limits{Limit{.Label = "a", .Used = 1}, {}}, Limits{Limit{.Label = "b", .Used = 1}, {}}},
       Limit{.Label = "a", .Used = 1}, {}},
      {"credits: smaller remaining", {Limits{C(50, false), {}}, Limits{C(20, false), {}}}, C(20, false), {}},
      {"credits: unlimited", {Limits{C({}, false), {}}, Limits{C({}, true), {}}}, C({}, true), {}},
      {"windows apart", {std::nullopt, Limits{{}, L(3, 3)}, Limits{L(1, 1), {}}}, L(1, 1), L(3, 3)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = Freshest(c.list);
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(got->Five, c.five);
    EXPECT_EQ(got->Seven, c.seven);
  }
  // Entries without any window count for nothing, so the result is none rather than an empty
  // `Limits`.
  EXPECT_FALSE(Freshest({std::nullopt, Limits{}}).has_value());
}

TEST(AccountHashTest, NormalisesAndHashes) {
  const std::string h = AccountHash("Claude", "  User-42 ");
  EXPECT_EQ(h, AccountHash("claude", "user-42"));
  EXPECT_TRUE(h.starts_with("a:"));
  // The prefix takes 2 characters and the digits 16.
  EXPECT_EQ(h.size(), 18u);
  // The kind is part of the hash, so the same identity under two kinds gives two accounts.
  EXPECT_NE(h, AccountHash("codex", "user-42"));
  EXPECT_EQ(AccountHash("claude", "  "), "");
  EXPECT_EQ(AccountHash("", "x"), "");
  // Every letter is lowered, not only ASCII ones; caseless text stays.
  EXPECT_EQ(AccountHash("claude", "ÉLAN@x.com"), AccountHash("claude", "élan@x.com"));
  EXPECT_EQ(AccountHash("codex", "ΣΟΦΊΑ Straße"), AccountHash("codex", "σοφία straße"));
  EXPECT_EQ(AccountHash("agy", "ИВАН"), AccountHash("agy", "иван"));
  EXPECT_NE(AccountHash("agy", "张三"), AccountHash("agy", "李四"));
}

// `effort`, `context`, `cost` and an absent `seven` are written even when empty, zero or null. An
// empty provider, a false `Fast`, an unset quota and a limit's unused balance members are left
// out.
TEST(UsageJSONTest, OmissionRules) {
  Usage u{.Model = "Opus", .Limits = Limits{Limit{.Label = "5h", .Used = 3, .Resets = 9}, {}}};
  EXPECT_EQ(jsx::Marshal(jsx::Value(ToJSON(u))).value(),
            R"({"model":"Opus","effort":"","context":null,"cost":0,"limits":{"five":{"label":"5h","used":3,"resets":9},"seven":null}})");
}

}  // namespace
}  // namespace vesk::usage
