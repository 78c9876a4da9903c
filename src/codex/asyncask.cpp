// Questions a turn posts without waiting, the user's answers to them and
// the small part of the send path those answers take.
#include <fmt/format.h>

#include "agent/answers.h"
#include "codex/runtime.h"

namespace vesk::codex {

namespace {


bool isBlank(std::string_view s) { return jsx::Trim(s).empty(); }

// One answer for every reason an asynchronous question cannot be taken now, whether it is outdated
// or already being sent.
agent::Fail stale() { return agent::NewFail(409, "该问题已过期或正在处理"); }

}  // namespace

// The caller holds the session's lock. Accepts questions of the active turn only, and all or
// nothing: one malformed title or option refuses the whole item, so the user never sees half a
// set.
bool sessionState::addAsyncAsk(double at, const ItemNotification& n) {
  if (n.turnId.empty() || n.turnId != activeTurnID || n.item.ID.empty() || !stopped.empty())
    return false;
  // For turn t1 and item i2 the key is "async:t1:i2". Answer uses the prefix to tell these
  // questions from blocking ones.
  const std::string key = "async:" + n.turnId + ":" + n.item.ID;
  // Answered questions in the list count too, so a repeated notification does not open one again.
  for (const auto& a : asyncAsks)
    if (a->ask.ToolUseID == key) return false;
  auto v = jsx::Decode(n.item.Questions);
  if (!v || !v->AsList() || v->AsList()->empty()) return false;
  std::vector<QuizQuestion> qs;
  for (const auto& q : *v->AsList()) {
    const auto* title = jsx::Get(q, "title").AsString();
    if (!title || isBlank(*title)) return false;
    QuizQuestion qq{.Question = *title};
    const jsx::Value& opts = jsx::Get(q, "options");
    // Missing options are allowed and make a question answered by free text; options that are
    // present must be a list.
    if (!opts.IsAbsent() && !opts.AsList()) return false;
    if (const auto* l = opts.AsList())
      for (const auto& o : *l) {
        const auto* s = o.AsString();
        if (!s || isBlank(*s)) return false;
        qq.Options.push_back({*s, ""});
      }
    qs.push_back(std::move(qq));
  }
  auto a = std::make_shared<asyncAsk>();
  a->turnID = n.turnId;
  a->questions = std::move(qs);
  a->ask = agent::Ask{.Async = true,
                      .Tool = "AskUserQuestion",
                      .Questions = QuestionsJSON(a->questions),
                      .ToolUseID = key,
                      .At = at};
  asyncAsks.push_back(std::move(a));
  touchLocked();
  return true;
}

// Turns the answers into the message sent to Codex, one line per question, or a 400 naming the
// first question that fails.
std::expected<std::string, agent::Fail> asyncAsk::answerText(const jsx::Value& answers) const {
  std::vector<agent::QuestionSpec> specs;
  // A question without options is declared with one, so the general check lets it through; the
  // stricter test on the pick follows below.
  for (const auto& q : questions)
    specs.push_back({.OptionCount = std::max<int>(1, int(q.Options.size()))});
  agent::Validated v = agent::ValidateAnswerSpecs(specs, answers);
  if (!v.msg.empty()) return std::unexpected(agent::NewFail(400, v.msg));
  const jsx::List* raw = answers.AsList();
  std::string text;
  for (size_t i = 0; i < questions.size() && i < v.items.size(); ++i) {
    const int n = int(i) + 1;
    const agent::AnswerItem& a = v.items[i];
    // The raw object is looked at as well, to refuse "picks" and a "pick" given together with
    // text.
    const jsx::Object* obj = raw && i < raw->size() ? (*raw)[i].AsObject() : nullptr;
    auto invalid = [n] { return std::unexpected(agent::NewFail(400, fmt::format("第 {} 题的回答无效", n))); };
    if (obj && obj->Has("picks")) return invalid();
    std::string line;
    if (a.HasT) {
      if (obj && obj->Has("pick")) return invalid();
      line = a.Text;
    } else {
      // Refuses pick 0 on a question without options, which the declared count of one would allow.
      if (questions[i].Options.empty() || a.Pick < 0 || a.Pick >= int(questions[i].Options.size()))
        return invalid();
      line = std::string(jsx::Trim(questions[i].Options[a.Pick].Label));
    }
    // A leading "/" would otherwise read as a slash command.
    if (questions.size() >= 2 || line.starts_with("/")) line = fmt::format("{}. {}", n, line);
    if (i) text += "\n";
    text += line;
  }
  return text;
}

// A blocking question is replied to directly on the app-server's connection; without one, or with
// another "async:" id, the answer goes to answerAsync. An empty id means whichever blocking
// question is open.
CStatus Runtime::Answer(const agent::Ctx& ctx, std::string_view threadID,
                        std::string_view toolUseID, const jsx::Value& answers) {
  auto st = sessionOf(threadID);
  auto client = currentClient();
  if (!st || !client) return std::unexpected(agent::NewFail(409, "会话未打开"));
  std::shared_ptr<const PendingAsk> ask;
  {
    std::lock_guard lk(st->mu);
    // The shared pointer keeps the question alive while the reply is sent without the lock, and
    // serves below to tell whether it is still the open one.
    ask = st->pendingAsk;
  }
  if (!ask || (toolUseID.starts_with("async:") && toolUseID != ask->ItemID))
    return answerAsync(ctx, st, toolUseID, answers);
  if (!toolUseID.empty() && toolUseID != ask->ItemID)
    return std::unexpected(agent::NewFail(409, "该问题已过期"));
  if (std::string msg = ReplyAsk(client.get(), ask.get(), answers); !msg.empty())
    return std::unexpected(agent::NewFail(400, msg));
  {
    // A newer question that arrived meanwhile stays open.
    std::lock_guard lk(st->mu);
    if (st->pendingAsk == ask) {
      st->pendingAsk.reset();
      st->status = "busy";
      st->waitingFor.clear();
      st->touchLocked();
    }
  }
  notifyChange();
  return {};
}

CStatus Runtime::answerAsync(const agent::Ctx& ctx, const std::shared_ptr<sessionState>& st,
                             std::string_view toolUseID, const jsx::Value& answers) {
  std::shared_ptr<asyncAsk> cur;
  bool busy = false;
  {
    std::lock_guard lk(st->mu);
    // Questions are answered in the order they were posted: only the first open one can match.
    for (auto& a : st->asyncAsks)
      if (!a->done) {
        cur = a;
        break;
      }
    const bool idle = st->status.empty() || st->status == "idle";
    // Besides being current and not yet under way, the question needs a session that can take its
    // text: idle with an empty queue, or busy with the very turn that asked.
    if (!cur || cur->ask.ToolUseID != toolUseID || cur->sending || st->pendingPerm ||
        st->pendingAsk || st->compacting ||
        !((idle && st->queue.Len() == 0) ||
          (st->status == "busy" && st->activeTurnID == cur->turnID)))
      return std::unexpected(stale());
    // An empty list dismisses the question without sending Codex anything.
    if (const auto* l = answers.AsList(); l && l->empty()) {
      cur->done = true;
      st->touchLocked();
    } else {
      // Claims the question before the lock is released, so a second answer during the send gets
      // the 409.
      cur->sending = true;
      busy = st->status == "busy";
    }
  }
  if (cur->done) {
    notifyChange();
    return {};
  }
  CStatus result;
  auto text = cur->answerText(answers);
  if (!text) {
    result = std::unexpected(ClientError(text.error()));
  } else if (busy) {
    // While the asking turn still runs, the text is steered into it; otherwise it is sent as a
    // message of its own.
    result = steerTurn(ctx, st, cur->turnID, *text, {});
  } else {
    auto sent = sendInternal(ctx, st->id, *text, false, false, {}, cur.get());
    if (!sent) result = std::unexpected(sent.error());
  }
  {
    std::lock_guard lk(st->mu);
    // Released after a failure too, so the user can answer again.
    cur->sending = false;
    // The lock was open during the send, so the question is closed only if it is still the current
    // one.
    if (result && st->currentAsyncAsk() == cur.get()) {
      cur->done = true;
      st->touchLocked();
    }
  }
  if (result) notifyChange();
  return result;
}

}  // namespace vesk::codex
