// GET /api/dirs: one step of the web app's folder picker.
#pragma once

#include "server/core/core.h"

namespace vesk::server {

struct FilesPart;
struct ReqCtx;
class Routes;

void DirsAPI(FilesPart& s, ReqCtx& c);
// Puts the folder picker into the tables.
void InstallDirsRoutes(Routes& r);

}  // namespace vesk::server
