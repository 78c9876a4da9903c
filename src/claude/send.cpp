// Driving a turn: user messages (sent now, or queued behind a running turn),
// the keys that allow, deny or interrupt, and answers to questions.
#include <algorithm>

#include <fmt/format.h>

#include "alerts/errortext.h"
#include "base/strings.h"
#include "claude/proc.h"
#include "claude/runtime.h"

namespace vesk::claude {

namespace {

constexpr auto kInterruptTimeout = std::chrono::seconds(5);

// The content blocks of a user message: the text, then the text parts.
jsx::List contentBlocks(std::string_view text, const std::vector<agent::Part>& parts) {
  jsx::List blocks;
  if (!TrimSpace(text).empty()) blocks.push_back(jsx::Obj({{"type", "text"}, {"text", std::string(text)}}));
  for (const agent::Part& part : parts) {
    if (!part.Text.empty()) blocks.push_back(jsx::Obj({{"type", "text"}, {"text", part.Text}}));
  }
  return blocks;
}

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

SendResult queueLocked(sessionProc& p, std::string_view text, const std::vector<agent::Part>& parts) {
  agent::QueuedMsg item = p.queue.newItem(text, parts);
  std::string id = item.ID;
  p.queue.items.push_back(std::move(item));
  p.changed = std::chrono::system_clock::now();
  return {.queued = true, .queueID = id};
}

}  // namespace

agent::MaybeFail Runtime::writeUserMessage(const ProcPtr& p, const std::string& uuid, std::string_view text,
                                           const std::vector<agent::Part>& parts, std::string_view priority) {
  auto msg = jsx::Obj({{"type", "user"}, {"uuid", uuid}});
  if (!priority.empty()) msg->Set("priority", std::string(priority));
  msg->Set("message", jsx::Obj({{"role", "user"}, {"content", contentBlocks(text, parts)}}));
  if (auto s = p->conn->writeJSON(msg); !s) return agent::NewFail(500, alerts::ErrorText(s.error().message));
  return std::nullopt;
}

SendResult Runtime::sendInternal(const agent::Ctx& ctx, std::string_view id, bool isRetry, std::string_view text,
                                 const std::vector<agent::Part>& parts, SendFlags flags) {
  (void)ctx;
  ProcPtr p = lookup(id);
  if (!p) return {.fail = agent::NewFail(409, "会话未打开")};
  if (parts.empty() && TrimSpace(text).empty()) return {.fail = agent::NewFail(400, "消息不能为空")};

  std::unique_lock lk(p->mu);
  if (p->closing) return {.fail = agent::NewFail(409, "会话已关闭")};
  bool waiting = p->status == "waiting" || !p->pending.empty();
  if (waiting && !flags.Force && !flags.Now) return {.fail = agent::NewFail(409, "会话待确认，请先处理确认项")};
  if (waiting || (p->status == "busy" && (!flags.Now || p->compacting))) {
    SendResult r = queueLocked(*p, text, parts);
    lk.unlock();
    notify();
    return r;
  }
  if (p->status == "busy") {
    // Injected into the running turn; it stays queued until the program has
    // it, so a failed write loses nothing.
    SendResult r = queueLocked(*p, text, parts);
    agent::QueuedMsg item = p->queue.items.back();
    std::string uuid = newUUID();
    p->recordUUIDLocked(uuid);
    lk.unlock();
    agent::MaybeFail f = writeUserMessage(p, uuid, item.Text, item.Parts, "next");
    lk.lock();
    if (!f && p->queue.Remove(item.ID, {}).second) {
      p->queue.MarkDispatched(item.ID);
      p->asyncSent[item.ID] = item;
      r.queued = false;
    }
    lk.unlock();
    notify();
    return r;
  }
  std::string uuid = newUUID();
  startTurnLocked(*p, text, uuid);
  if (!isRetry && !p->textOnly) {
    ++p->promptSeq;
    p->lastPrompt =
        claudeAuthPrompt{.seq = p->promptSeq, .text = std::string(text), .parts = parts, .force = flags.Force};
    p->authRetried = false;
  }
  lk.unlock();
  if (agent::MaybeFail f = writeUserMessage(p, uuid, text, parts, {})) {
    lk.lock();
    if (p->pending.empty() && p->status != "waiting") p->status = "idle";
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

void Runtime::dispatchNext(const ProcPtr& p) {
  agent::QueuedMsg item;
  std::string uuid;
  {
    std::lock_guard lk(p->mu);
    if (p->closing || p->status != "idle" || !p->pending.empty() || p->queue.items.empty()) return;
    item = p->queue.items.front();
    p->queue.items.erase(p->queue.items.begin());
    p->queue.MarkDispatched(item.ID);
    uuid = newUUID();
    startTurnLocked(*p, item.Text, uuid);
  }
  if (agent::MaybeFail f = writeUserMessage(p, uuid, item.Text, item.Parts, {})) {
    {
      std::lock_guard lk(p->mu);
      // Back to the head of the queue: nothing is lost.
      p->queue.UnmarkDispatched(item.ID);
      p->queue.items.insert(p->queue.items.begin(), item);
      p->status = "idle";
      p->compacting = false;
      p->stopped = "发送失败：" + f->Msg;
      p->changed = std::chrono::system_clock::now();
    }
  }
  notify();
}

agent::MaybeFail Runtime::answerPending(const ProcPtr& p, const std::string& requestID, const jsx::ObjectPtr& reply,
                                        std::string_view failPrefix) {
  if (auto s = p->conn->Respond(requestID, true, reply, {}); !s)
    return agent::NewFail(500, std::string(failPrefix) + s.error().message);
  {
    std::lock_guard lk(p->mu);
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

agent::MaybeFail Runtime::Key(const agent::Ctx& ctx, std::string_view id, std::string_view key) {
  ProcPtr p = lookup(id);
  if (!p) return agent::NewFail(409, "会话未打开");
  std::optional<PendingRequest> first;
  std::string status;
  {
    std::lock_guard lk(p->mu);
    if (!p->pending.empty()) first = p->pending.front();
    status = p->status;
  }
  const bool allow = key == "enter" || key == "y";
  const bool deny = key == "n" || key == "esc" || key == "ctrl-c";
  if (first) {
    if (allow) {
      if (first->Kind == PendingKind::kQuestion) return agent::NewFail(400, "请直接选择或输入答案后再提交");
      return answerPending(p, first->RequestID, BuildAllow(*first), "发送确认失败：");
    }
    if (deny) return answerPending(p, first->RequestID, BuildDeny(*first, false), "发送拒绝失败：");
    return agent::NewFail(400, "不支持的按键");
  }
  if (allow || key == "n") return agent::NewFail(409, "当前没有待处理的确认项");
  if (key != "esc" && key != "ctrl-c") return agent::NewFail(400, "不支持的按键");
  if (status != "busy") return std::nullopt;
  {
    std::lock_guard lk(p->mu);
    p->interrupted = true;
  }
  agent::Ctx c = ctx.deadline == agent::Ctx::Clock::time_point::max() ? ctx.WithTimeout(kInterruptTimeout) : ctx;
  if (auto r = p->conn->Call(c, "interrupt", jsx::Obj({{"cancel_queued", false}})); !r)
    return agent::NewFail(500, "打断失败：" + r.error().message);
  notify();
  return std::nullopt;
}

agent::MaybeFail Runtime::Answer(std::string_view id, std::string_view toolUseID, const jsx::Value& answers) {
  ProcPtr p = lookup(id);
  if (!p) return agent::NewFail(409, "会话未打开");
  std::optional<PendingRequest> target;
  {
    std::lock_guard lk(p->mu);
    // The question meant is the one with that tool-use id when it is still
    // waiting, else the oldest request.
    for (const PendingRequest& r : p->pending) {
      if (!toolUseID.empty() && r.ToolUseID == toolUseID) {
        target = r;
        break;
      }
    }
    if (!target && !p->pending.empty()) target = p->pending.front();
  }
  if (!target || target->Kind != PendingKind::kQuestion) return agent::NewFail(409, "会话未在等待回答");
  if (!toolUseID.empty() && !target->ToolUseID.empty() && target->ToolUseID != toolUseID)
    return agent::NewFail(409, "这道题已经回答过或已取消");
  QuestionAllow qa = BuildQuestionAllow(&*target, answers);
  if (!qa.reply) return agent::NewFail(400, qa.msg);
  return answerPending(p, target->RequestID, qa.reply, "提交回答失败：");
}

}  // namespace vesk::claude
