// Session history: the disk reader and the read actions.
#include "server/state/history.h"

#include <sys/stat.h>

#include <charconv>
#include <fstream>

#include "server/state/registry.h"
#include "server/state/events.h"
#include "server/core/routes.h"
#include "server/state/part.h"
#include "server/state/tree.h"
#include "server/state/watch.h"
#include "transcript/transcript.h"

namespace vesk::server {
namespace {

constexpr std::string_view kNoRecord = "会话记录不存在";
constexpr std::string_view kNoAgent = "子代理不存在";
// 8 << 20 is 8,388,608 bytes, so MentionBytes returns a longer transcript's end and nothing before
// it.
constexpr int64_t kMentionTail = 8 << 20;

// The last `limit` bytes of a file (all of a smaller one); empty when it
// cannot be read.
std::string Tail(const std::string& path, int64_t limit) {
  // Opening with `ate` puts the position at the end, which is how tellg below yields the size.
  std::ifstream in(path, std::ios::binary | std::ios::ate);
  if (!in) return {};
  int64_t size = in.tellg();
  // This catches an empty file and also the -1 that tellg gives on failure.
  if (size <= 0) return {};
  // With a limit of 8 MiB, a 10 MiB file is read from 2 MiB on. The cut ignores line ends, so the
  // result can begin in the middle of a record or even of a UTF-8 character.
  int64_t from = size > limit ? size - limit : 0;
  in.seekg(from);
  std::string out(static_cast<size_t>(size - from), '\0');
  in.read(out.data(), static_cast<std::streamsize>(out.size()));
  // The file may have shrunk since its size was taken. Cutting to gcount drops the zero bytes that
  // the read did not fill.
  out.resize(static_cast<size_t>(in.gcount()));
  return out;
}

// Checks presence and nothing else: a directory passes too, and whether the file can be opened is
// not tested. Callers use it to tell a missing subagent or transcript file from one without rows.
bool Examinable(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

jsx::ObjectPtr PageJSON(const transcript::Page& p) { return transcript::ToJSON(p); }

}  // namespace

// ---- disk history -------------------------------------------------------------

std::string DiskHistory::MentionBytes(const agent::Ctx&, std::string_view session) {
  // An empty path from fileOf_ stands for "no transcript". The methods here turn it into their own
  // empty value or a not-found error.
  std::string file = fileOf_(session);
  return file.empty() ? std::string() : Tail(file, kMentionTail);
}

agent::ItemRef DiskHistory::Origin(const agent::Ctx&, std::string_view session, std::string_view child) {
  std::string file = fileOf_(session);
  if (file.empty()) return {};
  // When there is no match the caller looks at `tool`: OriginAPI takes an empty one as not found,
  // the same as the `{}` returned above.
  transcript::OriginOf o = transcript::Origin(format_, file, child);
  return {.tool = o.tool, .offset = o.offset};
}

Result<agent::ImageBytes> DiskHistory::ReadImage(const agent::Ctx&, std::string_view session,
                                                 std::string_view itemID, int index) {
  std::string file = fileOf_(session);
  if (file.empty()) return Fail(Code::kNotFound, std::string(kNoRecord));
  // The part of the item ID before the first dot is the offset of the row: "12.png" gives 12.
  // Without a dot, find returns npos and the whole ID is taken.
  std::string_view num = itemID.substr(0, itemID.find('.'));
  int64_t offset = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), offset);
  // The number must fill the whole part, so "12x.png" fails because parsing stops early, and a
  // value too large for int64_t fails through `ec`.
  if (num.empty() || ec != std::errc() || end != num.data() + num.size())
    return Fail(Code::kNotFound, "图片不存在");
  auto img = TRY(transcript::ImageAt(format_, file, offset, index));
  return agent::ImageBytes{.bytes = std::move(img.bytes), .mime = std::move(img.type)};
}

Result<agent::Follow> DiskHistory::ReadNew(const agent::Ctx&, std::string_view session, int64_t offset) {
  std::string file = fileOf_(session);
  // The caller's offset goes back unchanged, so a follower keeps its place until a transcript
  // appears: offset 77 gives end 77 and no items.
  if (file.empty()) return agent::Follow{.end = offset};
  transcript::NewRows got = transcript::New(format_, file, offset);
  return agent::Follow{.items = std::move(got.items), .end = got.next, .reset = got.reset};
}

