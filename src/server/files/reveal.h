// The session action "reveal": a session's file or folder shown with this
// computer's own programs; and where a Claude Code session's folder is when
// its stored one no longer holds its transcript.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::server {

class Routes;

// Starts the program for a way ("open", "text", "folder", "reveal"); on
// failure the error's message is the launcher's output, if any.
Status RunReveal(std::string_view way, const std::string& path);
// A folder whose last element, leading dots removed, still has a dot.
bool bundleLike(std::string_view path);
// `candidate` when it holds the session's transcript, else what the `olm`
// tool answers when that does, else "".
std::string folderOf(std::string_view sid, const std::string& candidate);
std::string olmFolder(std::string_view sid);
void InstallRevealRoutes(Routes& r);

}  // namespace vesk::server
