/*
 * Moves a conversation to another agent or another host by starting a continuation and, unless
 * told otherwise, archiving the origin. HandoffSwitchAPI collects the origin's folder, title,
 * category and brief into a HandoffAcceptReq and gives it to AcceptHandoffLocal, directly or
 * through the accept route of a peer host. Children, list position and archiving are handled only
 * once the continuation's id is known, though a busy origin is interrupted earlier. Retries are
 * recognised by the switch time: SwitchTimes repeats it for the same target, and the accepting
 * side looks it up before creating anything.
 */
#include "server/sessions/handoff.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <set>

#include "agent/provider.h"
#include "base/strings.h"
#include "config/config.h"
#include "files/guards.h"
#include "hooks/tracker.h"
#include "osutil/process.h"
#include "server/state/registry.h"
#include "server/sessions/archive.h"
#include "server/sessions/groups_api.h"
#include "server/sessions/handoff_context.h"
#include "server/state/history.h"
#include "server/core/host.h"
#include "server/core/pipeline.h"
#include "server/state/order_api.h"
#include "server/state/overview.h"
#include "server/sessions/rename.h"
#include "server/sessions/sessions_api.h"
#include "server/sessions/part.h"
#include "server/state/tree.h"
#include "server/files/upload.h"

namespace vesk::server {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

constexpr std::string_view kWaiting = "当前有待确认事项，请先处理后再切换";
// Bytes: 512 KiB are kept of a peer's answer, and a carried file may have up to 50 MiB (50 ×
// 1,048,576).
constexpr size_t kPeerBodyLimit = 524'288;
constexpr uintmax_t kCarryLimit = 52'428'800;

std::string Trimmed(std::string_view v) { return std::string(jsx::Trim(v)); }

std::string HomeDir() {
  const char* h = std::getenv("HOME");
  // Building a string from a null pointer is undefined, so an unset HOME becomes an empty string,
  // which MatchTargetDir takes as having no home folder to search.
  return h ? std::string(h) : std::string();
}

bool Eligible(SessionsPart& s, const std::string& path) { return !s.files.eligible || s.files.eligible(path); }

// A row that isn't live never counts as busy or waiting, whatever status it still shows.
bool LiveWith(const std::optional<Row>& row, std::string_view status) { return row && row->live && row->status == status; }

// The slot a body names: a number, or nothing.
int64_t SlotOf(const jsx::Value& v) {
  double n = jsx::Num(v);
  // Zero stands for no slot. The bound keeps the conversion below defined, and fractions are cut:
  // 2.9 gives slot 2.
  if (!jsx::IsNumber(v) || !std::isfinite(n) || std::abs(n) > 1e9) return 0;
  return static_cast<int64_t>(n);
}

// Accepts already made, by origin and switch time: a retried switch must
// not make a second continuation, so accepts of one origin run one at a time
// (the provider's create can take long; other origins do not wait on it).
KeyLocks acceptLocks;

std::optional<std::string> ContinuationOf(SessionsPart& s, const sessions::ContinuedFrom& from) {
  // A record lacking its id or its time can't identify a switch, so it matches nothing rather than
  // every other incomplete record.
  if (from.sessionId.empty() || from.switchedAt.empty()) return std::nullopt;
  for (const sessions::Item& it : s.list->All()) {
    if (!it.continuedFrom) continue;
    const sessions::ContinuedFrom& c = *it.continuedFrom;
    // The time alone tells one switch of an origin from a later one, and the host id keeps equal
    // session ids of two hosts apart.
    if (c.sessionId == from.sessionId && c.switchedAt == from.switchedAt && c.hostId == from.hostId)
      return it.session;
  }
  return std::nullopt;
}

// Copies `src` into the new session's uploads through the store, under its
// naming rules and caps; the stored path or nothing.
std::optional<std::string> CopyIntoUploads(files::Files& f, std::string_view session, const fs::path& src) {
  auto temp = f.NewUploadTempFile(".carry");
  if (!temp) return std::nullopt;
  const std::string tmp = temp->path;
  std::ifstream in(src, std::ios::binary);
  bool ok = static_cast<bool>(in);
  uintmax_t total = 0;
  std::string head;
  char buf[64 * 1024];
  while (ok && in && total <= kCarryLimit) {
    in.read(buf, sizeof buf);
    // The last read of a file usually falls short and sets the stream's failure flag, but its
    // bytes still count; the loop condition ends the copy only after they are written.
    std::streamsize n = in.gcount();
    if (n <= 0) break;
    // Collects the first 512 bytes across reads, since one read may deliver fewer; they go to
    // CommitUpload with the file.
    if (head.size() < 512) head.append(buf, std::min<size_t>(512 - head.size(), static_cast<size_t>(n)));
    total += static_cast<uintmax_t>(n);
    // Tested before writing, so the temporary file never grows past the cap even if the source
    // grows while it is being copied.
    if (total > kCarryLimit) break;
    ok = osutil::WriteAll(temp->fd, std::string_view(buf, static_cast<size_t>(n))).has_value();
  }
  // The close stands first in the chain so that it runs on every path, failed copies included. An
  // empty file counts as a failure too.
  ok = ::close(temp->fd) == 0 && ok && total > 0 && total <= kCarryLimit;
  auto stored = ok ? f.CommitUpload(session, src.filename().string(), tmp, static_cast<int64_t>(total),
                                    static_cast<int64_t>(kCarryLimit), head, "", "1")
                   : std::unexpected(files::Fail{});
  if (!stored) {
    std::error_code ec;
    // The temporary file is still ours when the commit fails. The error code form keeps a failed
    // removal from throwing.
    fs::remove(tmp, ec);
    return std::nullopt;
  }
  return stored->path;
}

std::optional<sessions::ContinuedFrom> DecodeContinuedFrom(const jsx::Value& v) {
  if (v.IsAbsent()) return std::nullopt;
  // One codec for the record: the stored entry's.
  jsx::Object wrap;
  // Wrapping the value in an entry lets the stored-entry decoder judge it, so a record is accepted
  // from a request under the same rules as from the list.
  wrap.Set("continuedFrom", v);
  auto e = sessions::decodeEntry(wrap);
  if (!e || !e->continuedFrom) return std::nullopt;
  return *e->continuedFrom;
}

jsx::ObjectPtr ErrorBody(std::string_view msg) { return jsx::Obj({{"error", msg}}); }

}  // namespace

