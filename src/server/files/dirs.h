// GET /api/dirs: one step of the web app's folder picker.
#pragma once

#include "files/files.h"
#include "jsx/jsx.h"
#include "server/core/core.h"

namespace vesk::server {

struct ReqCtx;

jsx::ObjectPtr ToJSON(const files::DirList& l);
void DirsAPI(FilesPart& s, ReqCtx& c);

}  // namespace vesk::server
