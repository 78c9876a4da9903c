#include "server/files/tickets.h"

#include <sys/stat.h>
#include <unistd.h>

#include "agent/caps.h"
#include "base/strings.h"
#include "osutil/unique_fd.h"
#include "jsx/jsx.h"
#include "server/core/routes.h"
#include "server/files/part.h"
#include "server/files/browse.h"
#include "server/files/paste_api.h"
#include "server/files/reveal.h"
#include "server/state/events.h"
#include "server/state/history.h"
#include "server/state/overview.h"
#include "server/state/registry.h"

namespace vesk::server {
namespace {

constexpr std::string_view kGone = "文件不存在或链接已过期";
// A previewed page may run its scripts and open windows, but never shares
// the app's origin (no allow-same-origin): opened top-level in a pop-up it
// still runs with an opaque origin, so it cannot reach the app's API or
// storage.
constexpr std::string_view kPagePolicy =
    "sandbox allow-scripts allow-popups; default-src 'none'; script-src 'unsafe-inline' 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; connect-src 'none'; form-action 'none'; frame-ancestors 'self'";
constexpr std::string_view kFilePolicy =
    "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src data:; frame-ancestors 'self'";
constexpr std::string_view kAssetPolicy = "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:";
// An original above this size streams from disk rather than being read
// whole for each caller.
constexpr int64_t kWholeMax = 1 << 20;

bool Local(const ReqCtx& c) { return c.entry != Entry::kRemote; }

// "/file/<ticket>/<rest>" with a ticket of 16 to 40 word characters or "-":
// the ticket and the still escaped rest.
std::optional<std::pair<std::string_view, std::string_view>> AssetPath(std::string_view path) {
  if (!path.starts_with("/file/")) return std::nullopt;
  path.remove_prefix(6);
  const size_t slash = path.find('/');
  if (slash == std::string_view::npos || slash < 16 || slash > 40 || slash + 1 == path.size()) return std::nullopt;
  for (char ch : path.substr(0, slash))
    if (!std::isalnum(static_cast<unsigned char>(ch)) && ch != '_' && ch != '-') return std::nullopt;
  return std::pair{path.substr(0, slash), path.substr(slash + 1)};
}

// A previewed page's sub-resource, asked by its sandboxed frame, which
// carries no login; the page's own name goes on to the logged-in route.
// So does every ticket that is not a live page's: "/file/<ticket>/<name>"
// is also how a signed-in caller fetches any file.
bool AssetGet(FilesPart& s, Reply& x, std::string_view path) {
  auto parts = AssetPath(path);
  if (!parts || !s.fileService->PageTicket(parts->first)) return false;
  auto rel = PercentDecode(parts->second);
  if (!rel) {
    x.Fail(400, "路径无效");
    return true;
  }
  auto got = s.fileService->Asset(parts->first, *rel);
  if (!got) {
    x.Fail(got.error().status, got.error().error);
    return true;
  }
  if (got->page) return false;
  Headers h{{"Content-Type", got->type},
            {"Cache-Control", "private, max-age=300"},
            {"Content-Security-Policy", std::string(kAssetPolicy)}};
  if (got->type.starts_with("image/")) {
    h.emplace_back("X-Vesk-Image-Variant", "original");
    h.emplace_back("X-Vesk-Original-Size", std::to_string(got->bytes.size()));
  }
  CountReply(s.traffic, x, 2);
  x.SendBytes(200, std::move(got->bytes), std::move(h));
  return true;
}

}  // namespace

void FollowFile(FilesPart& s, ReqCtx& c, const std::string& link, const std::string& workspace,
                const files::MentionSource& m) {
  auto got = s.fileService->Followed(link, TicketOwner(c), c.str("href"), workspace, m, Local(c));
  if (!got) return c.x.Fail(got.error().status, got.error().error);
  if (!*got) return c.x.Send(200, jsx::Obj({{"same", true}}));
  c.x.Send(200, files::ToJSON(**got));
}

namespace {

// The actions "file" (one file opened, with its ticket) and "files" (the
// state of several).
void FileAPI(FilesPart& s, ReqCtx& c, bool many) {
  if (!RowOf(s, c.sid)) return c.x.Fail(404, "会话不存在");
  const std::string workspace = WorkspaceOf(s, c.sid);
  const files::MentionSource m = MentionsOf(s, c.sid);
  if (many) {
    jsx::List rows;
    for (const files::Stat& st : s.fileService->Stats(c.get("paths"), workspace, m)) rows.emplace_back(files::ToJSON(st));
    return c.x.Send(200, jsx::Obj({{"files", std::move(rows)}}));
  }
  if (std::string link = c.str("link"); !link.empty()) return FollowFile(s, c, link, workspace, m);
  auto opened = s.fileService->Open(c.get("path"), workspace, TicketOwner(c), Local(c), m);
  if (!opened) return c.x.Fail(opened.error().status, opened.error().error);
  c.x.Send(200, files::ToJSON(*opened));
}

// Every byte as RFC 5987 keeps it or as "%XX".
std::string rfc5987Encode(std::string_view s) {
  static constexpr std::string_view kKeep = "!#$&+-.^_`|~";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if (std::isalnum(c) && c < 0x80) out += ch;
    else if (kKeep.find(ch) != std::string_view::npos) out += ch;
    else out += fmt::format("%{:02X}", c);
  }
  return out;
}

std::string attachmentDisposition(std::string_view name) {
  std::string full;
  for (char ch : name)
    if (static_cast<unsigned char>(ch) >= 0x20 && ch != '/' && ch != '\\' && ch != 0x7f) full += ch;
  full = std::string(jsx::Trim(full));
  if (full.empty() || full == "." || full == "..") full = "file";
  std::string ascii;
  for (char ch : full) {
    const auto c = static_cast<unsigned char>(ch);
    ascii += (c < 0x20 || c >= 0x7f || ch == '"' || ch == ';' || ch == '\\') ? '_' : ch;
  }
  std::string_view t = jsx::Trim(ascii);
  if (t.empty() || t.find_first_not_of('_') == std::string_view::npos) ascii = "download";
  return "attachment; filename=\"" + ascii + "\"; filename*=UTF-8''" + rfc5987Encode(full);
}

}  // namespace

