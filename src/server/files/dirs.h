// GET /api/dirs: one step of the web app's folder picker.
#pragma once

#include "files/files.h"
#include "jsx/jsx.h"
#include "server/core/core.h"

namespace vesk::server {

struct ReqCtx;
class Routes;

jsx::ObjectPtr ToJSON(const files::DirList& l);
void DirsAPI(FilesPart& s, ReqCtx& c);
// Puts the folder picker into the tables.
void InstallDirsRoutes(Routes& r);

}  // namespace vesk::server