// ---- targets ------------------------------------------------------------------

TargetHost ResolveTargetHost(SessionsPart& s, int64_t slot, std::string_view hostIdIn) {
  // Finds the host by slot or by id, this one first and then the group's. With neither given it
  // means this host, which is how other functions here ask for their own slot, id and name.
  const std::string hostId = Trimmed(hostIdIn);
  jsx::ObjectPtr me = s.group.me ? s.group.me() : nullptr;
  const int64_t mySlot = me ? static_cast<int64_t>(jsx::Num(me->Get("slot"))) : 0;
  const std::string myId = me ? jsx::Str(me->Get("id")) : std::string();
  TargetHost self{.slot = mySlot, .id = myId, .name = FriendlySelfHostName(s), .self = true, .found = true};
  if (slot <= 0 && hostId.empty()) return self;
  // The tests for a positive slot and a non-empty id matter when this host has no identity: its
  // own slot is then 0 and its id empty, and neither may match a request that left that part out.
  if (slot > 0 && slot == mySlot) return self;
  if (!hostId.empty() && hostId == myId) return self;
  if (!s.group.hosts) return {};
  for (const jsx::Value& h : s.group.hosts()) {
    const int64_t hs = static_cast<int64_t>(jsx::Num(jsx::Get(h, "slot")));
    const std::string hid = jsx::Str(jsx::Get(h, "id"));
    // Either key is enough, and the first host that fits is taken.
    if (!((slot > 0 && hs == slot) || (!hostId.empty() && hid == hostId))) continue;
    std::string name = CleanFriendlyHostName(jsx::Str(jsx::Get(h, "name")));
    // A host without a usable name is shown by its slot, for example 主机 3.
    if (name.empty()) name = fmt::format("主机 {}", hs);
    return {.slot = hs, .id = hid, .name = name, .self = hs == mySlot, .found = true};
  }
  return {};
}

// Looks for the counterpart of a folder from another host: first the same path below this home
// folder, then a known folder with the same last name. The second value tells the caller which of
// the two it was, or "none".
std::pair<std::string, std::string> MatchTargetDir(SessionsPart& s, std::string_view relIn,
                                                   std::string_view baseIn) {
  std::string rel = Trimmed(relIn);
  // Joining an absolute path would replace the home folder instead of extending it, so /src/app is
  // looked up as src/app.
  if (rel.starts_with("/")) rel.erase(0, 1);
  const std::string home = HomeDir();
  std::error_code ec;
  // Two dots anywhere rule out this step, even inside a name such as a..b; the search by base name
  // still follows.
  if (!rel.empty() && rel.find("..") == std::string::npos && !home.empty()) {
    const std::string joined = (fs::path(home) / rel).string();
    if (IsDir(joined) && Eligible(s, joined)) {
      fs::path real = fs::canonical(joined, ec);
      if (!ec && IsDir(real.string()) && Eligible(s, real.string())) return {real.string(), "relative"};
      return {joined, "relative"};
    }
  }
  const std::string base = Trimmed(baseIn);
  if (!base.empty()) {
    std::vector<std::string> seen;
    // Tests one candidate and remembers it, so a folder shared by many sessions is examined only
    // once.
    auto consider = [&](std::string_view c) -> std::optional<std::string> {
      std::string p = Trimmed(c);
      if (p.empty() || std::find(seen.begin(), seen.end(), p) != seen.end()) return std::nullopt;
      seen.push_back(p);
      // The name is compared first because it is cheap, and letter case is ignored; the disk is
      // asked only for folders whose name fits.
      if (AsciiEqualFold(fs::path(p).filename().string(), base) && IsDir(p) && Eligible(s, p)) return p;
      return std::nullopt;
    };
    if (DataRef d = CurrentOverview(s); d && d->ov) {
      for (const Folder& f : d->ov->folders)
        if (auto hit = consider(f.path)) return {*hit, "recent"};
      for (const Row& r : d->ov->sessions)
        if (auto hit = consider(r.workspace)) return {*hit, "recent"};
    }
    // Comes last because the overview's folders and rows are preferred; stored entries add folders
    // that the overview does not show.
    for (const sessions::Item& it : s.list->All())
      if (auto hit = consider(it.workspace)) return {*hit, "recent"};
  }
  return {"", "none"};
}

GitPending CheckGitPending(std::string_view folder) {
  if (folder.empty() || !IsDir(folder)) return {};
  // One deadline covers both git calls. If the status takes 1.2 s, the count gets the remaining
  // 0.3 s, and the floor of 1 ms keeps the timeout from reaching zero or below.
  const auto end = std::chrono::steady_clock::now() + 1500ms;
  auto left = [&] {
    return std::max(std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now()),
                    1ms);
  };
  auto git = [&](std::vector<std::string> args) {
    return osutil::Run({.program = "git", .args = std::move(args), .dir = std::string(folder)},
                       {.timeout = left(), .maxOutput = size_t{1} << 20});
  };
  auto status = git({"status", "--porcelain"});
  // A folder that is no repository, a missing git and a timeout all give the same answer as
  // nothing pending, so this check can't hold up a handoff.
  if (!status || !status->status.Success()) return {};
  GitPending out{.dirty = !jsx::Trim(status->out).empty()};
  // Counts commits that the upstream branch lacks. Without an upstream git fails here, and
  // `unpushed` stays as it was.
  auto ahead = git({"rev-list", "--count", "@{u}..HEAD"});
  if (ahead && ahead->status.Success()) {
    std::string n = Trimmed(ahead->out);
    out.unpushed = !n.empty() && n != "0";
  }
  return out;
}

