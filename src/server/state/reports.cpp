/*
 * Decides which child sessions have reported back to their parent and marks their rows. There are
 * two sources: a stamp saved when a child's message is handed to the parent, and a scan of the
 * parent's transcript for a message from the child. MarkReported weighs both against the child's
 * last request, row by row. Reports remembers each child's scan under a mutex, so a parent
 * transcript that only grew is read from where the last scan ended.
 */
#include "server/state/reports.h"

#include <sys/stat.h>

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "server/state/registry.h"
#include "server/state/stamps.h"
#include "server/state/part.h"
#include "server/state/tree.h"

namespace vesk::server {
namespace {

double NowMs() {
  using namespace std::chrono;
  return static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
}

void AddName(std::vector<std::string>& names, std::string_view n) {
  std::string v(jsx::Trim(n));
  if (!v.empty() && std::find(names.begin(), names.end(), v) == names.end()) names.push_back(std::move(v));
}

// The zero byte after each name keeps different lists apart: {"ab", "c"} and {"a", "bc"} would
// both join to "abc", and the cache check in OfWithAsk would miss the change.
std::string Joined(const std::vector<std::string>& names) {
  std::string out;
  for (const std::string& n : names) {
    out += n;
    out.push_back('\0');
  }
  return out;
}

// The transcript of `id` of agent `kind`: the provider's own record file,
// else the file found under the candidate folders.
std::string TranscriptOf(StatePart& s, std::string_view id, std::string_view kind,
                         std::vector<std::string> folders) {
  // An empty kind resolves to the "claude" provider. No provider, no DiskPathProvider or an empty
  // path all lead on to the folder search.
  if (agent::Provider* p = ProviderNamed(s, kind))
    if (auto* d = agent::As<DiskPathProvider>(p))
      if (std::string f = d->RecordFile(id); !f.empty()) return f;
  std::erase_if(folders, [](const std::string& f) { return f.empty(); });
  return transcript::Path(id, folders);
}

}  // namespace

std::pair<double, double> Reports::OfWithAsk(std::string_view kid, const Files& f,
                                             const std::vector<std::string>& names) {
  if (f.kidFile.empty()) return {0, 0};
  std::lock_guard lock(mu_);
  const std::string joined = Joined(names);
  // Measured before the file is read: if the child writes during the scan, the stored size is
  // already out of date and the next call scans again.
  const int64_t size = SizeOf(f.kidFile);
  auto it = m_.find(kid);
  // Growth of the child's file may mean a newer request, which changes which parent messages
  // count, so the record is rebuilt from offset 0 and not extended.
  const bool fresh = it == m_.end() || it->second.files.kidFile != f.kidFile ||
                     it->second.files.kidFormat != f.kidFormat || it->second.files.parentFile != f.parentFile ||
                     it->second.files.parentFormat != f.parentFormat || it->second.names != joined ||
                     it->second.kidSize != size;
  if (fresh) {
    Record r{.files = f, .names = joined, .kidSize = size};
    r.ask = transcript::LastAskBy(f.kidFormat, f.kidFile).time;
    // Without a request there is nothing to answer: `at` stays 0 and the parent's file is not
    // read.
    if (r.ask > 0 && !f.parentFile.empty()) {
      transcript::PeerSeen seen = transcript::LastPeer(f.parentFormat, f.parentFile, names, 0, r.ask);
      r.at = seen.time;
      r.parentEnd = seen.end;
    }
    Record& stored = m_.insert_or_assign(std::string(kid), std::move(r)).first->second;
    return {stored.at, stored.ask};
  }
  Record& r = it->second;
  if (r.ask > 0 && !f.parentFile.empty()) {
    const int64_t parentSize = SizeOf(f.parentFile);
    // With parentEnd 1000, a size of 1000 or -1 keeps the stored result, 1500 scans only from 1000
    // on, and 400 means the file was cut or rewritten, so the old offset is useless and the scan
    // starts over.
    if (parentSize == -1 || parentSize >= r.parentEnd) {
      if (parentSize > r.parentEnd) {
        transcript::PeerSeen seen = transcript::LastPeer(f.parentFormat, f.parentFile, names, r.parentEnd, r.ask);
        if (seen.time > 0 || seen.end > r.parentEnd) {
          // The tail scan knows only the new bytes and gives 0 when they hold no message from the
          // child; max keeps the earlier find.
          r.at = std::max(r.at, seen.time);
          r.parentEnd = seen.end;
        }
      }
    } else {
      transcript::PeerSeen seen = transcript::LastPeer(f.parentFormat, f.parentFile, names, 0, r.ask);
      // Replaced, not combined with max: the message found before may no longer be in the file.
      r.at = seen.time;
      r.parentEnd = seen.end;
    }
  }
  return {r.at, r.ask};
}

void Reports::Forget(const std::unordered_set<std::string_view>& keep) {
  std::lock_guard lock(mu_);
  std::erase_if(m_, [&](const auto& kv) { return !keep.contains(kv.first); });
}

void Reports::Drop(std::string_view kid) {
  std::lock_guard lock(mu_);
  if (auto it = m_.find(kid); it != m_.end()) m_.erase(it);
}

void RecordKidReported(StatePart& s, std::string_view kid) {
  if (kid.empty()) return;
  // A side note of a message already sent: a failed save is only logged.
  LogStampFailure(s.reported->Set(kid));
  // Comes second because MarkSeen also invalidates the overview; the rebuild then finds the report
  // stamp in place.
  LogStampFailure(MarkSeen(s, kid));
}

void MaybeRecordReport(StatePart& s, std::string_view parent, std::string_view from, std::string_view text) {
  if (parent.empty() || !s.tree) return;
  // A given `from` settles the matter: if it is not a direct child, nothing is recorded and the
  // label in the text is not tried.
  if (std::string_view f = jsx::Trim(from); !f.empty()) {
    if (s.tree->IsDirectChildOf(f, parent)) RecordKidReported(s, f);
    return;
  }
  std::string sender = transcript::PeerFromLabel(text);
  if (sender.empty()) return;
  std::string match;
  // The loop goes on after a match to learn whether the name is ambiguous; in that case no child
  // is stamped.
  for (const std::string& kid : s.tree->DirectChildrenOf(parent)) {
    std::vector<std::string> names;
    if (auto e = s.list->Get(kid); e && !e->title.empty()) names.push_back(e->title);
    if (kid.size() >= 8) names.push_back(kid.substr(0, 8));
    names.push_back(kid);
    if (!transcript::MatchPeerName(sender, names)) continue;
    if (!match.empty() && match != kid) return;  // two children answer to the name
    match = kid;
  }
  if (!match.empty()) RecordKidReported(s, match);
}

void MarkReported(StatePart& s, std::vector<Row>& rows, const std::map<std::string, live::Session>& live) {
  // Views of the rows' ids: the rows outlive this call.
  std::unordered_set<std::string_view> ids;
  std::unordered_map<std::string_view, const Row*> byID;
  ids.reserve(rows.size());
  byID.reserve(rows.size());
  for (const Row& r : rows)
    if (!r.id().empty()) {
      ids.insert(r.id());
      byID.emplace(r.id(), &r);
    }
  if (s.reports) s.reports->Forget(ids);
  for (Row& r : rows) {
    const std::string& id = r.id();
    if (id.empty() || r.directParent.empty()) continue;
    // A child in the middle of a turn has not finished its answer, so an earlier message does not
    // count as its report.
    if (r.live && r.status != "idle") continue;
    if (!r.stopped.empty()) continue;
    const auto lv = live.find(id);
    const live::Session* ls = lv == live.end() ? nullptr : &lv->second;
    std::optional<sessions::Entry> entry = s.list->Get(id);

    std::vector<std::string> names;
    AddName(names, r.title);
    if (ls) AddName(names, ls->Name);
    if (entry) AddName(names, entry->title);
    if (id.size() > 7) AddName(names, id.substr(0, 8));
    AddName(names, id);

    const std::string& parent = r.directParent;
    std::string kidAgent = !r.agent.empty() ? r.agent : entry ? entry->agent : std::string();
    std::string parentAgent;
    const auto pit = byID.find(parent);
    const Row* prow = pit == byID.end() ? nullptr : pit->second;
    std::optional<sessions::Entry> pentry = s.list->Get(parent);
    if (prow && !prow->agent.empty()) parentAgent = prow->agent;
    else if (pentry) parentAgent = pentry->agent;

    // The live session's folder comes before the row's workspace. Either may be blank;
    // TranscriptOf drops those.
    auto foldersOf = [&](std::string_view sid, const Row* row) {
      std::vector<std::string> f;
      if (auto l = live.find(std::string(sid)); l != live.end()) f.push_back(l->second.Cwd);
      if (row) f.push_back(row->workspace);
      return f;
    };
    // Without the kid's transcript there is no report to find in the
    // parent's.
    Reports::Files files{.kidFile = TranscriptOf(s, id, kidAgent, foldersOf(id, &r)),
                         .kidFormat = transcript::FormatForAgent(kidAgent)};
    if (!files.kidFile.empty()) {
      files.parentFile = TranscriptOf(s, parent, parentAgent, foldersOf(parent, prow));
      files.parentFormat = transcript::FormatForAgent(parentAgent);
    }
    auto [at, ask] = s.reports ? s.reports->OfWithAsk(id, files, names) : std::pair<double, double>{0, 0};
    double explicitAt = 0;
    if (double stamp = s.reported->Get(id); stamp > 0) {
      // A stamp older than the last request belongs to an earlier task: with ask 2000, stamp 1500
      // is ignored and 2500 counts. When no request time is known, the touched stamp takes its
      // place.
      if (ask > 0 ? ask <= stamp : stamp >= s.touched->Get(id)) explicitAt = stamp;
    }
    if (std::max(explicitAt, at) == 0) continue;
    r.reported = true;
    if (r.unread) {
      // SetAt is used and not MarkSeen, which would invalidate the overview while it is being
      // built. As there, the seen stamp is no earlier than the done stamp.
      Status st = s.seen->SetAt(id, std::max(NowMs(), s.done->Get(id)));
      LogStampFailure(st);
      // Cleared only once the stamp is saved; after a failure the row stays unread.
      if (st) r.unread = false;
    }
  }
}

}  // namespace vesk::server
