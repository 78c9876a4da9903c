// Driving a turn: user messages with their text and picture blocks (sent
// now, queued behind a running turn, or taken back), the slash commands the
// service carries out itself, the model, effort and title, the keys that
// allow, deny or interrupt, and answers to questions.
#include <sys/stat.h>

#include <algorithm>
#include <fstream>

#include <fmt/format.h>
#include <openssl/evp.h>

#include "alerts/errortext.h"
#include "base/strings.h"
#include "claude/proc.h"
#include "claude/runtime.h"
#include "files/files.h"
#include "osutil/fileutil.h"
#include "transcript/transcript.h"

namespace vesk::claude {

namespace {

// Used by Key only when the caller's context has no deadline of its own, so an interrupt never
// waits without end.
constexpr auto kInterruptTimeout = std::chrono::seconds(5);
constexpr int64_t kMaxImage = 31457280;        // 30 MiB
// Both limits count bytes on disk. Base64 adds a third, so 60 MiB of pictures becomes about 80 MiB
// of text in the message.
constexpr int64_t kMaxImageTotal = 62914560;   // 60 MiB

// Every 3 input bytes, or a last part of 3, become 4 characters: 4 bytes give 4 * ((4 + 2) / 3) =
// 8. EVP_EncodeBlock also writes a closing NUL, which falls on the string's own terminator. It
// takes the length as an int, which the 30 MiB picture limit stays well below.
std::string base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3), '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(n > 0 ? static_cast<size_t>(n) : 0);
  return out;
}

// The size of a regular file; none when it is missing or a folder.
std::optional<int64_t> fileSize(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links, so a link to a picture reports the size of its target.
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

jsx::Value textBlock(std::string_view text) { return jsx::Obj({{"type", "text"}, {"text", std::string(text)}}); }

// Puts the session into a fresh turn; the caller holds p.mu. Both callers run it before the
// message is written, so another send arriving during the write already sees "busy" and queues,
// and the uuid is on record before the program can answer. A caller whose write fails must undo
// the state itself.
void startTurnLocked(sessionProc& p, std::string_view text, const std::string& uuid) {
  p.status = "busy";
  p.ended = false;
  p.stopped.clear();
  p.compacting = agent::IsCompactCommand(text);
  p.compacted = false;
  p.interrupted = false;
  p.changed = std::chrono::system_clock::now();
  p.recordUUIDLocked(uuid);
}

// Appends to the end of the queue with p.mu held. It doesn't announce the change: callers release
// the lock and then call notify().
SendResult queueLocked(sessionProc& p, std::string_view text, const std::vector<agent::Part>& parts) {
  agent::QueuedMsg item = p.queue.newItem(text, parts);
  // The id is copied out first because the item is moved into the queue on the next line.
  std::string id = item.ID;
  p.queue.items.push_back(std::move(item));
  p.changed = std::chrono::system_clock::now();
  return {.queued = true, .queueID = id};
}

// Either sign is enough: the status word, or a request still in the pending list. The caller holds
// p.mu.
bool waitingLocked(const sessionProc& p) { return p.status == "waiting" || !p.pending.empty(); }

}  // namespace

// --- Content blocks -----------------------------------------------------------

agent::MaybeFail validateParts(const std::vector<agent::Part>& parts) {
  if (parts.empty()) return std::nullopt;
  bool content = false;
  int64_t total = 0;
  for (const agent::Part& part : parts) {
    if (!part.Image.empty()) {
      auto size = fileSize(part.Image);
      if (!size) return agent::NewFail(400, "图片不存在：" + osutil::PathBase(part.Image));
      if (*size > kMaxImage) return agent::NewFail(413, "图片不能超过 30 MB");
      total += *size;
      // The sum is checked as it grows. Three pictures of 25 MiB each pass the single limit, but
      // the third brings the total to 75 MiB and the message is refused with 413.
      if (total > kMaxImageTotal) return agent::NewFail(413, "单条消息图片总大小不能超过 60 MB");
      content = true;
    } else if (!TrimSpace(part.Text).empty()) {
      content = true;
    }
  }
  if (!content) return agent::NewFail(400, "消息不能为空");
  return std::nullopt;
}