// A peer that answers with an error status still yields a PeerAnswer; only a call that got no
// answer returns an error. Callers must look at the status themselves.
Result<PeerAnswer> CallPeerHostJSON(SessionsPart& s, int64_t slot, std::string_view path, const jsx::Value& payload,
                                    bool longCall, std::chrono::milliseconds cap) {
  if (!s.hostGroup || !s.group.request) return Fail(Code::kUnavailable, "主机组未初始化");
  std::string body = TRY(jsx::Marshal(payload));
  std::chrono::milliseconds limit = longCall ? 60s : 20s;
  // The cap can only shorten the wait: 5 s against the usual 20 s gives 5 s, while a cap of zero
  // leaves the limit alone.
  if (cap.count() > 0) limit = std::min(limit, cap);
  auto res = s.group.request(slot, path, body, limit);
  if (!res) return std::unexpected(res.error());
  PeerAnswer out{.status = res->status, .body = std::move(res->body)};
  if (out.body.size() > kPeerBodyLimit) out.body.resize(kPeerBodyLimit);
  return out;
}

// ---- preflight ----------------------------------------------------------------

void HandoffPreflightAPI(SessionsPart& s, ReqCtx& c) {
  const std::string id = Trimmed(c.str("session"));
  if (id.empty() || !ValidSessionID(s, id)) return c.x.Fail(400, "会话编号不正确");
  std::optional<sessions::Entry> e = s.list->Get(id);
  std::optional<Row> row = RowOf(s, id);
  // Either source is enough, since a running session may not have a stored entry yet and a stored
  // one may have no row.
  if (!e && !row) return c.x.Fail(404, "会话不存在");
  std::string folder = e ? e->workspace : std::string();
  if (folder.empty() && row) folder = row->workspace;
  TargetHost t = ResolveTargetHost(s, SlotOf(c.get("targetHostSlot")), c.str("targetHostId"));
  if (!t.found) return c.x.Fail(404, "目标电脑不存在");
  TargetHost me = ResolveTargetHost(s, 0, "");

  bool online = true;
  std::string matched, reason = "none";
  GitPending git;
  if (t.self) {
    // On the same host the folder is its own match, so neither the peer call nor the git check
    // runs.
    matched = folder;
    reason = "same-host";
  } else {
    auto [rel, base] = RelativeToHome(folder);
    // Runs beside the peer call, so the reply waits for the slower of the two and not for their
    // sum. The folder is copied into the task.
    auto gitTask = std::async(std::launch::async, [folder] { return CheckGitPending(folder); });
    auto peer = CallPeerHostJSON(s, t.slot, "/api/handoff/match-dir", jsx::Obj({{"relCwd", rel}, {"baseName", base}}),
                                 false, 5s);
    git = gitTask.get();
    // No answer or a server error counts as offline. A peer that refuses with a 4xx is still
    // online, only without a matching folder.
    if (!peer || peer->status >= 500) {
      online = false;
    } else if (auto v = jsx::Decode(peer->body); v && v->AsObject()) {
      matched = jsx::Str(jsx::Get(*v, "matchedDir"));
      if (std::string r = jsx::Str(jsx::Get(*v, "matchReason")); !r.empty()) reason = r;
    }
  }
  c.x.Send(200, jsx::Obj({{"ok", true},
                          {"sourceSession", id},
                          {"sourceHostSlot", me.slot},
                          {"sourceHostId", me.id},
                          {"sourceHostName", me.name},
                          {"sourceCwd", folder},
                          {"targetHostSlot", t.slot},
                          {"targetHostId", t.id},
                          {"targetHostName", t.name},
                          {"targetOnline", online},
                          {"matchedDir", matched},
                          {"matchReason", reason},
                          {"hasPendingChanges", git.dirty || git.unpushed},
                          {"gitDirty", git.dirty},
                          {"gitUnpushed", git.unpushed},
                          {"busy", LiveWith(row, "busy")},
                          {"waiting", LiveWith(row, "waiting")}}));
}

void HandoffMatchDirAPI(SessionsPart& s, ReqCtx& c) {
  // The answering side of the preflight: it runs on the target host, because only there can the
  // folders be looked at.
  auto [dir, reason] = MatchTargetDir(s, c.str("relCwd"), c.str("baseName"));
  c.x.Send(200, jsx::Obj({{"ok", true}, {"matchedDir", dir}, {"matchReason", reason}}));
}

// ---- accept -------------------------------------------------------------------

std::optional<HandoffAcceptReq> DecodeAcceptReq(const jsx::Object& b) {
  HandoffAcceptReq r;
  bool bad = false;
  // An absent member keeps its default, while one of the wrong type marks the request as bad.
  // Decoding goes on regardless, and the verdict falls once at the end.
  auto str = [&](std::string_view key, std::string& out) {
    const jsx::Value& v = b.Get(key);
    if (v.IsAbsent()) return;
    if (!v.AsString()) bad = true;
    else out = Trimmed(*v.AsString());
  };
  auto flag = [&](std::string_view key, bool& out) {
    const jsx::Value& v = b.Get(key);
    if (v.IsAbsent()) return;
    if (!v.AsBool()) bad = true;
    else out = *v.AsBool();
  };
  str("workspace", r.workspace);
  str("parent", r.parent);
  str("group", r.group);
  str("title", r.title);
  str("agent", r.agent);
  str("model", r.model);
  str("effort", r.effort);
  str("prompt", r.prompt);
  str("handoffContext", r.handoffContext);
  str("sameHostOldId", r.sameHostOldId);
  flag("fast", r.fast);
  flag("pinned", r.pinned);
  flag("deferPrompt", r.deferPrompt);
  flag("admin", r.admin);
  flag("askPermissions", r.fromAgent);
  if (const jsx::Value& v = b.Get("continuedFrom"); !v.IsAbsent()) {
    r.continuedFrom = DecodeContinuedFrom(v);
    // A record that can't be read refuses the request instead of being dropped, since without it a
    // repeated accept could not be recognised.
    if (!r.continuedFrom) bad = true;
  }
  if (bad) return std::nullopt;
  return r;
}