Result<transcript::Page> DiskHistory::ReadPage(const agent::Ctx&, std::string_view session, int64_t before,
                                               int limit) {
  std::string file = fileOf_(session);
  // A missing transcript is a successful result with a flag, not an error, so ItemsAPI can still
  // answer 200.
  if (file.empty()) return transcript::Page{.Missing = true};
  // The size goes in the last argument here and in the one before it in RecentItems; the unused
  // one of the two is 0. A limit of 0 or less becomes 200.
  return transcript::ReadPage(format_, file, before, 0, limit <= 0 ? 200 : limit);
}

std::vector<transcript::Item> DiskHistory::RecentItems(const agent::Ctx&, std::string_view session, int count) {
  std::string file = fileOf_(session);
  if (file.empty()) return {};
  return transcript::ReadPage(format_, file, -1, count <= 0 ? 3 : count, 0).Items;
}

Result<agent::HistoryProvider::SubPage> DiskHistory::SubagentPage(const agent::Ctx&, std::string_view session,
                                                                  std::string_view agentID, int64_t before,
                                                                  int64_t after) {
  std::string file = fileOf_(session);
  if (file.empty()) return Fail(Code::kNotFound, std::string(kNoAgent));
  std::string sub = transcript::AgentFile(format_, file, agentID);
  // AgentFile only yields a path, so an unknown agent ID shows up here, as a file that is not on
  // disk.
  if (!Examinable(sub)) return Fail(Code::kNotFound, std::string(kNoAgent));
  SubPage out;
  // `after` picks the mode. Below 0, `before` selects a page and the cursors are inside
  // `out.page`; from 0 up, `before` is ignored and `out.end` and `out.reset` carry the follow
  // state.
  if (after < 0) {
    out.page = transcript::ReadPage(format_, sub, before, 0, 200);
    return out;
  }
  transcript::NewRows got = transcript::New(format_, sub, after);
  out.page.Items = std::move(got.items);
  out.end = got.next;
  out.reset = got.reset;
  return out;
}

std::vector<transcript::Agent> DiskHistory::Subagents(const agent::Ctx&, std::string_view session) {
  std::set<std::string> running;
  // Calling an empty std::function throws, and the constructor's default for runningOf_ is empty,
  // hence the test.
  if (runningOf_) running = runningOf_(session);
  return transcript::Agents(format_, fileOf_(session), running);
}

Result<std::vector<transcript::Edit>> DiskHistory::TurnEdits(const agent::Ctx&, std::string_view session,
                                                             std::string_view agentID, int64_t from, int64_t to) {
  std::string file = fileOf_(session);
  if (file.empty()) return Fail(Code::kNotFound, std::string(kNoRecord));
  if (!agentID.empty()) file = transcript::AgentFile(format_, file, agentID);
  // One check covers both the session's own file and a subagent's, including an empty path from
  // AgentFile. Either way the caller gets the "no record" message.
  if (!Examinable(file)) return Fail(Code::kNotFound, std::string(kNoRecord));
  return transcript::Edits(format_, file, from, to);
}

// ---- the source of a session ------------------------------------------------------

transcript::Format FormatOf(StatePart& s, std::string_view session) {
  // The order matters: a provider that is present decides even if the list entry or row names
  // another agent.
  if (agent::Provider* p = ProviderOf(s, session)) return transcript::FormatForAgent(p->Kind());
  if (auto e = s.list->Get(session)) return transcript::FormatForAgent(e->agent);
  if (auto row = RowOf(s, session)) return transcript::FormatForAgent(row->agent);
  return transcript::Format("claude");
}

std::shared_ptr<agent::HistoryProvider> HistoryOf(StatePart& s, std::string_view session) {
  agent::Provider* p = ProviderOf(s, session);
  // The lambdas below outlive this call inside the returned history, so they hold the state by
  // pointer. The StatePart must therefore outlive every DiskHistory made here.
  StatePart* sp = &s;
  // Used unless the provider reports running agents itself. A Running map of a1 = true and a2 =
  // false gives the set {a1}.
  DiskHistory::RunningOf runningOf = [sp](std::string_view id) {
    std::set<std::string> out;
    if (auto l = LiveOf(*sp, id))
      for (const auto& [agentID, running] : l->Running)
        if (running) out.insert(agentID);
    return out;
  };
  // ProviderOf gives a bare pointer. The loop finds the shared_ptr that owns it, so that a result
  // or callback using the provider can also keep it alive.
  for (const auto& owned : s.providers) {
    if (!p || owned.get() != p) continue;
    // The returned pointer addresses the history interface but shares ownership with `owned`, so
    // the provider cannot be destroyed while a caller still reads through it.
    if (auto* h = agent::As<agent::HistoryProvider>(owned.get()))
      return std::shared_ptr<agent::HistoryProvider>(owned, h);
    // The provider's running set is what the session's row shows.
    if (auto* r = agent::As<RunningAgentsProvider>(owned.get()))
      runningOf = [r, keep = owned](std::string_view id) { return r->RunningAgents(id); };
    break;
  }
  // The format is settled now, while the file is looked up again on each read, so a transcript
  // that appears later is found by the same object.
  return std::make_shared<DiskHistory>(FormatOf(s, session), [sp](std::string_view id) { return FileOf(*sp, id); },
                                       std::move(runningOf));
}

