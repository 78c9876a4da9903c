#include "computer/instant.h"

#include <re2/re2.h>

#include <algorithm>
#include <charconv>
#include <initializer_list>
#include <vector>

#include "base/strings.h"

namespace vesk::computer {
namespace {

using namespace std::chrono_literals;

constexpr auto kScrollMemory = 15s;

struct Phrases {
  std::initializer_list<std::string_view> words;
  bool has(std::string_view key) const { return std::find(words.begin(), words.end(), key) != words.end(); }
};

struct ScrollPhrase {
  Phrases phrases;
  std::string_view dir;
  double delta;
  std::string_view summary;
};

const ScrollPhrase kScrollPhrases[] = {
    {{{"半页", "half page", "half a page", "往下半页"}}, "down", 380, "已向下滚动半页"},
    {{{"page up", "上一页", "向上翻页", "翻上一页"}}, "up", 760, "已向上翻页"},
    {{{"page down", "下一页", "向下翻页", "翻下一页"}}, "down", 760, "已向下翻页"},
    {{{"scroll up", "往上滚", "往上翻", "向上滚", "向上翻", "向上滚动", "往上滚动"}}, "up", 420, "已向上滚动"},
    {{{"scroll down", "往下滚", "往下翻", "向下滚", "向下翻", "向下滚动", "往下滚动"}}, "down", 420, "已向下滚动"},
    {{{"scroll left", "往左滚", "向左滚", "向左滚动"}}, "left", 360, "已向左滚动"},
    {{{"scroll right", "往右滚", "向右滚", "向右滚动"}}, "right", 360, "已向右滚动"},
};

struct KeyPhrase {
  Phrases phrases;
  std::string_view key;
  std::string_view summary;
};

const KeyPhrase kAnyAppKeys[] = {
    {{{"undo", "撤销", "撤回上一步"}}, "cmd+z", "已执行撤销"},
    {{{"回车", "按回车", "敲回车", "hit enter", "press enter", "press return"}}, "enter", "已按下回车键"},
    {{{"放大", "zoom in", "放大一点", "放大页面"}}, "cmd+=", "已放大视图"},
    {{{"缩小", "zoom out", "缩小一点", "缩小页面"}}, "cmd+-", "已缩小视图"},
    {{{"按esc", "press esc", "按退出键", "press escape"}}, "esc", "已按下 Esc 键"},
    {{{"next tab", "下个标签", "下一个标签", "切下个标签", "切到下个标签"}}, "ctrl+tab", "已切换到下一个标签页"},
    {{{"prev tab", "previous tab", "上个标签", "上一个标签", "切上个标签", "切到上个标签"}},
     "ctrl+shift+tab",
     "已切换到上一个标签页"},
    {{{"reset zoom", "重置缩放", "恢复默认大小"}}, "cmd+0", "已重置视图缩放"},
};

const KeyPhrase kBrowserKeys[] = {
    {{{"find", "查找", "页面查找"}}, "cmd+f", "已在浏览器中打开页面查找"},
    {{{"reload", "refresh", "刷新", "刷新页面", "重新加载"}}, "cmd+r", "已刷新浏览器页面"},
    {{{"go forward", "前进"}}, "cmd+]", "已在浏览器中前进一页"},
    {{{"go back", "后退", "返回", "上一页返回"}}, "cmd+[", "已在浏览器中返回上一页"},
    {{{"new tab", "开新标签", "新建标签", "新标签页"}}, "cmd+t", "已在浏览器中新建标签页"},
};

const Phrases kRepeat{{"more", "again", "继续滚", "another page", "再来一下"}};
const Phrases kFine{{"little more", "a little more", "再滚一点", "再往上一点", "再往下一点"}};

constexpr std::string_view kBrowserBundles[] = {
    "com.google.chrome",      "com.apple.safari",    "company.thebrowser.browser", "company.thebrowser.dia",
    "com.microsoft.edgemac",  "com.brave.browser",   "org.mozilla.firefox",        "com.operasoftware.opera",
    "com.vivaldi.vivaldi",    "org.chromium.chromium", "ai.perplexity.comet",      "com.openai.atlas",
};
constexpr std::string_view kBrowserNames[] = {
    "google chrome", "chrome", "safari", "浏览器", "arc",     "dia",      "microsoft edge", "edge",
    "brave",         "firefox", "火狐",  "opera",  "vivaldi", "chromium", "comet",          "atlas",
};

const RE2& scrollCommand() {
  static const RE2 re(R"((?i)^scroll\s+(down|up|left|right)(?:\s+(\d+))?$)");
  return re;
}
const RE2& openEnglish() {
  static const RE2 re(R"((?i)^open\s+(.+)$)");
  return re;
}
const RE2& openChinese() {
  static const RE2 re(R"(^(?:打开|启动|切到|切换到)\s*(.+)$)");
  return re;
}
const RE2& compoundGoal() {
  static const RE2 re(R"((?i)(?:然后|并且|并点|并搜|再点|搜索|输入|发送|点击|填|写|\band\b|\bthen\b|,|，|。|;))");
  return re;
}

// Code points, each byte of an invalid sequence counted as one.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s)
    if ((c & 0xc0) != 0x80) ++n;
  return n;
}

// The code point at `i` (0xFFFD for a bad byte) and its length.
char32_t decodeAt(std::string_view s, size_t i, size_t& len) {
  const auto c = static_cast<unsigned char>(s[i]);
  len = 1;
  if (c < 0x80) return c;
  const size_t n = c >= 0xf0 ? 4 : c >= 0xe0 ? 3 : c >= 0xc0 ? 2 : 0;
  if (n == 0 || i + n > s.size()) return 0xfffd;
  char32_t cp = c & (0x7f >> n);
  for (size_t k = 1; k < n; ++k) {
    const auto t = static_cast<unsigned char>(s[i + k]);
    if ((t & 0xc0) != 0x80) return 0xfffd;
    cp = (cp << 6) | (t & 0x3f);
  }
  len = n;
  return cp;
}

bool hasSpace(std::string_view s) {
  for (size_t i = 0, len = 0; i < s.size(); i += len)
    if (jsx::IsSpace(decodeAt(s, i, len))) return true;
  return false;
}

// The white-space separated words.
std::vector<std::string_view> words(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = std::string_view::npos;
  for (size_t i = 0, len = 0; i < s.size(); i += len) {
    const bool space = jsx::IsSpace(decodeAt(s, i, len));
    if (space && start != std::string_view::npos) {
      out.push_back(s.substr(start, i - start));
      start = std::string_view::npos;
    } else if (!space && start == std::string_view::npos) {
      start = i;
    }
  }
  if (start != std::string_view::npos) out.push_back(s.substr(start));
  return out;
}

std::string_view trimTrailingPunct(std::string_view s) {
  constexpr std::string_view kPunct[] = {"。", "！", "!", ".", ",", "，", "？", "?"};
  for (bool cut = true; cut;) {
    cut = false;
    for (std::string_view p : kPunct) {
      if (s.ends_with(p)) {
        s.remove_suffix(p.size());
        cut = true;
      }
    }
  }
  return s;
}

bool hasQuote(std::string_view s) {
  for (std::string_view q : {"\"", "'", "「", "」", "“", "”"})
    if (s.find(q) != std::string_view::npos) return true;
  return false;
}

class Builder {
 public:
  explicit Builder(std::string_view app) : app_(jsx::Trim(app)) {}

