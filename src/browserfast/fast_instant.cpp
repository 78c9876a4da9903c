/*
 * Turns a goal that is one simple browser command into a ready action, or gives nothing. The goal
 * is trimmed, turned down if too long or quoted, stripped of end punctuation and then tried
 * against the phrase table, the scroll pattern and the open pattern, in that order; the first
 * match wins. The table and the patterns are built on first use and stay unchanged, so calls share
 * no other state.
 */
#include "browserfast/fast_instant.h"

#include <array>
#include <charconv>
#include <cstdint>

#include <fmt/format.h>
#include <re2/re2.h>

#include "base/strings.h"
#include "browserfast/fast_diff.h"
#include "cdp/url.h"

namespace vesk::browserfast {
namespace {

constexpr size_t kLongestGoal = 64;
constexpr std::array<std::string_view, 6> kQuotes = {"\"", "'", "「", "」", "“", "”"};
constexpr std::array<std::string_view, 8> kTrailing = {"。", "！", "!", ".", ",", "，", "？", "?"};

// The list refers to an array that lives as long as the static table; copying a row does not copy
// its phrases.
struct Phrases {
  std::initializer_list<std::string_view> phrases;
  BrowserInstantAction action;
};

// Compared whole, after lower-casing, in this order.
const std::array<Phrases, 13>& phraseTable() {
  // Phrases must be lower case, as "按ESC" is lowered to "按esc" before the comparison. Comparing
  // them whole keeps "上一页", a scroll, apart from "返回上一页", a step back in history.
  static const std::array<Phrases, 13> table = {{
      {{"back", "go back", "后退", "返回", "返回上一页", "退回上一页", "上一页历史"},
       {.Action = "back", .Summary = "已后退到上一页"}},
      {{"forward", "go forward", "前进", "前进一页", "下一页历史"},
       {.Action = "forward", .Summary = "已前进到下一页"}},
      {{"reload", "refresh", "refresh page", "刷新", "重载", "刷新页面", "重新加载", "刷新当前页"},
       {.Action = "reload", .Summary = "已刷新当前标签页"}},
      {{"go to top", "scroll top", "back to top", "scroll to top", "到顶部", "滚到顶", "回到顶部", "滚到顶部",
        "返回顶部", "滑到顶部", "拉到顶部", "滚动到顶部"},
       {.Action = "scroll_top", .Summary = "已滚动到页面顶部"}},
      {{"go to bottom", "scroll bottom", "scroll to bottom", "到底部", "去底部", "滚到底", "滚到底部", "滑到底部",
        "拉到底部", "滚动到底部"},
       {.Action = "scroll_bottom", .Summary = "已滚动到页面底部"}},
      {{"scroll down", "向下滚", "向下翻", "往下滚", "往下翻", "向下滚动", "往下滚动"},
       {.Action = "scroll", .Direction = "down", .Amount = 600, .Summary = "已向下滚动 600px"}},
      {{"scroll up", "向上滚", "向上翻", "往上滚", "往上翻", "向上滚动", "往上滚动"},
       {.Action = "scroll", .Direction = "up", .Amount = 600, .Summary = "已向上滚动 600px"}},
      {{"scroll left", "向左滚", "往左滚", "向左滚动"},
       {.Action = "scroll", .Direction = "left", .Amount = 400, .Summary = "已向左滚动 400px"}},
      {{"scroll right", "向右滚", "往右滚", "向右滚动"},
       {.Action = "scroll", .Direction = "right", .Amount = 400, .Summary = "已向右滚动 400px"}},
      {{"page up", "上一页", "向上翻页", "翻上一页"},
       {.Action = "scroll", .Direction = "up", .Amount = 800, .Summary = "已向上翻页"}},
      {{"page down", "下一页", "向下翻页", "翻下一页"},
       {.Action = "scroll", .Direction = "down", .Amount = 800, .Summary = "已向下翻页"}},
      {{"回车", "按回车", "敲回车", "hit enter", "press enter", "press return"},
       {.Action = "press", .Key = "Enter", .Summary = "已按下回车键"}},
      {{"按esc", "press esc", "press escape", "按退出键"},
       {.Action = "press", .Key = "Escape", .Summary = "已按下 Esc 键"}},
  }};
  return table;
}

std::string_view withoutTrailing(std::string_view s) {
  // Repeats until a pass removes nothing, because the marks are tried in a fixed order: in "刷新。！"
  // the first pass takes "！" and the second "。".
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view t : kTrailing) {
      if (s.ends_with(t)) {
        s.remove_suffix(t.size());
        cut = true;
      }
    }
  }
  return TrimSpace(s);
}

