// The service's self-update: its manager built with this host's settings
// (data home, version, platform, install location, the relay, the download
// site, the release keys, the sibling app and the busy sessions), its watcher,
// and the routes with which the web app shows the update state, checks,
// installs and cancels a pending wait.
#pragma once

#include <stop_token>

#include "server/update/part.h"
#include "update/manager.h"

namespace vesk::server {

struct ReqCtx;
class Routes;

// `newUpdater`'s options. The site is "https://" and the site domain of the
// install folder (none outside an installation); `VESK_UPDATE_SITE`, when
// set, replaces it. `VESK_FERNHOP_APP` names the sibling app.
vesk::update::Options UpdaterOptions(UpdatePart& s);
// Builds the manager from `o` and opens the core's gate to it. Before `Run`
// only (a test program trusts its own release key this way).
void SetUpdater(UpdatePart& s, vesk::update::Options o);
// `SetUpdater` with `UpdaterOptions`.
void NewUpdater(UpdatePart& s);
// Runs the watcher until `st` stops.
void WatchUpdates(UpdatePart& s, std::stop_token st);
// Refuses later requests and ends a pending wait (the stop sequence, before
// it waits for the background tasks).
void CloseUpdater(UpdatePart& s);
// Closes the gate and ends the manager, before the parts it calls go.
void DropUpdater(UpdatePart& s);

// GET /api/update: {state, unable}.
void UpdateInfoAPI(UpdatePart& s, ReqCtx& c);
// POST /api/update/check (within 40 s, with the agents' program versions).
void UpdateCheckAPI(UpdatePart& s, ReqCtx& c);
// POST /api/update: {force, wait, version}.
void UpdateInstallAPI(UpdatePart& s, ReqCtx& c);
// POST /api/update/cancel.
void UpdateCancelAPI(UpdatePart& s, ReqCtx& c);
void InstallUpdateRoutes(Routes& r);

}  // namespace vesk::server