// Measures the file, reads it, then measures it again, and accepts the bytes only if all three
// sizes agree. Reading can take a while, so callers do this without holding the session lock.
agent::Outcome<jsx::Value> encodeImageBlock(const std::string& path) {
  const std::string name = osutil::PathBase(path);
  auto first = fileSize(path);
  if (!first) return agent::Unexpected(agent::NewFail(400, "图片不存在：" + name));
  // Checked again although validateParts has already run, because the file may have grown since
  // then.
  if (*first > kMaxImage) return agent::Unexpected(agent::NewFail(413, "图片不能超过 30 MB"));
  std::ifstream in(path, std::ios::binary);
  std::string bytes;
  if (in) bytes.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (!in && !in.eof()) return agent::Unexpected(agent::NewFail(400, "读取图片失败：" + name));
  if (!in.is_open()) return agent::Unexpected(agent::NewFail(400, "读取图片失败：" + name));
  // A file still being written must not go out half-done.
  auto second = fileSize(path);
  // For example, 1000 bytes at first, 1000 read and 1200 at the second look means a writer is
  // still appending, so the answer is 409 and the user can try again.
  if (!second || static_cast<int64_t>(bytes.size()) != *first || *second != *first)
    return agent::Unexpected(agent::NewFail(409, "图片正在写入中，请稍后重试：" + name));
  // The signature alone: a text file named ".png" is not sent as a picture.
  std::string mime = files::DetectImageMIME(bytes, "");
  if (mime.empty()) return agent::Unexpected(agent::NewFail(400, "不支持的图片格式：" + name));
  return jsx::Value(jsx::Obj(
      {{"type", "image"},
       {"source", jsx::Obj({{"type", "base64"}, {"media_type", mime}, {"data", base64(bytes)}})}}));
}

// When there are parts, they are the whole message and the text argument is ignored; the text is
// used only when the list is empty. Blocks keep the order of the parts. One picture that can't be
// encoded fails the whole message, so it never goes out with a piece missing.
agent::Outcome<jsx::List> buildContentBlocks(std::string_view text, const std::vector<agent::Part>& parts) {
  jsx::List blocks;
  if (!parts.empty()) {
    if (auto f = validateParts(parts)) return agent::Unexpected(*f);
    for (const agent::Part& part : parts) {
      if (!part.Image.empty()) {
        auto b = encodeImageBlock(part.Image);
        if (!b) return agent::Unexpected(b.error());
        blocks.push_back(std::move(*b));
      } else if (!part.Text.empty()) {
        blocks.push_back(textBlock(part.Text));
      }
    }
  } else if (!TrimSpace(text).empty()) {
    blocks.push_back(textBlock(text));
  }
  if (blocks.empty()) return agent::Unexpected(agent::NewFail(400, "消息不能为空"));
  return blocks;
}

// Writes one user message to the program. An empty uuid or priority is left out of the object
// rather than sent as an empty string. It changes no session state, so on failure the caller must
// roll back what it set before the write. Callers release p->mu first, so a slow write doesn't
// block the session.
agent::MaybeFail Runtime::writeBlocks(const ProcPtr& p, const std::string& uuid, jsx::List blocks,
                                      std::string_view priority) {
  auto msg = jsx::Obj({{"type", "user"}});
  if (!uuid.empty()) msg->Set("uuid", uuid);
  if (!priority.empty()) msg->Set("priority", std::string(priority));
  msg->Set("message", jsx::Obj({{"role", "user"}, {"content", std::move(blocks)}}));
  if (auto s = p->conn->writeJSON(msg); !s) return agent::NewFail(500, alerts::ErrorText(s.error().message));
  return std::nullopt;
}

// --- Sending --------------------------------------------------------------------

