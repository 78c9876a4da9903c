#include "server/files/tickets.h"

#include <openssl/rand.h>

#include <unistd.h>

#include <cstdio>

#include "agent/caps.h"
#include "files/files.h"
#include "jsx/jsx.h"
#include "server/state/events.h"
#include "server/state/history.h"
#include "server/state/overview.h"
#include "server/core/routes.h"
#include "server/files/part.h"

namespace vesk::server {

std::string FileTickets::Issue(Ticketed file) {
  unsigned char raw[18];
  RAND_bytes(raw, sizeof raw);
  std::string name;
  for (unsigned char b : raw) {
    char hex[3];
    std::snprintf(hex, sizeof hex, "%02x", b);
    name += hex;
  }
  const auto now = now_();
  std::lock_guard lock(mu_);
  Sweep(now);
  byName_[name] = {std::make_shared<const Ticketed>(std::move(file)), now + kLife};
  return name;
}

std::shared_ptr<const Ticketed> FileTickets::Get(std::string_view ticket, std::string_view owner) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  Sweep(now);
  auto it = byName_.find(ticket);
  return it == byName_.end() || it->second.file->owner != owner ? nullptr : it->second.file;
}

std::string TicketOwner(const ReqCtx& c) { return c.dev ? c.dev->id : "admin"; }

void FileTickets::Sweep(Clock::time_point now) {
  std::erase_if(byName_, [now](const auto& kv) { return kv.second.until <= now; });
}