// The counterpart of DecodeAcceptReq: a field added to one must be added to the other, or it is
// lost on the way to a peer. Empty strings and false flags are left out and come back as defaults.
// `fromAgent` travels under the key askPermissions.
jsx::ObjectPtr ToJSON(const HandoffAcceptReq& r) {
  auto o = jsx::Obj({{"workspace", r.workspace}});
  auto put = [&](std::string_view k, const std::string& v) {
    if (!v.empty()) o->Set(k, v);
  };
  auto flag = [&](std::string_view k, bool v) {
    if (v) o->Set(k, true);
  };
  put("parent", r.parent);
  put("group", r.group);
  put("title", r.title);
  o->Set("agent", r.agent);
  put("model", r.model);
  put("effort", r.effort);
  flag("fast", r.fast);
  flag("pinned", r.pinned);
  put("prompt", r.prompt);
  flag("deferPrompt", r.deferPrompt);
  put("handoffContext", r.handoffContext);
  flag("admin", r.admin);
  flag("askPermissions", r.fromAgent);
  put("sameHostOldId", r.sameHostOldId);
  if (r.continuedFrom) o->Set("continuedFrom", sessions::ToJSON(*r.continuedFrom));
  return o;
}

jsx::ObjectPtr ToJSON(const HandoffAcceptRes& r) {
  // HandoffSwitchAPI reads these keys back from a peer's reply, so they must stay the same on both
  // sides.
  auto o = jsx::Obj({{"ok", true},
                     {"session", r.session},
                     {"hostSlot", r.hostSlot},
                     {"hostId", r.hostId},
                     {"hostName", r.hostName},
                     {"agent", r.agent}});
  if (!r.model.empty()) o->Set("model", r.model);
  if (!r.effort.empty()) o->Set("effort", r.effort);
  if (r.fast) o->Set("fast", true);
  if (!r.problem.empty()) o->Set("problem", r.problem);
  if (r.continuedFrom) o->Set("continuedFrom", sessions::ToJSON(*r.continuedFrom));
  return o;
}

