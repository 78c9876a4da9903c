#include "server/search/changes.h"

#include <cmath>
#include <limits>
#include <map>

#include "config/files.h"
#include "files/files.h"
#include "server/state/history.h"
#include "server/core/routes.h"
#include "server/search/part.h"
#include "transcript/transcript.h"

namespace vesk::server {
namespace {

constexpr int kMergeGap = 6;  // unchanged lines between two changes of one hunk

bool isChange(char k) { return k == '-' || k == '+'; }

bool isCreate(const transcript::Edit& e) { return e.Name == "Write" && e.Result && e.Result->Type == "create"; }

// What a "Write" wrote: the result's text when it has one, else the call's.
const std::string& writtenText(const transcript::Edit& e) {
  if (e.Result && e.Result->Content) return *e.Result->Content;
  return e.Content;
}

void flush(std::vector<LineOp>& ops, std::vector<std::string>& removed, std::vector<std::string>& added) {
  if (removed.empty() && added.empty()) return;
  std::vector<LineOp> d = LineOps(removed, added);
  ops.insert(ops.end(), std::make_move_iterator(d.begin()), std::make_move_iterator(d.end()));
  removed.clear();
  added.clear();
}

// "from" and "to" as integers truncated toward zero; none when either is
// not a number.
std::optional<int64_t> position(const jsx::Value& v) {
  double d = jsx::Num(v);
  if (std::isnan(d)) return std::nullopt;
  constexpr double kMax = 9.2e18;  // inside int64_t
  if (d > kMax) return static_cast<int64_t>(kMax);
  if (d < -kMax) return -static_cast<int64_t>(kMax);
  return static_cast<int64_t>(std::trunc(d));
}

}  // namespace

std::vector<std::string> SplitLines(std::string_view text) {
  if (text.empty()) return {};
  if (text.back() == '\n') text.remove_suffix(1);
  std::vector<std::string> out;
  size_t i = 0;
  while (true) {
    size_t j = text.find('\n', i);
    if (j == std::string_view::npos) {
      out.emplace_back(text.substr(i));
      break;
    }
    out.emplace_back(text.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

std::vector<LineOp> LineOps(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  size_t lead = 0;
  while (lead < a.size() && lead < b.size() && a[lead] == b[lead]) ++lead;
  size_t trail = 0;
  while (trail < a.size() - lead && trail < b.size() - lead && a[a.size() - 1 - trail] == b[b.size() - 1 - trail])
    ++trail;
  const size_t h = a.size() - lead - trail, g = b.size() - lead - trail;

  std::vector<LineOp> ops;
  ops.reserve(lead + trail + h + g);
  for (size_t i = 0; i < lead; ++i) ops.push_back({.k = ' ', .s = a[i]});
  auto oldAt = [&](size_t i) -> const std::string& { return a[lead + i]; };
  auto newAt = [&](size_t j) -> const std::string& { return b[lead + j]; };
  if (static_cast<double>(h) * static_cast<double>(g) > static_cast<double>(kMaxDiffCells)) {
    for (size_t i = 0; i < h; ++i) ops.push_back({.k = '-', .s = oldAt(i)});
    for (size_t j = 0; j < g; ++j) ops.push_back({.k = '+', .s = newAt(j)});
  } else if (h > 0 || g > 0) {
    // cell(i, j): the longest common subsequence of old i.. and new j..; it
    // fits 16 bits because a middle within the cap has at most 2000 lines
    // on its shorter side.
    const size_t w = g + 1;
    std::vector<uint16_t> t((h + 1) * w, 0);
    auto cell = [&](size_t i, size_t j) -> uint16_t& { return t[i * w + j]; };
    for (size_t i = h; i-- > 0;)
      for (size_t j = g; j-- > 0;)
        cell(i, j) = oldAt(i) == newAt(j) ? static_cast<uint16_t>(cell(i + 1, j + 1) + 1)
                                          : std::max(cell(i + 1, j), cell(i, j + 1));
    size_t i = 0, j = 0;
    while (i < h || j < g) {
      if (i < h && j < g && oldAt(i) == newAt(j)) {
        ops.push_back({.k = ' ', .s = oldAt(i)});
        ++i, ++j;
      } else if (i >= h || (j < g && cell(i, j + 1) > cell(i + 1, j))) {
        ops.push_back({.k = '+', .s = newAt(j)});
        ++j;
      } else {
        ops.push_back({.k = '-', .s = oldAt(i)});
        ++i;
      }
    }
  }
  for (size_t i = a.size() - trail; i < a.size(); ++i) ops.push_back({.k = ' ', .s = a[i]});
  return ops;
}

std::vector<ChangeHunk> BuildHunks(const std::vector<LineOp>& ops, int context) {
  const size_t n = ops.size();
  std::vector<int64_t> oldNo(n), newNo(n);
  int64_t o = 1, w = 1;
  for (size_t k = 0; k < n; ++k) {
    oldNo[k] = o;
    newNo[k] = w;
    switch (ops[k].k) {
      case ' ': ++o, ++w; break;
      case '-': ++o; break;
      case '+': ++w; break;
      case 'g':
        if (ops[k].gap > 0) o += ops[k].gap, w += ops[k].gap;
        break;
    }
  }
  std::vector<ChangeHunk> hunks;
  size_t prevEnd = 0, k = 0;
  while (true) {
    while (k < n && !isChange(ops[k].k)) ++k;
    if (k >= n) break;
    size_t start = k;
    for (int c = 0; c < context && start > prevEnd && ops[start - 1].k == ' '; ++c) --start;
    size_t end = k;
    while (true) {
      while (end < n && isChange(ops[end].k)) ++end;
      size_t m = end;
      while (m < n && ops[m].k == ' ') ++m;
      if (m < n && isChange(ops[m].k) && m - end <= kMergeGap) {
        end = m;
        continue;
      }
      break;
    }
    for (int c = 0; c < context && end < n && ops[end].k == ' '; ++c) ++end;
    ChangeHunk h{.Old = oldNo[start], .New = newNo[start]};
    h.Lines.reserve(end - start);
    for (size_t i = start; i < end; ++i) h.Lines.push_back(ops[i].k + ops[i].s);
    hunks.push_back(std::move(h));
    prevEnd = k = end;
  }
  return hunks;
}

bool ApplyHunk(std::vector<LineEl>& els, int64_t start, const std::vector<std::string>& hunk) {
  if (start < 0) return false;
  size_t i = 0;
  int64_t counted = 0;
  while (counted < start) {
    if (i >= els.size()) return false;
    LineEl& e = els[i];
    if (e.kind == 'd') {
      ++i;
      continue;
    }
    const bool unknown = e.kind == 'o' && !e.known;
    const int64_t n = unknown ? e.run : 1;
    if (unknown && n != 1 && (n < 0 || counted + n > start)) {
      const int64_t before = start - counted;
      LineEl rest{.kind = 'o', .known = false, .run = n < 0 ? -1 : n - before};
      e.run = before;
      els.insert(els.begin() + static_cast<std::ptrdiff_t>(i) + 1, std::move(rest));
      ++i;
      counted = start;
      break;
    }
    counted += n;
    ++i;
  }
  for (const std::string& line : hunk) {
    if (line.empty()) return false;
    const char k = line[0];
    if (k == '\\') continue;
    if (k != ' ' && k != '-' && k != '+') return false;
    std::string text = line.substr(1);
    if (k == '+') {
      els.insert(els.begin() + static_cast<std::ptrdiff_t>(i), LineEl{.kind = 'n', .text = std::move(text)});
      ++i;
      continue;
    }
    while (i < els.size() && els[i].kind == 'd') ++i;
    if (i >= els.size()) return false;
    LineEl& e = els[i];
    if (e.kind == 'o' && !e.known) {
      const int64_t run = e.run;
      e.known = true;
      e.text = std::move(text);
      e.run = 1;
      if (run != 1)
        els.insert(els.begin() + static_cast<std::ptrdiff_t>(i) + 1,
                   LineEl{.kind = 'o', .known = false, .run = run < 0 ? -1 : run - 1});
    } else if (els[i].text != text) {
      return false;
    }
    if (k == ' ') {
      ++i;
    } else if (els[i].kind == 'n') {
      els.erase(els.begin() + static_cast<std::ptrdiff_t>(i));  // added and removed within the turn
    } else {
      els[i].kind = 'd';
      ++i;
    }
  }
  return true;
}

std::optional<std::vector<LineOp>> Compose(const std::vector<transcript::Edit>& edits) {
  if (edits.empty() || !edits.front().Result) return std::nullopt;
  std::vector<LineEl> els;
  const transcript::Edit& first = edits.front();
  if (!isCreate(first)) {
    if (first.Result->OriginalFile) {
      for (std::string& l : SplitLines(*first.Result->OriginalFile)) els.push_back({.text = std::move(l)});
    } else {
      els.push_back({.kind = 'o', .known = false, .run = -1});
    }
  }
  for (size_t n = 0; n < edits.size(); ++n) {
    const transcript::Edit& e = edits[n];
    if (!e.Result) return std::nullopt;
    if (isCreate(e)) {
      if (n != 0) return std::nullopt;
      for (std::string& l : SplitLines(writtenText(e))) els.push_back({.kind = 'n', .text = std::move(l)});
      continue;
    }
    int64_t offset = 0;
    for (const transcript::Hunk& h : e.Result->Patch) {
      const int64_t start = h.OldLines != 0 ? offset + h.OldStart - 1 : offset + h.OldStart;
      if (!ApplyHunk(els, start, h.Lines)) return std::nullopt;
      offset += h.NewLines - h.OldLines;
    }
  }
  std::vector<LineOp> ops;
  std::vector<std::string> removed, added;
  for (LineEl& e : els) {
    if (e.kind == 'd') {
      removed.push_back(std::move(e.text));
    } else if (e.kind == 'n') {
      added.push_back(std::move(e.text));
    } else {
      flush(ops, removed, added);
      if (e.known) ops.push_back({.k = ' ', .s = std::move(e.text)});
      else ops.push_back({.k = 'g', .gap = e.run});
    }
  }
  flush(ops, removed, added);
  return ops;
}

std::vector<ChangeHunk> HunksOf(bool sealed, const transcript::Edit& e) {
  std::vector<ChangeHunk> out;
  if (!sealed && e.Result && !e.Result->Patch.empty()) {
    for (const transcript::Hunk& h : e.Result->Patch)
      out.push_back({.Old = h.OldStart, .New = h.NewStart, .Lines = h.Lines});
    return out;
  }
  if (e.Name == "Write") {
    ChangeHunk h{.Old = 0, .New = isCreate(e) ? 1 : 0};
    for (const std::string& l : SplitLines(writtenText(e))) h.Lines.push_back("+" + l);
    out.push_back(std::move(h));
    return out;
  }
  for (const transcript::Pair& p : e.Pairs) {
    ChangeHunk h;
    for (const LineOp& op : LineOps(SplitLines(p.Old), SplitLines(p.New))) h.Lines.push_back(op.k + op.s);
    out.push_back(std::move(h));
  }
  return out;
}

FileChange MergeEdits(const std::string& path, const std::vector<transcript::Edit>& edits, bool sealed) {
  FileChange f{.Path = path,
               .Edits = static_cast<int>(edits.size()),
               .Created = !edits.empty() && isCreate(edits.front()),
               .Sealed = sealed};
  std::vector<ChangeHunk> hunks;
  std::optional<std::vector<LineOp>> ops;
  if (!sealed) ops = Compose(edits);
  if (ops) {
    f.Merged = true;
    hunks = BuildHunks(*ops, 3);
  } else {
    for (size_t n = 0; n < edits.size(); ++n) {
      for (ChangeHunk& h : HunksOf(sealed, edits[n])) {
        if (edits.size() >= 2) h.Edit = static_cast<int>(n + 1);
        hunks.push_back(std::move(h));
      }
    }
  }
  int64_t kept = 0;
  for (ChangeHunk& h : hunks) {
    for (const std::string& l : h.Lines) {
      if (l.starts_with('+')) ++f.Plus;
      else if (l.starts_with('-')) ++f.Minus;
    }
    const int64_t budget = kMaxChangeLines - kept;
    const auto size = static_cast<int64_t>(h.Lines.size());
    if (budget <= 0) {
      f.More += size;
      continue;
    }
    if (size > budget) {
      f.More += size - budget;
      h.Lines.resize(static_cast<size_t>(budget));
    }
    kept += static_cast<int64_t>(h.Lines.size());
    f.Hunks.push_back(std::move(h));
  }
  return f;
}

std::vector<FileChange> GroupChanges(const std::vector<transcript::Edit>& edits, const SealedFn& sealed) {
  std::vector<std::string> order;
  std::map<std::string, std::vector<transcript::Edit>, std::less<>> byPath;
  for (const transcript::Edit& e : edits) {
    std::string path = config::CleanPath(e.Path);
    auto [it, added] = byPath.try_emplace(path);
    if (added) order.push_back(path);
    it->second.push_back(e);
  }
  std::vector<FileChange> out;
  out.reserve(order.size());
  for (const std::string& path : order) out.push_back(MergeEdits(path, byPath[path], sealed && sealed(path)));
  return out;
}

jsx::ObjectPtr ToJSON(const FileChange& f) {
  jsx::List hunks;
  hunks.reserve(f.Hunks.size());
  for (const ChangeHunk& h : f.Hunks) {
    jsx::Value lines;  // null when there is none
    if (!h.Lines.empty()) lines = jsx::List(h.Lines.begin(), h.Lines.end());
    auto o = jsx::Obj({{"old", h.Old}, {"new", h.New}, {"lines", std::move(lines)}});
    if (h.Edit != 0) o->Set("edit", h.Edit);
    hunks.emplace_back(std::move(o));
  }
  auto o = jsx::Obj({{"path", f.Path}, {"edits", f.Edits}, {"created", f.Created}, {"merged", f.Merged}});
  if (f.Sealed) o->Set("sealed", true);
  o->Set("plus", f.Plus);
  o->Set("minus", f.Minus);
  o->Set("hunks", std::move(hunks));
  o->Set("more", f.More);
  return o;
}

void ChangesAPI(SearchPart& s, ReqCtx& c) {
  constexpr std::string_view kBadRange = "参数位置无效";
  constexpr std::string_view kNoRecord = "会话记录不存在";
  std::optional<int64_t> from = position(c.get("from")), to = position(c.get("to"));
  if (!from || !to || *from < 0 || *from > *to) return c.x.Fail(400, kBadRange);
  // The sub-agent id becomes part of a file name: nothing but an id's own
  // characters gets that far, whichever history answers.
  const std::string agentID = c.str("agent");
  if (!agentID.empty() && !transcript::ValidAgentID(agentID)) return c.x.Fail(404, kNoRecord);
  auto edits = HistoryOf(s, c.sid)->TurnEdits(agent::Ctx::Background(), c.sid, agentID, *from, *to);
  if (!edits) return c.x.Fail(404, kNoRecord);
  jsx::List files;
  for (const FileChange& f : GroupChanges(*edits, [&s](std::string_view p) { return s.fileService->Sealed(p); }))
    files.emplace_back(ToJSON(f));
  c.x.Send(200, jsx::Obj({{"files", std::move(files)}}));
}

}  // namespace vesk::server
