// Thread histories on the runtime: loading a stored thread from the
// app-server, the byte budget of histories that are not live, and the
// history questions the service asks (pages, new rows, previews, mentions,
// pictures, edits, subagents, origins).
#include <algorithm>
#include <cctype>
#include <mutex>
#include <variant>

#include "codex/runtime.h"
#include "files/files.h"

namespace vesk::codex {

namespace {

Error invalidID() { return Error(Code::kInvalid, "会话编号格式不正确"); }
// The common answer for a picture that cannot be had, be it a bad thread id, a history that did
// not load, an unknown row or a failed fetch.
Error noImage() { return Error(Code::kNotFound, "图片不存在"); }

// A thread as `thread/read` gives it.
struct storedThread {
  std::string cwd, historyMode;
  // May hold turns without items: some answers list the turns only, and ensureHistoryLoaded then
  // fills them in.
  std::vector<Turn> turns;
};

// Lenient by design of its callers: text that is not JSON gives an empty thread, and a turn that
// does not decode is left out while the others stay. Each turn is turned back into text because
// DecodeTurn takes JSON text.
storedThread decodeThread(std::string_view raw) {
  storedThread t;
  auto v = jsx::Decode(raw);
  if (!v) return t;
  const jsx::Value& th = jsx::Get(*v, "thread");
  t.cwd = jsx::Str(jsx::Get(th, "cwd"));
  t.historyMode = jsx::Str(jsx::Get(th, "historyMode"));
  if (const auto* l = jsx::Get(th, "turns").AsList())
    for (const auto& e : *l)
      if (auto turn = DecodeTurn(jsx::Marshal(e).value_or("{}"))) t.turns.push_back(std::move(*turn));
  return t;
}

// Texts of different length are never equal, so "Paginated" matches "paginated" but "page" does
// not.
bool iequals(std::string_view a, std::string_view b) {
  return std::ranges::equal(a, b, [](char x, char y) { return std::tolower(x) == std::tolower(y); });
}

}  // namespace

// ---- histories and their budget ------------------------------------------------

std::shared_ptr<threadHistory> Runtime::historyFor(std::string_view id) {
  // Finds or creates the history of a thread, marks it as just used, then drops idle ones, the
  // longest unused first, until the idle rest fits the budget.
  std::vector<std::shared_ptr<threadHistory>> dropped;  // freed after unlocking
  std::lock_guard lk(mu_);
  auto& h = histories_[std::string(id)];
  if (!h) h = std::make_shared<threadHistory>();
  // The tick only grows and is raised under mu_, so a larger value means a later use.
  h->lastUse = ++historyTick_;
  std::shared_ptr<threadHistory> out = h;
  size_t total = 0;
  std::vector<std::pair<uint64_t, std::string>> idle;
  for (const auto& [tid, hist] : histories_) {
    // Histories with an open session and the one being asked for are neither counted nor dropped;
    // the budget covers the others only.
    if (sessions_.contains(tid) || hist == out) continue;
    total += hist->Bytes();
    idle.emplace_back(hist->lastUse.load(), tid);
  }
  // With a budget of 100 and idle histories of 60 (tick 3) and 50 (tick 5), the total is 110. The
  // one with tick 3 goes, 50 remain, and the loop stops.
  if (total > historyBudget_) {
    std::ranges::sort(idle);
    for (const auto& [use, tid] : idle) {
      if (total <= historyBudget_) break;
      auto it = histories_.find(tid);
      // The size is taken off before the pointer is moved out, since the map entry is empty
      // afterwards.
      total -= it->second->Bytes();
      // Someone still holding the pointer keeps a working history; it is merely no longer found in
      // the map.
      dropped.push_back(std::move(it->second));
      histories_.erase(it);
    }
  }
  return out;
}

void Runtime::SetHistoryBudget(size_t bytes) {
  // Nothing is dropped here. The new limit takes effect with the next historyFor().
  std::lock_guard lk(mu_);
  historyBudget_ = bytes;
}

void Runtime::dropHistory(std::string_view threadID) {
  // Declared before the lock, so it is destroyed after it: a large history is freed without
  // holding up others that wait for mu_.
  std::shared_ptr<threadHistory> gone;
  std::lock_guard lk(mu_);
  if (auto it = histories_.find(threadID); it != histories_.end()) {
    gone = std::move(it->second);
    histories_.erase(it);
  }
}

// ---- loading -------------------------------------------------------------------

CResult<std::shared_ptr<threadHistory>> Runtime::ensureHistoryLoaded(const agent::Ctx& ctx,
                                                                     std::string_view threadID) {
  // Checked before historyFor(), which would otherwise create an entry for an id that can never be
  // loaded.
  if (!validThreadID(threadID)) return std::unexpected(ClientError(invalidID()));
  auto h = historyFor(threadID);
  // Rows that came in live before the load. If the load fails, a history with rows is still
  // returned as it is; only an empty one turns the failure into an error.
  size_t rows = 0;
  {
    // Held just for this look. The requests below can take long, and live items must be able to
    // enter the history meanwhile.
    std::shared_lock lk(h->mu);
    if (h->loaded) return h;
    rows = h->entries.size();
  }
  if (!CodexInstalled()) {
    if (rows == 0) return std::unexpected(ClientError(Error(Code::kUnavailable, "未安装 Codex CLI")));
    return h;
  }
  auto client = ensureClient(ctx);
  if (!client) {
    if (rows == 0) return std::unexpected(client.error());
    return h;
  }
  auto& conn = (*client)->conn();
  std::string raw;
  // Copies the answer out, because the view is only handed to the callback.
  auto keep = [&raw](std::string_view r) {
    raw = std::string(r);
    return Status{};
  };
  // Turns are asked for with pictures deferred. fetchRemote() leaves that option out when it needs
  // the data URLs themselves.
  auto params = jsx::Marshal(jsx::Value(jsx::Obj(
      {{"threadId", threadID}, {"includeTurns", true}, {"deferImages", true}})));
  if (auto r = conn.Call(ctx, "thread/read", *params, keep); !r) {
    if (rows == 0) return std::unexpected(ClientError(r.error()));
    return h;
  }
  storedThread th = decodeThread(raw);

  // Two signs that the answer lacks content: a paginated thread without turns, or a turn marked
  // "notLoaded" that has no items.
  bool listTurns = th.turns.empty() && iequals(th.historyMode, "paginated");
  for (const auto& t : th.turns) listTurns = listTurns || (t.itemsView == "notLoaded" && t.items.empty());
  if (listTurns) {
    // Cleared before each further request so that the previous answer can't be decoded as the new
    // one.
    raw.clear();
    auto p = jsx::Marshal(jsx::Value(
        jsx::Obj({{"threadId", threadID}, {"limit", 200}, {"itemsView", "full"}})));
    // A failed request is no failure of the load; the turns from thread/read are kept.
    if (conn.Call(ctx, "thread/turns/list", *p, keep)) {
      std::vector<Turn> turns;
      if (auto v = jsx::Decode(raw))
        if (const auto* l = jsx::Get(*v, "data").AsList())
          for (const auto& e : *l)
            if (auto t = DecodeTurn(jsx::Marshal(e).value_or("{}"))) turns.push_back(std::move(*t));
      // An empty list does not replace what is already there.
      if (!turns.empty()) th.turns = std::move(turns);
    }
  }
  // Last resort for turns that are still bare: their items are fetched turn by turn. A turn whose
  // request fails stays empty, and the loop goes on to the next.
  for (auto& t : th.turns) {
    if (!t.items.empty() || t.itemsView != "notLoaded") continue;
    raw.clear();
    auto p = jsx::Marshal(
        jsx::Value(jsx::Obj({{"threadId", threadID}, {"turnId", t.id}, {"limit", 500}})));
    if (!conn.Call(ctx, "thread/items/list", *p, keep)) continue;
    if (auto v = jsx::Decode(raw))
      if (const auto* l = jsx::Get(*v, "data").AsList())
        for (const auto& e : *l)
          if (auto item = DecodeThreadItem(jsx::Marshal(e).value_or("{}")))
            t.items.push_back(std::move(*item));
  }
  std::string home = (*client)->CodexHome();
  // Only values that are known are written, so an answer without a folder does not erase an
  // earlier one.
  if (!home.empty() || !th.cwd.empty()) {
    std::unique_lock lk(h->mu);
    if (!home.empty()) h->codexHome = home;
    if (!th.cwd.empty()) h->cwd = th.cwd;
  }
  // Points into th.turns, which therefore must not change until the sizes are probed.
  std::vector<const ThreadItem*> all;
  for (const auto& t : th.turns)
    for (const auto& item : t.items) all.push_back(&item);
  // Reads files, so it runs before the history is changed and without holding its lock.
  imageSizes sizes = probeLocalImageSizes(threadID, th.cwd, all);
  // Merges the stored turns with rows that arrived live; items already present are not added
  // twice.
  h->syncFromTurnsWithSizes(th.turns, &sizes);
  return h;
}

bool Runtime::ingestThreadItem(std::string_view threadID, std::string_view turnID, double time,
                               const ThreadItem& item) {
  // The way in for a single live item. Sizes are probed first and passed along, as in the full
  // load; the result is that of the history.
  auto h = historyFor(threadID);
  imageSizes sizes = probeLocalImageSizes(threadID, h->Cwd(), {&item});
  return h->ingestThreadItemWithSizes(turnID, &sizes, time, item);
}

files::Files* Runtime::fileGate() const {
  // Copies the pointer under mu_; the file work itself then runs without the lock. The runtime
  // does not own the service.
  std::lock_guard lk(mu_);
  return fileGate_;
}

// Sizes of local pictures come only through the file service's guards, and
// only for a runtime of the service (a text-only one shows no pictures).
imageSizes Runtime::probeLocalImageSizes(std::string_view threadID, std::string_view folder,
                                         const std::vector<const ThreadItem*>& items) {
  imageSizes out;
  files::Files* gate = fileGate();
  // No gate, no sizes: the pictures stay in their rows, shown as 0 by 0.
  if (!gate) return out;
  std::vector<std::string> paths;
  for (const ThreadItem* item : items) {
    if (!item) continue;
    for (const auto& in : item->Content)
      if (in.type == "localImage" && !in.path.empty()) paths.push_back(in.path);
    // Pictures also come from steps that view or generate one, where the path is on the item and
    // not in its content.
    if (item->Type == "imageView" || item->Type == "viewImage" || item->Type == "imageGeneration") {
      // The saved path goes first, the plain path is used when it is blank.
      std::string p(jsx::Trim(item->SavedPath));
      if (p.empty()) p = std::string(jsx::Trim(item->Path));
      if (!p.empty()) paths.push_back(p);
      // The path is also listed exactly as the item has it, because sizes are keyed by the path
      // text and the trimmed form could differ.
      if (!item->Path.empty()) paths.push_back(item->Path);
    }
  }
  // Spares resolving the workspace for the many items that hold no local picture.
  if (paths.empty()) return out;
  const std::string ws = resolveWorkspace(threadID, folder);
  for (const std::string& p : paths) {
    // A path listed twice, as above, is measured once.
    if (out.contains(p)) continue;
    // The path comes from the thread's own items: it mentions itself.
    auto probe = gate->ProbeRecordImage(p, ws, [p] { return p; }, "", threadID);
    // A refused file or one without a size gets no entry at all, so a lookup misses instead of
    // finding 0 by 0.
    if (probe && (probe->width > 0 || probe->height > 0)) out[p] = {probe->width, probe->height};
  }
  return out;
}

// ---- reads ---------------------------------------------------------------------

transcript::Page Runtime::ReadPage(const agent::Ctx& ctx, std::string_view threadID,
                                   int64_t before, int limit) {
  // Returned for a bad id and for a failed load, so that callers can tell a missing thread from
  // one that is merely empty.
  transcript::Page missing;
  missing.Missing = true;
  if (!validThreadID(threadID)) return missing;
  auto h = ensureHistoryLoaded(ctx, threadID);
  if (!h) return missing;
  return (*h)->page(before, limit);
}

agent::Follow Runtime::ReadNew(const agent::Ctx& ctx, std::string_view threadID, int64_t after) {
  // The answer when nothing can be read: no rows, no reset, and the caller's own position, so it
  // can simply ask again.
  agent::Follow none{{}, after, false};
  if (!validThreadID(threadID)) return none;
  auto h = historyFor(threadID);
  // Loads only when there is neither a load nor a live row. Followers ask often, and rows already
  // in memory are answered without the app-server.
  if (!h->Loaded() && h->Len() == 0) {
    auto loaded = ensureHistoryLoaded(ctx, threadID);
    if (!loaded) return none;
    // The loaded history may be another object, if the first was dropped from the map in between.
    h = *loaded;
  }
  auto r = h->readNew(after);
  return {std::move(r.rows), r.next, r.reset};
}

std::vector<transcript::Item> Runtime::RecentItems(const agent::Ctx& ctx,
                                                   std::string_view threadID, int n) {
  if (!validThreadID(threadID)) return {};
  auto h = historyFor(threadID);
  // Any row in memory is good enough here. If the load fails, the empty history answers with an
  // empty list.
  if (h->Len() == 0)
    if (auto loaded = ensureHistoryLoaded(ctx, threadID)) h = *loaded;
  return h->recentItems(n);
}

std::vector<transcript::Item> Runtime::CachedTailItems(std::string_view threadID, int n) const {
  if (threadID.empty()) return {};
  std::shared_ptr<threadHistory> h;
  {
    // Looks the thread up with find() and not historyFor(): no entry is created, the last use is
    // not touched, nothing is dropped and no request is sent.
    std::lock_guard lk(mu_);
    auto it = histories_.find(threadID);
    if (it == histories_.end()) return {};
    // Shares ownership, so the history outlives the lock even if it is dropped right after.
    h = it->second;
  }
  return h->tail(n);
}

std::string Runtime::MentionBytes(const agent::Ctx& ctx, std::string_view threadID) {
  if (!validThreadID(threadID)) return {};
  auto h = historyFor(threadID);
  // Same rule as for recent rows: live rows are used as they are, and only an empty history is
  // loaded.
  if (h->Len() == 0)
    if (auto loaded = ensureHistoryLoaded(ctx, threadID)) h = *loaded;
  return h->mentionBytes();
}

std::vector<transcript::Agent> Runtime::Subagents(const agent::Ctx& ctx,
                                                  std::string_view threadID) {
  if (!validThreadID(threadID)) return {};
  auto h = historyFor(threadID);
  // Stricter than the reads above: live rows alone do not do, since earlier subagents may be found
  // only in the stored turns. When the load fails, the rows in memory still answer.
  if (!h->Loaded())
    if (auto loaded = ensureHistoryLoaded(ctx, threadID)) h = *loaded;
  return h->listSubagents();
}

agent::ItemRef Runtime::Origin(const agent::Ctx& ctx, std::string_view threadID,
                               std::string_view sessionID) {
  if (!validThreadID(threadID)) return {};
  auto h = historyFor(threadID);
  // Needs the stored turns for the same reason: the first mention of the session may lie before
  // the live rows.
  if (!h->Loaded())
    if (auto loaded = ensureHistoryLoaded(ctx, threadID)) h = *loaded;
  originRecord o = h->findOrigin(sessionID);
  // If no command mentions the session, the sequence is 0.
  return {o.tool, o.seq};
}

Result<std::vector<transcript::Edit>> Runtime::TurnEdits(const agent::Ctx& ctx,
                                                         std::string_view threadID,
                                                         std::string_view agentID, int64_t from,
                                                         int64_t to) {
  // A subagent is a thread of its own, so its edits come from its own history, and from and to
  // count rows there.
  std::string_view id = agentID.empty() ? threadID : agentID;
  if (!validThreadID(id)) return std::unexpected(invalidID());
  auto h = ensureHistoryLoaded(ctx, id);
  if (!h) return std::unexpected(h.error().err);
  return (*h)->editsInRange(from, to);
}

Result<agent::HistoryProvider::SubPage> Runtime::SubagentPage(const agent::Ctx& ctx,
                                                              std::string_view,
                                                              std::string_view agentID,
                                                              int64_t before, int64_t after) {
  // The parent thread's id is not used; the subagent is found by its own id alone.
  if (!validThreadID(agentID)) return std::unexpected(Error(Code::kNotFound, "子代理不存在"));
  // A negative "after" means a first or older page, anything from 0 up means new rows since that
  // position.
  if (after < 0) {
    transcript::Page p = ReadPage(ctx, agentID, before, 200);
    if (p.Missing) return std::unexpected(Error(Code::kNotFound, "子代理不存在"));
    // Read before the page is moved into the result.
    int64_t end = p.End;
    return agent::HistoryProvider::SubPage{std::move(p), end, false};
  }
  // Unlike the page above, a follow of an unknown subagent is no error: it comes back empty with
  // the position unchanged.
  agent::Follow f = ReadNew(ctx, agentID, after);
  transcript::Page p;
  p.Items = std::move(f.items);
  return agent::HistoryProvider::SubPage{std::move(p), f.end, f.reset};
}

// ---- pictures ------------------------------------------------------------------

namespace {

// The bytes of a picture the app-server holds, by reference or, for a data
// URL the history did not keep, by reading its item again.
std::optional<dataURL> fetchRemote(const agent::Ctx& ctx, Client& client, std::string_view threadID,
                                   const storedImage& img, pictureCache& pictures) {
  std::string raw;
  auto keep = [&raw](std::string_view r) {
    raw = std::string(r);
    return Status{};
  };
  // The reference is tried first. If that request fails or brings no picture, the data URL path
  // below still gets its turn.
  if (!img.ImageRef.empty() || !img.FileID.empty()) {
    auto p = jsx::NewObject();
    p->Set("threadId", threadID);
    if (!img.ImageRef.empty()) p->Set("imageRefs", jsx::List{jsx::Value(img.ImageRef)});
    p->Set("imageRef", img.ImageRef);
    p->Set("fileId", img.FileID);
    if (client.conn().Call(ctx, "thread/images/read", *jsx::Marshal(jsx::Value(p)), keep))
      if (auto v = jsx::Decode(raw))
        if (auto d = extractRPCImage(*v)) return d;
  }
  // The history keeps only the item id and the number of such a picture, so the whole thread is
  // read again, this time with the pictures included.
  if (img.DataURL && !img.ItemID.empty()) {
    raw.clear();
    auto p = jsx::Marshal(jsx::Value(jsx::Obj({{"threadId", threadID}, {"includeTurns", true}})));
    if (!client.conn().Call(ctx, "thread/read", *p, keep)) return std::nullopt;
    // Every picture of the read is kept for the views that follow.
    std::optional<dataURL> wanted;
    for (const auto& turn : decodeThread(raw).turns)
      for (const auto& item : turn.items) {
        // Counts the "image" parts of one item only. With an image, a local image and another
        // image, the numbers are 0 and 1; the local one is passed over.
        int k = 0;
        for (const auto& in : item.Content) {
          if (in.type != "image") continue;
          // Counted before decoding, so a picture that does not decode still takes its number and
          // the later ones keep theirs.
          const int index = k++;
          auto d = decodeDataURL(in.url);
          if (!d) continue;
          // Copied here because the next line moves the picture into the cache.
          if (item.ID == img.ItemID && index == img.Index) wanted = d;
          pictures.put(pictureCache::key(threadID, item.ID, index), std::move(*d));
        }
      }
    // Empty when the item is gone from the thread or its picture did not decode.
    return wanted;
  }
  return std::nullopt;
}

}  // namespace

Result<agent::RecordImageSource> Runtime::ProbeImage(const agent::Ctx& ctx,
                                                     std::string_view threadID,
                                                     std::string_view rowID, int n) {
  // Finds out where a picture comes from: an empty path stands for bytes from the app-server, a
  // path for a local file.
  if (!validThreadID(threadID)) return std::unexpected(noImage());
  auto h = ensureHistoryLoaded(ctx, threadID);
  if (!h) return std::unexpected(noImage());
  auto img = (*h)->findImage(rowID, n);
  if (!img) return std::unexpected(noImage());
  // The type was noted when the item came in, so no request is needed.
  if (img->DataURL) return agent::RecordImageSource{"", img->Mime};
  // Here the type is known only from the bytes, so the picture is fetched in full just to tell it.
  if (!img->ImageRef.empty() || !img->FileID.empty()) {
    auto client = ensureClient(ctx);
    if (!client) return std::unexpected(noImage());
    if (auto d = fetchRemote(ctx, **client, threadID, *img, pictures_))
      return agent::RecordImageSource{"", d->mime};
  }
  // The type is left empty, as the file has not been opened at this point.
  if (!img->Path.empty()) return agent::RecordImageSource{img->Path, ""};
  return std::unexpected(noImage());
}

Result<agent::ImageBytes> Runtime::ReadImage(const agent::Ctx& ctx, std::string_view threadID,
                                             std::string_view rowID, int n) {
  if (!validThreadID(threadID)) return std::unexpected(noImage());
  auto h = ensureHistoryLoaded(ctx, threadID);
  if (!h) return std::unexpected(noImage());
  auto img = (*h)->findImage(rowID, n);
  if (!img) return std::unexpected(noImage());
  // A data URL picture is looked up in the cache first. On a miss fetchRemote() reads the thread
  // and stores its pictures, so the next view of any of them ends here.
  if (img->DataURL)
    if (auto d = pictures_.get(pictureCache::key(threadID, img->ItemID, img->Index)))
      return agent::ImageBytes{std::move(d->bytes), std::move(d->mime)};
  // If the fetch brings nothing, control falls through to the local path.
  if (img->DataURL || !img->ImageRef.empty() || !img->FileID.empty()) {
    auto client = ensureClient(ctx);
    if (!client) return std::unexpected(noImage());
    if (auto d = fetchRemote(ctx, **client, threadID, *img, pictures_))
      return agent::ImageBytes{std::move(d->bytes), std::move(d->mime)};
  }
  // A local picture only through the file service's guards.
  files::Files* gate = fileGate();
  if (img->Path.empty() || !gate) return std::unexpected(noImage());
  // The callback below captures this shared pointer, so the history stays alive for as long as the
  // callback does.
  std::shared_ptr<threadHistory> hist = *h;
  auto got = gate->ReadRecordImage(img->Path, resolveWorkspace(threadID, hist->Cwd()),
                                   [hist] { return hist->mentionBytes(); }, "", threadID);
  // Passes on the guard's own reason, such as a protected file or an unsupported format, instead
  // of the general "not found".
  if (!got) return std::unexpected(Error(got.error().error));
  return agent::ImageBytes{std::move(got->first), std::move(got->second)};
}

}  // namespace vesk::codex
