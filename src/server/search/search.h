// The service's conversation index: its sources chosen from the providers,
// the histories of agents that keep no transcript file, the background
// upkeep, and the search endpoints (GET /api/search and the session actions
// `find`, `outline` and windowed `items`).
#pragma once

#include <atomic>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "agent/caps.h"
#include "jsx/jsx.h"
#include "server/core/core.h"
#include "sessions/list.h"
#include "talkindex/talkindex.h"
#include "transcript/item.h"

namespace vesk::server {

class Routes;
struct ReqCtx;
struct OverviewData;

// A provider that hands the index a file source of its own (or none).
class TalkIndexSourceProvider {
 public:
  virtual ~TalkIndexSourceProvider() = default;
  virtual std::shared_ptr<talkindex::FileSource> TalkIndexSource() = 0;
};

// An archived session outside the overview.
struct ShelfItem {
  std::string title;
  std::string folder;
  std::string workspace;
  std::string provider;
  double ts = 0;  // archive time, Unix ms
  // What the meta members (agent, caps, canOpen, canType, cantTypeWhy,
  // usage) are made from, only for the items a reply shows.
  sessions::Item source;
};

struct Searchable {
  std::vector<std::string> ids;
  std::map<std::string, ShelfItem, std::less<>> shelf;
};

// The service's index and what it remembers of history-only sessions.
struct TalkSearch {
  std::mutex mu;
  std::shared_ptr<talkindex::Index> index;  // guarded by mu; made once
  // The history end each history-only session had when it was last
  // indexed: an unchanged end needs no full read.
  std::mutex endsMu;
  std::map<std::string, int64_t, std::less<>> ends;  // guarded by endsMu
  // History-only sessions whose history was empty when read: a search does
  // not ask for them again (the background passes do, and index them once
  // they have items).
  std::set<std::string, std::less<>> empty;  // guarded by endsMu
  // What the follower made of the overview it saw last: the same collection
  // has the same live sessions, files and histories, so an idle step only
  // looks at their ends.
  std::mutex followMu;
  std::shared_ptr<const OverviewData> followed;    // guarded by followMu
  std::map<std::string, std::string> followFiles;  // guarded by followMu
  std::vector<std::pair<std::string, std::shared_ptr<agent::HistoryProvider>>>
      followHistories;  // guarded by followMu
  // Searches, finds and outlines given up because their client left.
  std::atomic<int64_t> abandoned{0};
};

// The service's index, made on first use.
std::shared_ptr<talkindex::Index> TalkIndex(SearchPart& s);
// The history of a session whose provider keeps it but gives no transcript
// file; null for every other session.
std::shared_ptr<agent::HistoryProvider> RpcHistoryOf(SearchPart& s, std::string_view session);
// A whole history, oldest first: pages of 500 from the end, at most 20.
std::vector<transcript::Item> ReadAllRPCItems(const agent::Ctx& ctx, agent::HistoryProvider& h,
                                              std::string_view session);
// The item sessions of `ids` that are history-only, for one pass. A session
// whose history end has not moved since it was indexed (and that `indexed`
// holds) comes back `Unchanged`, without its items being read. A null
// `indexed` takes the remembered end alone (the follower's steps; the full
// passes ask the index).
std::vector<talkindex::ItemSession> HistorySessions(SearchPart& s, const agent::Ctx& ctx,
                                                    const std::vector<std::string>& ids,
                                                    const std::set<std::string>* indexed);
// Brings one history-only session up to date before a query on it.
void SyncRPCSessionForSearch(SearchPart& s, const agent::Ctx& ctx, const std::string& session);
Searchable SearchableSessions(SearchPart& s);
// Every (lower-cased) term occurs in the title, a line end and the folder.
bool MatchArchivedMeta(const std::vector<std::string>& terms, const ShelfItem& item);
// The longest start of `s` of at most `units` UTF-16 code units.
std::string CutSnippet(std::string_view s, int64_t units = 160);

// One follow step: live sessions' files and live history-only sessions.
void FollowTalkStep(SearchPart& s, const agent::Ctx& ctx);
// The background upkeep: a full pass at once and every 60 s, a follow step
// every second; returns when `st` stops.
void FollowTalk(SearchPart& s, std::stop_token st);

void SearchAPI(SearchPart& s, ReqCtx& c);
void FindAPI(SearchPart& s, ReqCtx& c);
void OutlineAPI(SearchPart& s, ReqCtx& c);
// `items` with `around` or `after`; without them the ordinary reader.
void WindowItemsAPI(SearchPart& s, ReqCtx& c);

void InstallSearchRoutes(Routes& r);

}  // namespace vesk::server