SendResult Runtime::sendInternal(const agent::Ctx& ctx, std::string_view id, bool isRetry, std::string_view text,
                                 const std::vector<agent::Part>& parts, SendFlags flags) {
  ProcPtr p = lookup(id);
  if (!p) return {.fail = agent::NewFail(409, "会话未打开")};
  std::string_view trimmed = TrimSpace(text);
  if (parts.empty() && trimmed.empty()) return {.fail = agent::NewFail(400, "消息不能为空")};
  if (!parts.empty()) {
    if (auto f = validateParts(parts)) return {.fail = f};
  } else if (trimmed.starts_with("/")) {
    // Only a command with an argument is handled here; "/model" alone comes back unhandled and is
    // sent on as an ordinary message.
    auto [handled, f] = tryControlSlash(ctx, id, trimmed);
    if (handled) return {.fail = f};
  }

  // Before writing to an idle process: it must run with the current login
  // and know every line of its transcript.
  bool idle, textOnly, requirePerm, stale;
  std::string folder, diskFP, identity;
  std::set<std::string, std::less<>> known;
  {
    // Everything the check needs is copied at once, so the comparisons below work on one
    // consistent picture without holding the lock.
    std::lock_guard lk(p->mu);
    idle = p->fullyIdleLocked();
    textOnly = p->textOnly;
    requirePerm = p->requirePerm;
    folder = p->cwd;
    known = p->emittedUUIDs;
    diskFP = p->authDiskFP;
    identity = p->authIdentityFP;
    stale = p->staleAuth;
  }
  if (idle && !textOnly) {
    std::string nowFP = DiskAuthFingerprint();
    std::string nowID = cachedAuthIdentity();
    // The two identities are compared only when both are known; an empty one on either side says
    // nothing about a change. A retry never counts as a change, so it can't set off another
    // rebuild from here.
    bool changed = !isRetry && (stale || nowFP != diskFP || (!identity.empty() && !nowID.empty() && identity != nowID));
    std::string path = transcript::Path(id, {folder});
    bool rebuild = false;
    if (changed) {
      log("检测到 Claude Code 登录态变更，静默重建会话 " + std::string(id) + " 进程以应用最新凭证");
      (void)Close(id);
      InvalidateAuthCache();
      rebuild = true;
    } else if (HasExternalDrift(path, known)) {
      // A live outside owner refuses the send, since resuming here would leave two programs
      // writing one transcript. Only when none is found is the process closed and resumed.
      if (auto pid = FindExternalOwner(id, ownPIDs()))
        return {.fail = agent::Failf(409, "检测到外部 Claude 终端（PID {}）正在写入同一会话，请先在原处关闭后再发送", *pid)};
      log("检测到会话 " + std::string(id) + " 有外部新写入，自动重启 --resume 同步最新上下文");
      (void)Close(id);
      rebuild = true;
    }
    if (rebuild) {
      if (auto f = resumeWithAuthInherit(ctx, nullptr, false, id, folder, requirePerm, path, {}, {}))
        return {.fail = f};
      // The old pointer belongs to the process that was just closed, so the session must be looked
      // up again before anything is written.
      p = lookup(id);
      if (!p) return {.fail = agent::NewFail(409, "会话未打开")};
    }
  }

  {
    std::unique_lock lk(p->mu);
    if (p->closing) return {.fail = agent::NewFail(409, "会话已关闭")};
    bool waiting = waitingLocked(*p);
    // A waiting session refuses a plain send. With Force or Now the message is accepted but only
    // queued, because the open request has to be settled first. A busy session queues unless Now
    // is set. Deciding this here avoids reading pictures for a message that won't go out yet.
    if (waiting && !flags.Force && !flags.Now) return {.fail = agent::NewFail(409, "会话待确认，请先处理确认项")};
    if (waiting || (p->status == "busy" && !flags.Now)) {
      SendResult r = queueLocked(*p, text, parts);
      lk.unlock();
      notify();
      return r;
    }
  }

  // Built with no lock held, since it may read large files.
  auto blocks = buildContentBlocks(text, parts);
  if (!blocks) return {.fail = blocks.error()};

  // The session may have closed, started a turn or begun waiting while the blocks were built, so
  // every condition is tested again. From here to startTurnLocked the lock stays held, which keeps
  // two sends from both starting a turn.
  std::unique_lock lk(p->mu);
  if (p->closing) return {.fail = agent::NewFail(409, "会话已关闭")};
  // Queued messages go first: a send to an idle session with messages still
  // queued (after an interrupt) waits behind them.
  if (p->status == "busy" || waitingLocked(*p) || !p->queue.items.empty()) {
    SendResult r = queueLocked(*p, text, parts);
    // A write that fails is the send's failure, though the message stays
    // queued: never an answer of success.
    if (flags.Now && p->status == "busy" && p->pending.empty() && !p->compacting) {
      agent::QueuedMsg item = p->queue.items.back();
      if (agent::MaybeFail f = sendNowLocked(p, lk, item.ID, std::move(*blocks), item)) return {.fail = f};
      // The queue id stays in the result: Unqueue can still find the message by it among those
      // sent into the turn.
      r.queued = false;
      notify();
      return r;
    }
    // Read before the lock goes. With A left in the queue and B just added, dispatchNext sends A
    // and B stays queued, so order is kept.
    bool idleNow = p->status == "idle" && !waitingLocked(*p);
    lk.unlock();
    notify();
    if (idleNow)
      if (agent::MaybeFail f = dispatchNext(p)) return {.fail = f};
    return r;
  }
  std::string uuid = newUUID();
  startTurnLocked(*p, text, uuid);
  // A retry must not replace lastPrompt or clear authRetried, or the record that this prompt was
  // already retried would be lost.
  if (!isRetry && !p->textOnly) {
    ++p->promptSeq;
    p->lastPrompt =
        claudeAuthPrompt{.seq = p->promptSeq, .text = std::string(text), .parts = parts, .force = flags.Force};
    p->authRetried = false;
  }
  lk.unlock();
  if (agent::MaybeFail f = writeBlocks(p, uuid, std::move(*blocks), {})) {
    lk.lock();
    // A request that arrived during the write keeps its waiting state; otherwise the session
    // returns to idle. The message isn't queued on this path, so the caller learns of the failure
    // and still has to send it again.
    if (!waitingLocked(*p)) p->status = "idle";
    p->compacting = false;
    p->stopped = "发送失败：" + f->Msg;
    p->changed = std::chrono::system_clock::now();
    lk.unlock();
    notify();
    return {.fail = agent::NewFail(500, "发送失败：" + f->Msg)};
  }
  notify();
  return {};
}

