#include "server/files/upload.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/strings.h"
#include "devices/crypto.h"
#include "jsx/jsx.h"
#include "osutil/unique_fd.h"
#include "server/core/routes.h"
#include "server/core/web.h"
#include "server/files/part.h"
#include "server/files/tickets.h"
#include "server/state/overview.h"
#include "server/state/registry.h"

namespace vesk::server {
namespace {

constexpr size_t kHead = 512;
constexpr size_t kPiece = 32 * 1024;
const files::Fail kInvalid{400, "上传内容无效，请重试"};
const files::Fail kNotSaved{500, "无法保存文件，请重试"};

files::Fail TooLarge(int64_t limit) {
  return {413, fmt::format("文件超过 {} MB，无法上传", std::max<int64_t>(1, (limit + (1 << 20) - 1) >> 20))};
}

bool TokenChar(char c) {
  const auto u = static_cast<unsigned char>(c);
  return u > 0x20 && u < 0x7f && std::string_view("()<>@,;:\\\"/[]?=").find(c) == std::string_view::npos;
}

// Every byte written, or false.
bool WriteAll(int fd, std::string_view b) {
  while (!b.empty()) {
    const ssize_t n = ::write(fd, b.data(), b.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    b.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// A temporary file that goes when its holder does, unless kept.
struct TempGuard {
  std::string path;
  ~TempGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

// A buffered reader of a saved body.
class BodyFile {
 public:
  explicit BodyFile(int fd) : fd_(fd) {}
  // At least `n` bytes past the read point unless the file ends first.
  std::string_view Peek(size_t n) {
    while (buf_.size() - pos_ < n && !eof_) {
      if (pos_ > 0) {
        buf_.erase(0, pos_);
        pos_ = 0;
      }
      const size_t had = buf_.size();
      buf_.resize(had + std::max(n, kPiece));
      const ssize_t got = ::read(fd_, buf_.data() + had, buf_.size() - had);
      buf_.resize(had + static_cast<size_t>(std::max<ssize_t>(got, 0)));
      if (got < 0) failed = true;
      if (got <= 0) eof_ = true;
    }
    return std::string_view(buf_).substr(pos_);
  }
  void Skip(size_t n) { pos_ += n; }
  // One line without its CRLF (or LF); nothing at the end or past `max`.
  std::optional<std::string> Line(size_t max) {
    for (size_t want = 128;; want *= 2) {
      std::string_view v = Peek(want);
      if (size_t nl = v.find('\n'); nl != std::string_view::npos) {
        std::string line(v.substr(0, nl));
        if (!line.empty() && line.back() == '\r') line.pop_back();
        Skip(nl + 1);
        return line;
      }
      if (v.size() < want || v.size() > max) return std::nullopt;
    }
  }
  bool failed = false;

 private:
  int fd_;
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
};

struct FormPart {
  std::string name, filename, type;
  bool form = false;
  bool hasFilename = false;
};

}  // namespace

UploadLimits ParseUploadLimits(std::string_view json) {
  UploadLimits out;
  auto v = jsx::Decode(json);
  if (!v) return out;
  auto num = [&](std::string_view key, int& into) {
    // Numbers only: the table is written by hand.
    const jsx::Value& x = jsx::Get(*v, key);
    using K = jsx::Value::Kind;
    if (x.kind() != K::kInt && x.kind() != K::kFloat && x.kind() != K::kNumber) return;
    double n = jsx::Num(x);
    if (std::isfinite(n) && n >= 1 && n <= 65536) into = static_cast<int>(n);
  };
  num("uploadLocalMiB", out.localMiB);
  num("uploadRemoteMiB", out.remoteMiB);
  num("uploadSlackKiB", out.slackKiB);
  num("uploadSessionMiB", out.sessionMiB);
  num("uploadHostMiB", out.hostMiB);
  num("uploadFreeMiB", out.freeMiB);
  return out;
}

const UploadLimits& SharedUploadLimits() {
  static const UploadLimits limits = [] {
    for (const auto& [path, bytes] : WebFiles())
      if (path == "limits.json") return ParseUploadLimits(bytes);
    return UploadLimits{};
  }();
  return limits;
}

files::UploadCaps UploadCapsOf(const UploadLimits& l) {
  return {.session = int64_t{l.sessionMiB} << 20, .host = int64_t{l.hostMiB} << 20, .freeFloor = int64_t{l.freeMiB} << 20};
}

std::optional<MediaType> ParseMediaType(std::string_view v) {
  MediaType out;
  const size_t semi = v.find(';');
  const std::string_view type = TrimSpace(v.substr(0, semi));
  const size_t slash = type.find('/');
  auto token = [](std::string_view t) { return !t.empty() && std::all_of(t.begin(), t.end(), TokenChar); };
  if (slash == std::string_view::npos ? !token(type) : !token(type.substr(0, slash)) || !token(type.substr(slash + 1)))
    return std::nullopt;
  out.type = AsciiLower(type);
  std::string_view rest = semi == std::string_view::npos ? std::string_view() : v.substr(semi + 1);
  std::map<std::string, std::string, std::less<>> extended;
  for (;;) {
    rest = TrimSpace(rest);
    while (!rest.empty() && rest.front() == ';') rest = TrimSpace(rest.substr(1));
    if (rest.empty()) break;
    size_t k = 0;
    while (k < rest.size() && TokenChar(rest[k])) ++k;
    std::string key = AsciiLower(rest.substr(0, k));
    rest = TrimSpace(rest.substr(k));
    if (key.empty() || rest.empty() || rest.front() != '=') return std::nullopt;
    rest = TrimSpace(rest.substr(1));
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t i = 1;
      for (; i < rest.size() && rest[i] != '"'; ++i) {
        if (rest[i] == '\\' && i + 1 < rest.size()) ++i;
        value += rest[i];
      }
      if (i >= rest.size()) return std::nullopt;
      rest = rest.substr(i + 1);
    } else {
      size_t i = 0;
      while (i < rest.size() && TokenChar(rest[i])) ++i;
      if (i == 0) return std::nullopt;
      value = std::string(rest.substr(0, i));
      rest = rest.substr(i);
    }
    auto& into = key.ends_with('*') ? extended : out.params;
    if (key.ends_with('*')) key.pop_back();
    if (!into.emplace(key, value).second) return std::nullopt;  // said twice
  }
  // RFC 2231: charset'language'percent-encoded, in UTF-8 or ASCII only.
  for (const auto& [key, raw] : extended) {
    const size_t a = raw.find('\''), b = a == std::string::npos ? a : raw.find('\'', a + 1);
    if (b == std::string::npos) continue;
    const std::string charset = AsciiLower(raw.substr(0, a));
    if (charset != "utf-8" && charset != "us-ascii") continue;
    if (auto decoded = PercentDecode(std::string_view(raw).substr(b + 1))) out.params[key] = *decoded;
  }
  return out;
}

std::optional<std::string> parseMultipartContentType(std::string_view contentType) {
  auto m = ParseMediaType(contentType);
  if (!m || m->type != "multipart/form-data") return std::nullopt;
  auto it = m->params.find("boundary");
  if (it == m->params.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<std::string> extractRawUploadFilename(const Request& r) {
  if (std::string h(TrimSpace(r.Header("X-Vesk-Filename"))); !h.empty()) {
    auto d = PercentDecode(h);
    return d && !d->empty() ? *d : h;
  }
  if (auto m = ParseMediaType(r.Header("Content-Disposition")))
    if (auto it = m->params.find("filename"); it != m->params.end())
      if (std::string name(TrimSpace(it->second)); !name.empty()) return name;
  return std::nullopt;
}

bool isRawBinaryUploadContentType(std::string_view contentType) {
  std::string t;
  if (auto m = ParseMediaType(contentType)) t = m->type;
  else t = AsciiLower(TrimSpace(contentType.substr(0, contentType.find(';'))));
  return t == "application/octet-stream" || t.starts_with("image/");
}

bool isDirectRemoteAddr(std::string_view addr) {
  addr = TrimSpace(addr);
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) return false;
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string_view::npos || port.size() > 5) return false;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos) return false;  // a v6 address needs its brackets
  const std::string h(host);
  in_addr v4{};
  in6_addr v6{};
  auto direct4 = [](uint32_t a) {
    if ((a >> 24) == 127) return false;
    return (a >> 24) == 10 || (a >> 20) == (172u << 4 | 1) || (a >> 16) == (192u << 8 | 168) ||
           (a >> 16) == (169u << 8 | 254);
  };
  if (::inet_pton(AF_INET, h.c_str(), &v4) == 1) return direct4(ntohl(v4.s_addr));
  if (::inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;  // zones ("%eth0") do not parse
  if (IN6_IS_ADDR_V4MAPPED(&v6)) {
    uint32_t a;
    std::memcpy(&a, v6.s6_addr + 12, 4);
    return direct4(ntohl(a));
  }
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return false;
  return (v6.s6_addr[0] & 0xFE) == 0xFC || (v6.s6_addr[0] == 0xFE && (v6.s6_addr[1] & 0xC0) == 0x80);
}

files::Got<files::UploadResult> commitMultipartUpload(files::Files& f, std::string_view sid, int fd,
                                                      std::string_view boundary, int64_t limit) {
  BodyFile in(fd);
  const std::string dash = "--" + std::string(boundary);
  const std::string delim = "\r\n" + dash;
  // The preamble up to the first boundary line.
  for (;;) {
    auto line = in.Line(64 * 1024);
    if (!line) return std::unexpected(kInvalid);
    std::string_view l = TrimSpace(*line);
    if (l == dash + "--") return std::unexpected(kInvalid);  // no part at all
    if (l == dash) break;
  }
  std::optional<FormPart> file;
  std::string mime, original, head;
  int64_t size = 0;
  TempGuard data;
  for (bool last = false; !last;) {
    FormPart p;
    for (size_t total = 0;;) {
      auto line = in.Line(16 * 1024);
      if (!line) return std::unexpected(kInvalid);
      if (line->empty()) break;
      total += line->size();
      if (total > 64 * 1024) return std::unexpected(kInvalid);
      const size_t colon = line->find(':');
      if (colon == std::string::npos) return std::unexpected(kInvalid);
      const std::string key = AsciiLower(TrimSpace(std::string_view(*line).substr(0, colon)));
      const std::string_view val = TrimSpace(std::string_view(*line).substr(colon + 1));
      if (key == "content-disposition") {
        // A disposition that does not parse leaves the part without a name.
        if (auto m = ParseMediaType(val); m && m->type == "form-data") {
          p.form = true;
          p.name = m->params.contains("name") ? m->params["name"] : "";
          if (auto it = m->params.find("filename"); it != m->params.end()) p.filename = it->second;
        }
      } else if (key == "content-type") {
        p.type = std::string(val);
      }
    }
    const bool isFile = p.form && p.name == "file" && !file;
    std::string field;
    int outFd = -1;
    files::Fail fail{};
    if (isFile) {
      auto t = f.NewUploadTempFile(".data");
      if (!t) fail = t.error();
      else {
        outFd = t->fd;
        data.path = t->path;
      }
    }
    osutil::UniqueFd out(outFd);
    // The part's content up to the next boundary.
    for (;;) {
      std::string_view v = in.Peek(kPiece + delim.size());
      const size_t at = v.find(delim);
      if (at == std::string_view::npos && v.size() < delim.size()) return std::unexpected(in.failed ? kInvalid : kInvalid);
      const size_t take = at != std::string_view::npos ? at : v.size() - (delim.size() - 1);
      std::string_view piece = v.substr(0, take);
      if (isFile && fail.status == 0) {
        if (head.size() < kHead) head.append(piece.substr(0, kHead - head.size()));
        size += static_cast<int64_t>(piece.size());
        if (size > limit) fail = TooLarge(limit);
        else if (!WriteAll(out.Get(), piece)) fail = kNotSaved;
      } else if (p.form && (p.name == "mime" || p.name == "original")) {
        const size_t cap = p.name == "mime" ? 256 : 16;
        if (field.size() < cap) field.append(piece.substr(0, cap - field.size()));
      }
      in.Skip(take);
      if (at != std::string_view::npos) {
        in.Skip(delim.size());
        break;
      }
    }
    if (fail.status != 0) return std::unexpected(fail);
    if (isFile) {
      if (::close(out.Release()) != 0) return std::unexpected(kNotSaved);
      file = p;
    } else if (p.form && p.name == "mime") {
      mime = std::string(TrimSpace(field));
    } else if (p.form && p.name == "original") {
      original = std::string(TrimSpace(field));
    }
    // After the boundary: "--" ends the body, else the line ends.
    std::string_view after = in.Peek(2);
    if (after.starts_with("--")) {
      last = true;
    } else {
      auto rest = in.Line(1024);
      if (!rest || !TrimSpace(*rest).empty()) return std::unexpected(kInvalid);
    }
  }
  if (in.failed || !file) return std::unexpected(kInvalid);
  if (size == 0) return std::unexpected(files::Fail{400, "不能发送空文件"});
  auto got = f.CommitUpload(sid, file->filename, data.path, size, limit, head, mime.empty() ? file->type : mime,
                            original);
  if (got) data.path.clear();  // it is the stored upload now
  return got;
}

std::string sessionWorkspaceOf(StatePart& s, std::string_view sid) {
  if (auto l = LiveOf(s, sid); l && !l->Cwd.empty()) return l->Cwd;
  if (auto row = RowOf(s, sid); row && !row->workspace.empty()) return row->workspace;
  if (s.list)
    if (auto e = s.list->Get(sid)) return e->workspace;
  return {};
}

std::string validateRemoteSendParts(FilesPart& s, std::string_view sid, const jsx::Value& parts) {
  const jsx::List* list = parts.AsList();
  if (!list) return {};
  std::optional<std::string> workspace;
  for (const jsx::Value& part : *list) {
    if (!part.ObjectRef()) continue;
    std::string path = jsx::Str(jsx::Get(part, "image"));
    if (path.empty()) path = jsx::Str(jsx::Get(part, "file"));
    if (path.empty()) continue;
    if (!workspace) workspace = sessionWorkspaceOf(s, sid);
    if (auto got = s.fileService->LocateUploadOrWorkspace(sid, *workspace, path); !got) return got.error().error;
  }
  return {};
}

void CleanExpiredUploads(FilesPart& s) { s.fileService->CleanExpiredUploads(); }

void UploadSessionAPI(FilesPart& s, ReqCtx& c) {
  const Request& r = c.x.r;
  if (!ValidSessionID(s, c.sid) || !files::ValidUploadSessionID(c.sid)) return c.x.Fail(400, kInvalid.error);
  const std::string sig = r.Header("X-Vesk-Sign");
  auto refuse = [&](const DeviceRefusal& why) {
    auto body = jsx::Obj({{"error", why.text}});
    if (why.stale) body->Set("boot", s.devices.boot ? s.devices.boot() : std::string());
    c.x.Send(403, body);
  };
  if (c.dev) {
    if (!s.devices.checkHeader || !s.devices.verifyDigest) return refuse({.text = "设备签名无效"});
    if (auto why = s.devices.checkHeader(sig)) return refuse(*why);
  }

  // The session must take attachments before any byte is read.
  const std::optional<sessions::Entry> entry = s.list ? s.list->Get(c.sid) : std::nullopt;
  const std::optional<Row> row = RowOf(s, c.sid);
  if (!row && !entry) return c.x.Fail(404, "会话不存在");
  if (!row) {
    agent::Provider* p = ProviderOf(s, c.sid);
    if (!p) return c.x.Fail(404, "会话不存在");
    if (IsAgentDisabled(s, p->Kind()) || !p->CapsFor(c.sid).Attach) return c.x.Fail(403, "当前会话不支持发送附件");
  } else if (!row->caps.Attach) {
    return c.x.Fail(403, "当前会话不支持发送附件");
  }

  // A tunnelled connection comes through the relay, whatever its address.
  const UploadLimits& lim = SharedUploadLimits();
  const bool direct = c.entry != Entry::kRemote || (!r.tunneled && isDirectRemoteAddr(r.remote));
  const int64_t limit = int64_t{direct ? lim.localMiB : lim.remoteMiB} << 20;
  const std::string contentType = r.Header("Content-Type");
  const std::optional<std::string> boundary = parseMultipartContentType(contentType);
  const int64_t bodyLimit = limit + (boundary ? int64_t{lim.slackKiB} << 10 : 0);
  if (std::string len(TrimSpace(r.Header("Content-Length"))); !len.empty()) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(len.c_str(), &end, 10);
    if (end && *end == '\0' && n > static_cast<unsigned long long>(bodyLimit)) {
      const files::Fail f = TooLarge(limit);
      return c.x.Fail(f.status, f.error);
    }
  }

  auto temp = s.fileService->NewUploadTempFile(".part");
  if (!temp) return c.x.Fail(temp.error().status, temp.error().error);
  TempGuard spool{temp->path};
  osutil::UniqueFd out(temp->fd);
  // Streamed to disk and hashed on the way; the volume is watched as it
  // fills, so an upload cannot take the space every store's next save needs.
  devices::Sha256Stream digest;
  const int64_t floor = s.fileService->uploadCaps().freeFloor;
  std::vector<char> buf(kPiece);
  int64_t total = 0, sinceCheck = 0;
  const ByteCounter meter = UploadMeter(s.traffic, r);
  // No reader: the request has no body.
  while (r.bodyReader) {
    auto n = r.bodyReader->Read(buf.data(), buf.size());
    if (!n) return c.x.Fail(400, "请求内容无法读取");
    if (*n == 0) break;
    if (meter) meter(static_cast<int64_t>(*n));
    total += static_cast<int64_t>(*n);
    if (total > bodyLimit) {
      const files::Fail f = TooLarge(limit);
      return c.x.Fail(f.status, f.error);
    }
    const std::string_view piece(buf.data(), *n);
    digest.Update(piece);
    if (!WriteAll(out.Get(), piece)) return c.x.Fail(400, "请求内容无法读取");
    if ((sinceCheck += static_cast<int64_t>(*n)) >= (1 << 20)) {
      sinceCheck = 0;
      if (int64_t free = files::diskFreeBytes(temp->path); free >= 0 && free < floor)
        return c.x.Fail(507, "主机上传空间不足，请清理后重试");
    }
  }
  if (::close(out.Release()) != 0) return c.x.Fail(kNotSaved.status, kNotSaved.error);
  if (c.dev)
    if (auto why = s.devices.verifyDigest(*c.dev, r.method, c.ep, sig, digest.HexDigest())) return refuse(*why);

  files::Got<files::UploadResult> got = std::unexpected(kInvalid);
  if (boundary) {
    osutil::UniqueFd saved(::open(spool.path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!saved) return c.x.Fail(kNotSaved.status, kNotSaved.error);
    got = commitMultipartUpload(*s.fileService, c.sid, saved.Get(), *boundary, limit);
  } else {
    const std::optional<std::string> name = extractRawUploadFilename(r);
    if (!name && !isRawBinaryUploadContentType(contentType)) return c.x.Fail(400, kInvalid.error);
    if (total == 0) return c.x.Fail(400, "不能发送空文件");
    if (total > limit) {
      const files::Fail f = TooLarge(limit);
      return c.x.Fail(f.status, f.error);
    }
    std::string head(kHead, '\0');
    osutil::UniqueFd saved(::open(spool.path.c_str(), O_RDONLY | O_CLOEXEC));
    const ssize_t n = saved ? ::read(saved.Get(), head.data(), head.size()) : -1;
    if (n < 0) return c.x.Fail(kNotSaved.status, kNotSaved.error);
    head.resize(static_cast<size_t>(n));
    got = s.fileService->CommitUpload(c.sid, name.value_or(""), spool.path, total, limit, head, contentType, "");
    if (got) spool.path.clear();
  }
  if (!got) return c.x.Fail(got.error().status, got.error().error);
  if (got->isImage) {
    auto opened = s.fileService->Open(jsx::Value(got->path), sessionWorkspaceOf(s, c.sid), TicketOwner(c),
                                      c.entry != Entry::kRemote, MentionsOf(s, c.sid));
    if (opened && !opened->ticket.empty()) {
      got->ticket = opened->ticket;
      got->thumb = "/file/" + opened->ticket + "?thumb=1";
    }
  }
  c.x.Send(200, files::ToJSON(*got));
}

}  // namespace vesk::server