// ---- the read actions ---------------------------------------------------------------

void ItemsAPI(StatePart& s, ReqCtx& c) {
  const std::string& sid = c.sid;
  // A missing `before` gives -1, the newest page, and the tests for `before < 0` below rely on
  // that. Text that is no number gives 0 and so counts as an older page.
  const int64_t before = QueryNum(c.x.r, "before", -1);
  agent::Ctx ctx = agent::Ctx::Background();
  // Starts out as missing, so a failed read is answered with 200 and a missing page instead of an
  // error.
  transcript::Page page{.Missing = true};
  if (auto got = HistoryOf(s, sid)->ReadPage(ctx, sid, before, 200)) page = std::move(*got);
  page.Items = LocalizeErrorNoteItems(std::move(page.Items));
  // Only the newest page shows the current end of the transcript. SyncRow must run before the
  // merges below, which may add items that are not from the history source.
  if (before < 0) {
    std::optional<Row> row = RowOf(s, sid);
    s.errNotes->SyncRow(sid, row ? &*row : nullptr, page.End, page.Items);
  }
  page = s.shells->MergePage(sid, std::move(page), before);
  page = s.errNotes->MergePage(sid, std::move(page), before);
  // Shares ownership of the record, so it stays valid after the list entry `e` has gone out of
  // scope.
  std::shared_ptr<const sessions::ContinuedFrom> from;
  if (auto e = s.list->Get(sid)) from = e->continuedFrom;
  jsx::ObjectPtr out = PageJSON(page);
  // Queue and stream describe the present moment, so a page further back leaves these keys out
  // altogether.
  if (before < 0) {
    if (agent::LiveStreamProvider* lp = LiveStreamOf(s, sid)) {
      agent::QueueState q = lp->QueueState(sid);
      if (!q.Queued.empty()) {
        jsx::List list;
        for (const agent::QueuedMsg& m : q.Queued) list.push_back(agent::ToJSON(m));
        out->Set("queued", std::move(list));
      }
      if (!q.Dispatched.empty()) out->Set("dispatched", jsx::List(q.Dispatched.begin(), q.Dispatched.end()));
      if (auto snap = lp->StreamSnap(sid)) out->Set("streaming", agent::ToJSON(*snap));
    }
  }
  if (from) out->Set("continuedFrom", sessions::ToJSON(*from));
  c.x.Send(200, out);
}

void AgentsAPI(StatePart& s, ReqCtx& c) {
  jsx::List list;
  // Subagents returns its list by value, so the loop does not depend on the temporary history
  // pointer, which is gone by the time the body runs.
  for (const transcript::Agent& a : HistoryOf(s, c.sid)->Subagents(agent::Ctx::Background(), c.sid))
    list.push_back(transcript::ToJSON(a));
  c.x.Send(200, jsx::Obj({{"agents", std::move(list)}}));
}

void AgentAPI(StatePart& s, ReqCtx& c) {
  // The presence of `after` selects follow mode. `?after=120` passes before = -1 and after = 120,
  // `?before=500` passes 500 and -1, and neither passes -1 twice, the newest page.
  const bool follow = QueryParam(c.x.r, "after").has_value();
  int64_t after = follow ? QueryNum(c.x.r, "after", 0) : -1;
  int64_t before = follow ? -1 : QueryNum(c.x.r, "before", -1);
  std::string id = QueryParam(c.x.r, "id").value_or("");
  auto got = HistoryOf(s, c.sid)->SubagentPage(agent::Ctx::Background(), c.sid, id, before, after);
  // Whatever error the history source gave, the client sees this one message.
  if (!got) return c.x.Fail(404, kNoAgent);
  if (follow)
    return c.x.Send(200, jsx::Obj({{"items", transcript::ToJSON(got->page.Items)},
                                   {"end", got->end},
                                   {"reset", got->reset}}));
  c.x.Send(200, PageJSON(got->page));
}

