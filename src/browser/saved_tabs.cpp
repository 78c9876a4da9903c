// What a manager remembers of its tabs in browser.json: the tabs open last
// (reopened when the browser comes back with blank tabs only) and the sites
// visited most. The rules of what may be stored are history.h's.
#include <set>

#include "base/strings.h"
#include "browser/history.h"
#include "browser/manager_impl.h"
#include "cdp/url.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;

// Wall-clock time, because the value is stored and compared after a restart, where a steady
// clock's readings would mean nothing.
int64_t unixMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// Order counts: the same tabs in another order are a different list and get written again.
bool sameTabs(const std::vector<browserapi::SavedTab>& a, const std::vector<browserapi::SavedTab>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].url != b[i].url || a[i].title != b[i].title || a[i].host != b[i].host) return false;
  }
  return true;
}

}  // namespace

// The `written` fields mirror what the file holds. After a successful write they take over the
// present lists; after a failed one the lists go back to them, so memory does not keep a change
// the file lacks. The mode, tabs, active address and sites move together.
void Manager::Impl::keepWrittenListsLocked(bool written) {
  if (written) {
    writtenMode = preferredMode;
    writtenTabs = lastTabs;
    writtenActiveURL = lastActiveURL;
    writtenSites = frequentSites;
    return;
  }
  preferredMode = writtenMode;
  lastTabs = writtenTabs;
  lastActiveURL = writtenActiveURL;
  frequentSites = writtenSites;
}

void Manager::Impl::syncPersistedTabsLocked(bool allowEmpty) {
  // While tabs are being restored the browser shows just some of them, and storing that would
  // replace the fuller list being restored.
  if (!client || restoringTabs) return;
  std::vector<browserapi::SavedTab> saved;
  std::set<std::string, std::less<>> taken;
  std::string active;
  for (const auto& tab : visibleTabsLocked()) {
    // Tabs past the limit are not looked at, so an active one among them is not found and the
    // first saved tab takes its place below.
    if (saved.size() >= kMaxSavedTabs) break;
    auto p = sanitizePersistableURL(tab.url);
    if (!p) continue;
    // A passing sign-in step may carry a code or a token in its address.
    auto t = targets.find(tab.id);
    const std::string& title = t != targets.end() ? t->second.title : tab.title;
    if (isTransientAuthPage(p->url, title)) continue;
    // Set before the duplicate check: an active tab whose address was already taken by an earlier
    // one still counts as the active address.
    if (tab.active) active = p->url;
    if (taken.insert(p->url).second)
      saved.push_back({.url = p->url, .title = cleanSavedTitle(title, p->host), .host = p->host});
  }
  if (!saved.empty()) {
    if (active.empty()) active = saved.front().url;
  } else if (!allowEmpty) {
    // With no tab worth storing, the old list stays unless the caller allows an empty one; a
    // browser left with blank tabs does not wipe it.
    return;
  }
  // Unchanged lists cost no write.
  if (sameTabs(saved, lastTabs) && active == lastActiveURL) return;
  lastTabs = std::move(saved);
  lastActiveURL = std::move(active);
  saveConfigLocked();
}

