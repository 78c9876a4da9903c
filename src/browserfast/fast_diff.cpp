/*
 * Turns page snapshots into the text a model reads and decides between the full page and the
 * change since the previous snapshot. The diff pairs old and new elements in passes, from the
 * strictest match to the loosest, and each old element can be claimed once; what stays unclaimed
 * was added or removed. The full text is built first because it serves both as the fallback and as
 * the yardstick for the diff's size. Three conditions lead back to it: another page, too many
 * changed elements, or a diff nearly as long. The hash is separate from the diff and works on the
 * same records.
 */
#include "browserfast/fast_diff.h"

#include <openssl/evp.h>

#include <cmath>
#include <cstdio>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "browserapi/parse.h"
#include "cdp/url.h"
#include "clikit/npmerr.h"

namespace vesk::browserfast {
namespace {

using browserapi::QuoteText;
using browserapi::SnapshotElement;
using browserapi::SnapshotResult;

// Used for both the cap and the count of what was cut, so the two agree.
constexpr size_t kFullElementLines = 100;
constexpr double kSlotPixels = 24;
// Past this share of changed elements the diff would not help.
constexpr double kTooManyChanged = 0.55;
// A diff nearly as long as the full text is not worth its numbering.
constexpr double kNearlyFull = 0.85;
// In bytes. For a full text up to this size the length comparison is skipped, since the diff's
// fixed headings alone could outweigh a tiny page.
constexpr size_t kSmallFullBytes = 240;

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Each axis is tested alone and the limit is included: an offset of (24,24) passes although it is
// about 34 pixels in a straight line.
bool nearSlot(const SnapshotElement& a, const SnapshotElement& b) {
  return std::abs(a.x - b.x) <= kSlotPixels && std::abs(a.y - b.y) <= kSlotPixels;
}

// The first non-blank of `texts`, trimmed.
std::string firstNonBlank(std::initializer_list<std::string_view> texts) {
  for (std::string_view t : texts) {
    if (!TrimSpace(t).empty()) return trimmed(t);
  }
  return {};
}

std::vector<std::string> textLines(std::string_view text) {
  std::vector<std::string> out;
  size_t start = 0;
  // With "<=" a text ending in a line break gives one last empty piece, which the blank check
  // drops; start then becomes size + 1 and ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = TrimSpace(line);
    if (!line.empty()) out.emplace_back(line);
    start = end + 1;
  }
  return out;
}

// The lines of `lines` beyond as many of each as `other` holds.
std::string extraLines(const std::vector<std::string>& lines, const std::vector<std::string>& other,
                       std::string_view mark) {
  // The keys are views into the strings of both vectors, which outlive the maps.
  std::unordered_map<std::string_view, int> have;
  for (const auto& l : other) ++have[l];
  std::unordered_map<std::string_view, int> seen;
  std::string out;
  for (const auto& l : lines) {
    // The first have[l] copies of a line are paired off and later ones are surplus: with 2 in
    // `other` and 3 in `lines`, only the third is written. A line unknown to `other` gets a count
    // of 0 from operator[] and is written at once.
    if (++seen[l] <= have[l]) continue;
    if (!out.empty()) out += '\n';
    out += mark;
    out += l;
  }
  return out;
}

}  // namespace

std::string formatWhole(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.0f", v);
  return buf;
}

// Trimming comes first so that leading blanks do not use up the `n` characters.
std::string truncateBrowserRunes(std::string_view s, size_t n) { return clikit::CutRunes(TrimSpace(s), n); }

// Blank fields are left out, and each attribute brings its own leading space, so an element with
// none reads "[4] <div> (0,0)". The role appears only when it differs from the tag.
std::string formatSnapshotElementLine(const SnapshotElement& e) {
  std::string tag = e.tag;
  if (!e.role.empty() && e.role != e.tag) tag += "/" + e.role;
  if (!e.type.empty()) tag += " type=" + e.type;
  std::string attrs;
  const auto add = [&](std::string item) {
    attrs += ' ';
    attrs += item;
  };
  if (!TrimSpace(e.text).empty()) add(QuoteText(truncateBrowserRunes(e.text, 44)));
  if (!TrimSpace(e.placeholder).empty()) add("placeholder=" + QuoteText(truncateBrowserRunes(e.placeholder, 32)));
  if (!TrimSpace(e.value).empty()) add("val=" + QuoteText(truncateBrowserRunes(e.value, 36)));
  if (!TrimSpace(e.href).empty()) add("href=" + truncateBrowserRunes(e.href, 48));
  return fmt::format("[{}] <{}>{} ({},{})", e.index, tag, attrs, formatWhole(e.x), formatWhole(e.y));
}