// Entered with the lock held; always leaves it released.
agent::MaybeFail Runtime::sendNowLocked(const ProcPtr& p, std::unique_lock<std::mutex>& lk, std::string_view queueID,
                                        jsx::List blocks, const agent::QueuedMsg& want) {
  // Removal under the lock decides who sends the message: if another path took it first, it isn't
  // found here. One already dispatched counts as success, since it did go out; one that simply
  // vanished gives 409.
  auto [item, found] = p->queue.Remove(want.ID, want.Text);
  if (!found) {
    bool sent = p->queue.WasDispatched(want.ID) || p->queue.WasDispatched(queueID);
    lk.unlock();
    if (sent) return std::nullopt;
    return agent::NewFail(409, "已读到");
  }
  // Must be read before startTurnLocked, which sets the status to "busy" in either case.
  const bool wasBusy = p->status == "busy";
  std::string priority = wasBusy ? "next" : "";
  std::string uuid = newUUID();
  p->queue.MarkDispatched(item.ID);
  // Only a message sent into a running turn is recorded here. Unqueue needs its uuid to ask the
  // program to give it back.
  if (wasBusy) p->asyncSent[item.ID] = {uuid, item};
  startTurnLocked(*p, item.Text, uuid);
  lk.unlock();
  agent::MaybeFail f = writeBlocks(p, uuid, std::move(blocks), priority);
  if (!f) {
    notify();
    return std::nullopt;
  }
  // Undoes the steps above. The message returns to the head of the queue unless a copy is already
  // there, and its dispatch mark is cleared. The status goes back to idle only if this send
  // started the turn; a turn that was already running goes on.
  lk.lock();
  p->compacting = false;
  p->queue.UnmarkDispatched(item.ID);
  if (p->queue.FindIndex(item.ID, {}) < 0) p->queue.items.insert(p->queue.items.begin(), item);
  p->asyncSent.erase(item.ID);
  if (!wasBusy && p->pending.empty() && p->status != "waiting") p->status = "idle";
  p->changed = std::chrono::system_clock::now();
  lk.unlock();
  notify();
  return agent::NewFail(500, "发送失败：" + f->Msg);
}