// Keeps one entry per origin, holding the page last visited there. It may be called again for the
// same page, for example once its title is known; that updates the title without counting a visit.
void Manager::Impl::recordSiteVisitLocked(const std::string& targetID, std::string_view url, std::string_view title) {
  if (!client || restoringTabs) return;
  auto p = sanitizePersistableURL(url);
  if (!p) return;
  if (isTransientAuthPage(p->url, title)) {
    // A page counted before its title said it was a passing step (a
    // redirect page titled once it has loaded) leaves its site's root in
    // its place.
    for (auto& s : frequentSites) {
      if (s.url != p->url) continue;
      auto u = cdp::ParseURL(p->url);
      if (!u) continue;
      s.url = u->scheme + "://" + u->host + "/";
      saveConfigLocked();
    }
    return;
  }
  const std::string cleaned = cleanSavedTitle(title, p->host);
  bool repeat = false;
  if (!targetID.empty()) {
    auto it = lastVisitByTarget.find(targetID);
    // The same tab reporting the same address again is no new visit. Without a target id this
    // cannot be told, so each such call counts.
    repeat = it != lastVisitByTarget.end() && it->second == p->url;
    if (!repeat) lastVisitByTarget[targetID] = p->url;
  }
  const int64_t now = unixMillis();
  auto entry = std::find_if(frequentSites.begin(), frequentSites.end(), [&](const browserapi::FrequentSite& s) {
    auto q = sanitizePersistableURL(s.url);
    return q && q->origin == p->origin;
  });
  if (entry == frequentSites.end()) {
    // Reached for a repeat as well: a site removed from the list comes back with one visit when
    // its open tab reports again.
    frequentSites.push_back(
        {.url = p->url, .title = cleaned, .host = p->host, .visits = 1, .lastVisitedAt = now});
  } else {
    if (!repeat) {
      ++entry->visits;
      entry->lastVisitedAt = now;
      entry->url = p->url;
      entry->host = p->host;
    }
    // A title that is empty, or just the host or the address, does not replace a better one. A
    // page first stored under its host and then reported as "News" gets that title, still with one
    // visit.
    const bool retitle = !cleaned.empty() && cleaned != p->host && cleaned != p->url && cleaned != entry->title;
    if (retitle) entry->title = cleaned;
    if (repeat && !retitle) return;
  }
  sortFrequentSites(frequentSites);
  saveConfigLocked();
}

Result<browserapi::Status> Manager::Impl::removeFrequentSite(std::string_view raw) {
  const std::string url(TrimSpace(raw));
  if (url.empty()) return status();
  browserapi::Status st;
  bool removed = false;
  {
    std::lock_guard lock(mu);
    const auto p = sanitizePersistableURL(url);
    std::vector<browserapi::FrequentSite> kept;
    for (auto& s : frequentSites) {
      // Compared as text first, so an entry whose address no longer passes the rules can still be
      // removed. Otherwise any address of the same origin removes the site's entry.
      bool drop = s.url == url;
      if (!drop && p) {
        auto q = sanitizePersistableURL(s.url);
        drop = q && q->origin == p->origin;
      }
      if (drop) {
        removed = true;
      } else {
        kept.push_back(s);
      }
    }
    if (removed) {
      // The old list is kept until the write succeeds and put back if it fails, so the caller gets
      // the error with memory unchanged.
      std::vector<browserapi::FrequentSite> before = std::exchange(frequentSites, std::move(kept));
      if (auto written = writeConfigLocked(); !written) {
        frequentSites = std::move(before);
        return Fail(written.error());
      }
    }
    st = statusLocked();
  }
  // Done after the lock is released, and the event is sent only when something was removed.
  enrichTabs(st.tabs);
  if (removed) broadcastEvent("status", browserapi::ToJSON(st));
  return st;
}

// Prefers what is already there: a tab showing the address is brought forward, else a blank active
// tab is navigated, else a new tab opens.
vesk::Status Manager::Impl::openOrSwitchURL(const Ctx& ctx, const std::string& raw) {
  auto p = sanitizePersistableURL(raw);
  if (!p) return Fail(Code::kPermission, "仅允许打开 http 或 https 网址");
  ClientPtr c;
  std::vector<browserapi::TabInfo> tabs;
  std::string active;
  {
    // Takes a snapshot under the lock; the calls to the browser below run without it.
    std::lock_guard lock(mu);
    c = client;
    tabs = visibleTabsLocked();
    active = activeTargetID;
  }
  if (!c) return Fail(Code::kUnavailable, std::string(kNotConnectedText));
  bool activeBlank = false;
  for (const auto& t : tabs) {
    if (t.url == p->url) {
      if (t.id == active) return {};
      return attachTarget(ctx, c, t.id, true);
    }
    // Only noted here: a later tab may show the address already, and switching to it comes before
    // reusing the blank one.
    if (t.id == active) activeBlank = isBlankTabURL(t.url);
  }
  if (activeBlank) return navigate(ctx, "goto", p->url);
  auto out = newTabWithOptions(ctx, p->url, false);
  if (out.error) return Fail(*out.error);
  return {};
}

