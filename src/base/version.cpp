/*
 * Splits each version text into release numbers and a pre-release, then compares them part by part
 * and, inside a part, run by run. It works on views into the caller's texts and copies nothing.
 * Each level returns its first difference as -1 or 1, and 0 lets the next level decide.
 */
#include "base/version.h"

#include <cctype>
#include <compare>

namespace vesk {
namespace {

bool Digit(char c) { return c >= '0' && c <= '9'; }

struct Parsed {
  bool ok = false;
  std::string_view core, pre;
};

Parsed Parse(std::string_view v) {
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.front()))) v.remove_prefix(1);
  while (!v.empty() && std::isspace(static_cast<unsigned char>(v.back()))) v.remove_suffix(1);
  if (!v.empty() && (v.front() == 'v' || v.front() == 'V')) v.remove_prefix(1);
  // Without a '+' find gives npos, and substr keeps the whole text.
  v = v.substr(0, v.find('+'));
  Parsed p;
  // Only the first dash splits: "1.0-rc-2" has the core "1.0" and the pre-release "rc-2".
  size_t dash = v.find('-');
  p.core = v.substr(0, dash);
  if (dash != std::string_view::npos) p.pre = v.substr(dash + 1);
  p.ok = !p.core.empty() && Digit(p.core.front());
  return p;
}

// Digit runs as numbers (leading zeros dropped, so any length works), text
// runs without regard to case; a digit run ranks below a text run.
int CompareRuns(std::string_view a, std::string_view b) {
  while (!a.empty() && !b.empty()) {
    bool da = Digit(a.front()), db = Digit(b.front());
    if (da != db) return da ? -1 : 1;
    auto run = [&](std::string_view& s) {
      size_t n = 0;
      while (n < s.size() && Digit(s[n]) == Digit(s.front())) ++n;
      std::string_view r = s.substr(0, n);
      s.remove_prefix(n);
      return r;
    };
    std::string_view ra = run(a), rb = run(b);
    // One digit stays, so "000" becomes "0". Without leading zeros the longer run is the larger
    // number, and runs of equal length compare as text: "007" against "10" is "7" against "10", so
    // lower.
    if (da) {
      while (ra.size() > 1 && ra.front() == '0') ra.remove_prefix(1);
      while (rb.size() > 1 && rb.front() == '0') rb.remove_prefix(1);
      if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
      if (int c = ra.compare(rb)) return c < 0 ? -1 : 1;
    } else {
      for (size_t i = 0; i < ra.size() && i < rb.size(); ++i) {
        int x = std::tolower(static_cast<unsigned char>(ra[i])), y = std::tolower(static_cast<unsigned char>(rb[i]));
        if (x != y) return x < y ? -1 : 1;
      }
      if (ra.size() != rb.size()) return ra.size() < rb.size() ? -1 : 1;
    }
  }
  // One part ran out while all runs were equal: "rc" ranks below "rc1".
  if (a.empty() != b.empty()) return a.empty() ? -1 : 1;
  return 0;
}

std::string_view NextPart(std::string_view& s) {
  size_t dot = s.find('.');
  std::string_view part = s.substr(0, dot);
  // Shortens the caller's view past the dot; after the last part it becomes empty, which ends the
  // loop in CompareDotted.
  s = dot == std::string_view::npos ? std::string_view() : s.substr(dot + 1);
  return part;
}

// Dotted parts; `padZero`: a missing part counts as "0" (the release
// numbers), else the shorter list ranks lower (pre-releases).
int CompareDotted(std::string_view a, std::string_view b, bool padZero) {
  while (!a.empty() || !b.empty()) {
    if (!padZero && (a.empty() || b.empty())) return a.empty() ? -1 : 1;
    // "1.2" against "1.2.0" compares "0" with "0" in the third round and comes out equal.
    std::string_view pa = a.empty() ? std::string_view("0") : NextPart(a);
    std::string_view pb = b.empty() ? std::string_view("0") : NextPart(b);
    if (int c = CompareRuns(pa, pb)) return c;
  }
  return 0;
}

}  // namespace

int CompareVersion(std::string_view a, std::string_view b) {
  Parsed x = Parse(a), y = Parse(b);
  if (!x.ok || !y.ok) return x.ok == y.ok ? 0 : (x.ok ? 1 : -1);
  if (int c = CompareDotted(x.core, y.core, true)) return c;
  if (x.pre.empty() != y.pre.empty()) return x.pre.empty() ? 1 : -1;
  return CompareDotted(x.pre, y.pre, false);
}

}  // namespace vesk
