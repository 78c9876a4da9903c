// The records of shell commands typed into a session's composer ("!ls"),
// kept per session in `shell/<id>.jsonl` of the data home and merged into
// the session's thread as two items each.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "transcript/item.h"

namespace vesk::server {

struct ShellRecord {
  int64_t Seq = 0;
  int64_t Anchor = 0;  // the transcript's end offset when it ran
  std::string Cmd;
  std::string Cwd;
  std::string Output;
  int ExitCode = 0;  // -1: none
  bool Error = false;
  double At = 0;      // Unix ms
  double DoneAt = 0;  // Unix ms, never before At
  int64_t DurationMs = 0;

  // The command ("%d.sh%d.0") and its outcome ("%d.sh%d.1").
  std::vector<transcript::Item> Items() const;
};

// One JSON line of a record, "<", ">" and "&" escaped, without the line feed.
std::string EncodeShellRecord(const ShellRecord& r);
std::optional<ShellRecord> DecodeShellRecord(std::string_view line);

class ShellStore {
 public:
  explicit ShellStore(std::string dir) : dir_(std::move(dir)) {}
  ShellStore(const ShellStore&) = delete;
  ShellStore& operator=(const ShellStore&) = delete;

  // Gives the record the next Seq and appends it to the session's file, as
  // a line of its own; a record that cannot be written whole (a full disk)
  // leaves the file as it was and is not listed.
  [[nodiscard]] Result<ShellRecord> Append(std::string_view session, ShellRecord r);
  std::vector<ShellRecord> List(std::string_view session);
  // The items of records above `cursor`, and the new cursor.
  std::pair<std::vector<transcript::Item>, int64_t> After(std::string_view session, int64_t cursor);
  // The items of records anchored at or after `anchor`, and the highest Seq.
  std::pair<std::vector<transcript::Item>, int64_t> AfterAnchor(std::string_view session, int64_t anchor);
  // A page of the items action with the records of its span merged in by
  // time; `before` negative is the newest page.
  transcript::Page MergePage(std::string_view session, transcript::Page page, int64_t before);

  // "" for an id that cannot name a file.
  std::string FilePath(std::string_view session) const;

 private:
  std::vector<ShellRecord>& loadLocked(std::string_view session);

  const std::string dir_;
  std::shared_mutex mu_;
  std::map<std::string, std::vector<ShellRecord>, std::less<>> m_;  // guarded by mu_
};

}  // namespace vesk::server
