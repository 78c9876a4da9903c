// What the agent says first: session updates, permission requests and
// question forms.
#include <algorithm>
#include <thread>

#include <re2/re2.h>

#include "acpruntime/internal.h"
#include "acpruntime/runtime.h"
#include "agent/answers.h"
#include "base/strings.h"

namespace vesk::acpruntime {

namespace {

// The trailing space is part of the match. A chunk holding only the sign does not count as a
// warning, because trimming takes the space away first.
constexpr std::string_view kWarningSign = "\u26a0 ";

bool startsWithWarning(std::string_view chunk) {
  return jsx::Trim(chunk).starts_with(kWarningSign);
}

}  // namespace

// Applies one update to the session under its lock and only records in local flags what must be
// announced. Hooks and notifications run at the end, once the lock is released. A message of
// another method, or one that does not decode, changes nothing, not even the activity time.
void Runtime::handleNotify(const SessionPtr& s, const std::string& method,
                           const std::string& params) {
  if (method != "session/update") return;
  acp::SessionUpdateParams p;
  if (!acp::Decode(params, p)) return;
  const acp::SessionUpdate& u = p.update;
  const auto now = std::chrono::system_clock::now();
  bool notify = false;
  bool callStream = false;
  std::optional<std::pair<std::string, std::string>> title;
  std::optional<std::vector<acp::ConfigOption>> options;

  std::unique_lock lock(s->mu);
  // Stamped for every decoded update, so a kind without a branch below, such as a plan, still
  // counts as activity.
  s->lastUpdateAt = std::chrono::steady_clock::now();
  // Clears an error only if reportError set it. Without notifyErr the error came from elsewhere,
  // such as a failed prompt, and must survive later output.
  auto clearReported = [&] {
    if (!s->notifyErr) return;
    s->notifyErr = false;
    s->turnErr.clear();
    s->stopped.clear();
    s->changed = now;
    notify = true;
  };
  // Output after the session settled in the background makes it busy again. Dropping the
  // compaction mark also lets the next usage update through, even if it repeats the old count.
  auto resumeBg = [&] {
    if (!s->bgWaiting) return;
    s->bgWaiting = false;
    s->compaction.Compacted = false;
    s->status = "busy";
    s->ended = false;
    s->changed = now;
    notify = true;
  };
  // With raiseSeq the stop goes through setStoppedLocked, which also advances the stop counter;
  // otherwise only the text changes. An error whose formatted text is empty clears the stop text
  // but still sets notifyErr, so that later output resets it.
  auto reportError = [&](const std::string& raw, bool raiseSeq) {
    if (raw.empty()) return;
    const std::string text = formatErr(raw);
    s->turnErr = text;
    s->notifyErr = true;
    if (text.empty()) {
      s->stopped.clear();
    } else if (raiseSeq) {
      s->setStoppedLocked(text);
    } else {
      s->stopped = text;
    }
    s->changed = now;
    notify = true;
  };
  const std::string& kind = u.sessionUpdate;
  if (kind == "agent_message_chunk") {
    const std::string text = u.ChunkText();
    if (!text.empty()) {
      resumeBg();
      // The first reply text ends the thinking time. Zero means "not measured yet", so a gap under
      // one millisecond is stored as 1; otherwise the next chunk would measure again and count
      // reply time as thought.
      if (s->thoughtStart != std::chrono::system_clock::time_point{} &&
          s->thoughtDur.count() == 0) {
        s->thoughtDur =
            std::chrono::duration_cast<std::chrono::milliseconds>(now - s->thoughtStart);
        if (s->thoughtDur.count() == 0) s->thoughtDur = std::chrono::milliseconds(1);
      }
      s->streamTool.clear();
      if (hooks_.HasTurnReplyAfter && s->streamText.empty() && startsWithWarning(text)) {
        s->pendingWarning += text;
      } else {
        clearReported();
        if (!s->pendingWarning.empty()) {
          s->streamText += s->pendingWarning;
          s->pendingWarning.clear();
        }
        s->streamText += text;
        scheduleStreamLocked(*s);
      }
    }
  } else if (kind == "agent_thought_chunk") {
    const std::string text = u.ChunkText();
    if (!text.empty()) {
      clearReported();
      resumeBg();
      // Only the first thought sets the start, so the duration covers the whole run of thoughts
      // and not just the last chunk.
      if (s->thoughtStart == std::chrono::system_clock::time_point{}) {
        s->thoughtStart = now;
        s->thoughtDur = {};
      }
      s->streamThought += text;
      scheduleStreamLocked(*s);
    }
  } else if (kind == "tool_call") {
    std::string t(jsx::Trim(u.title));
    if (t.empty()) t = jsx::Trim(u.kind);
    clearReported();
    resumeBg();
    s->clearStreamLocked();
    // Set after the clear, so that the new name stands whatever the clear resets.
    s->streamTool = t;
    s->toolRan = true;
    callStream = true;
  } else if (kind == "tool_call_update") {
    if (u.status == "completed" || u.status == "failed" || u.status == "cancelled") {
      // Must be read before the name is cleared: the stream handler is called only if a tool was
      // on show. Other statuses, such as "in_progress", leave the tool in place.
      callStream = !s->streamTool.empty();
      s->streamTool.clear();
    }
  } else if (kind == "usage_update") {
    // After a compaction, an update that repeats the count from before it is stale, and its size
    // is ignored too. With 5000 stored before the compaction, 5000 is dropped without a
    // notification and 1200 is taken.
    if (!(s->compaction.Compacted && u.used == s->preCompactTokens)) {
      if (u.size > 0) s->contextSize = u.size;
      // A zero does not overwrite a known count. After 5000 of 200000, an update with 0 and 0
      // leaves both as they were, though it still notifies.
      if (u.used > 0 || s->usedTokens == 0) s->usedTokens = u.used;
      notify = true;
    }
  } else if (kind == "session_info_update") {
    std::string t(jsx::Trim(u.title));
    // A title before the agent named the session has nowhere to go.
    if (!t.empty() && hooks_.OnTitle && !s->id.empty()) title = std::pair{s->id, t};
  } else if (kind == "config_option_update") {
    // Only copied here. The options are applied after the unlock, since that may call a hook.
    options = u.configOptions;
    notify = true;
  } else if (kind == "current_model_update") {
    std::string m(jsx::Trim(u.currentModelId));
    if (!m.empty()) {
      s->modelID = m;
      s->modelRaw = m;
      notify = true;
    }
  } else if (kind == "available_commands_update") {
    s->availCmds = u.availableCommands;
    notify = true;
  } else if (kind == "error" || kind == "turn_error" || kind == "model_error" ||
             kind == "session_error") {
    // These kinds are errors in themselves and raise the stop counter.
    reportError(u.ErrorText(), true);
  } else if (AsciiEqualFold(u.status, "error")) {
    // Reached only by kinds without a branch above, so a tool_call_update with status "error" is
    // not a session error.
    reportError(u.ErrorText(), false);
  }
  // Everything below runs without the session lock, so a hook or change handler may take it again.
  lock.unlock();

  // Tests whether an update came, not whether it holds options: an empty list is applied as well.
  if (options) {
    if (hooks_.ApplyConfigOptions) {
      hooks_.ApplyConfigOptions(*s, *options);
    } else {
      s->SetConfigOptions(*options);
    }
  }
  if (title) {
    // The closure owns its copies of the id and title, so it refers neither to this call's locals
    // nor to the session.
    go([this, t = std::move(*title)] { hooks_.OnTitle(t.first, t.second); });
  }
  if (callStream) notifyStream();
  if (notify) Notify();
}

// Answers at once what it cannot show: a request that does not decode is cancelled, a form that
// cannot be turned into questions is declined, and an unknown method gets JSON-RPC's "method not
// found". Anything else is stored by takePending and stays unanswered until the user decides or
// another request replaces it. The session must already have its client.
void Runtime::handleRequest(const SessionPtr& s, const std::string& rid, const std::string& method,
                            const std::string& params) {
  acp::Client& c = *s->client_;
  // Requests run on threads of their own and could overtake the updates the
  // agent sent before them: those are applied first, so that their text
  // belongs to the segment the request ends.
  if (method == "elicitation/create" || method == "session/request_permission") {
    // The wait is bounded and its outcome is not looked at: after five seconds the request is
    // handled anyway.
    c.Conn().FlushNotifications(agent::Ctx{}.WithTimeout(std::chrono::seconds(5)));
  }
  if (method == "elicitation/create") {
    acp::ElicitationRequestParams p;
    if (!acp::Decode(params, p)) {
      (void)c.ReplyElicitation(rid, "cancel", nullptr);
      return;
    }
    auto form = ParseElicitation(rid, p);
    if (!form) {
      (void)c.ReplyElicitation(rid, "decline", nullptr);
      return;
    }
    takePending(s, nullptr, std::make_shared<const PendingElicit>(std::move(*form)));
  } else if (method == "session/request_permission") {
    acp::PermissionRequestParams p;
    if (!acp::Decode(params, p)) {
      (void)c.CancelPermission(rid);
      return;
    }
    takePending(s, std::make_shared<const PendingPerm>(ParsePermission(rid, p)), nullptr);
  } else {
    (void)c.Conn().RespondError(rid, -32601, "unsupported method: " + method);
  }
}

// Makes the request the session's only pending one and sets the status to waiting. Exactly one of
// the two pointers must be set, since elicit is dereferenced whenever perm is null.
void Runtime::takePending(const SessionPtr& s, std::shared_ptr<const PendingPerm> perm,
                          std::shared_ptr<const PendingElicit> elicit) {
  std::shared_ptr<const PendingPerm> oldPerm;
  std::shared_ptr<const PendingElicit> oldElicit;
  const std::string newID = perm ? perm->RPCID : elicit->RPCID;
  {
    std::lock_guard lock(s->mu);
    s->lastUpdateAt = std::chrono::steady_clock::now();
    // Only an error the agent reported while it went on is over now; a
    // failed prompt's error stays, whichever prompt asks.
    if (s->notifyErr) {
      s->notifyErr = false;
      s->turnErr.clear();
      s->stopped.clear();
    }
    s->compaction.Compacted = false;
    // Otherwise the next chunk would pass through resumeBg and turn "waiting" back into "busy".
    s->bgWaiting = false;
    // Both kinds are taken out, because a new form also replaces an open permission request and
    // the other way round. They are answered after the lock is released.
    oldPerm = std::move(s->pendingPerm);
    oldElicit = std::move(s->pendingElicit);
    s->pendingPerm = perm;
    s->pendingElicit = elicit;
    s->clearStreamLocked();
    s->status = "waiting";
    s->waitingFor = perm ? "permission prompt" : "";
    s->changed = std::chrono::system_clock::now();
  }
  // The request it replaces would wait for ever: it is cancelled (unless the
  // agent reused its id, where an answer would reach the new one).
  if (oldPerm && oldPerm->RPCID != newID) (void)s->client_->CancelPermission(oldPerm->RPCID);
  if (oldElicit && oldElicit->RPCID != newID)
    (void)s->client_->ReplyElicitation(oldElicit->RPCID, "cancel", nullptr);
  Notify();
}

// ---- Permission requests ----

namespace {

// The order of the keys is their priority. Values that are blank or not strings are passed over,
// and the result is trimmed.
std::string firstStr(const jsx::Value& obj, std::initializer_list<std::string_view> keys) {
  for (std::string_view k : keys) {
    if (const std::string* v = jsx::Get(obj, k).AsString()) {
      std::string_view t = jsx::Trim(*v);
      if (!t.empty()) return std::string(t);
    }
  }
  return "";
}

}  // namespace

// Reduces differing agents' tool calls to a tool name and the command or path to show. A command
// in the raw input wins over a path, and a path over kind and title: {"command":"ls","path":"a"}
// gives Bash with "ls" even for kind "edit".
std::pair<std::string, std::string> normalizePermissionTool(const acp::PermissionToolCall& call) {
  jsx::Value input;
  if (!call.rawInput.empty()) {
    // Input that is not a JSON object is ignored, which leaves the choice to kind and title.
    if (auto v = jsx::Decode(call.rawInput); v && v->AsObject()) input = *v;
  }
  const std::string kind = AsciiLower(call.kind);
  if (std::string cmd = firstStr(input, {"CommandLine", "command", "cmd"}); !cmd.empty())
    return {"Bash", cmd};
  if (std::string path =
          firstStr(input, {"TargetFile", "Path", "AbsolutePath", "file_path", "path"});
      !path.empty()) {
    // With a path, each kind other than "edit" and "read" counts as a write, an empty one
    // included.
    return {kind == "edit" ? "Edit" : kind == "read" ? "Read" : "Write", path};
  }
  if (kind == "edit") return {"Edit", call.title};
  if (kind == "read") return {"Read", call.title};
  if (kind == "bash" || kind == "shell" || kind == "execute") {
    std::string t = call.title;
    // 13 is the length of the prefix, its final space included; the two must change together.
    if (t.starts_with("Run command: ")) t = t.substr(13);
    return {"Bash", t};
  }
  // With no known kind the title itself becomes the tool name, and without a title the request
  // shows as Bash with an empty command.
  if (call.title.empty()) return {"Bash", ""};
  return {call.title, ""};
}

PendingPerm ParsePermission(std::string_view rpcID, const acp::PermissionRequestParams& p) {
  PendingPerm out;
  for (const acp::PermissionOption& o : p.options) {
    const std::string kind = AsciiLower(jsx::Trim(o.kind));
    // A one-time option replaces any allow option found before it, while other allow kinds only
    // fill a gap. So allow_always and allow_once in either order yield the allow_once id. The
    // reject side works the same way.
    if (kind == "allow_once") {
      out.AllowID = o.optionId;
    } else if (kind.starts_with("allow")) {
      if (out.AllowID.empty()) out.AllowID = o.optionId;
    } else if (kind == "reject_once") {
      out.DenyID = o.optionId;
    } else if (kind.starts_with("reject")) {
      if (out.DenyID.empty()) out.DenyID = o.optionId;
    }
  }
  // The fallbacks never take an option of the other side: "esc" must not
  // allow, nor "enter" reject.
  auto kindOf = [&](size_t i) { return AsciiLower(jsx::Trim(p.options[i].kind)); };
  // Options of unknown kind go by position: the first allows, the second denies. An id can stay
  // empty, as AllowID does when the only option is a reject.
  if (out.AllowID.empty() && !p.options.empty() && !kindOf(0).starts_with("reject")) {
    out.AllowID = p.options[0].optionId;
  }
  if (out.DenyID.empty() && p.options.size() >= 2 && !kindOf(1).starts_with("allow")) {
    out.DenyID = p.options[1].optionId;
  }
  std::tie(out.Tool, out.Command) = normalizePermissionTool(p.toolCall);
  out.ToolCallID = p.toolCall.toolCallId;
  out.RPCID = rpcID;
  out.At = nowMs();
  return out;
}

agent::Ask PendingPerm::Ask() const {
  return agent::Ask{.Tool = Tool, .Command = Command, .ToolUseID = ToolCallID, .At = At};
}

// ---- Question forms ----

namespace {

// Compiled once, on first use. The digits are captured so that q2 can sort before q10.
const RE2& questionNumber() {
  static const RE2 re("^q(\\d+)$");
  return re;
}

// A multiple choice takes its values from the array's items, a single one from the property
// itself. The first list that is not empty wins, and a plain enum value serves as both the
// constant and the title.
std::vector<acp::ElicitationChoice> choicesOf(const acp::ElicitationProperty& prop) {
  auto fromEnum = [](const std::vector<std::string>& values) {
    std::vector<acp::ElicitationChoice> out;
    for (const std::string& v : values) out.push_back({.constValue = v, .title = v});
    return out;
  };
  if (prop.type == "array" && prop.items) {
    if (!prop.items->anyOf.empty()) return prop.items->anyOf;
    if (!prop.items->oneOf.empty()) return prop.items->oneOf;
    return fromEnum(prop.items->enumValues);
  }
  if (!prop.oneOf.empty()) return prop.oneOf;
  if (!prop.anyOf.empty()) return prop.anyOf;
  return fromEnum(prop.enumValues);
}

}  // namespace

// Turns a form's schema into questions, plus the fields BuildContent needs to map answers back. An
// empty mode counts as "form". No result means the form cannot be shown, and handleRequest then
// declines it.
std::optional<PendingElicit> ParseElicitation(std::string_view rpcID,
                                              const acp::ElicitationRequestParams& p) {
  if (!p.mode.empty() && p.mode != "form") return std::nullopt;
  const auto& props = p.requestedSchema.properties;
  auto hasProp = [&](const std::string& name) {
    return std::ranges::any_of(props, [&](const auto& kv) { return kv.first == name; });
  };
  struct itemEntry {
    int64_t order = 0;
    std::string key;
    // Points into the request's schema, so entries live no longer than this call; the fields that
    // are kept hold copies.
    const acp::ElicitationProperty* prop = nullptr;
  };
  std::vector<itemEntry> numbered, named;
  for (const auto& [name, prop] : props) {
    // A companion for typed answers is not a question of its own; it is looked up below with the
    // question it belongs to.
    if (name.ends_with("_other")) continue;
    int64_t n = 0;
    // Also fails when the number does not fit in 64 bits; such a property counts as named.
    if (RE2::FullMatch(name, questionNumber(), &n)) {
      numbered.push_back({n, name, &prop});
    } else {
      named.push_back({0, name, &prop});
    }
  }
  std::vector<itemEntry> use;
  // One numbered property is enough to drop all the named ones: q10, note and q2 give q2, then
  // q10. The stable sort keeps schema order for equal numbers such as q1 and q01.
  if (!numbered.empty()) {
    use = std::move(numbered);
    std::ranges::stable_sort(use, {}, &itemEntry::order);
  } else {
    use = std::move(named);
    std::ranges::sort(use, {}, &itemEntry::key);
  }
  PendingElicit out;
  for (const itemEntry& e : use) {
    std::vector<acp::ElicitationChoice> choices = choicesOf(*e.prop);
    // A property without choices yields no question; a form made up only of these has no result.
    if (choices.empty()) continue;
    QuizQuestion q;
    q.Question = !e.prop->title.empty()         ? e.prop->title
                 : !e.prop->description.empty() ? e.prop->description
                                                : p.message;
    q.MultiSelect = e.prop->type == "array";
    // Questions and fields grow together, as do Options and ChoiceConsts. BuildContent relies on
    // equal indexes to turn a picked position into its constant.
    elicitField f{.Prop = e.key, .MultiSelect = q.MultiSelect};
    for (const auto& c : choices) {
      q.Options.push_back({.Label = !c.title.empty() ? c.title : c.constValue});
      f.ChoiceConsts.push_back(c.constValue);
    }
    if (hasProp(e.key + "_other")) f.OtherProp = e.key + "_other";
    out.Questions.push_back(std::move(q));
    out.fields.push_back(std::move(f));
  }
  if (out.Questions.empty()) return std::nullopt;
  auto json = jsx::Marshal(agent::QuestionsJSON(out.Questions));
  if (!json) return std::nullopt;
  out.QuestionsJSON = std::move(*json);
  out.ToolCallID = p.toolCallId;
  out.RPCID = rpcID;
  out.At = nowMs();
  return out;
}

agent::Ask PendingElicit::Ask() const {
  agent::Ask a{.Tool = "AskUserQuestion", .ToolUseID = ToolCallID, .At = At};
  if (auto v = jsx::Decode(QuestionsJSON)) a.Questions = std::move(*v);
  return a;
}

// Checks the answers against the fields and builds the reply object by property name. On failure
// the object is null and the string holds the message for the user.
std::pair<jsx::ObjectPtr, std::string> PendingElicit::BuildContent(
    const jsx::Value& answers) const {
  std::vector<agent::QuestionSpec> specs;
  for (const elicitField& f : fields) {
    specs.push_back({.OptionCount = static_cast<int>(f.ChoiceConsts.size()),
                     .MultiSelect = f.MultiSelect,
                     .AllowOther = !f.OtherProp.empty()});
  }
  agent::Validated v = agent::ValidateAnswerSpecs(specs, answers);
  if (!v.msg.empty()) return {nullptr, v.msg};
  auto content = jsx::NewObject();
  for (size_t i = 0; i < fields.size() && i < v.items.size(); ++i) {
    const elicitField& f = fields[i];
    const agent::AnswerItem& a = v.items[i];
    if (f.MultiSelect) {
      // A multiple choice may send typed text and picks together, each under its own property.
      if (a.HasT && !f.OtherProp.empty()) content->Set(f.OtherProp, a.Text);
      if (!a.Picks.empty()) {
        jsx::List picked;
        // The validator has checked each index against this list's size. Picks keep the user's
        // order: 2 and 0 of a, b, c send c, a.
        for (int k : a.Picks) picked.emplace_back(f.ChoiceConsts[k]);
        content->Set(f.Prop, std::move(picked));
      }
    } else if (a.HasT) {
      // Typed text goes to the companion property if the form has one, else to the question's own.
      content->Set(f.OtherProp.empty() ? f.Prop : f.OtherProp, a.Text);
    } else {
      content->Set(f.Prop, f.ChoiceConsts[a.Pick]);
    }
  }
  return {content, ""};
}

// Accepts the JSON-RPC code or, for agents that send another code, matching words in the message,
// whatever their case. A null error is not a match.
bool IsMethodNotFound(const RuntimeError* err) {
  if (!err) return false;
  if (err->rpc && err->rpc->code == -32601) return true;
  const std::string low = AsciiLower(err->msg);
  return !low.empty() && (low.find("method not found") != std::string::npos ||
                          low.find("not supported") != std::string::npos);
}

}  // namespace vesk::acpruntime
