// The state area's part of the service object: the overview and its cache,
// the session stores, the stamps and markers, the thread records, the
// registered providers and the event streams.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/provider.h"
#include "cliupdate/cliupdate.h"
#include "groups/groups.h"
#include "live/live.h"
#include "sessions/list.h"
#include "sessions/order.h"
#include "server/core/part.h"
#include "server/state/error_notes.h"
#include "server/state/markers.h"
#include "server/state/overview.h"
#include "server/state/reports.h"
#include "server/state/shell_records.h"
#include "server/state/stamps.h"
#include "server/state/tree.h"

namespace vesk::server {

class EventHub;
class ProfileStore;

// Sets `reported` on child rows whose result the parent took in.
using MarkReportedFn =
    std::function<void(std::vector<Row>& rows, const std::map<std::string, live::Session>& live)>;

// The power manager as the watch loop and the overview reach it; empty
// functions: no manager.
struct PowerGate {
  std::function<void(const Overview&)> syncBusy;  // hands it the busy sessions
  // Its `Status` (null: none), after `syncBusy` with the overview being
  // encoded, so that a frame's power member agrees with its own rows.
  std::function<jsx::ObjectPtr(const Overview&)> status;
};

// The managed browser as the overview, the doctor and the agents' login
// read it; empty: no browser.
struct BrowserGate {
  std::function<jsx::Value()> summary;  // the overview's "browser" member
  // The doctor's block {chromeAvailable, connected, managedRunning} and the
  // browser's last error ("" for none).
  std::function<std::pair<jsx::ObjectPtr, std::string>()> doctor;
  // Opens a checked login link in a new foreground tab bound to no agent
  // session; the new tab's target id. Empty: no browser manager.
  std::function<Result<std::string>(const Ctx& ctx, std::string_view url)> openLogin;
};

struct StatePart : virtual CorePart {
  // overview
  OverviewCache cache;
  Samples samples;
  std::shared_ptr<RowPreviews> previews;  // the last-message lines; null: none
  std::unique_ptr<Stamps> seen, reported;
  std::unique_ptr<Reports> reports;
  std::unique_ptr<Stamps> done, touched;
  MarkReportedFn markReported;  // the child-session reports; empty: none
  QuietMarks quiet;
  std::unique_ptr<Tree> tree;
  Later born;
  // The agents' program updates for the frame; empty: none known.
  std::function<std::optional<cliupdate::InfoMap>()> cliUpdates;

  PowerGate powerGate;

  // sessions: the three stores are never null
  std::unique_ptr<sessions::List> list;
  std::unique_ptr<sessions::Order> order;
  std::unique_ptr<groups::Store> groups;
  std::unique_ptr<ShellStore> shells;        // composer shell commands; never null
  std::unique_ptr<ErrorNoteStore> errNotes;  // runtime error notes; never null
  Wakers opener;
  Nudges nudge;

  // people
  std::shared_ptr<ProfileStore> profile;  // never null
  Presence present;

  std::shared_ptr<EventHub> events;  // runs the event streams; never null

  BrowserGate browserGate;  // set by the browser area at start

  // providers, in registration order
  std::vector<std::shared_ptr<agent::Provider>> providers;
  std::map<std::string, agent::Provider*, std::less<>> providerByKind;

  // Prompt checks in flight; declared late so they are joined first.
  std::mutex checksMu;
  std::vector<std::unique_ptr<PromptCheck>> checks;  // guarded by checksMu
};

}  // namespace vesk::server