  InstantMatch Scroll(std::string_view dir, double delta, std::string summary) const {
    InstantMatch m{.Action = "scroll",
                   .Params = jsx::Obj({{"action", "scroll"}, {"dir", dir}, {"delta", delta}}),
                   .Summary = std::move(summary),
                   .Scroll = true,
                   .Dir = std::string(dir),
                   .Delta = delta};
    addApp(m);
    return m;
  }
  InstantMatch Key(std::string_view key, std::string_view summary) const {
    InstantMatch m{.Action = "key", .Params = jsx::Obj({{"action", "key"}, {"key", key}}),
                   .Summary = std::string(summary)};
    addApp(m);
    return m;
  }

 private:
  void addApp(InstantMatch& m) const {
    if (!app_.empty()) m.Params->Set("app", app_);
  }
  std::string_view app_;
};

}  // namespace

InstantTracker::InstantTracker(std::shared_ptr<WallClock> clock)
    : clock_(clock ? std::move(clock) : SystemWallClock()) {}

void InstantTracker::RecordScroll(std::string_view dir, std::string_view app, double delta) {
  if (dir.empty()) return;
  const auto now = clock_->Now();
  std::lock_guard lock(mu_);
  last_ = {.dir = std::string(dir), .app = std::string(app), .delta = delta};
  at_ = now;
}

