// The client words inside the package: each takes the words after it and
// returns its exit code, or the error that `Run` prints.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "cli/client.h"
#include "jsx/jsx.h"

namespace vesk::cli {

using WordResult = Result<int>;

WordResult groupCmd(Words args);
WordResult devicesCmd(Words args);
WordResult revokeCmd(Words args);
WordResult hostsCmd(Words args);
WordResult joinCmd(Words args);
WordResult relayCmd(Words args);
// The relay lines; `verbose` adds the administrator's registration line.
Status relayStatus(bool verbose);

// `group set`, which `sessions move --group` shares: the session picked
// here, the name cleaned, POST /api/sessions/<id>/group.
WordResult groupSet(std::string_view query, std::string_view rawName);
// "/api/sessions/<escaped id>/<action>".
std::string SessionPath(std::string_view id, std::string_view action);
// The text escaped as one URL path segment.
std::string EscapeSegment(std::string_view s);

WordResult listModels(Words args);

WordResult listSessions(Words args);
WordResult newSession(Words args);
WordResult sendSession(Words args);
WordResult compactSession(Words args);
WordResult waitSession(Words args);
WordResult viewSession(Words args);
WordResult archiveSession(Words args);
WordResult unarchiveSession(Words args);
WordResult openSession(Words args);
WordResult renameSession(Words args);
WordResult updateCmd(Words args);
WordResult voiceCmd(Words args);
WordResult relayAdminCmd(Words args);

// Compact JSON with the members of every object sorted and <, > and &
// written as Unicode escapes (what scripts and the desktop shell read).
std::string CompactJSON(const jsx::Value& v);
WordResult moveSession(Words args);
WordResult doctorCmd(Words args);

// The text of a `/local/doctor` report.
std::string formatDoctorReport(const jsx::Value& report);

}  // namespace vesk::cli