// Sends the message at the head of the queue. A session that is closing, not idle or awaiting an
// answer, or has an empty queue, is left alone and reported as success, so callers may call this
// freely. It takes p->mu itself and must be entered without it.
agent::MaybeFail Runtime::dispatchNext(const ProcPtr& p) {
  agent::QueuedMsg item;
  {
    std::lock_guard lk(p->mu);
    if (p->closing || p->status != "idle" || !p->pending.empty() || p->queue.items.empty()) return std::nullopt;
    item = p->queue.items.front();
    p->queue.items.erase(p->queue.items.begin());
    p->queue.MarkDispatched(item.ID);
    // Set under the same lock that takes the item, so a second caller finds the session busy and
    // can't send another message beside it.
    p->status = "busy";
    p->ended = false;
    p->stopped.clear();
    p->compacting = agent::IsCompactCommand(item.Text);
    p->compacted = false;
    p->changed = std::chrono::system_clock::now();
    ++p->promptSeq;
    p->lastPrompt = claudeAuthPrompt{.seq = p->promptSeq, .text = item.Text, .parts = item.Parts};
    p->authRetried = false;
  }
  auto blocks = buildContentBlocks(item.Text, item.Parts);
  // A message that can't be built, for instance because its picture was deleted while it waited,
  // is not put back. Its error is kept in stopped, and the queue moves on instead of sticking at
  // the same item.
  if (!blocks) {
    {
      std::lock_guard lk(p->mu);
      p->status = "idle";
      p->compacting = false;
      p->stopped = blocks.error().Msg;
      p->changed = std::chrono::system_clock::now();
    }
    notify();
    // Each round has removed one message, so the recursion works its way through the queue. The
    // result is that of the later message, not of the one dropped.
    return dispatchNext(p);  // the next one may still go
  }
  std::string uuid = newUUID();
  {
    std::lock_guard lk(p->mu);
    p->recordUUIDLocked(uuid);
  }
  agent::MaybeFail f = writeBlocks(p, uuid, std::move(*blocks), {});
  if (f) {
    std::lock_guard lk(p->mu);
    // Back to the head of the queue: nothing is lost.
    p->compacting = false;
    p->queue.UnmarkDispatched(item.ID);
    // The index check keeps the message from appearing twice if it is already back in the queue.
    if (p->queue.FindIndex(item.ID, {}) < 0) p->queue.items.insert(p->queue.items.begin(), item);
    if (p->pending.empty() && p->status != "waiting") p->status = "idle";
    p->stopped = "发送排队消息失败：" + f->Msg;
    p->changed = std::chrono::system_clock::now();
  }
  notify();
  if (f) return agent::NewFail(500, "发送失败：" + f->Msg);
  return std::nullopt;
}

// --- The queue ------------------------------------------------------------------

agent::QueueState Runtime::QueueState(std::string_view id) {
  ProcPtr p = lookup(id);
  if (!p) return {};
  std::lock_guard lk(p->mu);
  return {.Queued = p->queue.items, .Dispatched = p->queue.dispatched};
}

// Takes back a message in one of two places. If it is still queued, removing it locally is enough.
// If it was sent into a running turn, the program must agree to cancel it. The message is returned
// to the caller in both cases.
agent::Outcome<agent::QueuedMsg> Runtime::Unqueue(std::string_view id, std::string_view queueID,
                                                  std::string_view text) {
  ProcPtr p = lookup(id);
  if (!p) return agent::Unexpected(agent::NewFail(409, "会话未打开"));
  sessionProc::asyncRecord rec;
  {
    std::lock_guard lk(p->mu);
    auto [item, found] = p->queue.Remove(queueID, text);
    if (found) {
      p->changed = std::chrono::system_clock::now();
      rec.item = std::move(item);
    } else if (auto it = queueID.empty() ? p->asyncSent.end() : p->asyncSent.find(queueID);
               it != p->asyncSent.end()) {
      // Without a queue id only the queue is searched, since messages already sent are found by id
      // alone.
      rec = it->second;
    } else {
      return agent::Unexpected(agent::NewFail(409, "已读到，无法撤回"));
    }
  }
  // An empty uuid marks the local case: only records from asyncSent carry one.
  if (rec.uuid.empty()) {
    notify();
    return rec.item;
  }
  // Already in the running turn: only the program can take it back.
  auto r = p->conn->Call(agent::Ctx::Background().WithTimeout(std::chrono::seconds(5)), "cancel_async_message",
                         jsx::Obj({{"message_uuid", rec.uuid}}));
  // Only an explicit true counts. A failed call, a missing field or false all mean the message may
  // have been read, so it is reported as too late and its record stays.
  const bool* cancelled = r ? jsx::Get(*r, "cancelled").AsBool() : nullptr;
  if (!cancelled || !*cancelled) return agent::Unexpected(agent::NewFail(409, "已读到，无法撤回"));
  {
    std::lock_guard lk(p->mu);
    p->asyncSent.erase(std::string(queueID));
  }
  notify();
  return rec.item;
}

