#include "server/files/dirs.h"

#include "server/state/events.h"
#include "server/core/routes.h"
#include "server/files/part.h"

namespace vesk::server {
namespace {

jsx::List Entries(const std::vector<files::DirEntry>& v) {
  jsx::List out;
  out.reserve(v.size());
  for (const files::DirEntry& e : v) out.emplace_back(jsx::Obj({{"name", e.name}, {"path", e.path}}));
  return out;
}

}  // namespace

jsx::ObjectPtr ToJSON(const files::DirList& l) {
  auto o = jsx::Obj({{"path", l.path},
                     {"home", l.home},
                     {"parent", l.parent},
                     {"eligible", l.eligible},
                     {"dirs", Entries(l.dirs)},
                     {"roots", Entries(l.roots)}});
  if (l.truncated) o->Set("truncated", true);
  return o;
}

void DirsAPI(FilesPart&, ReqCtx& c) {
  auto got = files::ListDirs(QueryParam(c.x.r, "path").value_or(""));
  if (auto* f = std::get_if<files::DirFail>(&got)) return c.x.Fail(f->status, f->error);
  c.x.Send(200, ToJSON(std::get<files::DirList>(got)));
}

void InstallDirsRoutes(Routes& r) { r.SetHandler("GET", "/api/dirs", DirsAPI); }

}  // namespace vesk::server