std::string previewHTML(std::string_view page, std::string_view navigation) {
  if (page.starts_with("\xEF\xBB\xBF")) page.remove_prefix(3);
  // After a leading HTML document type declaration, else at the very start.
  size_t at = 0;
  size_t i = page.find_first_not_of(" \t\r\n\f");
  if (i != std::string_view::npos && page.size() - i >= 9 && AsciiEqualFold(page.substr(i, 9), "<!doctype")) {
    size_t j = i + 9;
    const size_t blank = page.find_first_not_of(" \t\r\n\f", j);
    if (blank != std::string_view::npos && blank > j && page.size() - blank >= 4 &&
        AsciiEqualFold(page.substr(blank, 4), "html")) {
      if (size_t close = page.find('>', blank); close != std::string_view::npos) at = close + 1;
    }
  }
  const std::string token = jsx::Marshal(jsx::Value(std::string(navigation))).value_or("\"\"");
  const std::string script =
      "<script>(function(){var post=window.parent.postMessage.bind(window.parent);"
      "var me=document.currentScript;if(me&&me.parentNode)me.parentNode.removeChild(me);"
      "window.addEventListener(\"click\",function(e){if(e.defaultPrevented||e.button!==0)return;"
      "var t=e.target;while(t&&!(t.nodeType===1&&(t.localName===\"a\"||t.localName===\"area\")&&"
      "t.hasAttribute(\"href\")))t=t.parentNode;if(!t)return;var h=t.getAttribute(\"href\").trim();"
      "if(!h||/^[a-z][a-z0-9+.\\-]*:/i.test(h)||h.indexOf(\"//\")===0||h.charAt(0)===\"#\")return;"
      "e.preventDefault();if(e.isTrusted)post({navigation:" +
      token + ",href:h},\"*\");},true);})();</script>";
  std::string out(page.substr(0, at));
  out += script;
  out += page.substr(at);
  return out;
}

std::string TicketOwner(const ReqCtx& c) { return c.dev ? c.dev->id : "admin"; }

std::string WorkspaceOf(StatePart& s, std::string_view sid) {
  if (auto l = LiveOf(s, sid); l && !l->Cwd.empty()) return l->Cwd;
  if (auto row = RowOf(s, sid)) return row->workspace;
  return {};
}

files::MentionSource MentionsOf(StatePart& s, std::string_view session) {
  const std::string sid(session);
  if (std::string file = FileOf(s, session); !file.empty()) return {files::DiskTail(file), file, sid};
  if (agent::Provider* p = ProviderOf(s, session); p && agent::As<agent::HistoryProvider>(p)) {
    std::shared_ptr<agent::HistoryProvider> h = HistoryOf(s, session);
    return {[h, sid] { return h->MentionBytes(agent::Ctx::Background(), sid); }, "", sid};
  }
  return {{}, "", sid};
}