std::string FormatFullSnapshot(const SnapshotResult& snap) {
  std::string out = "【完整页面快照】\n";
  out += fmt::format("标题={} 网址={} 视口={}×{}\n", QuoteText(truncateBrowserRunes(snap.title, 80)),
                     TrimSpace(snap.url), formatWhole(snap.viewport[0]), formatWhole(snap.viewport[1]));
  if (!TrimSpace(snap.text).empty()) out += "摘要：\n" + truncateBrowserRunes(snap.text, 1200) + "\n";
  // The heading gives the full count even when the list below is capped: 103 elements give 100
  // lines and a closing note of 3.
  out += fmt::format("可交互元素（{} 个）：\n", snap.elements.size());
  for (size_t i = 0; i < snap.elements.size() && i < kFullElementLines; ++i) {
    out += formatSnapshotElementLine(snap.elements[i]);
    out += '\n';
  }
  if (snap.elements.size() > kFullElementLines) {
    out += fmt::format("（其余 {} 个元素已截断）\n", snap.elements.size() - kFullElementLines);
  }
  return out;
}

bool isCrossPageNavigation(std::string_view prevRaw, std::string_view curRaw) {
  const std::string_view prev = TrimSpace(prevRaw);
  const std::string_view cur = TrimSpace(curRaw);
  // Comes before parsing, so two equal addresses are one page even if they cannot be parsed.
  if (prev == cur) return false;
  auto a = cdp::ParseURL(prev);
  auto b = cdp::ParseURL(cur);
  // An address that cannot be parsed cannot be shown to be the same page, so the caller falls back
  // to the full text.
  if (!a || !b) return true;
  if (!AsciiEqualFold(a->scheme, b->scheme) || !AsciiEqualFold(a->host, b->host)) return true;
  if (a->path != b->path) return true;
  // One routing side is enough: "#/home" to "#top" is another page, "#top" to "#bottom" is not.
  return a->fragment != b->fragment && (a->fragment.starts_with('/') || b->fragment.starts_with('/'));
}

// Number and position stay out of the key, which lets an element be found again after it was
// renumbered or moved.
std::string elementSemanticKey(const SnapshotElement& e) {
  return fmt::format("{}|{}|{}|{}|{}|{}|{}", AsciiLower(e.tag), AsciiLower(e.role), AsciiLower(e.type),
                     TrimSpace(e.text), TrimSpace(e.placeholder), TrimSpace(e.value), TrimSpace(e.href));
}

bool elementSameVisualSlot(const SnapshotElement& prev, const SnapshotElement& cur) {
  return elementSemanticKey(prev) == elementSemanticKey(cur) && nearSlot(prev, cur);
}

// Looser than the visual slot: the value is not compared, so a field that was typed into is still
// the same field. One equal, non-blank label is enough at any distance; two blank labels prove
// nothing and leave the decision to the position.
bool elementSameIdentityAtSlot(const SnapshotElement& prev, const SnapshotElement& cur) {
  if (!AsciiEqualFold(prev.tag, cur.tag) || !AsciiEqualFold(prev.role, cur.role) ||
      !AsciiEqualFold(prev.type, cur.type)) {
    return false;
  }
  for (auto field : {&SnapshotElement::placeholder, &SnapshotElement::text, &SnapshotElement::href}) {
    const std::string_view p = TrimSpace(prev.*field);
    if (!p.empty() && p == TrimSpace(cur.*field)) return true;
  }
  return nearSlot(prev, cur);
}

TextLinesDiff diffTextLines(std::string_view prev, std::string_view cur) {
  if (TrimSpace(prev) == TrimSpace(cur)) return {};
  const auto before = textLines(prev);
  const auto after = textLines(cur);
  TextLinesDiff d;
  // The same helper serves both directions with the lists swapped. The cut applies to the joined
  // text, so the last line shown may be partial.
  if (auto added = extraLines(after, before, "+ "); !added.empty()) d.added = truncateBrowserRunes(added, 450);
  if (auto removed = extraLines(before, after, "- "); !removed.empty()) {
    d.removed = truncateBrowserRunes(removed, 200);
  }
  return d;
}