// Creates the continuation on this host. Refusals come first, then under a lock the search for an
// earlier continuation, the provider's create and the saved entry, and after the lock the
// category, the order and the publishing. Failures after the entry is saved are at most logged,
// because the session is already running.
agent::Outcome<HandoffAcceptRes> AcceptHandoffLocal(SessionsPart& s, const HandoffAcceptReq& req) {
  agent::Provider* p = ProviderNamed(s, req.agent);
  if (!p) return std::unexpected(agent::NewFail(400, "不支持的 Agent"));
  if (IsAgentDisabled(s, p->Kind())) return std::unexpected(agent::NewFail(409, DisabledAgentMessage(*p)));
  if (!IsDir(req.workspace)) return std::unexpected(agent::NewFail(400, "目标文件夹不存在"));
  if (!Eligible(s, req.workspace))
    return std::unexpected(agent::NewFail(400, "不能在根目录、主目录、~/Library 下或不到三层的文件夹里新建会话"));

  std::string group;
  // A category name that fails cleaning is dropped without refusing the handoff; a bad title is
  // likewise shortened to 60 characters instead of being rejected.
  if (!req.group.empty())
    if (groups::CleanedName g = groups::CleanName(req.group); g.error.empty()) group = g.name;
  std::string title;
  if (!req.title.empty()) {
    CleanedTitle t = CleanTitle(req.title);
    title = t.problem.empty() ? t.title : HandoffTruncateRunes(req.title, 60);
  }
  std::string parent;
  // A parent this host doesn't list, as can happen with a request from another host, is dropped,
  // and the continuation becomes a top-level session.
  if (!req.parent.empty() && ValidSessionID(s, req.parent) && s.list->Get(req.parent)) parent = req.parent;

  TargetHost me = ResolveTargetHost(s, 0, "");
  // Shared by a new continuation and one found again. The provider's model and effort win, and the
  // requested ones fill in where it names none.
  auto reply = [&](const std::string& id, const agent::CreateRes& made) {
    HandoffAcceptRes out{.session = id,
                         .hostSlot = me.slot,
                         .hostId = me.id,
                         .hostName = me.name,
                         .agent = p->Kind(),
                         .model = made.Model.empty() ? req.model : made.Model,
                         .effort = made.Effort.empty() ? req.effort : made.Effort,
                         .problem = made.Problem,
                         .fast = req.fast,
                         .continuedFrom = req.continuedFrom};
    return out;
  };

  std::optional<KeyLocks::Held> once;
  if (req.continuedFrom && !req.continuedFrom->switchedAt.empty()) {
    // The key leaves out the switch time, so two switches of one origin also wait for each other.
    // The lock is held until the entry is saved; released sooner, a retry could look before the
    // record is there and create a second session.
    once.emplace(acceptLocks.Hold(req.continuedFrom->hostId + "/" + req.continuedFrom->sessionId));
    if (auto made = ContinuationOf(s, *req.continuedFrom)) {
      // Nothing was created this time, so the model and effort are taken from the entry of the
      // earlier continuation.
      agent::CreateRes none;
      if (auto e = s.list->Get(*made)) {
        none.Model = e->model;
        none.Effort = e->effort;
      }
      return reply(*made, none);
    }
  }

  agent::CreateReq creq{.Workspace = req.workspace,
                        .Parent = parent,
                        .Prompt = req.deferPrompt ? std::string() : req.prompt,
                        .Name = title,
                        .Model = req.model,
                        .Effort = req.effort,
                        .Fast = req.fast,
                        .SkipPermissions = req.fromAgent || AsksPermissions(s, parent) ? "0" : "",
                        .Admin = req.admin};
  // The background context isn't tied to the request, so a caller that gives up doesn't cancel the
  // creation halfway.
  auto made = p->Create(agent::Ctx::Background(), creq);
  if (!made) return std::unexpected(made.error());
  // The provider is waiting for a folder-trust answer, and no entry is written. The process id
  // goes out as `trust` so that the caller can tell which prompt is meant.
  if (made->TrustPid > 0) {
    agent::Fail f = agent::NewFail(
        409, made->TrustMsg.empty() ? "新会话需要确认文件夹信任权限，请在 Vesk 侧栏或电脑端处理" : made->TrustMsg);
    f.Extra.Set("trust", made->TrustPid);
    return std::unexpected(f);
  }
  const std::string id = Trimmed(made->Session);
  if (id.empty()) return std::unexpected(agent::NewFail(500, "未能创建目标会话"));

  if (req.deferPrompt) {
    s.deferred->Put(id, req.handoffContext);
  } else if (!req.prompt.empty() && !p->CapsFor(id).PromptOnCreate) {
    // A session that started with a problem gets no message now; its context is put aside instead.
    // The same happens when the send fails, since the session exists by then and the handoff
    // should not be reported as failed.
    if (!made->Problem.empty()) {
      s.deferred->Put(id, req.handoffContext);
    } else if (auto sent = p->Send(agent::Ctx::Background(), id, {.Text = req.prompt, .Admin = req.admin}); !sent) {
      s.deferred->Put(id, req.handoffContext);
    }
  }

  std::string folder = req.workspace;
  std::error_code ec;
  // Stores the folder with its links resolved. If that fails, the path is kept as it was
  // requested.
  if (fs::path real = fs::canonical(folder, ec); !ec) folder = real.string();

  const std::string kind = p->Kind();
  auto saved = s.list->Update([&](sessions::Entries& m) {
    sessions::Entry& e = m[id];
    // Only an entry still blank is filled in. If another writer listed the session first, its
    // folder, time and agent are kept, and just the handoff's own fields are set below.
    if (e.workspace.empty() && e.added == 0) {
      e.workspace = folder;
      e.added = static_cast<double>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                        std::chrono::system_clock::now().time_since_epoch())
                                        .count());
      // Claude sessions are stored with an empty agent, so code reading this field must take empty
      // as Claude.
      e.agent = IsClaudeAgent(kind) ? std::string() : kind;
    }
    if (!title.empty()) {
      e.title = title;
      e.customTitle = true;
    }
    // A child's category is left to ApplyNewSessionGroup, which takes it from the parent.
    if (!group.empty() && parent.empty()) e.group = group;
    if (!parent.empty()) e.parent = parent;
    if (req.continuedFrom) e.continuedFrom = std::make_shared<const sessions::ContinuedFrom>(*req.continuedFrom);
    return true;
  });
  if (!saved) return std::unexpected(agent::NewFail(500, "保存会话交接信息失败：" + saved.error().message));
  // From here on a retry finds the saved record, so the slower remaining steps need not hold the
  // lock.
  once.reset();

  ApplyNewSessionGroup(s, id, folder, parent, group);

  // Children are not placed in the order; only top-level sessions have a position and a pin here.
  if (parent.empty()) {
    sessions::Order& order = *s.order;
    if (!req.sameHostOldId.empty()) {
      const std::string& old = req.sameHostOldId;
      const std::vector<std::string> before = order.Get();
      // Must be read before the replacement, after which the old id is no longer there to be
      // found.
      const bool stood = std::find(before.begin(), before.end(), old) != before.end();
      LogOrderFailure(order.Replace(old, id));
      if (!stood) RecordNewTop(s, id);
      // Asked again after the replacement, which may have carried the old pin over; a pin is set
      // only if it is still missing.
      bool pinned = order.IsPinned(id);
      if (req.pinned && !pinned) {
        sessions::PinResult pin = order.SetPin(id, true);
        LogOrderFailure(pin.status);
        // A pin that could not be saved isn't reported as set, so the pins are not synced for it.
        pinned = pin.status.has_value();
      }
      if (s.group.syncOrder) s.group.syncOrder();
      if (pinned && s.group.syncPins) s.group.syncPins();
    } else {
      // The origin lives on another host but can still stand in this host's order; then the
      // continuation takes its place, and otherwise it goes in as a new top session.
      const std::string origin = req.continuedFrom ? Trimmed(req.continuedFrom->sessionId) : std::string();
      const std::vector<std::string> before = order.Get();
      if (!origin.empty() &&
          (std::find(before.begin(), before.end(), origin) != before.end() || order.IsPinned(origin)))
        LogOrderFailure(order.Replace(origin, id));
      else
        RecordNewTop(s, id);
      if (req.pinned && !order.IsPinned(id)) LogOrderFailure(order.SetPin(id, true).status);
    }
  }

  // A handoff with the admin mark doesn't stamp the session as touched.
  if (!req.admin) LogStampFailure(s.touched->Set(id));
  PublishOverview(s);
  s.hooks->Poke();
  return reply(id, *made);
}

void HandoffAcceptAPI(SessionsPart& s, ReqCtx& c) {
  HandoffAcceptReq req;
  // With an empty body the request keeps its defaults, and AcceptHandoffLocal judges those like
  // any other.
  if (!jsx::Trim(c.raw).empty()) {
    auto r = DecodeAcceptReq(*c.body);
    if (!r) return c.x.Fail(400, "请求内容无法解析");
    req = std::move(*r);
  }
  // A paired device cannot speak for the service; a peer host relays what
  // its own caller was.
  req.admin = c.admin || (c.peerHost && req.admin);
  // The caller's own origin can only add this mark, never clear one that the body carries.
  req.fromAgent = req.fromAgent || FromAgent(c.x.r);
  auto res = AcceptHandoffLocal(s, req);
  if (!res) return SendFail(c.x, res.error());
  c.x.Send(200, ToJSON(*res));
}