// Sends one queued message ahead of the others. It copies the item, builds the blocks without the
// lock, then checks the session again. If the item left the queue in the meantime, sendNowLocked
// notices.
agent::MaybeFail Runtime::SendNow(std::string_view id, std::string_view queueID, std::string_view text) {
  ProcPtr p = lookup(id);
  if (!p) return agent::NewFail(409, "会话未打开");
  agent::QueuedMsg item;
  {
    std::lock_guard lk(p->mu);
    if (p->closing) return agent::NewFail(409, "会话已关闭");
    if (waitingLocked(*p)) return agent::NewFail(409, "会话待确认，请先处理确认项");
    int i = p->queue.FindIndex(queueID, text);
    if (i < 0) {
      // A repeated request for a message that has already gone out is a success, not an error.
      if (p->queue.WasDispatched(queueID)) return std::nullopt;
      return agent::NewFail(409, "已读到");
    }
    // A copy, because the queue may change once the lock is released.
    item = p->queue.items[static_cast<size_t>(i)];
  }
  auto blocks = buildContentBlocks(item.Text, item.Parts);
  if (!blocks) return blocks.error();
  std::unique_lock lk(p->mu);
  if (p->closing) return agent::NewFail(409, "会话已关闭");
  if (waitingLocked(*p)) return agent::NewFail(409, "会话待确认，请先处理确认项");
  return sendNowLocked(p, lk, queueID, std::move(*blocks), item);
}

// --- Slash commands, model, effort, title -----------------------------------------

std::pair<bool, agent::MaybeFail> Runtime::tryControlSlash(const agent::Ctx& ctx, std::string_view id,
                                                           std::string_view t) {
  size_t end = t.find_first_of(" \t\r\n");
  std::string word = AsciiLower(t.substr(0, end));
  std::string arg = end == std::string_view::npos ? std::string() : std::string(TrimSpace(t.substr(end)));
  if (arg.empty()) return {false, std::nullopt};
  if (word == "/model") return {true, SetModel(ctx, id, arg)};
  if (word == "/effort") return {true, SetEffort(ctx, id, arg)};
  if (word == "/rename") return {true, Rename(ctx, id, arg)};
  return {false, std::nullopt};
}

// Names are tried in order, and the first that matches a reported model decides. A model has fixed
// effort when it reports neither effort support nor any levels. If no name matches, the answer is
// false, so an unknown model keeps its effort setting.
bool Runtime::modelIsFixedEffort(const std::vector<std::string>& names) {
  std::vector<RawModel> models = ReportedModels();
  for (const std::string& n : names) {
    std::string name = AsciiLower(TrimSpace(n));
    if (name.empty()) continue;
    for (const RawModel& m : models) {
      if (AsciiLower(TrimSpace(m.value)) == name || AsciiLower(TrimSpace(m.resolvedModel)) == name)
        return !m.supportsEffort && m.supportedEffortLevels.empty();
    }
  }
  return false;
}

// The program is asked first, and local state changes only after it agrees. The name it answers
// with wins over the one requested. Model and effort are saved together, so the saved effort is
// read back and written again, or left empty if the model has fixed effort.
agent::MaybeFail Runtime::SetModel(const agent::Ctx& ctx, std::string_view id, std::string_view model) {
  ProcPtr p = lookup(id);
  if (!p) return agent::NewFail(409, "会话未打开");
  auto r = p->conn->Call(ctx, "set_model", jsx::Obj({{"model", std::string(model)}}));
  if (!r) return agent::NewFail(409, "切换模型失败：" + r.error().message);
  const std::string* got = jsx::Get(*r, "model").AsString();
  std::string answered = got ? *got : std::string();
  bool fixed = modelIsFixedEffort({answered, std::string(model)});
  std::string effort;
  {
    std::lock_guard lk(p->mu);
    p->model = answered.empty() ? std::string(model) : answered;
    if (fixed) p->effort.clear();
    p->changed = std::chrono::system_clock::now();
  }
  if (!fixed) {
    if (auto saved = SavedModelPrefs(id)) effort = saved->effort;
  }
  RecordModelPrefs(id, cleanClaudeModelPref(answered.empty() ? model : answered), effort);
  notify();
  return std::nullopt;
}

