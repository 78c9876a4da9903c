/*
 * Turns one line of text, such as "click [12]" or "scroll up 300", into a BrowserFastAction.
 * ParseBrowserFastActionLine cleans and splits the line, picks a branch by its lower-cased first
 * word and lets small readers fill in the rest; spelling variants of a verb end in one action
 * name. A line with an unknown verb or without a needed argument gives no action. The target
 * helpers reduce the ways of writing an element reference to one form.
 */
#include "browserfast/fast_actions.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <limits>
#include <vector>

#include "base/strings.h"
#include "browserapi/parse.h"
#include "clikit/login.h"

namespace vesk::browserfast {
namespace {

// Used when a scroll names no positive number.
constexpr double kDefaultScroll = 600;
// Used when a wait has no argument, an unreadable one or one below 1.
constexpr int64_t kDefaultWaitMs = 300;

// A floating-point number as written, a leading "+" allowed.
std::optional<double> parseNumber(std::string_view s) {
  // std::from_chars does not accept a leading plus sign.
  if (s.starts_with('+')) s.remove_prefix(1);
  double v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole text must be consumed, so "12px" is refused rather than read as 12.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// The words from `from` on, one space between each two.
std::string joinWords(const std::vector<std::string>& words, size_t from) {
  // The clamp keeps the start iterator within the list when from lies past its end; the result is
  // then empty.
  return Join(std::vector<std::string>(words.begin() + static_cast<std::ptrdiff_t>(std::min(from, words.size())),
                                       words.end()),
              " ");
}

// Flags may stand anywhere and in any case; the remaining words are target and text. "type 3 hello
// world --enter" gives target "3", text "hello world" and Enter set.
bool readType(const std::vector<std::string>& args, BrowserFastAction& a) {
  std::vector<std::string> words;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string flag = AsciiLower(args[i]);
    if (flag == "--clear") {
      a.Clear = true;
    } else if (flag == "--enter") {
      a.Enter = true;
    } else if (flag == "--target") {
      // Steps over the value as well, so that it is not typed as text.
      if (i + 1 < args.size()) a.Target = normalizeBrowserRefArg(args[++i]);
    } else {
      words.push_back(args[i]);
    }
  }
  if (words.empty() && !a.Clear && !a.Enter) return false;
  // Two words are required, so "type 3" types the digit 3. With an explicit --target, all the
  // words are text.
  if (a.Target.empty() && words.size() >= 2 && looksLikeBrowserTarget(words[0])) {
    a.Target = normalizeBrowserRefArg(words[0]);
    a.Text = joinWords(words, 1);
  } else {
    a.Text = joinWords(words, 0);
  }
  return !a.Text.empty() || a.Clear || a.Enter;
}

void readScroll(const std::vector<std::string>& args, BrowserFastAction& a) {
  a.Direction = "down";
  a.Amount = kDefaultScroll;
  for (const auto& arg : args) {
    const std::string w = AsciiLower(arg);
    if (w == "up" || w == "down" || w == "left" || w == "right") {
      a.Direction = w;
    } else if (w == "top" || w == "bottom") {
      // Overwrites the action set by the caller, so bare("scroll") has to run before readScroll.
      // Later words are ignored: "scroll top 300" is plain "scroll-top" with amount 0.
      a.Action = w == "top" ? "scroll-top" : "scroll-bottom";
      a.Direction.clear();
      a.Amount = 0;
      return;
    } else if (auto n = parseNumber(w); n && *n > 0) {
      // Zero and negative numbers leave the amount unchanged; direction comes from the words
      // alone.
      a.Amount = *n;
    }
  }
}

int64_t readWait(const std::vector<std::string>& args) {
  if (args.empty()) return kDefaultWaitMs;
  auto d = browserapi::ParseDurationFlex(args[0], std::chrono::milliseconds(1));
  if (!d || d->count() < 1) return kDefaultWaitMs;
  return std::chrono::duration_cast<std::chrono::milliseconds>(*d).count();
}

}  // namespace

// Accepts "12", " 12 " and "[12]", all as 12. Numbering starts at 1, so "0" is refused, as is a
// number too large for int.
std::optional<int> parseSnapshotIndex(std::string_view text) {
  std::string_view s = TrimSpace(text);
  if (s.size() >= 2 && s.front() == '[' && s.back() == ']') s = TrimSpace(s.substr(1, s.size() - 2));
  if (s.empty()) return std::nullopt;
  // Checked first because std::from_chars would accept a minus sign.
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size() || v < 1) return std::nullopt;
  return v;
}