void ServeClaimedFile(FilesPart& s, ReqCtx& c, std::string_view id, std::string_view owner, bool peer) {
  const int gone = peer ? 403 : 404;
  // The peer channel is counted as a whole by the link, not here.
  if (!peer) CountReply(s.traffic, c.x, 2);
  auto claim = id.empty() ? std::nullopt : s.fileService->Claim(id, owner);
  if (!claim) return c.x.Fail(gone, kGone);
  const std::string_view policy = claim->Kind == "html" ? kPagePolicy : kFilePolicy;
  const bool download = QueryParam(c.x.r, "download").value_or("") == "1";
  std::string variant = "original";
  if (claim->Kind == "image" && !download) {
    if (QueryParam(c.x.r, "thumb").value_or("") == "1") variant = "thumb";
    else if (QueryParam(c.x.r, "preview").value_or("") == "1") variant = "preview";
  }
  // Put in place, not copied out of a list: every file reply makes these.
  Headers h;
  h.reserve(7);
  h.emplace_back("Cache-Control", "private, max-age=300");
  h.emplace_back("Content-Security-Policy", policy);
  h.emplace_back("X-Frame-Options", "SAMEORIGIN");
  if (download) h.emplace_back("Content-Disposition", attachmentDisposition(claim->Name));

  // Video and audio stream from disk, and so does an original the peer
  // channel, a download or a range asks for, and any original too large to
  // hold once per caller; the rest is read whole (within the ticket's
  // limit), as the variant it is, and goes out compressed where its type
  // allows.
  const bool page = claim->Kind == "html" && !download;
  const bool media = claim->Kind == "video" || claim->Kind == "audio";
  bool streamed = media || (variant == "original" && (peer || download || c.x.r.HasHeader("Range")));
  int64_t size = 0, mtimeNs = 0;
  osutil::UniqueFd fd;
  if (!claim->File.empty() && !streamed && variant == "original" && !page) {
    fd = files::OpenClaimed(*claim, &size, &mtimeNs);
    if (!fd) return c.x.Fail(gone, kGone);
    streamed = size > kWholeMax;
    const std::string type = claim->Type.empty() ? "application/octet-stream" : claim->Type;
    if (!streamed && !c.x.Compresses(static_cast<size_t>(size), {{"Content-Type", type}})) {
      // Bytes that go out as they are need no copy: the reply sends them
      // from the descriptor, with the headers of a whole read.
      h.emplace_back("Content-Type", type);
      if (claim->Kind == "image") {
        h.emplace_back("X-Vesk-Image-Variant", "original");
        h.emplace_back("X-Vesk-Original-Size", std::to_string(size));
      }
      return c.x.SendFileBytes(200, std::make_shared<osutil::UniqueFd>(std::move(fd)), size, std::move(h));
    }
    if (!streamed) {
      // Read from the descriptor just opened.
      claim->fd = std::make_shared<osutil::UniqueFd>(std::move(fd));
      claim->size = size;
      claim->mtimeNs = mtimeNs;
    }
  }
  if (!claim->File.empty() && streamed) {
    if (!fd) fd = files::OpenClaimed(*claim, &size, &mtimeNs);
    if (!fd) return c.x.Fail(gone, kGone);
    h.emplace_back("Content-Type", claim->Type.empty() ? "application/octet-stream" : claim->Type);
    h.emplace_back("ETag", fmt::format("\"{:x}-{:x}\"", mtimeNs, size));
    if (claim->Kind == "image") {
      h.emplace_back("X-Vesk-Image-Variant", "original");
      h.emplace_back("X-Vesk-Original-Size", std::to_string(size));
    }
    const auto mtime = std::chrono::system_clock::time_point(
        std::chrono::duration_cast<std::chrono::system_clock::duration>(std::chrono::nanoseconds(mtimeNs)));
    return ServeContent(c.x, std::move(fd), size, mtime, std::move(h));
  }

  auto got = s.fileService->ReadClaimedVariant(*claim, id, variant);
  if (!got) return c.x.Fail(gone, kGone);
  h.emplace_back("Content-Type", got->type.empty() ? "application/octet-stream" : got->type);
  if (claim->Kind == "image") {
    h.emplace_back("X-Vesk-Image-Variant", got->variant);
    h.emplace_back("X-Vesk-Original-Size", std::to_string(got->size));
  }
  if (page) got->bytes = previewHTML(got->bytes, claim->Navigation);
  c.x.SendBytes(200, std::move(got->bytes), std::move(h));
}

void ServeTicket(FilesPart& s, ReqCtx& c) {
  std::string_view rest = std::string_view(c.path).substr(6);
  ServeClaimedFile(s, c, rest.substr(0, rest.find('/')), TicketOwner(c), false);
}

void InstallTicketRoutes(Routes& r) {
  InstallPasteRoutes(r);
  InstallBrowseRoutes(r);
  InstallRevealRoutes(r);
  r.SetActionHandler("file", [](FilesPart& s, ReqCtx& c) { FileAPI(s, c, false); });
  r.SetActionHandler("files", [](FilesPart& s, ReqCtx& c) { FileAPI(s, c, true); });
  r.SetFileTicket(ServeTicket);
  r.SetFileAsset([](CorePart& s, Reply& x, std::string_view path) {
    return AssetGet(dynamic_cast<FilesPart&>(s), x, path);
  });
  // A file's own bytes stream from disk on the connection's thread, as a
  // file server's do; a picture made smaller, a page given its script and
  // held or pasted bytes, which read whole files, go to a worker.
  r.SetFileTicketRuns([](CorePart& s, const Request& r, std::string_view path) {
    std::string_view rest = path.substr(6);
    if (QueryParam(r, "thumb").value_or("") == "1" || QueryParam(r, "preview").value_or("") == "1")
      return Runs::kWorker;
    return dynamic_cast<FilesPart&>(s).fileService->StreamsInPlace(rest.substr(0, rest.find('/'))) ? Runs::kInline
                                                                                                     : Runs::kWorker;
  });
}

}  // namespace vesk::server
