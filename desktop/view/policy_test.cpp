/*
 * Checks the view's rules without a GTK window: tables of inputs and wanted results for the plain
 * functions, step-by-step scripts for the classes that remember earlier calls. Those classes are
 * told the time as an argument, so the tests move a made-up steady-clock value forward and never
 * sleep. Within such a script the order of steps matters, as each result depends on the calls
 * before it.
 */
#include "view/policy.h"

#include <gtest/gtest.h>

namespace vesk::desktop::view {
namespace {

using namespace std::chrono_literals;

// The two rules part ways only for the page's own origin and the internal schemes: these load in
// place but never in a new window. Elsewhere they agree. Port 7721 counts as foreign and goes to
// the browser on a gesture, while localhost:7720 is refused even with one, as is a link with a raw
// quote in it.
TEST(ViewPolicy, NavigationsAndNewWindows) {
  auto origin = ParseUrl("http://127.0.0.1:7720/");
  struct Case {
    const char* url;
    bool gesture;
    Navigation nav;
    Navigation newWindow;
  } cases[] = {
      {"http://127.0.0.1:7720/?popout=1", false, Navigation::kProceed, Navigation::kCancel},
      {"data:text/html,x", false, Navigation::kProceed, Navigation::kCancel},
      {"about:blank", false, Navigation::kProceed, Navigation::kCancel},
      {"blob:http://127.0.0.1:7720/abc", false, Navigation::kProceed, Navigation::kCancel},
      {"http://localhost:7720/", true, Navigation::kCancel, Navigation::kCancel},
      {"https://example.com/a", true, Navigation::kOpenExternal, Navigation::kOpenExternal},
      {"https://example.com/a", false, Navigation::kCancel, Navigation::kCancel},
      {"http://127.0.0.1:7721/", true, Navigation::kOpenExternal, Navigation::kOpenExternal},
      {"mailto:a@example.com", true, Navigation::kOpenExternal, Navigation::kOpenExternal},
      {"mailto:", true, Navigation::kCancel, Navigation::kCancel},
      {"file:///etc/passwd", true, Navigation::kCancel, Navigation::kCancel},
      {"javascript:alert(1)", true, Navigation::kCancel, Navigation::kCancel},
      {"https://example.com/a\"b", true, Navigation::kCancel, Navigation::kCancel},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(DecideNavigation(origin, c.url, c.gesture), c.nav) << c.url;
    EXPECT_EQ(DecideNewWindow(origin, c.url, c.gesture), c.newWindow) << c.url;
  }
  // A page URL that does not parse keeps nothing but the internal schemes.
  EXPECT_EQ(DecideNavigation(std::nullopt, "http://127.0.0.1:7720/", false), Navigation::kCancel);
  // Internal schemes need no origin to compare with, so they still load when the page URL could
  // not be parsed.
  EXPECT_EQ(DecideNavigation(std::nullopt, "about:blank", false), Navigation::kProceed);
}

TEST(ViewPolicy, ContextMenuFilter) {
  using M = MenuItem;
  // Indexes 4 and 5 are a doubled separator, and 1 and 10 stand beside items that are dropped. For
  // a selection outside an editable field only copy (3) and select all (9) remain, with separator
  // 4 between them; 1, 5, 8 and 10 would lead, double or trail.
  std::vector<M> input = {M::kOther, M::kSeparator, M::kCut, M::kCopy, M::kSeparator, M::kSeparator,
                          M::kPaste, M::kOther, M::kSeparator, M::kSelectAll, M::kSeparator, M::kOther};
  struct Case {
    std::vector<M> items;
    bool editable, selection;
    std::vector<size_t> kept;
  } cases[] = {
      {input, true, false, {2, 3, 4, 6, 8, 9}},
      {input, false, true, {3, 4, 9}},
      {input, false, false, {}},
      {{M::kOther, M::kSeparator}, true, true, {}},
      {{M::kSeparator, M::kSeparator}, true, false, {}},
      {{M::kCut, M::kSeparator}, false, true, {}},
      {{M::kCopy}, false, true, {0}},
  };
  for (const Case& c : cases) EXPECT_EQ(FilterContextMenu(c.items, c.editable, c.selection), c.kept);
}

// Alt turns a shortcut back into an ordinary key: Ctrl+P is swallowed but Ctrl+Alt+P passes. Shift
// matters per key: Ctrl+N opens a session while Ctrl+Shift+N passes.
TEST(ViewPolicy, Keys) {
  const Modifiers none{}, ctrl{.ctrl = true}, ctrlShift{.ctrl = true, .shift = true},
      ctrlAlt{.ctrl = true, .alt = true}, all{.ctrl = true, .shift = true, .alt = true};
  struct Case {
    Key key;
    Modifiers mods;
    bool repeat;
    KeyOutcome want;
  } cases[] = {
      {Key::kF12, none, false, KeyOutcome::kSwallow},
      {Key::kW, none, false, KeyOutcome::kPass},
      {Key::kI, ctrlShift, false, KeyOutcome::kSwallow},
      {Key::kJ, ctrlShift, false, KeyOutcome::kSwallow},
      {Key::kI, all, false, KeyOutcome::kPass},
      {Key::kP, ctrlAlt, false, KeyOutcome::kPass},
      {Key::kP, ctrl, false, KeyOutcome::kSwallow},
      {Key::kS, ctrlShift, false, KeyOutcome::kSwallow},
      {Key::kU, ctrl, false, KeyOutcome::kSwallow},
      {Key::kN, ctrlShift, false, KeyOutcome::kPass},
      {Key::kW, ctrl, false, KeyOutcome::kClose},
      {Key::kW, ctrl, true, KeyOutcome::kSwallow},
      {Key::kN, ctrl, false, KeyOutcome::kNewSession},
      {Key::kN, ctrl, true, KeyOutcome::kSwallow},
      {Key::kComma, ctrl, false, KeyOutcome::kOpenSettings},
      {Key::kOther, ctrl, false, KeyOutcome::kPass},
  };
  // The enum class has no stream operator, so a failure prints the key's position in the enum,
  // such as 7 for kW.
  for (const Case& c : cases)
    EXPECT_EQ(DecideKey(c.key, c.mods, c.repeat), c.want) << static_cast<int>(c.key);
}

TEST(ViewPolicy, ZoomSteps) {
  struct Case {
    double level;
    int direction;
    double want;
  } cases[] = {
      {1.0, 1, 1.1},   {1.1, 1, 1.25},  {1.0, -1, 0.9}, {0.9, -1, 0.8},  {0.5, -1, 1.0 / 3},
      {5.0, 1, 5.0},   {0.25, -1, 0.25}, {7.0, 1, 5.0}, {0.1, -1, 0.25}, {0.1, 1, 0.25},
      {1.05, 1, 1.1},  {1.05, -1, 1.0}, {2.3, 0, 1.0},  {1.0, 0, 1.0},   {1.0 / 3, 1, 0.5},
  };
  // One level is a third, which a double cannot hold exactly, hence the small tolerance.
  for (const Case& c : cases)
    EXPECT_NEAR(NextZoomLevel(c.level, c.direction), c.want, 1e-9) << c.level << " " << c.direction;
}

TEST(ViewPolicy, CrashReloadsBackOffWhileCrashesComeQuickly) {
  CrashBackoff b;
  auto t = std::chrono::steady_clock::time_point{} + 1000s;
  std::vector<long> got;
  for (int i = 0; i < 8; ++i) {
    got.push_back(b.Next(t).count());
    t += 10s;
  }
  // Crashes 10 s apart double the delay each time; after 16000 the next would be 32000, which is
  // cut to 30000.
  EXPECT_EQ(got, (std::vector<long>{0, 1000, 2000, 4000, 8000, 16000, 30000, 30000}));
  // The loop left `t` 10 s past the last crash, so this one comes 71 s after it, beyond the 60 s
  // that keep the delay growing.
  EXPECT_EQ(b.Next(t + 61s).count(), 0);
}

TEST(ViewPolicy, OpenWindowLimitCountsTheLastTenSeconds) {
  OpenWindowLimit limit;
  auto t = std::chrono::steady_clock::time_point{} + 1000s;
  struct Step {
    // Time since the previous step, not since the start.
    std::chrono::milliseconds after;
    bool allowed;
  } steps[] = {{0ms, true},     {100ms, true}, {100ms, true}, {100ms, true}, {100ms, true},
               {100ms, false},  {100ms, false},
               // The first ask leaves the ten seconds: room for one more.
               {9300ms, false}, {100ms, true}, {0ms, false},  {100ms, true}, {10s, true}};
  int n = 0;
  for (const Step& s : steps) {
    // The asks fall at 0 to 400 ms (allowed), 500, 600 and 9900 ms (refused), then 10000 ms, when
    // the ask at 0 no longer counts. Had refused asks been counted too, that one would fail.
    t += s.after;
    EXPECT_EQ(limit.Allow(t), s.allowed) << "step " << n++;
  }
}

TEST(ViewPolicy, DropLatchHandsTheDroppedPathsOverOnce) {
  auto t = std::chrono::steady_clock::time_point{} + 100s;
  DropLatch d;
  d.Seen({"/a", "/b"});
  EXPECT_TRUE(d.Take(t).empty()) << "no drop yet";
  d.Seen({"/a", "/b"});
  d.Dropped(t);
  EXPECT_EQ(d.Take(t + 1s), (std::vector<std::string>{"/a", "/b"}));
  EXPECT_TRUE(d.Take(t + 1s).empty());
  d.Seen({"/c"});
  d.Dropped(t);
  // Three seconds after the drop is past `kTakeWithin`, so a late message from the page gets no
  // paths.
  EXPECT_TRUE(d.Take(t + 3s).empty()) << "too late";
  // A text drag after a file drag hands nothing over.
  d.Seen({"/c"});
  // An empty list must replace the earlier one; if it were ignored, this drop would hand over /c.
  d.Seen({});
  d.Dropped(t);
  EXPECT_TRUE(d.Take(t).empty());
}

TEST(ViewPolicy, ClipboardUriLists) {
  // The URIs stay percent-encoded here; decoding is left to `FilePathsOfUris`. The closing newline
  // adds no empty entry.
  EXPECT_EQ(GnomeCopiedUris("copy\nfile:///a%20b\nfile:///c\n"),
            (std::vector<std::string>{"file:///a%20b", "file:///c"}));
  EXPECT_EQ(GnomeCopiedUris("cut\r\nfile:///x"), (std::vector<std::string>{"file:///x"}));
  // Without a "copy" or "cut" line first, nothing is taken, even if the text is a valid URI.
  EXPECT_TRUE(GnomeCopiedUris("file:///x\n").empty());
  // The scheme matches in either case, and a carriage return left at the end of a line does not
  // become part of the path.
  EXPECT_EQ(FilePathsOfUris({"file:///a%20b", "http://x/y", "# comment", "file:///c/d\r", "FILE:///e"}),
            (std::vector<std::string>{"/a b", "/c/d", "/e"}));
}

}  // namespace
}  // namespace vesk::desktop::view
