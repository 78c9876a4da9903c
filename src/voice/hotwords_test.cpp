/*
 * Runs lists of entries through NormalizeHotwords and compares the whole result, order included:
 * first the splitting, cleaning and dropping of repeats, then the two limits on length and number.
 */
#include "voice/hotwords.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vesk::voice {
namespace {

using Strs = std::vector<std::string>;

TEST(NormalizeHotwords, SplitsCleansAndDropsRepeats) {
  struct Case {
    const char* name;
    Strs in, want;
  };
  const Case cases[] = {
      {"separators and a repeat in another case", {"a，b、c", "A"}, {"a", "b", "c"}},
      {"every separator", {"一\n二\r三,四;五、六，七；八"}, {"一", "二", "三", "四", "五", "六", "七", "八"}},
      {"white space runs and controls", {"  栗\t\x01舟 \u3000 工单  "}, {"栗 舟 工单"}},
      {"empty pieces", {",,;\n", "", "  "}, {}},
      {"non-ASCII case fold", {"Ärger", "ärger", "ÄRGER x"}, {"Ärger", "ÄRGER x"}},
      {"invalid bytes become U+FFFD", {"a\xff"}, {"a\uFFFD"}},
      {"C1 controls dropped", {"x\u0085y"}, {"xy"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(NormalizeHotwords(c.in), c.want);
  }
}

TEST(NormalizeHotwords, CutsAtFortyCharactersAndKeepsTwoHundred) {
  // Makes 42 characters: 39 ideographs, a blank and two more. Cutting to 40 leaves the blank at
  // the end, so the expected word is the first 39 characters, at three bytes each 117 bytes.
  std::string longWord;
  for (int i = 0; i < 39; ++i) longWord += "字";
  longWord += " 尾巴";  // the cut lands after the blank, which is trimmed again
  EXPECT_EQ(NormalizeHotwords({longWord}), Strs{longWord.substr(0, 39 * 3)});

  Strs many;
  for (int i = 0; i < 250; ++i) many.push_back("w" + std::to_string(i));
  Strs got = NormalizeHotwords(many);
  // Asserted, not just expected, because front() and back() must not be called on an empty list.
  ASSERT_EQ(got.size(), kMaxHotwords);
  EXPECT_EQ(got.front(), "w0");
  EXPECT_EQ(got.back(), "w199");
}

}  // namespace
}  // namespace vesk::voice
