// What one Claude Code process writes becomes its session's live state here:
// the frames in arrival order (dispatcher thread) and the control requests
// the process sends (a thread each).
#include <algorithm>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "alerts/errortext.h"
#include "base/strings.h"
#include "claude/proc.h"
#include "claude/runtime.h"
#include "transcript/text.h"

namespace vesk::claude {

namespace {

// A value that is not a string reads as empty text, so callers only test for empty and cannot tell
// a missing field from a blank one.
std::string str(const jsx::Value& v, std::string_view k) {
  const std::string* s = jsx::Get(v, k).AsString();
  return s ? *s : std::string();
}

bool blank(std::string_view s) { return TrimSpace(s).empty(); }

// Entries of a result's error list that the program writes about itself
// ("[ede_diagnostic] result_type=user ..."): they name no fault of the
// user's and read as noise.
bool isDiagnostic(std::string_view e) { return TrimSpace(e).starts_with("[ede_diagnostic]"); }

// The error of a failed turn: its result text, else its error list.
std::string resultErrorText(const jsx::Value& d, std::string_view result) {
  std::string text(TrimSpace(result));
  if (!text.empty()) return text;
  bool diagnosed = false;
  if (const jsx::List* errs = jsx::Get(d, "errors").AsList()) {
    for (const jsx::Value& e : *errs) {
      std::string one = jsx::Str(e);
      if (isDiagnostic(one)) {
        diagnosed = true;
        continue;
      }
      // Blank entries are left out before the separator is added: the errors "a", "" and "b" give
      // "a; b".
      if (blank(one)) continue;
      if (!text.empty()) text += "; ";
      text += one;
    }
  }
  // A turn that broke off with nothing but the program's diagnostics
  // still ended in failure.
  if (text.empty() && diagnosed) text = "回复中断，内容可能不完整";
  // This can still be empty, when there is neither result text nor a usable error list.
  // handleResult then sets no new stop note and judges the retry by the note that is already
  // there.
  return text;
}

// A fraction is cut toward zero, so 2.9 gives 2. The empty result for anything but a number lets
// the caller keep the count it has.
std::optional<int> intOf(const jsx::Value& v) {
  if (!jsx::IsNumber(v)) return std::nullopt;
  return static_cast<int>(jsx::Num(v));
}

}  // namespace

// --- Pure helpers -----------------------------------------------------------------

double roundCents(double usd) {
  // NaN and the infinities print as words, not digits, so they must leave before the text is taken
  // apart.
  if (!std::isfinite(usd)) return usd;
  // The shortest decimal text that reads back as the same double is what
  // was sent ("0.145"); rounding that text avoids the binary error of
  // usd*100 (14.499999...).
  std::string t = fmt::format("{:.15g}", usd);
  // Very small or large amounts print with an exponent, such as "1e-05" or "1e+15". Their digits
  // are not in place for the split at the point, so plain binary rounding has to do.
  if (t.find_first_of("eE") != std::string::npos) return std::round(usd * 100) / 100;
  bool neg = !t.empty() && t[0] == '-';
  if (neg) t.erase(0, 1);
  size_t dot = t.find('.');
  std::string whole = dot == std::string::npos ? t : t.substr(0, dot);
  std::string frac = dot == std::string::npos ? "" : t.substr(dot + 1);
  // At least three decimals must exist because the lines below index them directly: "2" gets "000"
  // and "0.5" gets "500".
  frac.resize(std::max<size_t>(frac.size(), 3), '0');
  // For 0.145 the whole part is 0 and the decimals are "145": 0 * 100 + 1 * 10 + 4 = 14 cents. The
  // third digit, 5, then raises it to 15, so the result is 0.15.
  long long cents = std::atoll(whole.c_str()) * 100 + (frac[0] - '0') * 10 + (frac[1] - '0');
  // Only the third decimal decides. The sign was taken off before, so halves move away from zero:
  // -0.145 becomes -0.15.
  if (frac[2] >= '5') ++cents;
  double out = static_cast<double>(cents) / 100;
  return neg ? -out : out;
}

// Returns milliseconds since the epoch for numbers given in seconds or in milliseconds. 0 stands
// for a reset time that is missing or cannot be used.
double parseResetMs(const jsx::Value& v) {
  if (jsx::IsNumber(v) && !v.AsString()) {
    double x = jsx::Num(v);
    if (!(x > 0) || !std::isfinite(x)) return 0;
    // The size of the number tells its unit: 1700000000 is below 1e12, so it is taken as seconds
    // and becomes 1700000000000, while 1700000000000 is kept as it is.
    return x < 1e12 ? x * 1000 : x;
  }
  if (const std::string* s = v.AsString()) {
    std::string_view t = TrimSpace(*s);
    if (t.empty()) return 0;
    return transcript::parseTimeText(t);
  }
  return 0;
}

std::optional<usage::Limit> toUsageLimit(std::optional<double> u, const jsx::Value& resetsAt) {
  // Without a finite number there is no limit at all, so that an unknown use does not show up as 0
  // percent.
  if (!u || std::isnan(*u) || std::isinf(*u)) return std::nullopt;
  double x = *u;
  // Values above 0 and up to 1 are read as a fraction of the limit: 0.42 becomes 42 and 1 becomes
  // 100. A larger value is already a percentage, so 1.5 only gets rounded, to 2.
  if (x > 0 && x <= 1) x *= 100;
  x = std::floor(x + 0.5);
  // The range is enforced after scaling and rounding: 104 becomes 100 and -3 becomes 0.
  x = std::clamp(x, 0.0, 100.0);
  usage::Limit l;
  l.Used = x;
  l.Resets = parseResetMs(resetsAt);
  return l;
}

std::optional<usage::Limits> limitsFromRaw(const jsx::Value& v) {
  if (v.IsAbsent()) return std::nullopt;
  auto window = [&](std::string_view key, std::string_view label) -> std::optional<usage::Limit> {
    const jsx::Value& w = jsx::Get(v, key);
    if (!w.AsObject()) return std::nullopt;
    std::optional<double> u;
    // The field "used_percentage" wins over "utilization". When neither is a number, u stays empty
    // and toUsageLimit drops the whole window, even if it has a reset time.
    if (jsx::IsNumber(jsx::Get(w, "used_percentage"))) {
      u = jsx::Num(jsx::Get(w, "used_percentage"));
    } else if (jsx::IsNumber(jsx::Get(w, "utilization"))) {
      u = jsx::Num(jsx::Get(w, "utilization"));
    }
    auto l = toUsageLimit(u, jsx::Get(w, "resets_at"));
    if (l) l->Label = std::string(label);
    return l;
  };
  usage::Limits out;
  out.Five = window("five_hour", "5h");
  out.Seven = window("seven_day", "7d");
  // A result always holds at least one window, so a caller never merges an empty set into the
  // quota.
  if (!out.Five && !out.Seven) return std::nullopt;
  return out;
}

// --- Frames -------------------------------------------------------------------------

// After a change that may have made the session fully idle: tells the owner.
// This is also the point where a process with a stale login is to be closed.
void Runtime::settle(const ProcPtr& p) {
  // Called without p->mu held, since that lock is taken below. The flags are read under it, but
  // the close is started only after it is released.
  notify();
  bool stale;
  {
    std::lock_guard lk(p->mu);
    // A retry that is under way holds the close back, because it still works with this process.
    stale = p->staleAuth && !p->authRetrying;
  }
  if (stale) closeStaleProcAsync(p);
}

// Routes one frame by its type; types not named here are ignored. The handlers ending in Locked
// need p->mu, which is taken here, while handleResult takes it itself. Notifications and callbacks
// run after the lock is released.
void Runtime::handleFrame(const ProcPtr& p, const rawFrame& f) {
  if (f.type == "user") {
    // A parent tool id marks a frame as belonging to a subagent. Its uuid is not recorded as one
    // of the session's own.
    if (f.parent_tool_use_id.empty()) {
      std::lock_guard lk(p->mu);
      p->recordUUIDLocked(f.uuid);
    }
  } else if (f.type == "assistant") {
    std::lock_guard lk(p->mu);
    handleAssistantLocked(*p, f);
  } else if (f.type == "result") {
    handleResult(p, f);
  } else if (f.type == "system") {
    // handleSystemLocked runs under p->mu and so only reports what is to be done. The actions
    // follow below, once the lock is gone.
    bool tell = false, doSettle = false;
    std::string title;
    {
      std::lock_guard lk(p->mu);
      handleSystemLocked(*p, f, tell, doSettle, title);
    }
    if (!title.empty()) {
      std::function<void(const std::string&, const std::string&)> fn;
      {
        // The callback is copied under mu_ and called with no lock held, so it may call back into
        // the runtime without blocking itself.
        std::lock_guard lk(mu_);
        fn = onTitle_;
      }
      if (fn) fn(p->id, title);
    }
    if (doSettle) {
      // settle notifies as well, so a plain notification is needed only when nothing has to
      // settle.
      settle(p);
    } else if (tell) {
      notify();
    }
  } else if (f.type == "stream_event") {
    if (f.parent_tool_use_id.empty()) {
      std::lock_guard lk(p->mu);
      handleStreamEventLocked(*p, f.event);
    }
  } else if (f.type == "rate_limit_event") {
    handleRateLimit(f);
  } else if (f.type == "control_cancel_request") {
    // The program gave up waiting for one of its requests (its turn was
    // cut short): the user must not be asked any longer.
    bool changed = false;
    {
      std::lock_guard lk(p->mu);
      auto it = std::find_if(p->pending.begin(), p->pending.end(),
                             [&](const PendingRequest& r) { return r.RequestID == f.request_id; });
      if (it != p->pending.end()) {
        // The status goes back to busy only when the last open request is gone. With two requests
        // open, cancelling one leaves the session waiting on the other. An id that is not in the
        // list changes nothing and tells nobody.
        p->pending.erase(it);
        if (p->pending.empty() && p->status == "waiting") p->status = "busy";
        p->showPendingLocked();
        p->changed = std::chrono::system_clock::now();
        changed = true;
      }
    }
    if (changed) notify();
  }
}

// The caller holds p.mu. The three out parameters start as false, false and empty, and a subtype
// that needs no follow-up leaves them so.
void Runtime::handleSystemLocked(sessionProc& p, const rawFrame& f, bool& tell, bool& doSettle, std::string& title) {
  const jsx::Value& d = f.doc;
  const std::string& sub = f.subtype;
  auto stamp = [&] { p.changed = std::chrono::system_clock::now(); };
  if (sub == "init") {
    // An empty or missing field keeps the value known so far; the same holds for the permission
    // mode here and in the status branch.
    if (std::string m = str(d, "model"); !m.empty()) p.model = m;
    if (std::string m = str(d, "permissionMode"); !m.empty()) p.permissionMode = m;
    doSettle = true;
  } else if (sub == "status") {
    const jsx::Value& s = jsx::Get(d, "status");
    const std::string* text = s.AsString();
    // Only "compacting" starts the phase, and only an empty or missing status ends it. Any other
    // status text leaves the flag alone.
    if (text && *text == "compacting") {
      p.compacting = true;
      stamp();
    } else if ((!text || text->empty()) && p.compacting) {
      p.compacting = false;
      stamp();
    }
    if (std::string m = str(d, "permissionMode"); !m.empty()) p.permissionMode = m;
    doSettle = true;
  } else if (sub == "task_started") {
    std::string task = str(d, "task_id");
    // Without an id the task could never be matched with its later notification and would stay in
    // runningAgents.
    if (task.empty()) return;
    p.runningAgents.insert(task);
    std::string type = str(d, "task_type");
    // Each task enters runningAgents, but only these two types also count as background tasks. The
    // branch for task_notification applies the same test, so the count goes up and down for the
    // same kinds.
    if (type == "local_bash" || type == "background") ++p.workInFlight.BackgroundTasks;
    stamp();
    tell = true;
  } else if (sub == "task_notification") {
    std::string task = str(d, "task_id");
    if (task.empty()) return;
    p.runningAgents.erase(task);
    std::string type = str(d, "task_type");
    // The count may have been set to 0 by a background_tasks_changed frame before the task's own
    // end arrives. The test for more than 0 keeps it from going negative.
    if (p.workInFlight.BackgroundTasks > 0 && (type == "local_bash" || type == "background"))
      --p.workInFlight.BackgroundTasks;
    stamp();
    doSettle = true;
  } else if (sub == "compact_boundary") {
    p.compacting = false;
    const jsx::Value& meta = jsx::Get(d, "compact_metadata");
    // Compaction of an idle session always sets the mark. During a turn an automatic trigger
    // clears it, whether it stands in the frame itself or in its metadata, and a frame without a
    // trigger counts as not automatic.
    if (p.status == "idle") {
      p.compacted = true;
    } else if (str(d, "trigger") == "auto") {
      p.compacted = false;
    } else {
      p.compacted = str(meta, "trigger") != "auto";
    }
    const jsx::Value& post = jsx::Get(meta, "post_tokens");
    // With no token count in the metadata the old size no longer holds, so it drops to 0 until an
    // assistant frame reports its usage.
    p.contextTokens = jsx::IsNumber(post) ? jsx::Num(post) : 0;
    using namespace std::chrono;
    p.compactedAt = static_cast<double>(duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count());
    stamp();
    tell = true;
  } else if (sub == "session_title_changed") {
    title = std::string(TrimSpace(str(d, "title")));
  } else if (sub == "background_tasks_changed") {
    const jsx::Value& w = jsx::Get(d, "work_in_flight");
    // A complete object replaces all counts at once. Otherwise each count is updated on its own,
    // and one the frame does not mention keeps its value.
    if (w.AsObject()) {
      p.workInFlight = decodeWorkInFlight(w);
    } else {
      if (auto n = intOf(jsx::Get(d, "background_tasks"))) {
        p.workInFlight.BackgroundTasks = *n;
      } else if (const jsx::List* tasks = jsx::Get(d, "tasks").AsList()) {
        int running = 0;
        for (const jsx::Value& t : *tasks) {
          std::string s = str(t, "status");
          // A task without a status counts as running: the statuses "running", "completed" and
          // none at all give 2.
          if (s.empty() || s == "running" || s == "in_progress") ++running;
        }
        p.workInFlight.BackgroundTasks = running;
      }
      if (auto n = intOf(jsx::Get(d, "session_crons"))) p.workInFlight.SessionCrons = *n;
    }
    stamp();
    doSettle = true;
  }
}

void Runtime::handleAssistantLocked(sessionProc& p, const rawFrame& f) {
  const jsx::Value& d = f.doc;
  if (f.parent_tool_use_id.empty()) p.recordUUIDLocked(f.uuid);
  // This must come before the updates below, or a subagent's model and token use would replace
  // those of the session.
  if (!f.parent_tool_use_id.empty()) return;  // a subagent's output
  const jsx::Value& msg = jsx::Get(d, "message");
  std::string model = str(msg, "model");
  // "<synthetic>" marks a message that no model wrote, so the last real model name stays.
  if (!model.empty() && model != "<synthetic>") p.model = model;
  const jsx::Value& u = jsx::Get(msg, "usage");
  if (u.AsObject()) {
    // The context size is all the input of the request, cached or not: 10 new, 2000 written to the
    // cache and 30000 read from it give 32010. A sum of 0 carries no information and keeps the
    // earlier size.
    double sum = 0;
    for (const char* k : {"input_tokens", "cache_creation_input_tokens", "cache_read_input_tokens"}) {
      const jsx::Value& n = jsx::Get(u, k);
      if (jsx::IsNumber(n)) sum += jsx::Num(n);
    }
    if (sum > 0) p.contextTokens = sum;
  }
  const jsx::List* content = jsx::Get(msg, "content").AsList();
  const bool* apiErr = jsx::Get(d, "isApiErrorMessage").AsBool();
  // The first block with visible text becomes the stop note. An error message without such text
  // leaves the note as it was.
  if (apiErr && *apiErr) {
    if (content) {
      for (const jsx::Value& b : *content) {
        if (str(b, "type") == "text" && !blank(str(b, "text"))) {
          p.stopped = alerts::ErrorText(str(b, "text"));
          break;
        }
      }
    }
  } else if (!p.stopped.empty() && content) {
    // Fresh content shows that the session works again, so the old stop note goes. A frame with
    // nothing but blank text does not count.
    for (const jsx::Value& b : *content) {
      std::string type = str(b, "type");
      if (type == "tool_use" || ((type == "text" || type == "thinking") && !blank(str(b, "text")))) {
        p.stopped.clear();
        break;
      }
    }
  }
  p.changed = std::chrono::system_clock::now();
}

// Ends the turn. All decisions are made in one locked section from one consistent state;
// notifying, sending the next prompt, retrying and closing follow after it. Returns whether a
// queued prompt was due to go out, not whether its write succeeded.
bool Runtime::handleResult(const ProcPtr& p, const rawFrame& f) {
  const jsx::Value& d = f.doc;
  bool isErr = f.is_error;
  std::string result = str(d, "result");
  bool dispatch = false, staleAuth = false, closeStale = false;
  std::optional<claudeAuthPrompt> retry;
  {
    std::lock_guard lk(p->mu);
    p->clearStreamLocked();
    // The result text only fills a gap: text already kept for this turn is not overwritten.
    if (!isErr && !blank(result) && blank(p->lastTurnText)) p->lastTurnText = result;
    p->waitingFor.clear();
    // The turn is over: requests of it that were not answered are moot.
    p->pending.clear();
    p->compacting = false;
    p->asyncSent.clear();
    const jsx::Value& cost = jsx::Get(d, "total_cost_usd");
    // A missing or zero total keeps the last known cost instead of wiping it.
    if (jsx::IsNumber(cost) && jsx::Num(cost) > 0) p->costUSD = roundCents(jsx::Num(cost));
    // A turn the user stopped ends as an error result that only reports
    // the stop; the transcript's own note says it was interrupted.
    const bool interrupted = p->interrupted;
    const std::string errText = isErr && !interrupted ? resultErrorText(d, result) : std::string();
    // A note that is already set, for instance by an API error message in handleAssistantLocked,
    // wins over the result's error text.
    if (!errText.empty() && p->stopped.empty()) p->stopped = alerts::ErrorText(errText);
    p->status = "idle";
    p->ended = true;
    p->changed = std::chrono::system_clock::now();
    // The flag is cleared for the next turn only after its copy was taken, because the retry check
    // below must still know that the user stopped this one.
    p->interrupted = false;
    // Whatever ended the turn (an interrupt ends it as an error), the queue
    // goes on: what waits behind it goes next, in order.
    dispatch = !p->closing && p->queue.Len() > 0;
    // A retry needs an idle session with an empty queue and a remembered prompt. authRetried and
    // authRetrying keep the same failure from being retried over and over.
    if (!dispatch && isErr && !interrupted && p->fullyIdleLocked() && !p->authRetried && !p->authRetrying &&
        p->lastPrompt) {
      // When the result itself names no error, the stop note left by an earlier frame is judged
      // instead.
      if (isAuthOrQuotaError(errText) || (errText.empty() && isAuthOrQuotaError(p->stopped))) {
        // Set while the lock is still held, so that settle cannot close the process between this
        // decision and the start of the retry task.
        p->authRetrying = true;
        retry = *p->lastPrompt;
      }
    }
    staleAuth = p->staleAuth;
    // Retry and close exclude each other: when a retry is due, the stale flag is handed to it
    // instead.
    closeStale = !retry && staleAuth && p->fullyIdleLocked() && !p->authRetrying;
  }
  notify();
  if (dispatch) (void)dispatchNext(p);  // a failed write is the session's stopped note
  if (retry) {
    // The task gets its own copy of the prompt and shares ownership of the process, since both
    // must outlive this call.
    spawnTask([this, p, r = *retry, staleAuth] { tryAutoRebindAndRetry(p, r, staleAuth); });
  } else if (closeStale) {
    closeStaleProcAsync(p);
  }
  return dispatch;
}

// An event describes a single window. The other one stays empty in the value passed to mergeQuota,
// and a window type other than the two known ones is dropped.
void Runtime::handleRateLimit(const rawFrame& f) {
  const jsx::Value& info = f.rate_limit_info;
  if (!info.AsObject()) return;
  const jsx::Value& u = jsx::Get(info, "utilization");
  if (!jsx::IsNumber(u)) return;
  auto l = toUsageLimit(jsx::Num(u), jsx::Get(info, "resetsAt"));
  if (!l) return;
  std::string type = str(info, "rateLimitType");
  usage::Limits one;
  if (type == "5h" || type == "five_hour") {
    l->Label = "5h";
    one.Five = l;
  } else if (type == "7d" || type == "seven_day") {
    l->Label = "7d";
    one.Seven = l;
  } else {
    return;
  }
  mergeQuota(one);
}

// --- Control requests from the process ------------------------------------------------

void Runtime::handleControlRequest(const ProcPtr& p, const std::string& requestID, const jsx::Value& request) {
  // Most requests are answered on the spot. A valid can_use_tool is the exception: it is put into
  // the pending list and gets no reply here unless the process is closing.
  std::string sub = str(request, "subtype");
  if (sub.empty()) {
    (void)p->conn->Respond(requestID, false, {}, "无法解析控制请求");
    return;
  }
  if (sub == "can_use_tool") {
    CanUseToolRequest req;
    if (!decodeCanUseTool(request, req)) {
      (void)p->conn->Respond(requestID, false, {}, "无法解析 can_use_tool 参数");
      return;
    }
    PendingRequest pr = ParseCanUseTool(requestID, req);
    bool closing;
    {
      std::lock_guard lk(p->mu);
      // Read under the same lock as the insertion below, so both see one state and a process
      // already marked as closing gains no new request.
      closing = p->closing;
      if (!closing) {
        p->clearStreamLocked();
        // Requests of parallel tool calls queue up; the oldest is shown and
        // each is answered once. A repeated id replaces its own entry.
        auto it = std::find_if(p->pending.begin(), p->pending.end(),
                               [&](const PendingRequest& x) { return x.RequestID == requestID; });
        if (it != p->pending.end()) {
          *it = std::move(pr);
        } else {
          p->pending.push_back(std::move(pr));
        }
        p->ended = false;
        p->showPendingLocked();
        p->changed = std::chrono::system_clock::now();
      }
    }
    // The refusal is sent after the lock is released, and it is sent at all so that the process
    // does not wait for an answer nobody will give.
    if (closing) {
      (void)p->conn->Respond(requestID, true, BuildDeny(req.tool_use_id, true), {});
      return;
    }
    notify();
    return;
  }
  // Dialogs are not shown to the user; the program is told to continue at once.
  if (sub == "request_user_dialog") {
    (void)p->conn->Respond(requestID, true, jsx::Obj({{"action", "continue"}}), {});
    return;
  }
  (void)p->conn->Respond(requestID, false, {}, "不支持的反向控制请求：" + sub);
}

}  // namespace vesk::claude
