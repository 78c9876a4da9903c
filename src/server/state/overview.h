// The overview: the one document that tells a client everything about this
// host's sessions (one row per provider row, trust waiters, suggested
// folders, quotas, notices, order, pins and categories), how one is
// collected, and the cache that decides when a collection may be reused.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "agent/provider.h"
#include "groups/groups.h"
#include "hooks/tracker.h"
#include "live/live.h"
#include "sessions/list.h"
#include "server/core/core.h"
#include "usage/usage.h"

namespace vesk::server {

// An optional member kept out of line, with the value semantics of
// `std::optional` (copies are deep). Every change builds one row per
// session, and two large members that most rows lack (a row's usage, its
// question) made the fresh row list twice its size: first touches of its
// pages were a quarter of a build.
template <class T>
class OutOfLine {
 public:
  OutOfLine() = default;
  OutOfLine(std::optional<T>&& v) : p_(v ? std::make_unique<T>(std::move(*v)) : nullptr) {}
  OutOfLine(const OutOfLine& o) : p_(o.p_ ? std::make_unique<T>(*o.p_) : nullptr) {}
  OutOfLine& operator=(const OutOfLine& o) {
    if (this != &o) p_ = o.p_ ? std::make_unique<T>(*o.p_) : nullptr;
    return *this;
  }
  OutOfLine(OutOfLine&&) noexcept = default;
  OutOfLine& operator=(OutOfLine&&) noexcept = default;
  ~OutOfLine() = default;

  explicit operator bool() const { return p_ != nullptr; }
  T& operator*() { return *p_; }
  const T& operator*() const { return *p_; }
  T* operator->() { return p_.get(); }
  const T* operator->() const { return p_.get(); }
  void reset() { p_.reset(); }

 private:
  std::unique_ptr<T> p_;
};

struct Row {
  std::string key;
  std::optional<std::string> session;  // null when the provider row has none
  std::optional<int64_t> pid;
  std::string title;
  std::string summary;
  std::string folder;
  std::string workspace;
  std::string project;
  std::string group;
  bool pinned = false;
  std::string branch;
  std::string parent;        // topmost visible ancestor
  std::string directParent;  // nearest visible ancestor
  bool hidden = false;
  bool unread = false;
  double at = 0;
  double touched = 0;
  double made = 0;
  bool live = false;
  std::string status;
  std::string waitingFor;
  OutOfLine<agent::Ask> ask;
  bool compacting = false;
  bool ended = false;
  bool reported = false;
  std::string stopped;
  bool compacted = false;
  double compactedAt = 0;
  std::string dialog;
  std::vector<std::string> agents;
  bool canType = false;
  std::string cantTypeWhy;
  std::optional<agent::QueueKeys> queue;
  bool canOpen = false;
  bool opening = false;
  OutOfLine<usage::Usage> usage;
  std::string agent;
  agent::Caps caps;
  std::shared_ptr<const sessions::ContinuedFrom> continuedFrom;
  // Carried for the service, never serialised.
  std::string plan;
  bool planned = false;
  uint64_t stoppedSeq = 0;

