// What the manager tells the service (status, summary, the event feed,
// remote activity) and the user's controls: the policy, keep-awake, the
// emergency stop, resume, the lease hold after an action, the permission
// settings, the virtual display, the cursor shape, a person's remote input
// and the overlay on the controlled screen.
#include "computer/manager.h"

#include <utility>

#include "base/strings.h"
#include "computerapi/json.h"

namespace vesk::computer {
namespace {

// These three limits bound background calls whose results are ignored, so a helper that does not
// answer cannot keep such a task running for long.
constexpr auto kPolicySyncTimeout = std::chrono::seconds(2);
constexpr auto kAbortNoticeTimeout = std::chrono::milliseconds(1500);
constexpr auto kHudTimeout = std::chrono::milliseconds(800);
// Used both as the abort reason kept with the leases and as the reason sent to the helper, so the
// two match.
constexpr std::string_view kTouchTakeover = "远程设备人工触控接管";

jsx::List textList(const std::vector<std::string>& items) {
  jsx::List l;
  l.reserve(items.size());
  for (const auto& s : items) l.emplace_back(s);
  return l;
}

}  // namespace

// The type is always written, and the other keys only when set. An abort with a reason becomes
// {"type":"aborted","reason":"急停"}.
jsx::ObjectPtr ToJSON(const Event& e) {
  auto o = jsx::NewObject();
  o->Set("type", e.Type);
  if (e.Status) o->Set("status", computerapi::ToJSON(*e.Status));
  if (e.Cursor) o->Set("cursor", computerapi::ToJSON(*e.Cursor));
  if (e.Confirm) o->Set("confirm", computerapi::ToJSON(*e.Confirm));
  if (!e.Reason.empty()) o->Set("reason", e.Reason);
  return o;
}

// --- status and summary -----------------------------------------------------

computerapi::Status Manager::Status(const Scope& scope, bool probe) {
  // The probe comes first because statusNow only reads what is cached. Without a helper to dial,
  // nothing is probed.
  if (probe && customDial_) probeNativeSingleflight(scope);
  return statusNow();
}

// Locks mu_ itself, so callers such as ConfigureDisplay let go of mu_ before calling it.
computerapi::Status Manager::statusNow() {
  computerapi::Status s;
  // Each part under its owner's lock: a set of consistent parts, not one
  // atomic picture.
  auto lease = leases_.Snapshot();
  s.Lease = std::move(lease.lease);
  s.Pending = std::move(lease.pending);
  s.Pause = leases_.PauseSnapshot();
  s.LastAbortReason = std::move(lease.lastAbortReason);
  s.LastAbortAt = lease.lastAbortAt;
  const StreamStats video = stream_.Stats();
  s.StreamActive = video.streaming;
  s.StreamSubscribers = video.subscribers;
  s.StreamCodec = video.codec;
  s.StreamWidth = video.width;
  s.StreamHeight = video.height;
  const AudioStats audio = audio_.Stats();
  s.AudioActive = audio.active;
  s.AudioSubscribers = audio.listeners;
  s.PreventSleep = policy_.PreventSleep();
  const auto red = SystemBlockedApps();
  s.SystemBlocked.assign(red.begin(), red.end());
  s.CustomBlocked = policy_.CustomBlocked();
  s.PowerActive = power_.Active();
  s.Supported = customDial_;
  if (!s.Supported) s.UnsupportedReason = std::string(kUnsupportedText);
  s.HostOS = "linux";

  // Taken only after the calls into the leases, the hubs, the policy and the power guard have
  // returned, so none of them runs under mu_.
  std::lock_guard lock(mu_);
  s.HelperRunning = client_ && client_->alive();
  if (cachedProbe_) {
    const nativeProbeResult& p = *cachedProbe_;
    s.HelperMode = p.HelperMode;
    s.HostBundleID = p.HostBundleID;
    s.HostExecutable = p.HostExecutable;
    s.NaturalScroll = p.NaturalScroll;
    s.ScreenLocked = p.ScreenLocked;
    // A cached probe does not by itself mean that permissions were probed: ConfigureDisplay
    // creates an empty one to hold the virtual display. This flag tells the two apart.
    s.PermissionsProbed = p.permissionsProbed;
    s.Permissions = p.Permissions;
    s.Displays = p.Displays;
    s.ActiveDisplayID = p.ActiveDisplayID;
    s.VirtualDisplay = p.VirtualDisplay;
  }
  s.CursorShape = cursorShape_;
  s.Cursor = cursor_;
  s.LastError = lastError_;
  return s;
}

computerapi::Summary Manager::Summary() {
  auto lease = leases_.Snapshot();
  auto pause = leases_.PauseSnapshot();
  computerapi::Summary s;
  // With a helper to talk to, desktop control is there to use.
  s.Supported = customDial_;
  s.StreamActive = stream_.Stats().streaming;
  // A lease wins over a pending confirmation. With only a confirmation waiting, the computer still
  // counts as controlled, and the time shown is when the confirmation was created.
  if (lease.lease) {
    s.Controlled = true;
    s.SessionID = lease.lease->SessionID;
    s.SessionTitle = lease.lease->SessionTitle;
    s.LeaseAcquiredAt = lease.lease->AcquiredAt;
  } else if (lease.pending) {
    s.Controlled = true;
    s.SessionID = lease.pending->SessionID;
    s.SessionTitle = lease.pending->SessionTitle;
    s.LeaseAcquiredAt = lease.pending->CreatedAt;
  }
  // Must stay below the branch above, which still reads lease.pending.
  s.Pending = std::move(lease.pending);
  if (pause && pause->Paused) {
    s.Paused = true;
    s.PauseReason = pause->Reason;
    s.PauseAutoStopAt = pause->AutoStopAt;
  }
  s.LastAbortReason = std::move(lease.lastAbortReason);
  s.LastAbortAt = lease.lastAbortAt;
  std::lock_guard lock(mu_);
  s.ScreenLocked = cachedProbe_ && cachedProbe_->ScreenLocked;
  return s;
}

// --- the event feed ---------------------------------------------------------

EventSubscription Manager::SubscribeEvents() {
  // The queue is shared by the map and the subscriber, so the subscriber can still read it after
  // it has unsubscribed.
  auto q = std::make_shared<EventQueue>(kEventQueueSize);
  uint64_t id = 0;
  {
    std::lock_guard lock(subMu_);
    id = ++nextSubID_;
    subs_.emplace(id, q);
  }
  // The callback holds a plain pointer to the manager, so it must not be called once the manager
  // is gone. A second call finds no entry and does nothing.
  return {q, [this, id] {
            std::shared_ptr<EventQueue> gone;
            {
              std::lock_guard lock(subMu_);
              auto it = subs_.find(id);
              if (it == subs_.end()) return;
              // Moved out of the map so that Close runs after subMu_ is released.
              gone = std::move(it->second);
              subs_.erase(it);
            }
            gone->Close();
          }};
}

void Manager::broadcastEvent(Event e) {
  // All queues share one immutable event, so it is built once however many subscribers there are.
  auto ev = std::make_shared<const Event>(std::move(e));
  std::lock_guard lock(subMu_);
  // A full queue loses its oldest event instead of making the sender wait. Pushing under the lock
  // gives the subscribers the same order of events.
  for (auto& [id, q] : subs_) q->PushDropOldest(ev);
}

void Manager::broadcastStatus() {
  {
    // Saves building a status that nobody would get. The lock is dropped first because
    // broadcastEvent takes it again.
    std::lock_guard lock(subMu_);
    if (subs_.empty()) return;
  }
  broadcastEvent(Event{.Type = "status", .Status = statusNow()});
}

void Manager::onLeaseOrConfirmChanged() {
  // Comes before the broadcast so that the status can already show the new keep-awake state.
  reconcilePowerGuard();
  broadcastStatus();
  if (onStateChange_) onStateChange_();
}

// Viewers and listeners count for keep-awake just as a lease does, so a stream change takes the
// same path.
void Manager::notifyStreamStateChanged() { onLeaseOrConfirmChanged(); }

// --- keep-awake and remote activity -----------------------------------------

void Manager::reconcilePowerGuard() {
  // One thread decides at a time; a call that comes meanwhile (from another
  // thread, or from the lease while this one reads it) makes it look again.
  {
    std::lock_guard lock(powerMu_);
    // Set before the busy check, so a thread that is already deciding sees it. The caller may then
    // return before the new state has been applied.
    powerDirty_ = true;
    if (powerBusy_) return;
    powerBusy_ = true;
  }
  for (;;) {
    {
      std::lock_guard lock(powerMu_);
      // Checking for more work and giving up the busy flag happen under one lock. A caller
      // therefore either has its request seen here or finds the flag free and decides itself.
      if (!powerDirty_) {
        powerBusy_ = false;
        return;
      }
      // Cleared before the state is read. A change during the reads sets it again and causes
      // another round.
      powerDirty_ = false;
    }
    const bool leased = leases_.Snapshot().lease.has_value();
    const bool watched = stream_.Stats().subscribers > 0 || audio_.Stats().listeners > 0;
    // Needs the user's switch, plus a lease, a viewer or a listener. A closed manager never wants
    // it, so a reconcile after closing releases what is held.
    const bool wanted = policy_.PreventSleep() && (leased || watched) && !isClosed();
    if (!wanted) {
      // The stored release is emptied before it is called, so one acquisition is released once.
      if (auto release = std::exchange(powerRelease_, nullptr)) release();
    } else if (!powerRelease_) {
      // A refusal leaves nothing held; the next reconcile tries again.
      if (auto held = power_.Acquire()) powerRelease_ = std::move(*held);
    }
  }
}

bool Manager::RemoteActive() {
  // Someone watching the video counts as active regardless of input; audio listeners are not
  // counted here.
  if (stream_.Stats().subscribers > 0) return true;
  std::lock_guard lock(mu_);
  // A default time means that no person has sent input yet.
  if (lastHumanInput_ == WallClock::TimePoint()) return false;
  return clock_->Now() - lastHumanInput_ < kRemoteActivityWindow;
}

// --- the policy ---------------------------------------------------------------

Result<computerapi::Status> Manager::UpdatePolicy(const PolicyUpdate& u) {
  // The steps run in order and the first failure returns at once. Earlier steps stay applied, and
  // the sync and the broadcast below do not happen.
  if (u.preventSleep) TRY(policy_.SetPreventSleep(*u.preventSleep));
  const std::string_view addID = TrimSpace(u.addBundleID);
  const std::string_view addName = TrimSpace(u.addName);
  // An ID or a name alone is enough, and one made only of whitespace counts as not given.
  if (!addID.empty() || !addName.empty()) TRY(policy_.AddBlockedApp(addID, addName));
  const std::string_view removeID = TrimSpace(u.removeBundleID);
  const std::string_view removeName = TrimSpace(u.removeName);
  if (!removeID.empty() || !removeName.empty()) TRY(policy_.RemoveBlockedApp(removeID, removeName));
  reconcilePowerGuard();
  syncPolicyToHost();
  computerapi::Status s = statusNow();
  // Subscribers and the caller get the same snapshot, taken after keep-awake was reconciled.
  broadcastEvent(Event{.Type = "status", .Status = s});
  return s;
}

void Manager::applyActionPolicy(jsx::Object& params) {
  params.Set("blockedBundleIds", textList(policy_.AllBlockedBundleIDs()));
  params.Set("blockedNames", textList(policy_.AllBlockedNames()));
}

void Manager::syncPolicyToHost() {
  // Uses a connection that is already there and does not open one just to deliver the policy.
  auto c = peekConnectedClient();
  if (!c) return;
  spawnBG([this, c = std::move(*c)] {
    // Built inside the task, so it sends the block lists as they are when it runs, not when it was
    // queued.
    auto params = jsx::NewObject();
    applyActionPolicy(*params);
    // Linked to the manager's stop token, so a stop can end the call before its time limit does.
    LinkedScope run(Scope(), stop_.get_token());
    TimedScope limit(run, kPolicySyncTimeout);
    (void)c.client->call(limit, c.token, "policy.sync", params);
  });
}

// --- stop, resume and the lease hold ----------------------------------------

void Manager::notifyNativeAbortAsync(std::string reason) {
  auto c = peekConnectedClient();
  if (!c) return;
  spawnBG([this, c = std::move(*c), reason = std::move(reason)] {
    LinkedScope run(Scope(), stop_.get_token());
    TimedScope limit(run, kAbortNoticeTimeout);
    (void)c.client->call(limit, c.token, "act.abort", jsx::Obj({{"reason", reason}}));
  });
}

void Manager::Stop(std::string_view reason) {
  // A blank reason gets the default text; any other is passed on untrimmed.
  const std::string why = TrimSpace(reason).empty() ? "用户主动点击停止" : std::string(reason);
  cancelLeaseHoldTimer();
  // kAlways records the abort even when nothing is running. The local lease is ended first, so the
  // stop does not depend on the helper answering.
  leases_.abort(why, AbortWhen::kAlways);
  if (auto c = peekConnectedClient()) pushOverlayHud(c->client, c->token, false, "", "", false, false);
  notifyNativeAbortAsync(why);
}

vesk::Status Manager::Resume(const Scope& scope) {
  auto c = ensureClient(scope, false);
  if (!c) {
    // With no client, the local pause is cleared even though the call reports failure; otherwise
    // it would stay with nothing to resume it.
    leases_.ClearPaused();
    return Fail(Code::kInvalid, "当前没有可恢复的暂停操作");
  }
  if (auto r = c->client->call(scope, c->token, "act.resume", jsx::Value()); !r) return Fail(r.error().ToError());
  // Reached only after the helper accepted. If it refuses, the pause stays, matching the helper's
  // own state.
  leases_.ClearPaused();
  return {};
}

void Manager::cancelLeaseHoldTimer() {
  std::lock_guard lock(mu_);
  holdToken_ = 0;
  // A waiting holdTimer compares this number with its own. Raising it and notifying wakes the
  // timer, which then ends without releasing anything.
  ++holdSeq_;
  cv_.notify_all();
}

void Manager::scheduleLeaseHoldRelease(uint64_t leaseToken, const std::shared_ptr<hostClient>& client,
                                       std::string clientToken, std::string sessionTitle) {
  // A hold of zero or less means the lease ends with the action, and so does a closed manager.
  if (leaseHold_ <= std::chrono::milliseconds::zero() || isClosed()) {
    leases_.ReleaseWrite(leaseToken);
    pushOverlayHud(client, std::move(clientToken), false, std::move(sessionTitle), "", false, false);
    return;
  }
  // When the lease cannot be put on hold, there is nothing to time and only the overlay is
  // cleared.
  if (!leases_.HoldWrite(leaseToken, leaseHold_)) {
    pushOverlayHud(client, std::move(clientToken), false, std::move(sessionTitle), "", false, false);
    return;
  }
  uint64_t seq = 0;
  WallClock::TimePoint until;
  {
    std::unique_lock lock(mu_);
    // Checked again because the manager may have closed since the test above. mu_ is unlocked
    // first so that the lease is not released under it.
    if (closed_) {
      lock.unlock();
      leases_.ReleaseWrite(leaseToken);
      return;
    }
    seq = ++holdSeq_;  // the previous timer sees it and ends
    holdToken_ = leaseToken;
    holdTitle_ = std::move(sessionTitle);
    until = clock_->Now() + leaseHold_;
    cv_.notify_all();
  }
  // The timer gets its own token, number and deadline, so a later schedule cannot change what this
  // one acts on.
  spawnBG([this, leaseToken, seq, until] { holdTimer(leaseToken, seq, until); });
}

void Manager::holdTimer(uint64_t leaseToken, uint64_t seq, WallClock::TimePoint until) {
  std::string title;
  {
    std::unique_lock lock(mu_);
    clock_->WaitUntil(cv_, lock, Scope(), until, [&] { return closed_ || holdSeq_ != seq; });
    // The wait ends at the deadline, on close or on a newer number, and only the first may go on.
    // The token check also stops a timer whose hold was cancelled.
    if (closed_ || holdSeq_ != seq || holdToken_ != leaseToken) return;
    holdToken_ = 0;
    title = std::move(holdTitle_);
  }
  // Fails when the lease is no longer the held one, for instance after another action took it
  // over. The overlay is then left to the new holder.
  if (!leases_.ReleaseHeldWrite(leaseToken)) return;
  // Looks up the connection now, since the one used by the action may have been replaced during
  // the hold.
  if (auto c = peekConnectedClient()) pushOverlayHud(c->client, c->token, false, std::move(title), "", false, false);
}

// --- the helper's other controls --------------------------------------------

vesk::Status Manager::OpenPermissionSettings(const Scope& scope, std::string_view permission) {
  auto c = ensureClient(scope, true);
  if (!c) return Fail(c.error().ToError());
  auto r = c->client->call(scope, c->token, "env.openSettings", jsx::Obj({{"permission", permission}}));
  if (!r) return Fail(r.error().ToError());
  return {};
}

Result<computerapi::Status> Manager::ConfigureDisplay(const Scope& scope, const jsx::ObjectPtr& params) {
  auto c = ensureClient(scope, true);
  if (!c) return Fail(c.error().ToError());
  auto r = c->client->call(scope, c->token, "display.configure", params ? jsx::Value(params) : jsx::Value());
  if (!r) return Fail(r.error().ToError());
  computerapi::VirtualDisplayState vd;
  // An absent reply leaves the default display state, which is then cached like any other answer.
  if (!r->IsAbsent()) TRY(computerapi::FromJSON(*r, vd));
  {
    std::lock_guard lock(mu_);
    if (!cachedProbe_) cachedProbe_.emplace();
    cachedProbe_->VirtualDisplay = vd;
    // Streaming moves to the virtual display only when it is active and has an ID; otherwise the
    // chosen display stays.
    if (vd.Active && !vd.DisplayID.empty()) streamDisplayID_ = vd.DisplayID;
  }
  // A keyframe cached before the change may show the previous display setup.
  stream_.ClearCachedKeyframe();
  computerapi::Status s = statusNow();
  broadcastEvent(Event{.Type = "status", .Status = s});
  return s;
}

std::string Manager::CursorShape() {
  std::lock_guard lock(mu_);
  return cursorShape_;
}

void Manager::updateCursorShape(std::string shape, std::optional<std::string> expectedPrev) {
  if (shape.empty()) return;
  {
    std::lock_guard lock(mu_);
    if (shape == cursorShape_) return;
    // Compare and set: if the caller saw "arrow" before its request and the shape is now "ibeam",
    // its older answer is dropped.
    if (expectedPrev && cursorShape_ != *expectedPrev) return;  // a newer report won
    cursorShape_ = std::move(shape);
  }
  broadcastStatus();
}

vesk::Status Manager::ExecuteHumanInput(const Scope& scope,
                                        const std::vector<computerapi::RemoteInputEvent>& events) {
  if (events.empty()) return {};
  {
    std::lock_guard lock(mu_);
    // Recorded before any step that can fail, so the input counts as remote activity even when no
    // helper can be reached.
    lastHumanInput_ = clock_->Now();
  }
  // The person goes first: running agent work is aborted before the input is sent. With nothing
  // active, this returns false and no abort notice goes out.
  if (leases_.abort(kTouchTakeover, AbortWhen::kOnlyIfActive)) {
    cancelLeaseHoldTimer();
    if (auto c = peekConnectedClient()) pushOverlayHud(c->client, c->token, false, "", "", false, false);
    notifyNativeAbortAsync(std::string(kTouchTakeover));
  }
  auto c = ensureClient(scope, true);
  if (!c) return Fail(c.error().ToError());
  // Read before the call so that a shape reported by someone else during the call can be
  // recognised.
  const std::string before = CursorShape();
  jsx::List list;
  list.reserve(events.size());
  for (const auto& e : events) list.emplace_back(computerapi::ToJSON(e));
  auto r = c->client->call(scope, c->token, "act.remoteInput",
                           jsx::Obj({{"actor", "human"}, {"events", std::move(list)}}));
  if (!r) return Fail(r.error().ToError());
  const jsx::Value& shape = jsx::Get(*r, "cursorShape");
  // A missing shape, or one that is not a string, is ignored and does not fail the input.
  if (const std::string* s = shape.AsString(); s && *s != before) updateCursorShape(*s, before);
  return {};
}

// --- the overlay --------------------------------------------------------------

void Manager::pushOverlayHud(const std::shared_ptr<hostClient>& client, std::string token, bool active,
                             std::string sessionTitle, std::string stepText, bool waitingConfirm,
                             bool withdrawPreview) {
  if (!client || !client->alive()) return;
  hudState replaced;  // let go of after the lock
  {
    std::lock_guard lock(hudMu_);
    replaced = std::move(hudDesired_);
    // A withdraw request not sent yet survives a newer state.
    const bool withdraw = (replaced.withdrawPreview && hudSentSeq_ < replaced.seq) || withdrawPreview;
    // If state 2 asks to withdraw and only 1 has been sent, state 3 carries the request on. Once 2
    // is recorded as sent, it is dropped.
    hudDesired_ = hudState{.seq = ++hudSeq_,
                           .active = active,
                           .sessionTitle = std::move(sessionTitle),
                           .stepText = std::move(stepText),
                           .waitingConfirm = waitingConfirm,
                           .withdrawPreview = withdraw,
                           .client = client,
                           .token = std::move(token)};
    if (hudSending_) return;  // the running sender sends the newest state
    // Set under the lock that hudSender clears it under, so a state is either picked up by the
    // running sender or starts a new one.
    hudSending_ = true;
  }
  spawnBG([this] { hudSender(); });
}

void Manager::hudSender() {
  uint64_t sent = 0;
  for (;;) {
    hudState next;
    {
      std::lock_guard lock(hudMu_);
      // Ends when the newest state is the one just sent, or when the manager is closed, in which
      // case an unsent state is dropped.
      if (hudDesired_.seq == sent || isClosed()) {
        hudSending_ = false;
        return;
      }
      // Copied, not moved, because pushOverlayHud still reads the number and the withdraw flag of
      // the desired state.
      next = hudDesired_;
    }
    auto params = jsx::Obj({{"active", next.active},
                            {"sessionTitle", next.sessionTitle},
                            {"step", next.stepText},
                            {"waitingConfirm", next.waitingConfirm}});
    if (next.withdrawPreview) params->Set("withdrawPreview", true);
    {
      LinkedScope run(Scope(), stop_.get_token());
      TimedScope limit(run, kHudTimeout);
      (void)next.client->call(limit, next.token, "overlay.hud", params);
    }
    sent = next.seq;
    std::lock_guard lock(hudMu_);
    // Recorded whatever the call returned, so a failed send is not retried. Until then a withdraw
    // request on its way counts as unsent, and a newer state repeats it.
    hudSentSeq_ = next.seq;
  }
}

}  // namespace vesk::computer