// An empty value, "default" or "reset" clears the effort, which is sent as null and stored as an
// empty string. As in SetModel, nothing is stored until the program accepts, and the saved model
// is read back so that recording the effort doesn't blank it.
agent::MaybeFail Runtime::SetEffort(const agent::Ctx& ctx, std::string_view id, std::string_view effortIn) {
  ProcPtr p = lookup(id);
  if (!p) return agent::NewFail(409, "会话未打开");
  std::string effort(TrimSpace(effortIn));
  std::string low = AsciiLower(effort);
  bool clear = effort.empty() || low == "default" || low == "reset";
  bool ultracode;
  {
    std::lock_guard lk(p->mu);
    ultracode = p->ultracode;
  }
  auto settings = jsx::Obj({});
  settings->Set("effortLevel", clear ? jsx::Value(nullptr) : jsx::Value(std::string(effortIn)));
  // If the session has this flag on, it goes along with the new effort.
  if (ultracode) settings->Set("ultracode", true);
  auto r = p->conn->Call(ctx, "apply_flag_settings", jsx::Obj({{"settings", settings}}));
  if (!r) return agent::NewFail(409, "调整推理强度失败：" + r.error().message);
  {
    std::lock_guard lk(p->mu);
    p->effort = clear ? std::string() : std::string(effortIn);
    p->changed = std::chrono::system_clock::now();
  }
  std::string model;
  if (auto saved = SavedModelPrefs(id)) model = saved->model;
  RecordModelPrefs(id, model, clear ? std::string() : std::string(effortIn));
  notify();
  return std::nullopt;
}

// Unlike the other commands, a session that isn't open is no error here: there is no running
// program to tell.
agent::MaybeFail Runtime::Rename(const agent::Ctx& ctx, std::string_view id, std::string_view title) {
  ProcPtr p = lookup(id);
  if (!p) return std::nullopt;
  auto r = p->conn->Call(ctx, "rename_session", jsx::Obj({{"title", std::string(title)}, {"source", "host"}}));
  if (!r) return agent::NewFail(500, "同步会话标题失败：" + r.error().message);
  return std::nullopt;
}

// --- Keys and answers -------------------------------------------------------------

// A key or answer names a request that is no longer waiting.
constexpr std::string_view kRequestGone = "这个确认项已处理或已取消";

// The reply goes out before the request leaves the list, so a failed write keeps it pending and it
// can be answered again. When the last request is settled the turn runs on and the status becomes
// "busy"; otherwise the remaining ones are shown.
agent::MaybeFail Runtime::answerPending(const ProcPtr& p, const std::string& requestID, const jsx::ObjectPtr& reply,
                                        std::string_view failPrefix) {
  if (auto s = p->conn->Respond(requestID, true, reply, {}); !s)
    return agent::NewFail(500, std::string(failPrefix) + s.error().message);
  {
    std::lock_guard lk(p->mu);
    // Found again by id, because the list may have changed during the reply. If it is already
    // gone, the state is left alone.
    auto it = std::find_if(p->pending.begin(), p->pending.end(),
                           [&](const PendingRequest& r) { return r.RequestID == requestID; });
    if (it != p->pending.end()) {
      p->pending.erase(it);
      if (p->pending.empty()) {
        p->waitingFor.clear();
        p->status = "busy";
      } else {
        p->showPendingLocked();
      }
      p->changed = std::chrono::system_clock::now();
    }
  }
  notify();
  return std::nullopt;
}