// ---- carried attachments ------------------------------------------------------

std::map<std::string, std::string> CarrySameHostAttachments(SessionsPart& s, std::string_view originId,
                                                            std::string_view originFolder, std::string_view newId,
                                                            std::string_view targetFolder, const jsx::Value& paths) {
  // Maps each path as it was sent to a path the new session can use. A file that can't be found or
  // copied is simply missing from the map.
  std::map<std::string, std::string> out;
  const jsx::List* list = paths.AsList();
  if (!s.fileService || !list || list->empty() || originId.empty() || newId.empty()) return out;
  std::set<std::string> seen;
  // Only the first 20 positions are looked at; blanks and repeats use up positions as well.
  for (size_t i = 0; i < list->size() && i < 20; ++i) {
    std::string given = Trimmed(jsx::Str((*list)[i]));
    if (given.empty() || !seen.insert(given).second) continue;
    // The attachment rules of a send: the session's own uploads or a file
    // of its folder, nothing protected.
    auto src = s.fileService->LocateUploadOrWorkspace(originId, originFolder, given);
    if (!src || src->size <= 0) continue;
    // A file already within reach of the new session, for instance because both work in the same
    // folder, is used where it is and not copied.
    if (s.fileService->LocateUploadOrWorkspace(newId, targetFolder, src->path)) {
      out[given] = src->path;
      continue;
    }
    // Spares the copy of a file known to be too large; CopyIntoUploads counts again while reading,
    // as the file may have grown.
    if (static_cast<uintmax_t>(src->size) > kCarryLimit) continue;
    if (auto copied = CopyIntoUploads(*s.fileService, newId, src->path)) out[given] = *copied;
  }
  return out;
}

// ---- switch -------------------------------------------------------------------

std::string LocalRFC3339(std::chrono::system_clock::time_point t) {
  std::time_t tt = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char buf[40];
  size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S%z", &tm);
  std::string out(buf, n);
  if (out.size() >= 5 && out.substr(out.size() - 5) == "+0000") return out.substr(0, out.size() - 5) + "Z";
  // strftime writes the offset without a colon, and RFC 3339 requires one, so +0800 becomes
  // +08:00. An offset of zero was already turned into Z above.
  if (out.size() >= 5) out.insert(out.size() - 2, ":");
  return out;
}

// Returns the time to use for a switch: the first one again when the same origin is sent to the
// same target within the window, otherwise `now`. A switch to A stamped 10:00 and repeated at
// 10:02 stays 10:00, while a repeat at 10:06 gets a new time.
std::string SwitchTimes::Stamp(const std::string& origin, const std::string& target, std::string now) {
  // Long enough for a retry after the 60 s peer call timed out.
  constexpr auto kRetryWindow = std::chrono::minutes(5);
  // The age is measured on the steady clock, so setting the system time neither ends nor stretches
  // the window.
  const auto t = std::chrono::steady_clock::now();
  std::lock_guard lock(mu_);
  std::erase_if(last_, [&](const auto& kv) { return t - kv.second.when > kRetryWindow; });
  auto [it, fresh] = last_.try_emplace(origin, Stamped{target, now, t});
  // `when` is not renewed here, so the window runs from the first attempt and repeated tries can't
  // extend it.
  if (!fresh && it->second.target == target) return it->second.at;
  // Another target replaces the record, so each origin remembers only its latest switch.
  it->second = Stamped{target, std::move(now), t};
  return it->second.at;
}

namespace {

// Interrupts the running turn and polls every 50 ms for up to 1.2 s. It returns in any case, so
// the caller can't assume that the session has stopped.
void StopBusyOrigin(SessionsPart& s, const std::string& id) {
  agent::Provider* p = ProviderForAction(s, id);
  if (!p) return;
  (void)p->Key(agent::Ctx::Background().WithTimeout(2s), id, "esc");
  const auto end = std::chrono::steady_clock::now() + 1200ms;
  while (std::chrono::steady_clock::now() < end) {
    // Without this the next row could come from an overview collected before the interrupt.
    Invalidate(s);
    if (!LiveWith(RowOf(s, id), "busy")) return;
    std::this_thread::sleep_for(50ms);
  }
}

void ArchiveAfterHandoff(SessionsPart& s, const std::string& id) {
  if (id.empty()) return;
  std::optional<sessions::Entry> e = s.list->Get(id);
  if (!e || e->archived > 0) return;
  const double now = static_cast<double>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
  if (auto st = SetArchived(s, {id}, "", now); !st) {
    // Only logged, since the continuation is already running and the switch can't be called off
    // for this.
    Log("接力切换后归档原会话失败：" + st.error().message);
    return;
  }
  if (auto r = s.order->Unpin({id}); r.changed && s.group.syncPins) s.group.syncPins();
  // Closing needs the agent's provider; without one the origin is archived but no close is queued.
  if (ProviderNamed(s, e->agent)) {
    // The shelf's worker runs the close off the request and owns no more
    // than the id; the stores it reaches outlive it. The close is firm: a
    // turn still running after the interrupt must not keep the origin
    // running beside its continuation.
    s.shelf->Put(id, {id}, std::chrono::steady_clock::duration::zero(), true);
  }
  Invalidate(s);
  s.hooks->Poke();
}

}  // namespace