// Builds the list of wanted tabs, leaves out those already open, loads the first into the launch's
// blank tab and opens the others in the background. Then it closes an unused blank tab and brings
// the goal to the front. The exits go through `finish`, which lifts `restoringTabs`; without that,
// tabs and visits would no longer be recorded.
void Manager::Impl::restoreLastTabs(const vesk::Ctx& task, const RestoreStart& start) {
  const ClientPtr& c = start.client;
  // Another connection has replaced this one, so the work stops.
  auto stale = [&] {
    std::lock_guard lock(mu);
    return client != c;
  };
  // The person has used a tab command since the start. Missing tabs are still opened, but the
  // launch's tab is not taken over and the front tab is not switched.
  auto acted = [&] {
    std::lock_guard lock(mu);
    return userActedGen != start.generation;
  };

  struct Entry {
    browserapi::SavedTab tab;
    std::string target;  // the tab that shows it, once one does
  };
  std::vector<Entry> entries;
  std::set<std::string, std::less<>> taken;
  // An address asked for at launch goes first, unless it is among the saved ones, where it keeps
  // its place. It counts towards the limit, so one saved tab fewer may fit.
  if (!start.first.empty()) {
    const bool saved = std::any_of(start.saved.begin(), start.saved.end(),
                                   [&](const browserapi::SavedTab& t) { return t.url == start.first; });
    if (!saved) {
      const auto p = sanitizePersistableURL(start.first);
      const std::string host = p ? p->host : start.first;
      entries.push_back({.tab = {.url = start.first, .title = host, .host = host}});
      taken.insert(start.first);
    }
  }
  for (const auto& t : start.saved) {
    if (entries.size() >= kMaxSavedTabs) break;
    if (taken.insert(t.url).second) entries.push_back({.tab = t});
  }
  const std::string goal = !start.first.empty() ? start.first : start.savedActive;

  // What the person has in front now: the launch's snapshot is older, and
  // they may have moved on since on purpose.
  std::optional<focus::Foreground> focusBefore = captureConnectFocusSnapshot("managed");
  if (!focusBefore) focusBefore = start.focusBefore;
  // Runs once on every way out.
  auto finish = [&] {
    browserapi::Status st;
    bool current = false;
    {
      std::lock_guard lock(mu);
      current = client == c;
      if (current) {
        // Cleared before the sync below, which returns at once while it is set. With a newer
        // connection the flag is left alone, as it is no longer this run's to change.
        restoringTabs = false;
        rescheduleIdleTimerLocked();
        syncPersistedTabsLocked(false);
      }
      st = statusLocked();
    }
    // A newer connection has a browser of its own to check.
    if (current) verifyConnectFocusSnapshot(focusBefore);
    enrichTabs(st.tabs);
    broadcastEvent("status", browserapi::ToJSON(st));
    broadcastTabs();
  };
  if (entries.empty() || stale()) return finish();

  // One deadline for all the browser calls together, not one for each.
  const Ctx ctx(task.WithTimeout(restoreTimeout));

  (void)refreshTargets(ctx, c);
  bool initialBlank = false;
  std::set<std::string, std::less<>> open;
  {
    std::lock_guard lock(mu);
    if (client != c) return finish();
    const bool nobody = userActedGen == start.generation;
    bool anyPage = false;
    for (const auto& t : visibleTabsLocked()) {
      if (!isBlankTabURL(t.url)) anyPage = true;
      if (auto p = sanitizePersistableURL(t.url)) open.insert(p->url);
    }
    if (auto it = targets.find(start.initialTarget); it != targets.end()) initialBlank = isBlankTabURL(it->second.url);
    // Pages appeared without any tab command: they stay as they are.
    if (nobody && anyPage) return finish();
  }
  std::vector<Entry*> pending;
  for (auto& e : entries)
    if (!open.contains(e.tab.url)) pending.push_back(&e);
  if (pending.empty()) return finish();

  bool reused = false;
  size_t next = 0;
  if (!acted() && initialBlank && !start.initialSession.empty() && !acted()) {
    Entry& e = *pending.front();
    if (c->Call(ctx, start.initialSession, "Page.navigate", jsx::Obj({{"url", e.tab.url}}))) {
      reused = true;
      e.target = start.initialTarget;
      // The first pending tab is taken care of. If the navigation failed, `next` stays 0 and that
      // address gets a new tab like the others.
      next = 1;
      std::lock_guard lock(mu);
      if (client == c) {
        if (auto it = targets.find(start.initialTarget); it != targets.end()) {
          // Filled in at once, so a status made before the browser reports the navigation does not
          // show the tab as blank.
          it->second.url = e.tab.url;
          if (isBlankTabURL(it->second.title)) it->second.title = e.tab.title;
        }
      }
    }
  }
  for (size_t i = next; i < pending.size(); ++i) {
    if (stale()) return finish();
    Result<std::string> created = Fail(Code::kUnknown, "");
    runWithManagedFocusGuard([&] {
      created = c->Call(ctx, "", "Target.createTarget", jsx::Obj({{"url", pending[i]->tab.url}, {"background", true}}));
    });
    // One tab that cannot be opened does not stop the rest.
    if (!created) continue;
    const std::string id = resultText(*created, "targetId");
    if (!id.empty()) pending[i]->target = id;
  }
  if (stale()) return finish();

  const bool mapped = std::any_of(entries.begin(), entries.end(), [](const Entry& e) { return !e.target.empty(); });
  if (!reused && initialBlank && mapped) {
    bool closeInitial = false;
    {
      std::lock_guard lock(mu);
      auto it = targets.find(start.initialTarget);
      // Judged afresh under the lock, since the person may have switched to the blank tab or
      // loaded something in it meanwhile. It is also kept when no saved tab got a target, so the
      // browser is not left without a tab.
      closeInitial = client == c && activeTargetID != start.initialTarget && it != targets.end() &&
                     isBlankTabURL(it->second.url);
    }
    if (closeInitial) {
      runWithManagedFocusGuard([&] {
        (void)c->Call(ctx, "", "Target.closeTarget", jsx::Obj({{"targetId", start.initialTarget}}));
      });
    }
  }

  (void)refreshTargets(ctx, c);
  std::string goalTarget;
  {
    std::lock_guard lock(mu);
    if (client == c) {
      for (const auto& e : entries) {
        if (e.target.empty()) continue;
        if (e.tab.url == goal) goalTarget = e.target;
        auto it = targets.find(e.target);
        if (it == targets.end()) continue;
        // A tab still loading may report a blank address; with the saved one in its place, the
        // sync in `finish` does not drop it from the list.
        if (isBlankTabURL(it->second.url)) it->second.url = e.tab.url;
        if (isBlankTabURL(it->second.title)) it->second.title = e.tab.title;
      }
    }
  }
  // The launch's own tab is left out: when it shows the goal, it needs no switch.
  if (!goal.empty() && !acted() && !stale() && !goalTarget.empty() && goalTarget != start.initialTarget)
    (void)attachTarget(ctx, c, goalTarget, true);
  finish();
}

// --- The public face ---------------------------------------------------------

Result<browserapi::Status> Manager::RemoveFrequentSite(std::string_view url) { return impl_->removeFrequentSite(url); }

}  // namespace vesk::browser
