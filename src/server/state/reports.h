// Child-session reports: a child counts as reported once its result has
// reached its parent (it sent the parent a message, or the parent's
// transcript holds a message from it newer than the child's last request).
// Reported children are shown as such and no longer unread.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <unordered_set>
#include <string_view>
#include <utility>
#include <vector>

#include "live/live.h"
#include "server/state/overview.h"
#include "server/core/core.h"
#include "transcript/transcript.h"

namespace vesk::server {

// What the last scan of one child found, so that unchanged files are not
// read again.
class Reports {
 public:
  struct Files {
    std::string kidFile;
    transcript::Format kidFormat{};
    std::string parentFile;
    transcript::Format parentFormat{};
  };
  // (the newest message from the child in the parent's transcript not older
  // than the child's last request, that request's time); Unix ms, 0 none.
  std::pair<double, double> OfWithAsk(std::string_view kid, const Files& f, const std::vector<std::string>& names);
  // Drops every record whose child is not in `keep`.
  void Forget(const std::unordered_set<std::string_view>& keep);
  // Drops the record of a deleted child.
  void Drop(std::string_view kid);

 private:
  struct Record {
    Files files;
    std::string names;
    int64_t kidSize = -1;
    double ask = 0;
    int64_t parentEnd = 0;
    double at = 0;
  };
  std::mutex mu_;
  std::map<std::string, Record, std::less<>> m_;  // guarded by mu_
};

// A message was handed to `parent`: records the child it came from, named
// by `from` or by the text's "[来自 …]" label.
void MaybeRecordReport(StatePart& s, std::string_view parent, std::string_view from, std::string_view text);
// Stamps the child reported now and marks it seen.
void RecordKidReported(StatePart& s, std::string_view kid);
// Sets `reported` (and clears `unread`) on the rows of children that
// reported; the overview build calls it with every row.
void MarkReported(StatePart& s, std::vector<Row>& rows, const std::map<std::string, live::Session>& live);

}  // namespace vesk::server