namespace {

constexpr std::string_view kGone = "文件不存在或链接已过期";

void ImageAPI(FilesPart& s, ReqCtx& c) {
  std::shared_ptr<agent::HistoryProvider> h = HistoryOf(s, c.sid);
  if (!h) return c.x.Fail(404, "会话不存在");
  const std::string item = c.str("item");
  const double num = jsx::Num(c.get("n"));
  if (item.empty() || !(num >= 0)) return c.x.Fail(400, "图片不存在");
  auto img = h->ReadImage(agent::Ctx::Background(), c.sid, item, static_cast<int>(num));
  if (!img) return c.x.Fail(404, img.error().message);
  std::string mime = img->mime.empty() ? files::DetectImageMIME(img->bytes, "") : img->mime;
  const size_t size = img->bytes.size();
  std::string ticket = s.tickets->Issue({.bytes = std::move(img->bytes), .mime = mime, .name = "", .owner = TicketOwner(c)});
  c.x.Send(200, jsx::Obj({{"ticket", ticket}, {"size", static_cast<int64_t>(size)}, {"mime", mime}}));
}

constexpr int64_t kMiB = 1024 * 1024;
constexpr int64_t kTextCut = 512 * 1024;

// How large a file may be shown: on this computer anything up to 200 MiB;
// through the remote entry less, by kind.
int64_t LimitFor(const files::Located& f, bool local) {
  if (local || f.kind == "video" || f.kind == "audio") return 200 * kMiB;
  return f.kind == "document" ? 50 * kMiB : 15 * kMiB;
}

std::string WorkspaceOf(FilesPart& s, std::string_view sid) {
  if (auto l = LiveOf(s, sid); l && !l->Cwd.empty()) return l->Cwd;
  if (auto row = RowOf(s, sid)) return row->workspace;
  return {};
}

// Reads up to `n` bytes from the start of an open file.
std::string ReadHead(int fd, int64_t n) {
  std::string out(static_cast<size_t>(n), '\0');
  size_t got = 0;
  while (got < out.size()) {
    const ssize_t r = ::pread(fd, out.data() + got, out.size() - got, static_cast<off_t>(got));
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

void FileAPI(FilesPart& s, ReqCtx& c) {
  if (!RowOf(s, c.sid) && !HistoryOf(s, c.sid)) return c.x.Fail(404, "会话不存在");
  const std::string workspace = WorkspaceOf(s, c.sid);
  auto found = files::Locate(c.str("path"), workspace, c.sid);
  if (auto* f = std::get_if<files::DirFail>(&found)) return c.x.Fail(f->status, f->error);
  files::Located f = std::get<files::Located>(std::move(found));
  const bool local = c.entry != Entry::kRemote;
  const int64_t limit = LimitFor(f, local);
  if (f.size > limit) {
    const int64_t mb = std::max<int64_t>(1, (limit + kMiB - 1) / kMiB);
    return c.x.Fail(413, local ? "文件超过 " + std::to_string(mb) + " MB，无法在 Vesk 里查看"
                               : "文件超过 " + std::to_string(mb) + " MB，无法远程查看");
  }
  std::string text;
  const bool withText = f.kind == "text" || f.kind == "markdown";
  if (withText) {
    const int fd = files::OpenLocated(f, limit);
    if (fd < 0) return c.x.Fail(403, "文件读不了");
    text = ReadHead(fd, std::min(f.size, kTextCut));
    ::close(fd);
  }
  auto o = jsx::Obj({{"name", f.name}, {"path", f.path}, {"kind", f.kind}, {"size", f.size}});
  if (f.environment) o->Set("environment", true);
  if (f.mtime) o->Set("mtime", f.mtime);
  if (withText) {
    o->Set("text", text);
    o->Set("cut", f.size > kTextCut);
  }
  // A settings file is shown as text only, never handed out.
  if (!f.environment) {
    const std::string mime = f.mime;
    o->Set("ticket", s.tickets->Issue({.mime = mime, .name = f.name, .file = std::move(f), .limit = limit,
                                       .workspace = workspace, .session = c.sid, .owner = TicketOwner(c)}));
    o->Set("mime", mime);
  } else {
    o->Set("mime", "text/plain");
  }
  c.x.Send(200, o);
}

// The bytes of a ticket's file, when it is still the file that was checked.
std::optional<std::string> ReadTicketFile(const Ticketed& t) {
  auto again = files::Locate(t.file->path, t.workspace, t.session);
  auto* now = std::get_if<files::Located>(&again);
  if (!now || now->path != t.file->path || now->dev != t.file->dev || now->ino != t.file->ino) return std::nullopt;
  const int fd = files::OpenLocated(*now, t.limit);
  if (fd < 0) return std::nullopt;
  std::string bytes = ReadHead(fd, now->size);
  ::close(fd);
  return bytes;
}

}  // namespace

void ServeTicket(FilesPart& s, ReqCtx& c) {
  std::string_view rest = std::string_view(c.path).substr(6);
  std::string_view ticket = rest.substr(0, rest.find('/'));
  auto file = ticket.empty() ? nullptr : s.tickets->Get(ticket, TicketOwner(c));
  if (!file) return c.x.Fail(404, kGone);
  std::optional<std::string> fromDisk;
  if (file->file) {
    fromDisk = ReadTicketFile(*file);
    if (!fromDisk) return c.x.Fail(404, kGone);
  }
  const std::string& bytes = fromDisk ? *fromDisk : file->bytes;
  const bool picture = file->mime.starts_with("image/");
  // Without an image library the host has no smaller variants: every
  // picture is sent whole and says so.
  Headers h{{"Content-Type", file->mime.empty() ? "application/octet-stream" : file->mime},
            {"Cache-Control", "private, max-age=300"},
            {"ETag", "\"" + std::string(ticket) + "\""},
            {"Content-Security-Policy", "sandbox; default-src 'none'"}};
  if (picture) {
    h.emplace_back("X-Vesk-Image-Variant", "original");
    h.emplace_back("X-Vesk-Original-Size", std::to_string(bytes.size()));
  }
  if (QueryParam(c.x.r, "download").value_or("") == "1")
    h.emplace_back("Content-Disposition", "attachment; filename*=UTF-8''" + (file->name.empty() ? std::string("file") : file->name));
  c.x.SendBytes(200, bytes, std::move(h));
}

void InstallTicketRoutes(Routes& r) {
  r.SetActionHandler("image", ImageAPI);
  r.SetActionHandler("file", FileAPI);
  r.SetFileTicket(ServeTicket);
}

}  // namespace vesk::server