std::optional<Point> parseCoordTarget(std::string_view text) {
  const std::string_view s = TrimSpace(text);
  const size_t comma = s.find(',');
  if (comma == std::string_view::npos || s.find(',', comma + 1) != std::string_view::npos) return std::nullopt;
  auto x = parseNumber(TrimSpace(s.substr(0, comma)));
  auto y = parseNumber(TrimSpace(s.substr(comma + 1)));
  // std::from_chars also reads "inf" and "nan", which are no position on a page.
  if (!x || !y || !std::isfinite(*x) || !std::isfinite(*y)) return std::nullopt;
  return Point{*x, *y};
}

// "[12]" becomes "12"; a selector or coordinate pair is only trimmed.
std::string normalizeBrowserRefArg(std::string_view text) {
  if (auto n = parseSnapshotIndex(text)) return std::to_string(*n);
  return std::string(TrimSpace(text));
}

// A guess from the word's shape, used by readType to decide whether the first word is a target or
// text to type.
bool looksLikeBrowserTarget(std::string_view word) {
  if (parseSnapshotIndex(word) || parseCoordTarget(word)) return true;
  if (word.starts_with('#') || word.starts_with('.') || word.starts_with('[')) return true;
  return word.find("[name=") != std::string_view::npos || word.find("input") != std::string_view::npos ||
         word.find("textarea") != std::string_view::npos;
}

std::optional<BrowserFastAction> ParseBrowserFastActionLine(std::string_view raw) {
  const std::string_view line = clikit::CleanFastActionLine(raw);
  if (line.empty()) return std::nullopt;
  const std::vector<std::string> tokens = clikit::SplitFastTokens(line);
  if (tokens.empty()) return std::nullopt;
  const std::string verb = AsciiLower(tokens[0]);
  const std::vector<std::string> args(tokens.begin() + 1, tokens.end());

  BrowserFastAction a{.Line = std::string(line), .Executable = true};
  const auto target = [&](std::string_view action) {
    if (args.empty()) return false;
    a.Action = action;
    a.Target = normalizeBrowserRefArg(args[0]);
    return true;
  };
  // The message verbs carry words for a reader and are marked as not executable; the message may
  // be empty.
  const auto message = [&](std::string_view action) {
    a.Action = action;
    a.Message = joinWords(args, 0);
    a.Executable = false;
    return true;
  };
  const auto bare = [&](std::string_view action) {
    a.Action = action;
    return true;
  };

  bool ok = false;
  if (verb == "click") {
    ok = target("click");
  } else if (verb == "rclick" || verb == "right-click" || verb == "right_click") {
    ok = target("right-click");
  } else if (verb == "dblclick" || verb == "double-click" || verb == "double_click") {
    ok = target("double-click");
  } else if (verb == "type" || verb == "fill") {
    a.Action = "type";
    ok = readType(args, a);
  } else if (verb == "press" || verb == "key") {
    // The && keeps args[0] below from being read when no key was given.
    ok = !args.empty() && bare("press");
    if (ok) a.Key = args[0];
  } else if (verb == "goto" || verb == "open" || verb == "navigate") {
    ok = !args.empty() && bare("goto");
    // Taken as written, without the reference clean-up that click targets get.
    if (ok) a.Target = args[0];
  } else if (verb == "back" || verb == "forward") {
    ok = bare(verb);
  } else if (verb == "reload" || verb == "refresh") {
    ok = bare("reload");
  } else if (verb == "scroll") {
    ok = bare("scroll");
    readScroll(args, a);
  } else if (verb == "scroll-top" || verb == "scroll_top") {
    ok = bare("scroll-top");
  } else if (verb == "scroll-bottom" || verb == "scroll_bottom") {
    ok = bare("scroll-bottom");
  } else if (verb == "wait" || verb == "sleep") {
    ok = bare("wait");
    a.WaitMs = readWait(args);
  } else if (verb == "done" || verb == "stuck") {
    ok = message(verb);
  } else if (verb == "need_human" || verb == "need-human" || verb == "human" || verb == "handoff") {
    ok = message("need_human");
  }
  // A partly filled action is dropped here, so callers see a complete one or none.
  if (!ok) return std::nullopt;
  return a;
}

}  // namespace vesk::browserfast
