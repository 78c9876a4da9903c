/*
 * The `path` query parameter, empty when absent, goes to the file service's ListDirs; a refusal
 * becomes the error answer, a listing a 200 with JSON.
 */
#include "server/files/dirs.h"

#include "server/core/routes.h"
#include "server/files/part.h"
#include "server/state/events.h"

namespace vesk::server {

void DirsAPI(FilesPart& s, ReqCtx& c) {
  auto got = s.fileService->ListDirs(QueryParam(c.x.r, "path").value_or(""));
  if (!got) return c.x.Fail(got.error().status, got.error().error);
  c.x.Send(200, files::ToJSON(*got));
}

void InstallDirsRoutes(Routes& r) { r.SetHandler("GET", "/api/dirs", DirsAPI); }

}  // namespace vesk::server
