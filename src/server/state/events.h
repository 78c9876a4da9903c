// The event stream: one long reply of server-sent events per client that
// carries the overview frame and, for a session stream, that session's new
// items, notes, queue and live text. Streams hold no thread: their wake-ups
// (the event signal, the change signal, the frame's `changed`, a 700 ms
// tick, the restart broadcast, the client leaving) queue them on the hub,
// whose few runners do one step at a time and write to the connection's
// bounded queue.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "server/core/http.h"
#include "server/core/core.h"

namespace vesk::server {

struct ReqCtx;
class Routes;

// The first value of `name` in the request's query, percent-decoded; none
// when the query lacks it.
std::optional<std::string> QueryParam(const Request& r, std::string_view name);
// A query number read loosely: its fraction dropped, `dflt` when missing,
// 0 when not a number or infinite.
int64_t QueryNum(const Request& r, std::string_view name, int64_t dflt);

class EventHub;

// Builds the hub of the service (no thread runs until `StartEvents`).
std::shared_ptr<EventHub> NewEventHub(StatePart& s);
void StartEvents(StatePart& s);
// Ends every stream's runner; open replies are closed.
void StopEvents(StatePart& s);
// Streams open now.
size_t OpenEventStreams(StatePart& s);

// The event signal: a session's live stream changed.
void PokeStream(StatePart& s);

// `events`: GET /api/events (empty session) and the session action `events`.
void EventsAPI(StatePart& s, ReqCtx& c, std::string session);

// Puts the two stream routes into the tables.
void InstallEventRoutes(Routes& r);

}  // namespace vesk::server