  // The session id, "" for a row without one.
  const std::string& id() const {
    static const std::string kNone;
    return session ? *session : kNone;
  }
};

struct TrustRow {
  int64_t pid = 0;
  std::string folder;
  std::string workspace;
  std::string parent;
  std::string agent;
  agent::Caps caps;
};

struct Folder {
  std::string path;
  std::string name;
  std::string project;
};

struct Overview {
  std::vector<Row> sessions;
  int64_t archived = 0;
  bool fernhop = false;
  bool patched = false;
  bool running = false;
  bool canCreate = false;
  std::vector<Folder> folders;
  std::optional<usage::Limits> limits;
  std::vector<usage::ProviderQuota> quotas;
  std::vector<TrustRow> trust;
  std::optional<agent::LinkInfo> link;
  bool agy = false;
  std::vector<agent::Info> agents;
  std::vector<std::string> disabledAgents;
  std::vector<agent::Notice> notices;
  std::vector<std::pair<std::string, std::string>> replaced;
  std::vector<std::string> order;
  int64_t orderAt = 0;
  std::vector<std::string> pins;
  int64_t pinsAt = 0;
  std::vector<groups::Group> groups;
  int64_t groupsAt = 0;
};

// The overview's members as compact JSON, in member order (one object).
std::string MarshalOverviewDoc(const Overview& ov);
// A row's usage as the frame writes it; equal to `jsx::Marshal` of
// `usage::ToJSON` (exposed for the test that keeps them equal).
std::string marshalUsage(const usage::Usage& u);

// Optional provider operations of the overview, probed by type.
class OverviewMetaProvider {
 public:
  virtual ~OverviewMetaProvider() = default;
  // Document-level members (the account's `limits`, `agy`, ...). Runs under
  // the collect lock: it must not read the overview.
  virtual void FillOverviewMeta(Overview& ov, const std::vector<agent::RowSnapshot>& rows) = 0;
  // Folders the provider's sessions used recently, newest first.
  virtual std::vector<std::string> RecentFolders() = 0;
};

class LivesProvider {
 public:
  virtual ~LivesProvider() = default;
  virtual std::vector<live::Session> LiveSessions() = 0;
};

class DiskPathProvider {
 public:
  virtual ~DiskPathProvider() = default;
  // The session's transcript file, or "".
  virtual std::string RecordFile(std::string_view session) = 0;
};

// A provider that knows which of a session's sub-agents still run (the
// transcript's own flags cannot tell a sub-agent started in the background).
class RunningAgentsProvider {
 public:
  virtual ~RunningAgentsProvider() = default;
  virtual std::set<std::string> RunningAgents(std::string_view session) = 0;
};

// The last-message lines under rows, kept by the search area.
class RowPreviews {
 public:
  virtual ~RowPreviews() = default;
  // The preview of a row, possibly stale or empty; never reads a file.
  virtual std::string Get(const Row& r) = 0;
  // Drops the entries of sessions neither in `keep` nor being refreshed.
  virtual void Prune(const std::set<std::string, std::less<>>& keep) = 0;
  // Drops the entry of a deleted session.
  virtual void Forget(std::string_view session) = 0;
  // Ends the background work; later requests are not served.
  virtual void Stop() = 0;
};

// One collection. Never changed after it is stored; readers share it.
struct OverviewData {
  std::shared_ptr<const Overview> ov;
  std::shared_ptr<const std::vector<live::Session>> live;
  std::chrono::steady_clock::time_point until;
  uint64_t gen = 0;
  bool local = false;
};
using DataRef = std::shared_ptr<const OverviewData>;

// The gzip form of a frame's bytes, made once by the first reader that asks.
struct FrameGzip {
  std::once_flag once;
  std::string bytes;
};

// One encoded overview frame: the bytes `GET /api/sessions` answers and the
// `overview` event carries. Never changed after it is stored.
struct OverviewBytes {
  uint64_t ver = 0;  // raised only when the bytes change
  std::shared_ptr<const std::string> raw;
  uint64_t gen = 0;  // the frame generation it was encoded for
  DataRef dir;
  hooks::ChangeRef hook;  // the hook tracker's change at encoding time
  // Closes when a frame of another version replaces this one; `signal`
  // closes it. Frames of the same bytes share both.
  hooks::ChangeRef changed;
  std::shared_ptr<hooks::Tracker> signal;
  // Of `raw`, so shared by frames of the same bytes (`FrameGzipOf`).
  std::shared_ptr<FrameGzip> gz;
};
using FrameRef = std::shared_ptr<const OverviewBytes>;

// Every collected overview, for the watch loop.
class Samples {
 public:
  static constexpr size_t kKeep = 100;
  // Appends (dropping the oldest beyond `kKeep`) and pings.
  void Put(std::shared_ptr<const Overview> ov);
  // The whole list, oldest first; leaves it empty.
  std::vector<std::shared_ptr<const Overview>> Take();
  // A wake-up for the watch loop; a pending one absorbs the next.
  void Ping();
  // Waits for a ping until `until` or a stop; true when pinged (and clears it).
  bool WaitPing(std::stop_token st, std::chrono::steady_clock::time_point until);

