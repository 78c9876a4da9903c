// The paste endpoint and the session action "image".
#pragma once

#include <string>

namespace vesk::server {

class Routes;
struct FilesPart;
struct ReqCtx;

void RecordImage(FilesPart& s, ReqCtx& c, const std::string& sid, const std::string& item, int n,
                 const std::string& owner);
void InstallPasteRoutes(Routes& r);

}  // namespace vesk::server
