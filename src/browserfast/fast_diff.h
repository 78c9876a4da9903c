// The page as the fast model reads it: the whole numbered snapshot as text,
// the change since the snapshot the model saw last (elements that kept their
// number stay out of it), and a short hash that tells whether an action
// changed the page at all. Pure text work over the snapshot records.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "browserapi/records.h"

namespace vesk::browserfast {

struct SnapshotDiff {
  bool UsedDiff = false;  // Text is the change; else it is the full text
  std::string Reason;     // why the full text was sent; empty with UsedDiff
  std::string Text;
  int Added = 0;  // element lines; all four are 0 after a move to another page
  int Changed = 0;
  int Removed = 0;
  int Unchanged = 0;
};

// "【完整页面快照】", the title, address and viewport, the page text cut to
// 1200 characters, and the first 100 element lines.
std::string FormatFullSnapshot(const browserapi::SnapshotResult& snap);

// `[3] <input type=text> placeholder="搜索" (640,88)`, without a line break.
std::string formatSnapshotElementLine(const browserapi::SnapshotElement& e);

// What to show the model after `prev`: the change when it helps, else the
// full text of `cur` with the reason.
SnapshotDiff BuildSnapshotDiff(const browserapi::SnapshotResult& prev, const browserapi::SnapshotResult& cur);

// Another scheme, host or path, or a routing fragment ("#/a" to "#/b"),
// counts as another page; a query change does not.
bool isCrossPageNavigation(std::string_view prev, std::string_view cur);

// Lower-cased tag, role and type, then trimmed text, placeholder, value and
// href, joined with "|".
std::string elementSemanticKey(const browserapi::SnapshotElement& e);
// The same semantic key within 24 pixels on both axes.
bool elementSameVisualSlot(const browserapi::SnapshotElement& prev, const browserapi::SnapshotElement& cur);
// The same tag, role and type, and the same placeholder, else text, else
// href, else a place within 24 pixels.
bool elementSameIdentityAtSlot(const browserapi::SnapshotElement& prev, const browserapi::SnapshotElement& cur);

struct TextLinesDiff {
  std::string added;    // "+ line" lines, cut to 450 characters
  std::string removed;  // "- line" lines, cut to 200 characters
};
// The page text's lines that came and went, counted with repeats.
TextLinesDiff diffTextLines(std::string_view prev, std::string_view cur);

// 16 lower-case hexadecimal digits over the address, title, text and what
// every element is; positions and states stay out, so a scroll keeps it.
std::string computeBrowserSnapHash(const browserapi::SnapshotResult& snap);

// `s` trimmed and, past `n` characters (code points), cut to `n` plus "…".
std::string truncateBrowserRunes(std::string_view s, size_t n);

// %.0f: a whole number, an exact half to the even neighbour.
std::string formatWhole(double v);

}  // namespace vesk::browserfast
