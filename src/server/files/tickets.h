// The HTTP face of file tickets: the session actions "file", "files" and
// "image", and GET /file/<ticket>[/<name>], which serves a ticket's bytes
// to the caller that opened it.
#pragma once

#include <string>
#include <string_view>

#include "files/files.h"
#include "server/core/core.h"

namespace vesk::server {

class Routes;
struct ReqCtx;
struct FilesPart;
struct StatePart;

// Who a request speaks for, as tickets record it: "admin" for the admin
// socket, the local page and other hosts, else the paired device's id.
std::string TicketOwner(const ReqCtx& c);
// The session's transcript for the mention right: the provider's record
// file, else its history's mention bytes, else the transcript file.
files::MentionSource MentionsOf(StatePart& s, std::string_view session);
// The live session's folder, else its row's.
std::string WorkspaceOf(StatePart& s, std::string_view session);
// A ticket's bytes to `owner`; the peer-link file channel sets `peer`
// (a gone ticket is 403 there).
void ServeClaimedFile(FilesPart& s, ReqCtx& c, std::string_view id, std::string_view owner, bool peer);
void ServeTicket(FilesPart& s, ReqCtx& c);
// The answer to a link clicked in a previewed page (`link` its ticket):
// the target opened, or {"same": true}.
void FollowFile(FilesPart& s, ReqCtx& c, const std::string& link, const std::string& workspace,
                const files::MentionSource& m);
// The page with the script that hands clicked relative links to the parent
// window with `navigation`, after its document type declaration.
std::string previewHTML(std::string_view page, std::string_view navigation);
void InstallTicketRoutes(Routes& r);

}  // namespace vesk::server