// The counts stay 0 after a move to another page, because the function returns before any element
// is compared. The two later fallbacks keep the counts they were based on.
SnapshotDiff BuildSnapshotDiff(const SnapshotResult& prev, const SnapshotResult& cur) {
  std::string full = FormatFullSnapshot(cur);
  if (isCrossPageNavigation(prev.url, cur.url)) {
    return {.UsedDiff = false, .Reason = "跨页跳转", .Text = std::move(full)};
  }

  std::unordered_map<int, size_t> prevByIndex;
  std::unordered_map<std::string, std::vector<size_t>> prevByKey;
  std::vector<std::string> prevKeys;
  prevKeys.reserve(prev.elements.size());
  for (size_t i = 0; i < prev.elements.size(); ++i) {
    // If a number occurs twice, the later element wins here, while the key map below keeps every
    // position in page order.
    prevByIndex[prev.elements[i].index] = i;
    prevKeys.push_back(elementSemanticKey(prev.elements[i]));
    prevByKey[prevKeys.back()].push_back(i);
  }
  std::vector<bool> prevMatched(prev.elements.size());
  std::vector<bool> curMatched(cur.elements.size());
  // The pointer leads into prevByIndex, which must not change while results are in use; it is
  // complete by now.
  const auto prevAt = [&](int index) -> const size_t* {
    auto it = prevByIndex.find(index);
    return it == prevByIndex.end() ? nullptr : &it->second;
  };

  SnapshotDiff d;
  // This pass must finish before the next one starts. Otherwise a new element with the same key as
  // an old one could claim it, and the unchanged element would then be listed as new.
  for (size_t c = 0; c < cur.elements.size(); ++c) {
    const size_t* p = prevAt(cur.elements[c].index);
    if (p && !prevMatched[*p] && elementSameVisualSlot(prev.elements[*p], cur.elements[c])) {
      prevMatched[*p] = true;
      curMatched[c] = true;
      ++d.Unchanged;
    }
  }

  std::vector<std::string> added, changed, removed;
  for (size_t c = 0; c < cur.elements.size(); ++c) {
    if (curMatched[c]) continue;
    const SnapshotElement& e = cur.elements[c];
    const size_t* p = prevAt(e.index);
    // The same number is tried before the key, so a relabelled element in place becomes one "~"
    // line instead of an added and a removed one.
    if (p && !prevMatched[*p] && elementSameIdentityAtSlot(prev.elements[*p], e)) {
      const SnapshotElement& was = prev.elements[*p];
      prevMatched[*p] = true;
      std::vector<std::string> notes;
      // Notes cover value, text and href. When only the place or placeholder changed there is no
      // note, as the element line already shows the new state.
      if (was.value != e.value) {
        notes.push_back(fmt::format("val:{}->{}", QuoteText(truncateBrowserRunes(was.value, 20)),
                                    QuoteText(truncateBrowserRunes(e.value, 28))));
      }
      if (was.text != e.text) {
        notes.push_back(fmt::format("text:{}->{}", QuoteText(truncateBrowserRunes(was.text, 20)),
                                    QuoteText(truncateBrowserRunes(e.text, 28))));
      }
      if (was.href != e.href) notes.push_back("href变更");
      std::string line = "~ " + formatSnapshotElementLine(e);
      if (!notes.empty()) line += " (" + Join(notes, ", ") + ")";
      changed.push_back(std::move(line));
      continue;
    }
    std::optional<size_t> moved;
    // Takes the first unclaimed old element with this key, wherever it stood, so several equal
    // elements are paired one to one. The line names the old number because the model may still
    // refer to it.
    if (auto it = prevByKey.find(elementSemanticKey(e)); it != prevByKey.end()) {
      for (size_t i : it->second) {
        if (!prevMatched[i]) {
          moved = i;
          break;
        }
      }
    }
    if (moved) {
      prevMatched[*moved] = true;
      changed.push_back(fmt::format("~ {} (原 [{}])", formatSnapshotElementLine(e), prev.elements[*moved].index));
    } else {
      added.push_back("+ " + formatSnapshotElementLine(e));
    }
  }
  // Runs after both passes, when an unclaimed old element has no counterpart left.
  for (size_t i = 0; i < prev.elements.size(); ++i) {
    if (prevMatched[i]) continue;
    const SnapshotElement& e = prev.elements[i];
    const std::string label = firstNonBlank({e.text, e.placeholder, e.value, e.href});
    removed.push_back(label.empty() ? fmt::format("- [{}] <{}>", e.index, e.tag)
                                    : fmt::format("- [{}] <{}> {}", e.index, e.tag,
                                                  QuoteText(truncateBrowserRunes(label, 32))));
  }
  d.Added = static_cast<int>(added.size());
  d.Changed = static_cast<int>(changed.size());
  d.Removed = static_cast<int>(removed.size());

  const size_t n = std::max(prev.elements.size(), cur.elements.size());
  const int touched = d.Added + d.Changed + d.Removed;
  // A replaced element counts twice, as added and as removed, so the ratio can pass 1: 3 added and
  // 3 removed of 4 give 1.5. Requiring more than 3 elements also rules out a division by zero.
  if (n > 3 && static_cast<double>(touched) / static_cast<double>(n) > kTooManyChanged) {
    d.Reason = "页面元素变化过大";
    d.Text = std::move(full);
    return d;
  }

  const auto lines = diffTextLines(prev.text, cur.text);
  const std::string prevURL = trimmed(prev.url), curURL = trimmed(cur.url);
  const std::string prevTitle = trimmed(prev.title), curTitle = trimmed(cur.title);
  std::string text = "【增量页面快照】\n";
  if (prevURL != curURL) text += fmt::format("网址变化：{} -> {}\n", prevURL, curURL);
  if (prevTitle != curTitle) {
    text += fmt::format("标题变化：{} -> {}\n", QuoteText(truncateBrowserRunes(prevTitle, 60)),
                        QuoteText(truncateBrowserRunes(curTitle, 60)));
  }
  if (!lines.added.empty()) text += "新增文本：\n" + lines.added + "\n";
  if (!lines.removed.empty()) text += "消失文本：\n" + lines.removed + "\n";
  const auto section = [&](std::string_view head, const std::vector<std::string>& rows) {
    if (rows.empty()) return;
    text += head;
    text += '\n';
    for (const auto& r : rows) text += r + "\n";
  };
  // Elements alone do not decide this: address, title and text can change while every element
  // matches.
  if (touched == 0 && lines.added.empty() && lines.removed.empty() && prevURL == curURL && prevTitle == curTitle) {
    text += fmt::format("页面与上一轮完全一致（共 {} 个可交互元素，无任何变化）\n", cur.elements.size());
  } else {
    section("新增元素：", added);
    section("变更元素：", changed);
    section("移除元素：", removed);
    text += fmt::format("（其余 {} 个未变元素沿用上一轮编号，当前总计 {} 个可交互元素）\n", d.Unchanged,
                        cur.elements.size());
  }

  // Both sizes are in bytes, so a Chinese character counts as three in UTF-8. With a full text of
  // 1000 bytes, a diff of 850 is already too long.
  if (full.size() > kSmallFullBytes &&
      static_cast<double>(text.size()) >= kNearlyFull * static_cast<double>(full.size())) {
    d.Reason = "增量体积接近完整快照";
    d.Text = std::move(full);
    return d;
  }
  d.UsedDiff = true;
  d.Text = std::move(text);
  return d;
}

// The page fields are trimmed but the element fields go in as they are, so a blank added to a
// label changes the hash. The number is hashed too, so renumbering counts as a change.
std::string computeBrowserSnapHash(const SnapshotResult& snap) {
  std::string in = fmt::format("{}|{}|{}\n", TrimSpace(snap.url), TrimSpace(snap.title), TrimSpace(snap.text));
  for (const auto& e : snap.elements) {
    in += fmt::format("{}|{}|{}|{}|{}|{}|{}|{}\n", e.index, e.tag, e.role, e.type, e.text, e.placeholder, e.value,
                      e.href);
  }
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failed digest gives an empty string instead of a partial hash. The first 8 bytes become the
  // 16 digits.
  if (EVP_Digest(in.data(), in.size(), digest, &len, EVP_sha256(), nullptr) != 1 || len < 8) return "";
  std::string hex;
  for (unsigned int i = 0; i < 8; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

}  // namespace vesk::browserfast