 private:
  std::mutex mu_;
  std::condition_variable_any cv_;
  std::deque<std::shared_ptr<const Overview>> list_;  // guarded by mu_
  bool ping_ = false;                                  // guarded by mu_
};

// The overview cache of the service object. Lock order: probe, collect,
// build. The counters and references are atomic so that bumping never waits.
struct OverviewCache {
  std::mutex probeMu;
  std::mutex collectMu;
  // The suggested folders' eligibility, asked again after a second: each
  // change builds the overview anew, and the guards cost more than the rest
  // of the folder list. Guarded by collectMu.
  struct Eligibility {
    bool eligible = false;
    std::chrono::steady_clock::time_point at;
  };
  std::map<std::string, Eligibility, std::less<>> folderChecks;
  std::mutex buildMu;
  std::atomic<std::shared_ptr<const OverviewData>> dir;
  std::atomic<std::shared_ptr<const OverviewBytes>> json;
  std::atomic<uint64_t> gen = 0;
  std::atomic<uint64_t> jsonGen = 0;
  std::atomic<bool> watching = false;
};

// --- operations on the service's state ------------------------------------

// One collection; called only by `LoadOverview` (under the collect lock).
Overview CollectOverview(StatePart& s, const agent::Ctx& ctx, std::vector<live::Session>* live);
Row RowFromData(StatePart& s, agent::RowData d);
// The compact view of every row that providers' notices and lost-session
// checks take.
std::vector<agent::RowSnapshot> SnapshotsOf(const std::vector<Row>& rows);
// `local`: any fresh data may be reused and nothing is probed; otherwise
// only fresh full data.
DataRef LoadOverview(StatePart& s, bool local);
// Marks the data and the frame stale; wakes the watch loop when watched.
void Invalidate(StatePart& s);
// `Invalidate`, and when watched, encodes a local read at once so that open
// streams see the change without waiting for the watch loop.
void PublishOverview(StatePart& s);
// At start: encodes a full read, then marks the overview watched.
void PrepareOverview(StatePart& s);
// The overview the current frame was encoded from (a local read before the
// overview is watched).
DataRef CurrentOverview(StatePart& s);
// A copy of the row of `session`, from full data.
std::optional<Row> RowOf(StatePart& s, std::string_view session);
std::optional<live::Session> LiveOf(StatePart& s, std::string_view session);

// One session as a request sees it, read once and passed along: its list
// entry, read at once, and the overview's full data, read at most once and
// only when a row is asked for. Rows of other sessions (the session's
// family) come from the same read.
class SessionView {
 public:
  SessionView(StatePart& s, std::string_view session);

  const std::string& id() const { return id_; }
  // The session list's entry; none for a session the list does not hold.
  const std::optional<sessions::Entry>& entry() const { return entry_; }
  bool archived() const { return entry_ && entry_->archived > 0; }
  // The overview row of this session, or of `session`; null when none.
  const Row* row() { return RowOf(id_); }
  const Row* RowOf(std::string_view session);
  // The entry's folder and agent, else the row's.
  std::string workspace();
  std::string agent();

 private:
  StatePart& s_;
  std::string id_;
  std::optional<sessions::Entry> entry_;
  DataRef data_;  // null until a row is asked for
};
// The session's transcript file, possibly "".
std::string FileOf(StatePart& s, std::string_view session);

// The frame of `d` (`encodeOverview`); `forced` encodes even stale data.
FrameRef EncodeOverview(StatePart& s, const DataRef& d, bool forced);
// The latest frame while watched; before, one encoded from a local read.
FrameRef OverviewFrame(StatePart& s);
// The frame's bytes: the overview's members, then the host-level ones.
std::string MarshalOverview(StatePart& s, const Overview& ov);

// The frame's bytes gzipped, compressed once per change.
const std::string& FrameGzipOf(const OverviewBytes& f);

// GET /api/sessions.
void OverviewFrameAPI(StatePart& s, struct ReqCtx& c);

// Puts the handlers of the overview's routes (the frame, the order, pins,
// the seen mark and presence) into the tables.
void InstallOverviewRoutes(class Routes& r);

}  // namespace vesk::server
