/*
 * Serves pictures in two steps: the `image` action reads one through the session's history
 * provider, keeps its bytes in memory under a new name and answers with that name, and a later
 * request with the name in its path gets the bytes. Both steps meet in one map guarded by `mu_`.
 * Every issue and lookup first drops expired entries, so expiry needs no task of its own.
 */
#include "server/tickets.h"

#include <openssl/rand.h>

#include <cstdio>

#include "agent/caps.h"
#include "files/files.h"
#include "jsx/jsx.h"
#include "server/events.h"
#include "server/history.h"
#include "server/routes.h"
#include "server/state.h"

namespace vesk::server {

std::string FileTickets::Issue(Ticketed file) {
  unsigned char raw[18];
  RAND_bytes(raw, sizeof raw);
  std::string name;
  for (unsigned char b : raw) {
    // Room for two digits and the closing NUL. Eighteen bytes thus give a name of 36 characters.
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

// The shared pointer keeps the bytes alive for a response still being sent, even if the entry is
// swept meanwhile. A lookup does not extend the ticket's life.
std::shared_ptr<const Ticketed> FileTickets::Get(std::string_view ticket) {
  const auto now = now_();
  std::lock_guard lock(mu_);
  Sweep(now);
  auto it = byName_.find(ticket);
  return it == byName_.end() ? nullptr : it->second.file;
}

// The caller must hold `mu_`. An entry is already gone at the very moment `until` is reached.
void FileTickets::Sweep(Clock::time_point now) {
  std::erase_if(byName_, [now](const auto& kv) { return kv.second.until <= now; });
}

namespace {

constexpr std::string_view kGone = "文件不存在或链接已过期";

void ImageAPI(Server::State& s, ReqCtx& c) {
  std::shared_ptr<agent::HistoryProvider> h = HistoryOf(s, c.sid);
  if (!h) return c.x.Fail(404, "会话不存在");
  const std::string item = c.str("item");
  const double num = jsx::Num(c.get("n"));
  // Written as a negation so that NaN is refused too; `num < 0` would let it through.
  if (item.empty() || !(num >= 0)) return c.x.Fail(400, "图片不存在");
  auto img = h->ReadImage(agent::Ctx::Background(), c.sid, item, static_cast<int>(num));
  if (!img) return c.x.Fail(404, img.error().message);
  std::string mime = img->mime.empty() ? files::DetectImageMIME(img->bytes, "") : img->mime;
  // Read before the bytes are moved into the ticket below.
  const size_t size = img->bytes.size();
  std::string ticket = s.tickets->Issue({.bytes = std::move(img->bytes), .mime = mime, .name = ""});
  c.x.Send(200, jsx::Obj({{"ticket", ticket}, {"size", static_cast<int64_t>(size)}, {"mime", mime}}));
}

}  // namespace

void ServeTicket(Server::State& s, ReqCtx& c) {
  // Skips the route's six-character prefix. The ticket ends at the next slash, so a rest of
  // "abc/photo.png" looks up "abc", and without a slash the whole rest is the ticket.
  std::string_view rest = std::string_view(c.path).substr(6);
  std::string_view ticket = rest.substr(0, rest.find('/'));
  auto file = ticket.empty() ? nullptr : s.tickets->Get(ticket);
  if (!file) return c.x.Fail(404, kGone);
  const bool picture = file->mime.starts_with("image/");
  // Without an image library the host has no smaller variants: every
  // picture is sent whole and says so.
  Headers h{{"Content-Type", file->mime.empty() ? "application/octet-stream" : file->mime},
            {"Cache-Control", "private, max-age=300"},
            {"ETag", "\"" + std::string(ticket) + "\""},
            {"Content-Security-Policy", "sandbox; default-src 'none'"}};
  if (picture) {
    h.emplace_back("X-Vesk-Image-Variant", "original");
    h.emplace_back("X-Vesk-Original-Size", std::to_string(file->bytes.size()));
  }
  if (QueryParam(c.x.r, "download").value_or("") == "1")
    h.emplace_back("Content-Disposition", "attachment; filename*=UTF-8''" + (file->name.empty() ? std::string("file") : file->name));
  c.x.SendBytes(200, file->bytes, std::move(h));
}

void InstallTicketRoutes(Routes& r) { r.SetActionHandler("image", ImageAPI); }

}  // namespace vesk::server
