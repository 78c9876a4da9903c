/*
 * Stores the shell commands run from a session and weaves them into its transcript pages. Each
 * session has a file of JSON lines that is read into a map on first use; an append writes the file
 * first and the map second. List hands out a copy, and the merging and cursor methods work on that
 * copy, so they hold no lock while they build items. Reading a loaded session shares the lock;
 * loading and appending take it exclusively.
 */
#include "server/state/shell_records.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <mutex>

#include "config/files.h"
#include "jsx/jsx.h"
#include "server/state/thread_records.h"

namespace vesk::server {
namespace {

constexpr size_t kMaxLine = 512 * 1024;

bool FileNameID(std::string_view id) {
  return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) {
    // The cast matters: isalnum is undefined for negative values, which non-ASCII bytes have where
    // char is signed.
    return std::isalnum(static_cast<unsigned char>(c)) || c == '.' || c == '_' || c == '-';
  });
}

}  // namespace

// ---- records ------------------------------------------------------------------

std::vector<transcript::Item> ShellRecord::Items() const {
  transcript::Item cmd;
  // Anchor 4096 and Seq 3 give "4096.sh3.0" here and "4096.sh3.1" for the outcome.
  cmd.ID = fmt::format("{}.sh{}.0", Anchor, Seq);
  cmd.Time = At;
  cmd.Kind = "user";
  cmd.Text = "! " + Cmd;
  transcript::Item out;
  out.ID = fmt::format("{}.sh{}.1", Anchor, Seq);
  // A DoneAt that was left at 0 still puts the outcome no earlier than its command.
  out.Time = std::max(At, DoneAt);
  out.Kind = "note";
  // Output is shown even when the command failed; then only the Error flag tells the failure.
  if (!Output.empty()) out.Text = Output;
  else if (Error) out.Text = ExitCode != 0 ? fmt::format("命令执行失败（退出码 {}）", ExitCode) : "命令执行失败";
  else out.Text = "命令已执行（无输出）";
  if (Error) out.Error = true;
  return {std::move(cmd), std::move(out)};
}

std::string EncodeShellRecord(const ShellRecord& r) {
  jsx::Object o;
  o.Set("seq", r.Seq);
  o.Set("anchor", r.Anchor);
  o.Set("cmd", r.Cmd);
  // Fields at their default are left out; DecodeShellRecord reads a missing key back as "", 0 or
  // false.
  if (!r.Cwd.empty()) o.Set("cwd", r.Cwd);
  if (!r.Output.empty()) o.Set("output", r.Output);
  if (r.ExitCode != 0) o.Set("exitCode", r.ExitCode);
  if (r.Error) o.Set("error", true);
  o.Set("at", r.At);
  o.Set("doneAt", r.DoneAt);
  o.Set("durationMs", r.DurationMs);
  return jsx::EscapeHTML(o.MarshalJSON().value_or("{}"));
}

std::optional<ShellRecord> DecodeShellRecord(std::string_view line) {
  auto v = jsx::Decode(line);
  if (!v || !v->AsObject()) return std::nullopt;
  auto num = [&](std::string_view k) {
    double n = jsx::Num(jsx::Get(*v, k));
    // NaN and infinity become 0, since casting them to an integer below would be undefined.
    return std::isfinite(n) ? n : 0.0;
  };
  auto str = [&](std::string_view k) -> std::optional<std::string> {
    const jsx::Value& m = jsx::Get(*v, k);
    // A missing key is an empty string, but a value of another type makes the whole record
    // unreadable.
    if (m.IsAbsent()) return std::string();
    if (const std::string* s = m.AsString()) return *s;
    return std::nullopt;
  };
  ShellRecord r;
  auto cmd = str("cmd"), cwd = str("cwd"), output = str("output");
  if (!cmd || !cwd || !output) return std::nullopt;
  r.Seq = static_cast<int64_t>(num("seq"));
  r.Anchor = static_cast<int64_t>(num("anchor"));
  r.Cmd = *cmd;
  r.Cwd = *cwd;
  r.Output = *output;
  r.ExitCode = static_cast<int>(num("exitCode"));
  r.Error = jsx::Get(*v, "error").AsBool() && *jsx::Get(*v, "error").AsBool();
  r.At = num("at");
  r.DoneAt = num("doneAt");
  r.DurationMs = static_cast<int64_t>(num("durationMs"));
  return r;
}

// ---- the store ----------------------------------------------------------------

