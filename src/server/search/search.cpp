// The search service: one conversation index per service object, fed from
// the providers' transcript folders and from the histories of agents that
// keep none, kept current by a background task, and asked by the search
// endpoints.
#include "server/search/search.h"
#include "server/search/changes.h"

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "base/safe.h"
#include "config/config.h"
#include "keypoints/keypoints.h"
#include "server/state/registry.h"
#include "server/sessions/archive.h"
#include "server/state/events.h"
#include "server/state/history.h"
#include "server/state/overview.h"
#include "server/core/routes.h"
#include "server/search/part.h"
#include "transcript/text.h"
#include "transcript/transcript.h"
#include "transcript/usage.h"

namespace vesk::server {
namespace {

// A history read asks for at most 20 pages of 500, or 10,000 items. It starts at the newest page,
// so what falls beyond the bound is the oldest part.
constexpr int kHistoryPage = 500;
constexpr int kHistoryPages = 20;
constexpr std::string_view kNoSession = "会话不存在";

TalkSearch& Talk(SearchPart& s) { return *s.talk; }

std::string LastElement(std::string_view path) {
  // A trailing slash leaves an empty filename: "/home/a/" is stepped back to "/home/a" and gives
  // "a". The root is its own parent, so without the root_path test the loop would not end; "/"
  // gives an empty string.
  std::filesystem::path p(path);
  while (!p.empty() && p.filename().empty() && p != p.root_path()) p = p.parent_path();
  return p.filename().string();
}

std::string Lower(std::string_view s) {
  std::string out(s);
  // Works byte by byte. The unsigned char parameter matters, because std::tolower is undefined for
  // negative values, which the bytes of non-ASCII text would be where char is signed.
  std::transform(out.begin(), out.end(), out.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return out;
}

std::string Rfc3339(double ms) {
  // Milliseconds are cut off and the time is written in UTC: 1700000000000 becomes 1700000000
  // seconds and then 2023-11-14T22:13:20Z.
  const auto secs = static_cast<std::time_t>(ms / 1000);
  std::tm tm{};
  gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// A full read of the overview data, not a local one.
DataRef FullOverview(SearchPart& s) {
  DataRef d = LoadOverview(s, false);
  // Up to five more loads follow while the data is still local. The result can still be local or
  // null after that, so callers test it before use.
  for (int i = 0; d && d->local && i < 5; ++i) d = LoadOverview(s, false);
  return d;
}

// The rest of a history whose last page is `last`, oldest first.
std::vector<transcript::Item> ReadOn(const agent::Ctx& ctx, agent::HistoryProvider& h, std::string_view session,
                                     transcript::Page last) {
  std::vector<transcript::Page> pages;
  int64_t asked = -1;
  // Walks backwards from the newest page, each time asking for what lies before the oldest start
  // so far. If positions count items, a history of 1200 is read from starts 700, 200 and 0. A
  // failed or empty read ends the walk and keeps the newer pages already held.
  for (int n = 0;; ++n) {
    if (n > 0) {
      auto got = h.ReadPage(ctx, session, asked, kHistoryPage);
      if (!got || got->Missing || got->Items.empty()) break;
      if (got->Start >= asked) break;  // no progress: a history that repeats itself
      last = std::move(*got);
    }
    pages.push_back(std::move(last));
    // The start is taken from the stored page because `last` has just been moved from. The page
    // passed in counts towards the page limit.
    const int64_t start = pages.back().Start;
    if (start <= 0 || n + 1 >= kHistoryPages) break;
    asked = start;
  }
  std::vector<transcript::Item> out;
  // Pages were gathered newest first but are ordered inside, so reversing the pages alone puts the
  // items in order.
  for (auto it = pages.rbegin(); it != pages.rend(); ++it)
    for (transcript::Item& item : it->Items) out.push_back(std::move(item));
  return out;
}

// The item source of full passes. The ends it saw are kept only once the
// pass that used them has been written.
class RpcItemSource final : public talkindex::ItemSource {
 public:
  explicit RpcItemSource(SearchPart* s) : s_(s) {}
  talkindex::ItemScan ScanItems(const agent::Ctx& ctx) override {
    Searchable all = SearchableSessions(*s_);
    if (ctx.Done()) return {};
    std::shared_ptr<talkindex::Index> idx;
    {
      // The pointer is copied under the lock and the index is queried after it is released, so a
      // slow query does not hold up callers of TalkIndex.
      std::lock_guard lock(Talk(*s_).mu);
      idx = Talk(*s_).index;
    }
    std::set<std::string> indexed;
    if (idx) indexed = idx->Indexed(ctx, all.ids);
    auto sessions = HistorySessions(*s_, ctx, all.ids, &indexed);
    // A stop during the reads leaves the list cut short, and such a list must not be returned with
    // `complete` set.
    if (ctx.Done()) return {};
    return {.sessions = std::move(sessions), .complete = true};
  }

 private:
  SearchPart* s_;
};

// The history ends noted while reading, committed after a write succeeded.
thread_local std::map<std::string, int64_t>* tNotedEnds = nullptr;

// While one of these lives, ReadHistories on the same thread records the ends it read into it
// through tNotedEnds. The previous pointer is restored on destruction, so guards may nest. Reads
// on another thread are not recorded here.
struct NoteEnds {
  std::map<std::string, int64_t> ends;
  std::map<std::string, int64_t>* prev;
  NoteEnds() : prev(tNotedEnds) { tNotedEnds = &ends; }
  ~NoteEnds() { tNotedEnds = prev; }
  // Call it after the index write has succeeded. An end stored before a failed write would make
  // the next read report the session as unchanged, and its items would stay out of the index until
  // the end moved.
  void Commit(SearchPart& s) {
    std::lock_guard lock(Talk(s).endsMu);
    for (const auto& [sid, end] : ends) Talk(s).ends[sid] = end;
  }
};

// Called when a write failed. Without a stored end the next read cannot match, so the session's
// items are read and offered again.
void Forget(SearchPart& s, const std::vector<talkindex::ItemSession>& sessions) {
  std::lock_guard lock(Talk(s).endsMu);
  for (const auto& one : sessions) Talk(s).ends.erase(one.Sid);
}

}  // namespace

// Builds the index on the first call and returns the same one afterwards. The index keeps raw
// pointers to the service part and to its providers through the sources made here, so both must
// outlive its use of them.
std::shared_ptr<talkindex::Index> TalkIndex(SearchPart& s) {
  TalkSearch& t = Talk(s);
  std::lock_guard lock(t.mu);
  if (t.index) return t.index;
  std::vector<std::shared_ptr<talkindex::FileSource>> files;
  for (const auto& p : s.providers) {
    // A provider with its own source is not also tried as a project folder provider, even when it
    // returns no source.
    if (auto* own = agent::As<TalkIndexSourceProvider>(p.get())) {
      if (auto src = own->TalkIndexSource()) files.push_back(std::move(src));
      continue;
    }
    if (auto* dirs = agent::As<agent::ProjectDirIndexProvider>(p.get())) {
      std::string format = std::string(transcript::FormatForAgent(p->Kind()).name());
      // Format names other than these two are indexed as "claude".
      if (format != "agy" && format != "codebuddy") format = "claude";
      files.push_back(talkindex::ProjectDirSource([dirs] { return dirs->RecordProjectsRoot(); }, format));
    }
  }
  t.index = talkindex::Index::New("", transcript::Root(), std::move(files), {std::make_shared<RpcItemSource>(&s)});
  return t.index;
}

// Returns the history only for sessions whose provider has no disk paths, so null also means that
// the session is served from files or has no known provider. The pointer shares ownership of the
// provider while pointing at its history interface.
std::shared_ptr<agent::HistoryProvider> RpcHistoryOf(SearchPart& s, std::string_view session) {
  agent::Provider* p = ProviderOf(s, session);
  if (!p || agent::As<DiskPathProvider>(p)) return nullptr;
  for (const auto& owned : s.providers) {
    if (owned.get() != p) continue;
    if (auto* h = agent::As<agent::HistoryProvider>(owned.get()))
      return std::shared_ptr<agent::HistoryProvider>(owned, h);
    break;
  }
  return nullptr;
}

std::vector<transcript::Item> ReadAllRPCItems(const agent::Ctx& ctx, agent::HistoryProvider& h,
                                              std::string_view session) {
  // A start of -1 asks for the newest page. A failed read, a missing session and an empty history
  // all come back as an empty list, so callers cannot tell them apart.
  auto first = h.ReadPage(ctx, session, -1, kHistoryPage);
  if (!first || first->Missing || first->Items.empty()) return {};
  return ReadOn(ctx, h, session, std::move(*first));
}

namespace {

using Histories = std::vector<std::pair<std::string, std::shared_ptr<agent::HistoryProvider>>>;

// Reads the newest page of each history and goes on to older pages only when its end differs from
// the stored one. A null `indexed` means that the stored end is trusted without asking whether the
// index still holds the session.
std::vector<talkindex::ItemSession> ReadHistories(SearchPart& s, const agent::Ctx& ctx, const Histories& histories,
                                                  const std::set<std::string>* indexed) {
  std::vector<talkindex::ItemSession> out;
  for (const auto& [id, h] : histories) {
    if (ctx.Done()) break;
    auto first = h->ReadPage(ctx, id, -1, kHistoryPage);
    // Only an answered read puts a session among the empty ones, which SearchAPI then skips. A
    // failed read says nothing about the content and leaves the set as it was.
    if (first && (first->Missing || first->Items.empty())) {
      std::lock_guard lock(Talk(s).endsMu);
      Talk(s).empty.insert(id);
    }
    if (!first || first->Missing || first->Items.empty()) continue;
    {
      std::lock_guard lock(Talk(s).endsMu);
      Talk(s).empty.erase(id);
    }
    // Must be read before the page is moved into ReadOn below.
    const int64_t end = first->End;
    bool same = false;
    // With a stored end of 40 and a page that ends at 40, the session is unchanged. If `indexed`
    // lacks it, the equal end is ignored and everything is read again, since the index has nothing
    // for it.
    if (!indexed || indexed->contains(id)) {
      std::lock_guard lock(Talk(s).endsMu);
      auto it = Talk(s).ends.find(id);
      same = it != Talk(s).ends.end() && it->second == end;
    }
    if (same) {
      // Unchanged sessions stay in the result so that a full scan still names them. Callers that
      // use FollowItems remove these entries first.
      out.push_back({.Sid = id, .Unchanged = true});
      continue;
    }
    auto items = ReadOn(ctx, *h, id, std::move(*first));
    if (items.empty()) continue;
    // The end is only noted here; the owner of the guard stores it once the items are written.
    if (tNotedEnds) (*tNotedEnds)[id] = end;
    out.push_back({.Sid = id, .Items = std::move(items)});
  }
  return out;
}

}  // namespace

std::vector<talkindex::ItemSession> HistorySessions(SearchPart& s, const agent::Ctx& ctx,
                                                    const std::vector<std::string>& ids,
                                                    const std::set<std::string>* indexed) {
  Histories histories;
  for (const std::string& id : ids)
    if (auto h = RpcHistoryOf(s, id)) histories.emplace_back(id, std::move(h));
  return ReadHistories(s, ctx, histories, indexed);
}

void SyncRPCSessionForSearch(SearchPart& s, const agent::Ctx& ctx, const std::string& session) {
  if (!RpcHistoryOf(s, session)) return;
  auto idx = TalkIndex(s);
  // Has to exist before HistorySessions runs, or the ends read there would have nowhere to go.
  NoteEnds noted;
  const std::set<std::string> indexed = idx->Indexed(ctx, {session});
  auto got = HistorySessions(s, ctx, {session}, &indexed);
  std::erase_if(got, [](const talkindex::ItemSession& one) { return one.Unchanged; });
  if (got.empty()) return;
  if (idx->FollowItems(ctx, got)) noted.Commit(s);
  else Forget(s, got);
}

// Gathers the ids a search may cover: overview rows first, then archived sessions. A session found
// in both counts as an overview row and gets no shelf entry, so its hits are not marked as
// archived.
Searchable SearchableSessions(SearchPart& s) {
  Searchable out;
  std::set<std::string, std::less<>> seen;
  if (DataRef d = FullOverview(s); d && d->ov) {
    for (const Row& r : d->ov->sessions) {
      const std::string& id = r.id();
      if (!transcript::ValidSessionID(id) || !seen.insert(id).second) continue;
      out.ids.push_back(id);
    }
  }
  for (const sessions::Item& it : s.list->All()) {
    if (it.archived <= 0 || !transcript::ValidSessionID(it.session) || seen.contains(it.session)) continue;
    seen.insert(it.session);
    out.ids.push_back(it.session);
    ShelfItem item{.title = it.title,
                   .folder = it.workspace.empty() ? std::string() : LastElement(it.workspace),
                   .workspace = it.workspace,
                   .provider = it.agent.empty() ? std::string("claude") : it.agent,
                   .ts = it.archived,
                   .source = it};
    out.shelf.emplace(it.session, std::move(item));
  }
  return out;
}

bool MatchArchivedMeta(const std::vector<std::string>& terms, const ShelfItem& item) {
  // The line break keeps a term from matching across the two fields: title "ab" and folder "cd" do
  // not match "bc". Each term may be found in either field. An empty term list matches everything,
  // so the caller rules it out first.
  const std::string hay = Lower(item.title) + "\n" + Lower(item.folder);
  return std::all_of(terms.begin(), terms.end(),
                     [&](const std::string& t) { return hay.find(Lower(t)) != std::string::npos; });
}

std::string CutSnippet(std::string_view s, int64_t units) {
  return std::string(transcript::utf16Prefix(s, units));
}

// ---- upkeep -------------------------------------------------------------------

void FollowTalkStep(SearchPart& s, const agent::Ctx& ctx) {
  auto idx = TalkIndex(s);
  // The overview the watch loop keeps current: a full read of its own would
  // collect every second on an idle service.
  DataRef d = CurrentOverview(s);
  if (!d || !d->ov) return;
  TalkSearch& t = Talk(s);
  // Held for the whole step, reads and index writes included, because the follow lists are used to
  // the end.
  std::lock_guard lock(t.followMu);
  // Another collection (not only another generation: the loop's periodic
  // collection keeps it) may list other sessions; resolve them again.
  if (t.followed != d) {
    std::map<std::string, std::string> files;
    if (d->live)
      for (const live::Session& l : *d->live)
        if (!l.Session.empty() && !files.contains(l.Session)) files[l.Session] = FileOf(s, l.Session);
    Histories histories;
    std::set<std::string> tried;
    for (const Row& r : d->ov->sessions) {
      const std::string& id = r.id();
      // Rows that are not live are left to the full pass. Those already in `files` need no second
      // lookup.
      if (!r.live || id.empty() || files.contains(id)) continue;
      if (std::string f = FileOf(s, id); !f.empty()) {
        files[id] = f;
      } else if (tried.insert(id).second) {
        // `tried` keeps a repeated row from adding the same history twice.
        if (auto h = RpcHistoryOf(s, id)) histories.emplace_back(id, std::move(h));
      }
    }
    t.followFiles = std::move(files);
    t.followHistories = std::move(histories);
    t.followed = d;
  }
  // Files whose size did not move cost a look at the file only.
  if (!t.followFiles.empty()) (void)idx->Follow(ctx, t.followFiles);
  if (t.followHistories.empty()) return;
  NoteEnds noted;
  // Passing null spares an index query on every step; the stored ends alone decide what is new.
  auto got = ReadHistories(s, ctx, t.followHistories, nullptr);
  std::erase_if(got, [](const talkindex::ItemSession& one) { return one.Unchanged; });
  if (got.empty()) return;
  if (idx->FollowItems(ctx, got)) noted.Commit(s);
  else Forget(s, got);
}

void FollowTalk(SearchPart& s, std::stop_token st) {
  auto idx = TalkIndex(s);
  agent::Ctx ctx{.stop = st};
  // Full passes run on their own thread so that a long one does not delay the short steps below.
  // The lambda watches the caller's token, and the jthread is joined on return, so this function
  // ends only after a running pass has finished.
  std::jthread full([&s, idx, st] {
    agent::Ctx fctx{.stop = st};
    while (!st.stop_requested()) {
      Safe("建会话索引", [&] {
        // A new guard for each pass, made on the thread that calls Full, so ends from a failed
        // pass are dropped with it.
        NoteEnds noted;
        if (Status r = idx->Full(fctx); r) noted.Commit(s);
        else if (!st.stop_requested()) Logf("会话索引没有更新：{}", r.error().message);
      });
      // The wait starts when a pass ends, so the interval is a gap between passes and not a fixed
      // period.
      if (!fctx.Sleep(config::Tick(std::chrono::seconds(60)))) break;
    }
  });
  const auto tick = std::chrono::duration_cast<std::chrono::steady_clock::duration>(
      config::Tick(std::chrono::seconds(1)));
  auto next = std::chrono::steady_clock::now() + tick;
  while (!st.stop_requested()) {
    // With a tick of one second, a step that runs from 10 to 13.4 finds `next` at 11 and does not
    // sleep. `next` then becomes the later of 12 and 13.4, so the ticks between are skipped.
    const auto now = std::chrono::steady_clock::now();
    if (now < next && !ctx.Sleep(next - now)) break;
    // Ticks missed while a step ran are dropped, not caught up.
    next = std::max(next + tick, std::chrono::steady_clock::now());
    Safe("接上会话索引", [&] { FollowTalkStep(s, ctx); });
  }
}

// ---- endpoints ----------------------------------------------------------------

namespace {

// A request whose client left gets no reply; true when that is the case.
bool Abandoned(SearchPart& s, const agent::Ctx& ctx) {
  if (!ctx.stop.stop_requested()) return false;
  ++Talk(s).abandoned;
  return true;
}

}  // namespace

// Reads unseen histories into the index, searches the content, then adds archived sessions whose
// title or folder matches. Content hits come first in the index's order, title hits after them.
void SearchAPI(SearchPart& s, ReqCtx& c) {
  // Ends when the client goes away (the page drops the previous query on
  // every keystroke), so the work stops.
  const agent::Ctx ctx = c.ctx();
  auto idx = TalkIndex(s);
  const std::string q = QueryParam(c.x.r, "q").value_or("");
  Searchable all = SearchableSessions(s);
  {
    // History-only sessions the index has not seen yet: one check for all,
    // leaving out those already found empty.
    std::set<std::string> indexed = idx->Indexed(ctx, all.ids);
    std::vector<std::string> missing;
    {
      std::lock_guard lock(Talk(s).endsMu);
      for (const std::string& id : all.ids)
        if (!indexed.contains(id) && !Talk(s).empty.contains(id)) missing.push_back(id);
    }
    NoteEnds noted;
    // None of the ids in `missing` is in `indexed`, so none can come back as unchanged and each
    // readable history is read in full.
    auto got = HistorySessions(s, ctx, missing, &indexed);
    if (!got.empty()) {
      if (idx->FollowItems(ctx, got)) noted.Commit(s);
      else Forget(s, got);
    }
  }
  if (Abandoned(s, ctx)) return;
  auto hits = idx->Search(ctx, q, all.ids);
  // A failed search may be the result of the client leaving, so that is checked before the reply
  // that reports the index as unavailable.
  if (!hits && Abandoned(s, ctx)) return;
  if (!hits) return c.x.Send(200, jsx::Obj({{"unavailable", true}}));
  jsx::List out;
  std::set<std::string> withContent;
  auto addShelf = [&](jsx::Object& o, const ShelfItem& it) {
    o.Set("archived", true);
    o.Set("title", it.title);
    o.Set("folder", it.folder);
    o.Set("provider", it.provider);
    if (!it.workspace.empty()) o.Set("workspace", it.workspace);
    auto meta = jsx::NewObject();
    ArchivedMeta(s, it.source, *meta);
    // Only these keys are copied from the archived metadata. Absent values are left out, and so is
    // an empty reason for not being able to type.
    for (const char* key : {"caps", "canOpen", "canType", "cantTypeWhy", "usage"}) {
      const jsx::Value& v = meta->Get(key);
      if (v.IsAbsent()) continue;
      if (std::string_view(key) == "cantTypeWhy" && jsx::Str(v).empty()) continue;
      o.Set(key, v);
    }
  };
  for (const talkindex::Hit& h : *hits) {
    withContent.insert(h.Sid);
    auto o = jsx::Obj({{"session", h.Sid},
                       {"off", h.Off},
                       {"ts", h.TS},
                       {"kind", h.Kind},
                       {"snip", CutSnippet(h.Snip)}});
    if (h.Peer) o->Set("peer", *h.Peer);
    if (h.Agent) o->Set("agent", true);
    if (auto it = all.shelf.find(h.Sid); it != all.shelf.end()) addShelf(*o, it->second);
    out.emplace_back(std::move(o));
  }
  std::vector<std::string> terms = talkindex::Terms(q);
  // A query without terms would match every archived title, so it adds none.
  if (!terms.empty() && !all.shelf.empty()) {
    // The pointers refer to entries of all.shelf, which must not change until the loop below is
    // done.
    std::vector<std::pair<std::string, const ShelfItem*>> titles;
    for (const auto& [sid, it] : all.shelf)
      if (!withContent.contains(sid) && MatchArchivedMeta(terms, it)) titles.emplace_back(sid, &it);
    // The shelf is in id order already, so equal times stay in it.
    std::stable_sort(titles.begin(), titles.end(),
                     [](const auto& a, const auto& b) { return a.second->ts > b.second->ts; });
    for (const auto& [sid, it] : titles) {
      // There is no place in the content to point to, so the offset is 0 and the snippet empty;
      // the time is that of archiving.
      auto o = jsx::Obj({{"session", sid}, {"off", 0}, {"ts", Rfc3339(it->ts)}, {"kind", "title"}, {"snip", ""}});
      addShelf(*o, *it);
      out.emplace_back(std::move(o));
    }
  }
  c.x.Send(200, jsx::Obj({{"hits", std::move(out)}, {"building", idx->Building()}}));
}

void FindAPI(SearchPart& s, ReqCtx& c) {
  const agent::Ctx ctx = c.ctx();
  if (!transcript::ValidSessionID(c.sid)) return c.x.Fail(404, kNoSession);
  auto idx = TalkIndex(s);
  // Brings a session without a file up to date first, so that the search below can see its newest
  // items.
  SyncRPCSessionForSearch(s, ctx, c.sid);
  auto found = idx->Find(ctx, c.sid, QueryParam(c.x.r, "q").value_or(""));
  if (!found && Abandoned(s, ctx)) return;
  if (!found) return c.x.Send(200, jsx::Obj({{"unavailable", true}}));
  jsx::List hits;
  for (talkindex::Hit& h : found->hits) {
    h.Snip = CutSnippet(h.Snip);
    hits.emplace_back(talkindex::ToJSON(h));
  }
  // `indexed` lets the page tell a session without matches from one the index does not hold.
  c.x.Send(200, jsx::Obj({{"hits", std::move(hits)}, {"more", found->more}, {"indexed", idx->Has(ctx, c.sid)}}));
}

namespace {

// Reads the transcript itself and not the index, so OutlineAPI can return key points even when the
// index is unavailable. A file takes precedence over a history.
std::vector<keypoints::Point> OutlineKeys(SearchPart& s, const agent::Ctx& ctx, const std::string& session) {
  if (std::string file = FileOf(s, session); !file.empty())
    return keypoints::ForFormat(file, FormatOf(s, session).name());
  if (auto h = RpcHistoryOf(s, session)) {
    auto items = ReadAllRPCItems(ctx, *h, session);
    if (!items.empty()) return keypoints::FromItems(items);
  }
  return {};
}

}  // namespace

void OutlineAPI(SearchPart& s, ReqCtx& c) {
  const agent::Ctx ctx = c.ctx();
  if (!transcript::ValidSessionID(c.sid)) return c.x.Fail(404, kNoSession);
  jsx::List keys = keypoints::ToJSON(OutlineKeys(s, ctx, c.sid));
  // Answers before the index is touched, which spares the session sync and the outline query.
  if (QueryParam(c.x.r, "only").value_or("") == "keys") return c.x.Send(200, jsx::Obj({{"keys", std::move(keys)}}));
  auto idx = TalkIndex(s);
  SyncRPCSessionForSearch(s, ctx, c.sid);
  auto turns = idx->Outline(ctx, c.sid);
  if (!turns && Abandoned(s, ctx)) return;
  if (!turns) return c.x.Send(200, jsx::Obj({{"unavailable", true}, {"keys", std::move(keys)}}));
  jsx::List list;
  for (talkindex::Turn& t : *turns) {
    // Summary turns keep their place in the outline but are sent without their text and reply.
    if (t.Kind == "summary") {
      t.Said.clear();
      t.Reply.reset();
    }
    list.emplace_back(talkindex::ToJSON(t));
  }
  // Turns in the list prove that the session is indexed, so the index is asked only when there are
  // none.
  const bool indexed = !list.empty() || idx->Has(ctx, c.sid);
  c.x.Send(200, jsx::Obj({{"turns", std::move(list)}, {"keys", std::move(keys)}, {"indexed", indexed}}));
}

void WindowItemsAPI(SearchPart& s, ReqCtx& c) {
  const bool hasAround = QueryParam(c.x.r, "around").has_value();
  const bool hasAfter = QueryParam(c.x.r, "after").has_value();
  if (!hasAround && !hasAfter) return ItemsAPI(s, c);
  // Unlike the other endpoints here, the reads are not tied to the client's connection and run on
  // after it leaves.
  const agent::Ctx ctx = agent::Ctx::Background();
  int64_t limit = QueryNum(c.x.r, "limit", 0);
  // Values outside 1 to 199 become 200: 0 and 500 both give 200, while 199 stays.
  if (limit < 1 || limit > 199) limit = 200;
  const int64_t around = std::max<int64_t>(0, QueryNum(c.x.r, "around", 0));
  const int64_t after = std::max<int64_t>(0, QueryNum(c.x.r, "after", 0));
  if (std::string file = FileOf(s, c.sid); !file.empty()) {
    const transcript::Format format = FormatOf(s, c.sid);
    transcript::Window w = hasAround ? transcript::ReadAround(format, file, around, static_cast<int>(limit))
                                     : transcript::ReadAfter(format, file, after, static_cast<int>(limit));
    return c.x.Send(200, transcript::ToJSON(w));
  }
  auto missing = [&] {
    c.x.Send(200, jsx::Obj({{"items", jsx::List{}}, {"start", 0}, {"end", 0}, {"missing", true}, {"tail", false}}));
  };
  auto h = RpcHistoryOf(s, c.sid);
  if (!h) return missing();
  // Cuts new items to the limit and moves the end to match. From 100 with a limit of 50, 80 items
  // are cut to 50, the end becomes 150 and the result is false, since newer items remain. A list
  // within the limit keeps its end and returns true.
  auto keep = [&](std::vector<transcript::Item>& items, int64_t from, int64_t& end) {
    const bool tail = limit >= static_cast<int64_t>(items.size());
    if (!tail) {
      items.resize(static_cast<size_t>(limit));
      end = std::max<int64_t>(0, from + limit);
    }
    return tail;
  };
  if (hasAfter) {
    auto got = h->ReadNew(ctx, c.sid, after);
    if (!got) return missing();
    int64_t end = got->end;
    const bool tail = keep(got->items, after, end);
    return c.x.Send(200, jsx::Obj({{"items", transcript::ToJSON(got->items)},
                                   {"start", after},
                                   {"end", end},
                                   {"tail", tail}}));
  }
  // The page holds what lies before `around`, and ReadNew below supplies what follows it. The
  // limit applies to each side, so a reply can hold up to twice that many items.
  auto page = h->ReadPage(ctx, c.sid, around, static_cast<int>(limit));
  if (!page || page->Missing) return missing();
  std::vector<transcript::Item> fresh;
  int64_t end = page->End;
  // If this read fails, the reply still carries the page with its own end.
  if (auto got = h->ReadNew(ctx, c.sid, around)) {
    end = got->end;
    fresh = std::move(got->items);
  }
  const bool tail = keep(fresh, around, end);
  std::vector<transcript::Item> items = std::move(page->Items);
  for (transcript::Item& it : fresh) items.push_back(std::move(it));
  c.x.Send(200, jsx::Obj({{"items", transcript::ToJSON(items)},
                          {"start", page->Start},
                          {"end", std::max(end, page->End)},
                          {"tail", tail}}));
}

void InstallSearchRoutes(Routes& r) {
  r.SetHandler("GET", "/api/search", SearchAPI);
  r.SetActionHandler("find", FindAPI);
  r.SetActionHandler("outline", OutlineAPI);
  // Requests for items come here first and pass to ItemsAPI when they name neither `around` nor
  // `after`.
  r.SetActionHandler("items", WindowItemsAPI);
  r.SetActionHandler("changes", ChangesAPI);
}

}  // namespace vesk::server