void OriginAPI(StatePart& s, ReqCtx& c) {
  constexpr std::string_view kNoOrigin = "未找到开出子会话的那一步";
  std::string child = QueryParam(c.x.r, "child").value_or("");
  // The ID is checked before HistoryOf is called, so a malformed child costs no transcript read.
  if (!ValidSessionID(s, child)) return c.x.Fail(404, kNoOrigin);
  agent::ItemRef o = HistoryOf(s, c.sid)->Origin(agent::Ctx::Background(), c.sid, child);
  if (o.tool.empty()) return c.x.Fail(404, kNoOrigin);
  c.x.Send(200, jsx::Obj({{"tool", o.tool}, {"at", o.offset}}));
}

namespace {

// The flag keeps two shapes of an empty answer apart: a default-made value, or a real empty list,
// which the filtered answer of NewCommandsAPI uses.
jsx::Value CommandsJSON(const std::vector<commands::Command>& list, bool nullWhenEmpty) {
  if (list.empty() && nullWhenEmpty) return jsx::Value();
  jsx::List out;
  for (const commands::Command& cmd : list) {
    // Encoding to text and decoding again gives the reply the same fields as MarshalCommand
    // writes, with no second list of fields to maintain here.
    auto text = commands::MarshalCommand(cmd);
    auto v = text ? jsx::Decode(*text) : Result<jsx::Value>(jsx::Value());
    if (v) out.push_back(std::move(*v));
  }
  return out;
}

}  // namespace

void CommandsAPI(StatePart& s, ReqCtx& c) {
  agent::Provider* p = ProviderOf(s, c.sid);
  if (!p) return c.x.Fail(404, "会话不存在");
  std::string dir;
  // The live working directory wins over the stored workspace. A live record with an empty Cwd
  // falls through to the row, and without either `dir` stays empty.
  if (auto l = LiveOf(s, c.sid); l && !l->Cwd.empty()) dir = l->Cwd;
  else if (auto row = RowOf(s, c.sid)) dir = row->workspace;
  auto list = p->Commands(agent::Ctx::Background(), c.sid, dir);
  c.x.Send(200, jsx::Obj({{"commands", CommandsJSON(list, true)}}));
}

void NewCommandsAPI(StatePart& s, ReqCtx& c) {
  agent::Provider* p = ProviderNamed(s, QueryParam(c.x.r, "agent").value_or(""));
  if (!p) return c.x.Fail(400, "不支持的 Agent");
  std::string cwd = QueryParam(c.x.r, "cwd").value_or("");
  // The checks run left to right, so `eligible` is asked only about an existing absolute
  // directory. A folder that fails is cleared and not reported, so the request still lists
  // commands, without a folder.
  if (!cwd.starts_with("/") || !IsDir(cwd) || (s.files.eligible && !s.files.eligible(cwd))) cwd.clear();
  auto list = p->Commands(agent::Ctx::Background(), "", cwd);
  if (QueryParam(c.x.r, "scope").value_or("") == "all")
    return c.x.Send(200, jsx::Obj({{"commands", CommandsJSON(list, true)}}));
  // These three are dropped because no session exists yet for them to act on. From compact,
  // review, clear and rename, just review remains; `scope=all` has already returned above.
  std::erase_if(list, [](const commands::Command& cmd) {
    return cmd.name == "compact" || cmd.name == "clear" || cmd.name == "rename";
  });
  c.x.Send(200, jsx::Obj({{"commands", CommandsJSON(list, false)}}));
}

void AlertAPI(StatePart& s, ReqCtx& c) {
  std::optional<Row> row = RowOf(s, c.sid);
  if (!row) return c.x.Fail(404, "会话不存在");
  // Any value other than "waiting", a missing one included, is treated as "done".
  std::string kind = QueryParam(c.x.r, "kind").value_or("") == "waiting" ? "waiting" : "done";
  alerts::Text t = AlertOf(s, c.sid, kind, row->title);
  c.x.Send(200, jsx::Obj({{"title", t.Title}, {"body", t.Body}}));
}

void InstallReadRoutes(Routes& r) {
  // SetHandler takes a method and a full path, while the action names below are served under a
  // session, as in `/api/sessions/<id>/items`.
  r.SetHandler("GET", "/api/commands", NewCommandsAPI);
  r.SetActionHandler("items", ItemsAPI);
  r.SetActionHandler("agents", AgentsAPI);
  r.SetActionHandler("agent", AgentAPI);
  r.SetActionHandler("origin", OriginAPI);
  r.SetActionHandler("commands", CommandsAPI);
  r.SetActionHandler("alert", AlertAPI);
  InstallEventRoutes(r);
}

}  // namespace vesk::server