// The scroll with a count; the scroll phrases of the table come first, so
// "scroll down" alone never gets here.
std::optional<BrowserInstantAction> scrollWithCount(const std::string& phrase) {
  std::string dir, count;
  if (!RE2::FullMatch(phrase, scrollCommandPattern(), &dir, &count)) return std::nullopt;
  BrowserInstantAction a{.Action = "scroll", .Direction = AsciiLower(dir), .Amount = 600};
  int64_t n = 0;
  auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
  // A missing count, 0, or digits too large for 64 bits keep the default of 600.
  if (!count.empty() && ec == std::errc() && end == count.data() + count.size() && n >= 1) {
    // Counts up to 10 are steps of 400 pixels, larger ones are pixels: 3 gives 1200, 10 gives
    // 4000, 11 gives 11.
    a.Amount = n <= 10 ? static_cast<double>(n) * 400 : static_cast<double>(n);
  }
  a.Summary = fmt::format("已向 {} 滚动 {}px", a.Direction, formatWhole(a.Amount));
  return a;
}

}  // namespace

const re2::RE2& scrollCommandPattern() {
  static const re2::RE2 re(R"((?i)^scroll\s+(down|up|left|right)(?:\s+(\d+))?$)");
  return re;
}

const re2::RE2& openCommandPattern() {
  static const re2::RE2 re(R"((?i)^(?:打开|访问|前往|跳转到|跳转|goto|open|navigate(?:\s+to)?)\s+(https?://\S+)$)");
  return re;
}

const re2::RE2& compoundGoalPattern() {
  // The English words need word boundaries, otherwise "brand" would count as "and"; the Chinese
  // ones match anywhere.
  static const re2::RE2 re(R"((?i)(?:然后|并且|并点|并搜|再点|搜索|输入|发送|点击|填|写|提取|查询|查看|\band\b|\bthen\b|,|，|。|;))");
  return re;
}

std::optional<BrowserInstantAction> MatchBrowserInstant(std::string_view raw) {
  const std::string_view goal = TrimSpace(raw);
  if (goal.empty() || truncateBrowserRunes(goal, kLongestGoal) != goal) return std::nullopt;
  for (std::string_view q : kQuotes) {
    if (goal.find(q) != std::string_view::npos) return std::nullopt;
  }
  // This also applies to an address, which loses a final "." or "?".
  const std::string_view bare = withoutTrailing(goal);
  // Lowered for the phrases and the scroll pattern only; the address is taken from the unlowered
  // text because paths can depend on case.
  const std::string phrase = AsciiLower(bare);
  for (const auto& row : phraseTable()) {
    for (std::string_view p : row.phrases) {
      if (phrase == p) return row.action;
    }
  }
  if (auto a = scrollWithCount(phrase)) return a;
  std::string address;
  if (!RE2::PartialMatch(bare, compoundGoalPattern()) && RE2::FullMatch(bare, openCommandPattern(), &address)) {
    auto checked = cdp::ValidateNavURL(address);
    if (checked && !AsciiEqualFold(*checked, "about:blank")) {
      return BrowserInstantAction{.Action = "goto", .URL = *checked, .Summary = "已打开 " + *checked};
    }
  }
  return std::nullopt;
}

}  // namespace vesk::browserfast