// One key means different things by state. With a request open, enter or y allows, and n, esc or
// ctrl-c denies. With none open, esc or ctrl-c interrupts a running turn, while enter, y or n gets
// 409. Without a request id the oldest open request is meant.
agent::MaybeFail Runtime::Key(const agent::Ctx& ctx, std::string_view id, std::string_view key,
                              std::string_view request) {
  ProcPtr p = lookup(id);
  if (!p) return agent::NewFail(409, "会话未打开");
  std::optional<PendingRequest> first;
  std::string status;
  {
    std::lock_guard lk(p->mu);
    if (request.empty()) {
      if (!p->pending.empty()) first = p->pending.front();
    } else {
      // A late or repeated key for a request already settled must never land
      // on the next one, which the user may not have seen.
      auto it = std::find_if(p->pending.begin(), p->pending.end(),
                             [&](const PendingRequest& r) { return r.RequestID == request; });
      if (it == p->pending.end()) return agent::NewFail(409, std::string(kRequestGone));
      first = *it;
    }
    status = p->status;
  }
  const bool allow = key == "enter" || key == "y";
  const bool deny = key == "n" || key == "esc" || key == "ctrl-c";
  if (first) {
    if (allow) {
      // A question needs an actual answer, which Answer supplies, so a plain allow is refused.
      // Denying it by key still works.
      if (first->Kind == PendingKind::kQuestion) return agent::NewFail(400, "请直接选择或输入答案后再提交");
      return answerPending(p, first->RequestID, BuildAllow(*first), "发送确认失败：");
    }
    if (deny) return answerPending(p, first->RequestID, BuildDeny(*first, false), "发送拒绝失败：");
    return agent::NewFail(400, "不支持的按键");
  }
  if (allow || key == "n") return agent::NewFail(409, "当前没有待处理的确认项");
  if (key != "esc" && key != "ctrl-c") return agent::NewFail(400, "不支持的按键");
  // Esc in a session that isn't running a turn does nothing and succeeds.
  if (status != "busy") return std::nullopt;
  {
    std::lock_guard lk(p->mu);
    // Set before the call, so the mark is already there while the program is stopping the turn.
    p->interrupted = true;
  }
  agent::Ctx c = ctx.deadline == agent::Ctx::Clock::time_point::max() ? ctx.WithTimeout(kInterruptTimeout) : ctx;
  // Asks the program to keep queued messages; this method doesn't touch the local queue either.
  if (auto r = p->conn->Call(c, "interrupt", jsx::Obj({{"cancel_queued", false}})); !r)
    return agent::NewFail(500, "打断失败：" + r.error().message);
  notify();
  return std::nullopt;
}

agent::MaybeFail Runtime::Answer(std::string_view id, std::string_view toolUseID, const jsx::Value& answers,
                                 std::string_view request) {
  ProcPtr p = lookup(id);
  if (!p) return agent::NewFail(409, "会话未打开");
  std::optional<PendingRequest> target;
  {
    std::lock_guard lk(p->mu);
    // The question meant is the one named by request id or tool-use id when
    // it is still waiting, else (nothing named) the oldest request.
    for (const PendingRequest& r : p->pending) {
      if ((!request.empty() && r.RequestID == request) ||
          (request.empty() && !toolUseID.empty() && r.ToolUseID == toolUseID)) {
        target = r;
        break;
      }
    }
    // An answer that names a request must never fall through to a different one, so this comes
    // before the fallback below.
    if (!request.empty() && !target) return agent::NewFail(409, "这道题已经回答过或已取消");
    if (!target && !p->pending.empty()) target = p->pending.front();
  }
  if (!target || target->Kind != PendingKind::kQuestion) return agent::NewFail(409, "会话未在等待回答");
  // Catches a tool-use id that matched nothing. If the answer names "t1" but only "t2" is pending,
  // the fallback picks "t2" and this check then refuses it with 409.
  if (!toolUseID.empty() && !target->ToolUseID.empty() && target->ToolUseID != toolUseID)
    return agent::NewFail(409, "这道题已经回答过或已取消");
  QuestionAllow qa = BuildQuestionAllow(&*target, answers);
  // Answers that can't be turned into a reply leave the question pending, so the user can correct
  // them.
  if (!qa.reply) return agent::NewFail(400, qa.msg);
  return answerPending(p, target->RequestID, qa.reply, "提交回答失败：");
}

}  // namespace vesk::claude
