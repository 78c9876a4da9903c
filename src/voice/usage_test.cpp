#include "voice/usage.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/testkit.h"
#include "voice/service.h"

namespace vesk::voice {
namespace {

using std::chrono::sys_days;
using namespace std::chrono_literals;

// 23:30 UTC on 28 February 2025: already 1 March in UTC+8.
const auto kLate = sys_days(std::chrono::year{2025} / 2 / 28) + 23h + 30min;

TEST(Usage, CountsByDayMonthAndTotalInUTCPlus8) {
  EXPECT_EQ(UsageDay(kLate), "2025-03-01");
  EXPECT_EQ(UsageMonth(kLate), "2025-03");
  EXPECT_EQ(UsageDay(kLate - 30min), "2025-03-01");
  EXPECT_EQ(UsageDay(kLate - 31min - 15h), "2025-02-28");

  testkit::TempDir tmp;
  testkit::ScopedEnv env("VESK_HOME", tmp.path());
  {
    Service v(Options{.home = tmp.path()});
    for (double s : {1.5, 2.0, 0.25}) v.RecordUsage(kLate, "custom", s);
    v.RecordUsage(kLate, "org", 4);
    v.RecordUsage(kLate, "cloud", 9);  // no such source
    for (std::string_view key : {"2025-03-01", "2025-03", "total"}) {
      const Sources s = v.Usage(key);
      EXPECT_EQ(s.custom, (voicemeter::Usage{.calls = 3, .seconds = 3.75})) << key;
      EXPECT_EQ(s.relay, (voicemeter::Usage{.calls = 1, .seconds = 4})) << key;
      EXPECT_EQ(s.local, voicemeter::Usage{}) << key;
    }
    EXPECT_EQ(v.Usage("2025-02"), Sources{});
  }
  const std::string day = R"({"relay":{"calls":1,"seconds":4},"custom":{"calls":3,"seconds":3.75},"local":{"calls":0,"seconds":0}})";
  EXPECT_EQ(testkit::ReadAll(tmp.Path("voice-usage.json")),
            "{\"2025-03\":" + day + ",\"2025-03-01\":" + day + ",\"total\":" + day + "}");
  EXPECT_EQ(testkit::ModeOf(tmp.Path("voice-usage.json")), 0600u);

  Service again(Options{.home = tmp.path()});
  again.RecordUsage(kLate + 24h, "local", 1);
  EXPECT_EQ(again.Usage("total").custom.calls, 3) << "read back at start";
  EXPECT_EQ(again.Usage("2025-03-02").local.calls, 1);
  EXPECT_EQ(again.Usage("2025-03").local.calls, 1);
}

// A ledger written by a later build keeps what this one does not know,
// beside the sources of a period and inside their counters, through
// every rewrite.
TEST(Usage, MembersOfALaterBuildAreKept) {
  testkit::TempDir tmp;
  testkit::ScopedEnv env("VESK_HOME", tmp.path());
  testkit::WriteAll(tmp.Path("voice-usage.json"),
                    R"({"2025-03-01":{"custom":{"calls":1,"seconds":2,"bytes":640},"relay":{},"device":{"calls":5}},)"
                    R"("total":{"custom":{"calls":1,"seconds":2},"cloud":{"calls":7,"seconds":1.5},"since":"2024-01-01"}})");
  for (int round = 0; round < 2; ++round) {
    Service v(Options{.home = tmp.path()});
    v.RecordUsage(kLate, "custom", 1);
  }
  const std::string zero = R"({"calls":0,"seconds":0})";
  const std::string three = R"({"calls":3,"seconds":4})";
  const std::string two = R"({"calls":2,"seconds":2})";
  EXPECT_EQ(testkit::ReadAll(tmp.Path("voice-usage.json")),
            "{\"2025-03\":{\"relay\":" + zero + ",\"custom\":" + two + ",\"local\":" + zero + "}," +
                "\"2025-03-01\":{\"relay\":" + zero + R"(,"custom":{"calls":3,"seconds":4,"bytes":640},"local":)" + zero +
                R"(,"device":{"calls":5}},)" + "\"total\":{\"relay\":" + zero + ",\"custom\":" + three +
                ",\"local\":" + zero + R"(,"cloud":{"calls":7,"seconds":1.5},"since":"2024-01-01"}})");
}

// The copies of the ledger kept aside, by their bytes.
std::vector<std::string> Aside(const testkit::TempDir& tmp) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(tmp.path()))
    if (e.path().filename().string().starts_with("voice-usage.json.corrupt-")) {
      out.push_back(testkit::ReadAll(e.path().string()));
      std::filesystem::remove(e.path());
    }
  return out;
}

TEST(Usage, ADamagedLedgerStartsEmptyAndIsKeptAsideWhenReplaced) {
  testkit::TempDir tmp;
  for (std::string_view bad : {"not json", "null", R"({"total":{"custom":{"calls":"3"}}})", "[]"}) {
    testkit::WriteAll(tmp.Path("voice-usage.json"), bad);
    Service v(Options{.home = tmp.path()});
    EXPECT_EQ(v.Usage("total"), Sources{}) << bad;
    v.RecordUsage(kLate, "custom", 1);
    v.RecordUsage(kLate, "custom", 1);
    EXPECT_EQ(Service(Options{.home = tmp.path()}).Usage("total").custom.calls, 2) << bad;
    EXPECT_EQ(Aside(tmp), std::vector<std::string>{std::string(bad)}) << "kept aside once";
  }
  // A ledger of a newer format is left as it is.
  const std::string newer = R"({"schemaVersion":2,"total":{"custom":{"calls":3}}})";
  testkit::WriteAll(tmp.Path("voice-usage.json"), newer);
  Service v(Options{.home = tmp.path()});
  v.RecordUsage(kLate, "custom", 1);
  EXPECT_EQ(testkit::ReadAll(tmp.Path("voice-usage.json")), newer);
  EXPECT_TRUE(Aside(tmp).empty());
}

}  // namespace
}  // namespace vesk::voice
