// Reaching the other hosts of the group: every request still goes to this
// host's service, and a path for another host gets the prefix "/h/<slot>",
// which the service forwards.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "cli/client.h"
#include "cli/records.h"

namespace vesk::cli {

// A picked session and where it lives. `Host` is all empty when the session
// was found here without a host option.
struct Target {
  cli::Session Session;
  cli::Host Host;
  bool Remote = false;

  // The path to request for this target.
  std::string api(std::string_view path) const;
};

struct HostSessions {
  cli::Host Host;
  std::vector<cli::Session> Sessions;
  std::optional<Error> Err;
};

// "/h/<slot><path>" for a host that is not this one, else the path.
std::string HostPath(const Host& h, std::string_view path);

// GET /api/group: the group's hosts and the first one marked `me` (an empty
// host when none is).
[[nodiscard]] Result<std::pair<std::vector<Host>, Host>> hostsOf();
[[nodiscard]] Result<std::vector<Session>> sessionsOfHost(const Host& h);
[[nodiscard]] Result<std::vector<Session>> archivedOfHost(const Host& h);

// The trimmed `host` option, "" without one; a blank one fails.
[[nodiscard]] Result<std::string> hostFlagOf(const Options& opts);
// "" is this host (without asking); else hostsOf + ResolveHost.
[[nodiscard]] Result<Host> resolveHostOption(std::string_view text);
// The one host a text names: slot, id, name, "本机"/"me", then id prefix or
// part of a name.
[[nodiscard]] Result<Host> ResolveHost(const std::vector<Host>& hosts, std::string_view text);

// One line on standard error about a host that a fan-out skipped.
void noteSkippedHost(const Host& h, const Error& err);
// The same line as text (without the line break).
std::string SkippedHostLine(const Host& h, const Error& err);

// Runs `sessionsOfHost` for every host, at most `kFanOut` at a time; the
// results keep the order of `hosts`.
inline constexpr size_t kFanOut = 8;
std::vector<HostSessions> fetchHostsSessions(const std::vector<Host>& hosts);

// Runs `fn(i)` for every index below `n`, at most `kFanOut` at once, and
// returns when all are done. Each call must write only its own slot.
void FanOut(size_t n, const std::function<void(size_t)>& fn);

struct Picked {
  std::vector<Session> local;  // the rows searched, when they were this host's
  Target target;
};
// The session a query names, here or (when nothing matches here and the
// group has other hosts) on exactly one other host.
[[nodiscard]] Result<Picked> pickTarget(std::string_view query, std::string_view hostText);
// The pick among the other hosts' lists.
[[nodiscard]] Result<Target> PickCrossHost(const std::vector<HostSessions>& others, std::string_view query);

// "[来自 <sender>]\n<message>" for a message one session sends another;
// unchanged when there is no sender, the target is the sender itself, the
// message is a command ("/", "!") or already tagged.
std::string FormatCrossSessionMessage(std::string_view msg, std::string_view callerID,
                                      const std::vector<Session>& local, const Host& me, const Target& t);

}  // namespace vesk::cli