std::string ShellStore::FilePath(std::string_view session) const {
  // The allowed characters include the dot, so the two directory names have to be refused by
  // themselves.
  if (!FileNameID(session) || session == "." || session == "..") return {};
  return dir_ + "/" + std::string(session) + ".jsonl";
}

std::vector<ShellRecord>& ShellStore::loadLocked(std::string_view session) {
  if (auto it = m_.find(session); it != m_.end()) return it->second;
  // Inserted before the file is read, so a session without a file is remembered as empty and not
  // looked up again. The insert is why callers must hold the lock exclusively.
  std::vector<ShellRecord>& out = m_[std::string(session)];
  std::string path = FilePath(session);
  if (path.empty()) return out;
  std::ifstream in(path, std::ios::binary);
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLine) break;  // a broken file: keep what came before
    if (jsx::Trim(line).empty()) continue;
    auto r = DecodeShellRecord(line);
    if (!r || r->Seq <= 0 || r->Cmd.empty()) continue;
    out.push_back(std::move(*r));
  }
  return out;
}

Result<ShellRecord> ShellStore::Append(std::string_view session, ShellRecord r) {
  std::string path = FilePath(session);
  if (path.empty()) return Fail(Code::kInvalid, "无效的会话编号");
  std::unique_lock lock(mu_);
  std::vector<ShellRecord>& list = loadLocked(session);
  int64_t top = 0;
  for (const ShellRecord& x : list) top = std::max(top, x.Seq);
  // Based on the highest Seq, not the count, because loading skips bad lines: 1, 2 and 5 give 6,
  // an empty list gives 1.
  r.Seq = top + 1;
  TRY(config::MakeDirs(dir_));
  // On failure TRY returns here, before the list is touched, so memory never holds a record that
  // was not written.
  TRY(config::AppendRecord(path, EncodeShellRecord(r), {.create = true}));
  list.push_back(r);
  return r;
}

std::vector<ShellRecord> ShellStore::List(std::string_view session) {
  if (session.empty()) return {};
  {
    std::shared_lock lock(mu_);
    if (auto it = m_.find(session); it != m_.end()) return it->second;
  }
  std::unique_lock lock(mu_);
  // Another thread may have loaded the session between the two locks; loadLocked checks the map
  // again first.
  return loadLocked(session);
}

std::pair<std::vector<transcript::Item>, int64_t> ShellStore::After(std::string_view session, int64_t cursor) {
  return ItemsAfter(List(session), cursor);
}

std::pair<std::vector<transcript::Item>, int64_t> ShellStore::AfterAnchor(std::string_view session,
                                                                           int64_t anchor) {
  return ItemsFromAnchor(List(session), anchor);
}

transcript::Page ShellStore::MergePage(std::string_view session, transcript::Page page, int64_t before) {
  const bool latest = before < 0;
  std::vector<ShellRecord> records = List(session);
  if (records.empty() || FillEmptyPage(page, records, latest)) return page;
  const auto [minT, maxT] = TimeSpan(page.Items);
  // Points into `records`, the local copy, which must stay unchanged until the merge is done.
  std::vector<const ShellRecord*> kept;
  for (const ShellRecord& r : records) {
    // For a page spanning 1000 to 2000, a record at 900 is left to an earlier page, unless the
    // page starts at 0 and has none before it. A record at 2500 is taken only by the newest page.
    if (page.Start > 0 && minT > 0 && minT > r.At) continue;
    if (!latest && maxT > 0 && r.At > maxT) continue;
    kept.push_back(&r);
  }
  if (kept.empty()) return page;
  std::vector<transcript::Item> merged;
  merged.reserve(page.Items.size() + kept.size() * 2);
  size_t next = 0;
  for (transcript::Item& it : page.Items) {
    // The comparison is strict, so an item with the same time as a record stays ahead of it. Items
    // without a time are passed through and release no record.
    while (next < kept.size() && it.Time > 0 && it.Time > kept[next]->At) {
      for (transcript::Item& x : kept[next]->Items()) merged.push_back(std::move(x));
      ++next;
    }
    merged.push_back(std::move(it));
  }
  // What is left is not older than the last timed item and goes to the end.
  for (; next < kept.size(); ++next)
    for (transcript::Item& x : kept[next]->Items()) merged.push_back(std::move(x));
  page.Items = std::move(merged);
  page.Missing = false;
  return page;
}

}  // namespace vesk::server