std::optional<InstantTracker::Scroll> InstantTracker::lastScroll() const {
  const auto now = clock_->Now();
  std::lock_guard lock(mu_);
  if (last_.dir.empty() || at_ == WallClock::TimePoint() || now - at_ > kScrollMemory) return std::nullopt;
  return last_;
}

bool IsKnownBrowser(std::string_view appName, std::string_view bundleID) {
  const std::string name = AsciiLower(jsx::Trim(appName));
  const std::string bundle = AsciiLower(jsx::Trim(bundleID));
  if (!bundle.empty()) {
    for (std::string_view b : kBrowserBundles)
      if (bundle.starts_with(b)) return true;
  }
  if (!name.empty()) {
    for (std::string_view n : kBrowserNames)
      if (name.find(n) != std::string::npos) return true;
  }
  return false;
}

std::optional<InstantMatch> MatchInstant(std::string_view goal, std::string_view app, std::string_view hintApp,
                                         std::string_view hintBundleID, const InstantTracker* tracker) {
  const std::string_view g = jsx::Trim(goal);
  if (g.empty() || codePoints(g) >= 49 || hasQuote(g)) return std::nullopt;
  const std::string_view stripped = trimTrailingPunct(g);
  const std::string key = AsciiLower(jsx::Trim(stripped));
  const Builder build(app);

  for (const ScrollPhrase& p : kScrollPhrases)
    if (p.phrases.has(key)) return build.Scroll(p.dir, p.delta, std::string(p.summary));

  std::string dir, count;
  if (RE2::FullMatch(key, scrollCommand(), &dir, &count)) {
    double delta = 420;
    int64_t n = 0;
    if (auto [end, ec] = std::from_chars(count.data(), count.data() + count.size(), n);
        !count.empty() && ec == std::errc() && end == count.data() + count.size() && n >= 1) {
      delta = n <= 10 ? 360.0 * static_cast<double>(n) : static_cast<double>(n);  // steps, else pixels
    }
    dir = AsciiLower(dir);
    return build.Scroll(dir, delta, "已滚动（" + dir + "）");
  }

  const auto last = tracker ? tracker->lastScroll() : std::nullopt;
  if (kRepeat.has(key)) {
    if (!last) return std::nullopt;
    double delta = last->delta;
    if (key == "another page" && delta < 700) delta = 760;
    return build.Scroll(last->dir, delta, "已按上次方向继续滚动");
  }
  if (kFine.has(key)) {
    if (last) {
      std::string d = key == "再往上一点" ? "up" : key == "再往下一点" ? "down" : last->dir;
      return build.Scroll(d, std::max(last->delta / 2, 160.0), "已继续微调滚动");
    }
    if (key == "再往下一点") return build.Scroll("down", 220, "已向下微调滚动");
    if (key == "再往上一点") return build.Scroll("up", 220, "已向上微调滚动");
    return std::nullopt;
  }

  for (const KeyPhrase& p : kAnyAppKeys)
    if (p.phrases.has(key)) return build.Key(p.key, p.summary);

  const std::string_view front = jsx::Trim(app).empty() ? hintApp : app;
  for (const KeyPhrase& p : kBrowserKeys) {
    if (!p.phrases.has(key)) continue;
    // Outside a browser these words mean something else: leave them to the model.
    if (!IsKnownBrowser(front, hintBundleID)) return std::nullopt;
    return build.Key(p.key, p.summary);
  }

  // A goal of several parts needs the model.
  if (RE2::PartialMatch(stripped, compoundGoal())) return std::nullopt;
  std::string name;
  if (!RE2::FullMatch(stripped, openEnglish(), &name) && !RE2::FullMatch(stripped, openChinese(), &name))
    return std::nullopt;
  const std::string_view n = jsx::Trim(name);
  const size_t length = codePoints(n);
  bool accepted = !n.empty() && length < 29 && !hasSpace(n);
  if (!accepted && length < 33) {
    const auto w = words(n);
    if (!w.empty() && w.size() < 4) {
      const std::string first = AsciiLower(w.front());
      accepted = first != "the" && first != "a" && first != "my" && first != "this";
    }
  }
  if (!accepted) return std::nullopt;
  return InstantMatch{.Action = "open",
                      .Params = jsx::Obj({{"action", "open"}, {"app", n}, {"wait", true}}),
                      .Summary = "已打开 " + std::string(n)};
}

}  // namespace vesk::computer
