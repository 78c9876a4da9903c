// POST /api/paste: the clipboard of this computer stored as a file the
// composer then attaches; and the session action "image", which issues a
// held ticket for a picture that a session's transcript records.
#include "server/files/paste_api.h"

#include <cmath>

#include "agent/caps.h"
#include "files/paste.h"
#include "server/core/routes.h"
#include "server/files/part.h"
#include "server/files/tickets.h"
#include "server/files/upload.h"
#include "server/state/history.h"
#include "server/state/registry.h"

namespace vesk::server {
namespace {

// The status hangs on the wording: a message that begins with this prefix gives 415, any other
// 500, so rewording those messages in the files code changes the answer's status.
int PasteStatus(std::string_view message) { return message.starts_with("只能") ? 415 : 500; }

void PasteAPI(FilesPart& s, ReqCtx& c) {
  const std::string& home = s.fileService->home();
  const auto now = s.pasteClock ? s.pasteClock() : std::chrono::system_clock::now();
  // Clean-up and saving share one `now`, so a test's clock governs both.
  files::cleanPasted(home, now);
  if (!files::isTextPasteContentType(c.x.r.Header("Content-Type"))) {
    auto path = files::savePasted(home, c.raw, now);
    if (!path) return c.x.Fail(PasteStatus(path.error().message), path.error().message);
    // Should the path hold no slash, npos + 1 wraps to 0 and the name is the whole path.
    return c.x.Send(200, jsx::Obj({{"path", *path}, {"name", path->substr(path->rfind('/') + 1)}}));
  }
  // Exactly 2 MiB, 2,097,152 bytes, still passes; one byte more is refused before the text is
  // saved.
  if (c.raw.size() > 2u << 20) return c.x.Fail(413, "文本不能超过 2 MB");
  auto saved = files::savePastedText(home, c.raw, now);
  if (!saved) {
    const std::string& m = saved.error().message;
    return c.x.Fail(m == "文本不能为空" ? 400 : PasteStatus(m), m);
  }
  c.x.Send(200, jsx::Obj({{"path", saved->path}, {"name", saved->name}, {"dir", false}}));
}

// A held ticket's loader reports a failure by its message.
Result<std::string> Bytes(files::Got<std::pair<std::string, std::string>> got) {
  // Only the message survives; the failure's own status gives way to kNotFound.
  if (!got) return Fail(Code::kNotFound, got.error().error);
  return std::move(got->first);
}

}  // namespace

// Issues the ticket in one of three ways: after a probe that names a local file, after a probe
// that names none, or, without a prober, after a full read that shows the picture can be had. Hold
// receives a loader rather than the bytes, so a claim reads again.
void RecordImage(FilesPart& s, ReqCtx& c, const std::string& sid, const std::string& item, int n,
                 const std::string& owner) {
  std::shared_ptr<agent::HistoryProvider> h = HistoryOf(s, sid);
  // The loader for a local file keeps this bare pointer, so the service object must outlive the
  // tickets it holds.
  FilesPart* part = &s;
  auto fromProvider = [h, sid, item, n]() -> Result<std::string> {
    // Runs when the ticket is claimed, perhaps after this request has ended, hence the background
    // context instead of c.ctx().
    auto img = h->ReadImage(agent::Ctx::Background(), sid, item, n);
    if (!img) return Fail(img.error());
    return std::move(img->bytes);
  };
  agent::Provider* p = ProviderOf(s, sid);
  if (auto* prober = p ? agent::As<agent::RecordImageProber>(p) : nullptr) {
    auto probe = prober->ProbeImage(c.ctx(), sid, item, n);
    if (!probe) return c.x.Fail(404, probe.error());
    if (!probe->LocalPath.empty()) {
      const std::string path = probe->LocalPath;
      const files::MentionSource m = MentionsOf(s, sid);
      auto checked = s.fileService->ProbeRecordImage(path, sessionWorkspaceOf(s, sid), m.Load, m.record, sid);
      if (!checked) return c.x.Fail(checked.error().status, checked.error().error);
      // The folder and the mention right are taken again when the ticket is claimed.
      auto load = [part, path, sid]() -> Result<std::string> {
        const files::MentionSource now = MentionsOf(*part, sid);
        return Bytes(part->fileService->ReadRecordImage(path, sessionWorkspaceOf(*part, sid), now.Load, now.record, sid));
      };
      return c.x.Send(200, files::ToJSON(s.fileService->Hold(load, checked->mime, owner)));
    }
    return c.x.Send(200, files::ToJSON(s.fileService->Hold(fromProvider, probe->Mime, owner)));
  }
  auto img = h->ReadImage(c.ctx(), sid, item, n);
  if (!img) return c.x.Fail(404, img.error());
  std::string mime = img->mime.empty() ? files::DetectImageMIME(img->bytes, "") : img->mime;
  c.x.Send(200, files::ToJSON(s.fileService->Hold(fromProvider, std::move(mime), owner)));
}

void InstallPasteRoutes(Routes& r) {
  r.SetHandler("POST", "/api/paste", PasteAPI);
  r.SetActionHandler("image", [](FilesPart& s, ReqCtx& c) {
    const double n = jsx::Num(c.get("n"));
    // A non-finite n becomes 0, since converting NaN or infinity to int is undefined; a fraction
    // is cut, 2.9 to 2.
    RecordImage(s, c, c.sid, c.str("item"), std::isfinite(n) ? static_cast<int>(n) : 0, TicketOwner(c));
  });
}

}  // namespace vesk::server
