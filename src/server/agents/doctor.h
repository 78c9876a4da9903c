// The doctor report (GET /local/doctor, admin socket only): a snapshot of
// this host that a user can paste into a support request — agents, relay,
// hosts of the group, voice, browser and the latest error lines — with every
// free text passed through a sanitiser so that no secret leaves the machine.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/ctx.h"
#include "jsx/jsx.h"
#include "server/core/core.h"

namespace vesk::server {

struct ReqCtx;

// Token prefixes (a hyphen follows them in the key) that the sanitiser
// hides; `VESK_DOCTOR_TOKEN_PREFIXES`, comma-separated, replaces them.
inline constexpr std::string_view kDefaultTokenPrefixes = "sk,pk,rk,ak,tk";

// Collapses a text to one line of at most 240 characters with keys, tokens,
// pairing links and codes, credential paths, user folders and long hex runs
// replaced by markers.
std::string SanitizeDoctorText(std::string_view text);
// Whether a log line speaks of a failure (one of the error words, any case).
bool IsDoctorErrorLine(std::string_view line);
// Every line the service logs passes here: error lines are kept, sanitised,
// in a ring of the newest 32 (an immediate repeat is stored once).
void RecordDoctorLog(std::string_view line);
// The ring, oldest first.
std::vector<std::string> DoctorRingLines();
// Empties the ring (tests).
void ResetDoctorRing();
// The last `n` distinct sanitised error lines of `server.log` in `folder`,
// read from its final 16 KiB, oldest first.
std::vector<std::string> ReadRecentLogErrorsFromDisk(const std::string& folder, int n);
// At most 10 error lines: the ring's newest, else the log file's, and the
// browser's error last.
std::vector<std::string> CollectDoctorErrors(const std::string& home, const std::string& browserError);

// Whether this host answers through the relay address of `slot`.
using ReachFn = std::function<bool(AgentsPart& s, int64_t slot)>;
bool RelayReachable(AgentsPart& s, int64_t slot);

struct DoctorOptions {
  ReachFn reachable = RelayReachable;
};
jsx::ObjectPtr BuildDoctorReport(AgentsPart& s, const agent::Ctx& ctx, const DoctorOptions& opts = {});

void DoctorAPI(AgentsPart& s, ReqCtx& c);

class Routes;
// Puts the reports into the tables: the check report, the plugin switch
// and the doctor report.
void InstallReportRoutes(Routes& r);

}  // namespace vesk::server