// Checks the request, takes the origin's lock, interrupts a busy turn, builds the brief, has the
// continuation created, and then rearranges what hung on the origin. An error return before the
// continuation is created leaves the origin unarchived with its children, though it may have been
// interrupted.
void HandoffSwitchAPI(SessionsPart& s, ReqCtx& c) {
  const std::string id = Trimmed(c.str("session"));
  if (id.empty() || !ValidSessionID(s, id)) return c.x.Fail(400, "会话编号不正确");
  std::optional<sessions::Entry> e = s.list->Get(id);
  std::optional<Row> row = RowOf(s, id);
  if (!e && !row) return c.x.Fail(404, "会话不存在");
  if (LiveWith(row, "waiting")) return c.x.Fail(409, kWaiting);
  const std::string targetAgent = Trimmed(c.str("targetAgent"));
  if (targetAgent.empty()) return c.x.Fail(400, "请指定目标 Agent");

  std::string firstText;
  for (char ch : c.str("firstText")) {
    unsigned char u = static_cast<unsigned char>(ch);
    // Drops control characters but keeps tab (0x09), line feed (0x0A) and carriage return (0x0D),
    // which ordinary text contains. The length is checked after this and the trimming, so removed
    // characters don't count.
    if ((u <= 0x08) || u == 0x0B || u == 0x0C || (u >= 0x0E && u <= 0x1F) || u == 0x7F) continue;
    firstText.push_back(ch);
  }
  firstText = Trimmed(firstText);
  if (jsx::Len(firstText) > 50'000) return c.x.Fail(400, "内容过长");

  TargetHost t = ResolveTargetHost(s, SlotOf(c.get("targetHostSlot")), c.str("targetHostId"));
  if (!t.found) return c.x.Fail(404, "目标电脑不存在");
  std::string originAgent = e ? e->agent : std::string();
  if (originAgent.empty() && row) originAgent = row->agent;
  // The same agent is still a valid target on another host; only on this one would the switch
  // change nothing but the model.
  if (t.self && NormalizeAgentKind(originAgent) == NormalizeAgentKind(targetAgent))
    return c.x.Fail(400, "同电脑同 Agent 请直接切换模型");

  KeyLocks::Held held = s.keys.Hold(id);
  Invalidate(s);
  // The wait for the lock can take a while, and the session may have started to wait for an answer
  // meanwhile, so its state is read and checked again.
  row = RowOf(s, id);
  if (LiveWith(row, "waiting")) return c.x.Fail(409, kWaiting);

  // The stored value wins, and the live row fills in what the entry lacks.
  auto pick = [&](std::string_view stored, std::string_view fromRow) {
    return std::string(stored.empty() ? fromRow : stored);
  };
  const std::string folder = pick(e ? e->workspace : "", row ? row->workspace : "");
  const std::string title = pick(e ? e->title : "", row ? row->title : "");
  const std::string group = pick(e ? e->group : "", row ? row->group : "");
  const std::string parent = pick(e ? e->parent : "", row ? row->directParent : "");

  std::string target = Trimmed(c.str("targetWorkspace"));
  if (target.empty()) {
    // The origin's folder is a sound default only on this host; for another one it has to be
    // chosen.
    if (!t.self) return c.x.Fail(400, "请先选择目标电脑的工作文件夹");
    target = folder;
  }
  // Comes after the refusals above, so a request turned down there hasn't interrupted a turn. The
  // interrupt itself can leave the session waiting for an answer, which is why that is tested once
  // more.
  if (LiveWith(row, "busy")) {
    StopBusyOrigin(s, id);
    if (LiveWith(RowOf(s, id), "waiting")) return c.x.Fail(409, kWaiting);
  }

  std::vector<transcript::Item> items;
  // If the history can't be read, the brief is built without messages and the switch goes on.
  if (auto page = HistoryOf(s, id)->ReadPage(agent::Ctx::Background(), id, -1, 120)) items = page->Items;
  std::shared_ptr<const sessions::ContinuedFrom> before = e ? e->continuedFrom : nullptr;
  // The origin may itself be a continuation; its own record goes into the brief so that the chain
  // isn't lost.
  if (!before && row) before = row->continuedFrom;
  auto [brief, block] = BuildHandoffBrief(title, folder, items, before.get());
  const bool pinned = parent.empty() && s.order->IsPinned(id);
  const bool deferPrompt = jsx::Truthy(c.get("deferPrompt"));
  std::string prompt;
  // The handoff block comes first and the user's text after an empty line. When the prompt is
  // deferred nothing is sent now, and the block travels as `handoffContext` instead.
  if (!deferPrompt) prompt = firstText.empty() ? block : block + "\n\n" + firstText;

  TargetHost me = ResolveTargetHost(s, 0, "");
  // Identifies this switch to the accepting side. The target given to Stamp joins host, agent and
  // folder, so changing any of them makes a new switch instead of repeating the last.
  sessions::ContinuedFrom from{.sessionId = id,
                               .hostSlot = me.slot,
                               .hostId = me.id,
                               .hostName = me.name,
                               .hostIcon = HostFormIcon(s.hostForm),
                               .agent = NormalizeAgentKind(originAgent),
                               .agentName = AgentDisplayName(originAgent),
                               .model = row && row->usage ? row->usage->Model : std::string(),
                               .cwd = folder,
                               .switchedAt = s.switchTimes.Stamp(
                                   id, fmt::format("{}\n{}\n{}", t.id, NormalizeAgentKind(targetAgent), target),
                                   LocalRFC3339(std::chrono::system_clock::now())),
                               .handoffBrief = brief};
  HandoffAcceptReq req{.workspace = target,
                       .parent = parent,
                       .group = group,
                       .title = title,
                       .agent = targetAgent,
                       .model = Trimmed(c.str("targetModel")),
                       .effort = Trimmed(c.str("targetEffort")),
                       .fast = jsx::Truthy(c.get("targetFast")),
                       .pinned = pinned,
                       .deferPrompt = deferPrompt,
                       .admin = c.admin || c.peerHost,
                       .prompt = prompt,
                       .handoffContext = block,
                       .continuedFrom = from,
                       // An agent's process, here or on the host that forwarded it.
                       .fromAgent = FromAgent(c.x.r) || jsx::Truthy(c.get("askPermissions"))};

  HandoffAcceptRes made;
  if (!t.self) {
    auto res = CallPeerHostJSON(s, t.slot, "/api/handoff/accept", jsx::Value(ToJSON(req)), true);
    if (!res) {
      // The peer may have created the session although its answer came too late. Sending the same
      // switch again within the retry window carries the same time, so that the peer can return
      // the existing session.
      if (res.error().code == Code::kTimeout)
        return c.x.Fail(504, "目标电脑响应超时，请检查网络或 Vesk 服务状态后重试");
      return c.x.Fail(502, fmt::format("{} 已离线，请检查设备连接后重试", t.name));
    }
    auto v = jsx::Decode(res->body);
    if (res->status < 200 || res->status > 299) {
      // The peer's own error object is passed on unchanged with its status, so extra members such
      // as `trust` reach the caller.
      if (v && v->AsObject() && v->AsObject()->size() > 0) return c.x.Send(res->status, *v);
      return c.x.Send(res->status, ErrorBody("目标电脑未能创建会话，请重试"));
    }
    const jsx::Value& sid = v ? jsx::Get(*v, "session") : jsx::Value();
    // A success status without a session id is not enough: every step below needs the id, and
    // archiving the origin without it could leave the user with neither session.
    if (!v || !v->AsObject() || !sid.AsString() || jsx::Trim(*sid.AsString()).empty())
      return c.x.Send(502, ErrorBody("目标电脑响应不完整，原会话未受影响"));
    made = {.session = Trimmed(*sid.AsString()),
            .hostSlot = static_cast<int64_t>(jsx::Num(jsx::Get(*v, "hostSlot"))),
            .hostId = jsx::Str(jsx::Get(*v, "hostId")),
            .hostName = jsx::Str(jsx::Get(*v, "hostName")),
            .agent = jsx::Str(jsx::Get(*v, "agent")),
            .model = jsx::Str(jsx::Get(*v, "model")),
            .effort = jsx::Str(jsx::Get(*v, "effort")),
            .problem = jsx::Str(jsx::Get(*v, "problem")),
            .fast = jsx::Truthy(jsx::Get(*v, "fast"))};
  } else {
    // Set only on this path. It makes AcceptHandoffLocal move the origin's place and pin itself,
    // which for a remote target happens further down.
    req.sameHostOldId = id;
    auto res = AcceptHandoffLocal(s, req);
    if (!res) return SendFail(c.x, res.error());
    made = std::move(*res);
  }

  std::map<std::string, std::string> carried;
  if (t.self) carried = CarrySameHostAttachments(s, id, folder, made.session, target, c.get("carryPaths"));

  if (!made.session.empty()) {
    // The new session runs already (maybe on another host): the children
    // that could not follow it stay under the old one, which is logged.
    Status moved = s.list->Update([&](sessions::Entries& m) {
      bool changed = false;
      for (auto& [kid, ke] : m) {
        // Archived children stay with the origin. The test against the new session's own id keeps
        // it from ever becoming its own parent.
        if (kid == made.session || ke.archived > 0 || ke.parent != id) continue;
        ke.parent = made.session;
        changed = true;
      }
      return changed;
    });
    if (!moved) Log("会话交接后移交子会话失败：" + moved.error().message);
  }
  if (t.self) {
    if (s.tree) s.tree->Reparent(id, made.session);
  } else if (parent.empty()) {
    sessions::Order& order = *s.order;
    const std::vector<std::string> ids = order.Get();
    const bool stood = std::find(ids.begin(), ids.end(), id) != ids.end();
    // Read before the replacement, like the position above, because afterwards the old id can no
    // longer tell whether it was pinned.
    const bool wasPinned = order.IsPinned(id);
    LogOrderFailure(order.Replace(id, made.session));
    if (!stood) RecordNewTop(s, made.session);
    if (wasPinned && !order.IsPinned(made.session)) LogOrderFailure(order.SetPin(made.session, true).status);
    if (s.group.syncOrder) s.group.syncOrder();
    if (wasPinned && s.group.syncPins) s.group.syncPins();
  }

  const jsx::Value& archiveFlag = c.get("archiveOrigin");
  // Leaving the flag out means archiving; only a value sent as false keeps the origin open.
  const bool archive = archiveFlag.IsAbsent() || jsx::Truthy(archiveFlag);
  // Comes after the order and pins were moved, because archiving unpins the origin.
  if (archive) ArchiveAfterHandoff(s, id);

  auto out = jsx::Obj({{"ok", true},
                       {"session", made.session},
                       {"hostSlot", made.hostSlot},
                       {"hostId", made.hostId},
                       {"hostName", made.hostName},
                       {"agent", made.agent},
                       {"model", made.model},
                       {"effort", made.effort},
                       {"fast", made.fast},
                       {"problem", made.problem},
                       {"archivedOrigin", archive},
                       {"continuedFrom", sessions::ToJSON(from)}});
  // The keys are the paths as the caller sent them, so it can swap each for the new one; with
  // nothing carried the member is left out.
  if (!carried.empty()) {
    auto m = jsx::NewObject();
    for (const auto& [k, v] : carried) m->Set(k, v);
    out->Set("carriedPaths", m);
  }
  c.x.Send(200, out);
}

void InstallHandoffRoutes(Routes& r) {
  r.SetHandler("POST", "/api/handoff/preflight", HandoffPreflightAPI);
  r.SetHandler("POST", "/api/handoff/match-dir", HandoffMatchDirAPI);
  r.SetHandler("POST", "/api/handoff/accept", HandoffAcceptAPI);
  r.SetHandler("POST", "/api/handoff/switch", HandoffSwitchAPI);
}

}  // namespace vesk::server
