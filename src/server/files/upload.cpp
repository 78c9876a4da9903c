#include "server/files/upload.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <openssl/rand.h>
#include <unistd.h>

#include <cmath>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fmt/format.h>
#include <mutex>
#include <vector>

#include "config/config.h"
#include "files/files.h"
#include "jsx/jsx.h"
#include "server/state/registry.h"
#include "server/core/routes.h"
#include "server/files/part.h"
#include "server/files/tickets.h"
#include "server/core/web.h"

namespace vesk::server {
namespace fs = std::filesystem;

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

std::string MultipartBoundary(std::string_view ct) {
  size_t at = ct.find("boundary=");
  if (at == std::string_view::npos) return {};
  std::string_view b = ct.substr(at + 9);
  if (size_t semi = b.find(';'); semi != std::string_view::npos) b = b.substr(0, semi);
  if (b.size() >= 2 && b.front() == '"' && b.back() == '"') b = b.substr(1, b.size() - 2);
  if (b.empty() || b.size() > 70) return {};
  return std::string(b);
}

namespace {

// The value of `key="..."` (or unquoted) in a Content-Disposition line.
std::string DispositionParam(std::string_view line, std::string_view key) {
  std::string pat = std::string(key) + "=";
  for (size_t at = 0; (at = line.find(pat, at)) != std::string_view::npos; at += pat.size()) {
    if (at > 0 && line[at - 1] != ' ' && line[at - 1] != ';') continue;
    std::string_view v = line.substr(at + pat.size());
    if (!v.empty() && v.front() == '"') {
      size_t end = v.find('"', 1);
      return end == std::string_view::npos ? std::string() : std::string(v.substr(1, end - 1));
    }
    return std::string(v.substr(0, v.find(';')));
  }
  return {};
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

std::string RandomHex(size_t bytes) {
  std::vector<unsigned char> b(bytes);
  RAND_bytes(b.data(), static_cast<int>(b.size()));
  std::string out;
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

std::optional<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary) {
  const std::string delim = "--" + std::string(boundary);
  std::vector<FormPart> parts;
  size_t at = body.find(delim);
  if (at == std::string_view::npos) return std::nullopt;
  for (;;) {
    at += delim.size();
    if (body.substr(at, 2) == "--") return parts;
    if (body.substr(at, 2) != "\r\n") return std::nullopt;
    at += 2;
    size_t headEnd = body.find("\r\n\r\n", at);
    if (headEnd == std::string_view::npos) return std::nullopt;
    FormPart p;
    std::string_view head = body.substr(at, headEnd - at);
    while (!head.empty()) {
      size_t eol = head.find("\r\n");
      std::string_view line = head.substr(0, eol);
      head = eol == std::string_view::npos ? std::string_view() : head.substr(eol + 2);
      size_t colon = line.find(':');
      if (colon == std::string_view::npos) continue;
      std::string_view key = line.substr(0, colon);
      std::string_view val = jsx::Trim(line.substr(colon + 1));
      if (IEquals(key, "Content-Disposition")) {
        p.name = DispositionParam(val, "name");
        p.filename = DispositionParam(val, "filename");
      } else if (IEquals(key, "Content-Type")) {
        p.type = std::string(val);
      }
    }
    size_t dataAt = headEnd + 4;
    size_t next = body.find("\r\n" + delim, dataAt);
    if (next == std::string_view::npos) return std::nullopt;
    p.data = body.substr(dataAt, next - dataAt);
    parts.push_back(std::move(p));
    at = next + 2;
  }
}

std::string CleanUploadName(std::string_view name) {
  std::string out;
  for (unsigned char ch : name) {
    if (ch < 0x20 || ch == 0x7f || ch == '/' || ch == '\\' || ch == ':' || ch == '*' || ch == '?' || ch == '"' ||
        ch == '<' || ch == '>' || ch == '|')
      out += '_';
    else
      out += static_cast<char>(ch);
  }
  std::string_view t = jsx::Trim(out);
  out = std::string(t);
  if (out.size() > 120) {
    size_t cut = 120;
    while (cut > 0 && (static_cast<unsigned char>(out[cut]) & 0xC0) == 0x80) --cut;  // whole UTF-8 characters
    out.resize(cut);
  }
  if (out.find_first_not_of('.') == std::string::npos) out = "file";
  return out;
}

std::optional<std::pair<fs::path, int>> OpenUploadFile(std::string_view session, std::string_view name) {
  if (!files::ValidUploadSessionID(session)) return std::nullopt;
  std::error_code ec;
  const fs::path root = fs::path(config::Home()) / "uploads";
  const fs::path dir = root / std::string(session);
  for (const fs::path& d : {root, dir}) {
    if (fs::is_symlink(d, ec)) return std::nullopt;
    fs::create_directory(d, ec);
    if (!fs::is_directory(d, ec)) return std::nullopt;
    fs::permissions(d, fs::perms::owner_all, ec);
  }
  for (int i = 0; i < 16; ++i) {
    fs::path path = dir / (RandomHex(4) + "-" + std::string(name));
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return std::pair{path, fd};
  }
  return std::nullopt;
}

std::chrono::seconds UploadKeep() {
  constexpr std::chrono::seconds kWeek{7 * 24 * 3600};
  const char* env = std::getenv("VESK_UPLOAD_KEEP");
  std::string_view v = env ? jsx::Trim(env) : std::string_view();
  // Twelve digits at most: longer periods would overflow the time arithmetic.
  if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string_view::npos) return kWeek;
  long long n = std::stoll(std::string(v));
  return n > 0 ? std::chrono::seconds(n) : kWeek;
}

namespace {

bool Lstat(const fs::path& p, struct stat& st) { return ::lstat(p.c_str(), &st) == 0; }

std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) out.push_back(it->path().filename().string());
  return out;
}

// Commits and sweeps never overlap: the caps hold against parallel uploads.
std::mutex gUploadMu;
time_t gLastClean = 0;

void CleanExpiredUploadsLocked(time_t now) {
  gLastClean = now;
  const std::string home = config::Home();
  if (home.empty()) return;
  const fs::path root = fs::path(home) / "uploads";
  struct stat st {};
  if (!Lstat(root, st) || !S_ISDIR(st.st_mode)) return;
  const time_t keepCut = now - static_cast<time_t>(UploadKeep().count());
  const time_t tmpCut = now - 3600;
  // Regular files directly in `dir` modified before `cut`; whether any entry is left.
  auto sweepDir = [](const fs::path& dir, time_t cut) {
    bool left = false;
    for (const std::string& name : Names(dir)) {
      struct stat f {};
      std::error_code ec;
      if (Lstat(dir / name, f) && S_ISREG(f.st_mode) && f.st_mtime < cut && fs::remove(dir / name, ec)) continue;
      left = true;
    }
    return left;
  };
  for (const std::string& name : Names(root)) {
    struct stat e {};
    const fs::path p = root / name;
    if (!Lstat(p, e) || S_ISLNK(e.st_mode)) continue;
    std::error_code ec;
    if (name == ".tmp") {
      if (S_ISDIR(e.st_mode)) sweepDir(p, tmpCut);
    } else if (S_ISREG(e.st_mode)) {
      if (e.st_mtime < keepCut) fs::remove(p, ec);
    } else if (S_ISDIR(e.st_mode)) {
      if (::access(p.c_str(), R_OK | X_OK) != 0) continue;  // cannot be listed: left alone
      if (!sweepDir(p, keepCut)) fs::remove(p, ec);
    }
  }
}

}  // namespace

UploadUsage ScanUploadUsage(const fs::path& root, std::string_view session) {
  UploadUsage u;
  for (const std::string& name : Names(root)) {
    if (name == ".tmp") continue;
    struct stat e {};
    const fs::path p = root / name;
    if (!Lstat(p, e) || S_ISLNK(e.st_mode)) continue;
    if (S_ISREG(e.st_mode)) u.host += static_cast<uint64_t>(e.st_size);
    if (!S_ISDIR(e.st_mode)) continue;
    const bool own = IEquals(name, session);
    for (const std::string& f : Names(p)) {
      struct stat fe {};
      if (!Lstat(p / f, fe) || !S_ISREG(fe.st_mode)) continue;
      u.host += static_cast<uint64_t>(fe.st_size);
      if (own) u.session += static_cast<uint64_t>(fe.st_size);
    }
  }
  return u;
}

void CleanExpiredUploads() {
  std::lock_guard lock(gUploadMu);
  CleanExpiredUploadsLocked(::time(nullptr));
}

void UploadSessionAPI(FilesPart& s, ReqCtx& c) {
  const UploadLimits& lim = SharedUploadLimits();
  const int mib = c.entry == Entry::kRemote ? lim.remoteMiB : lim.localMiB;
  const size_t fileLimit = static_cast<size_t>(mib) << 20;
  const size_t bodyLimit = fileLimit + (static_cast<size_t>(lim.slackKiB) << 10);
  const std::string tooLarge = fmt::format("文件超过 {} MB，无法上传", mib);

  agent::Provider* p = ProviderOf(s, c.sid);
  if (!p) return c.x.Fail(404, "会话不存在");
  if (!p->CapsFor(c.sid).Attach || !files::ValidUploadSessionID(c.sid)) return c.x.Fail(403, "当前会话不支持发送附件");

  // The body, bounded, then the signature over all of it.
  std::string body;
  if (std::string len = c.x.r.Header("Content-Length"); !len.empty()) {
    char* end = nullptr;
    unsigned long long n = std::strtoull(len.c_str(), &end, 10);
    if (end && *end == '\0' && n > bodyLimit) return c.x.Fail(413, tooLarge);
  }
  if (!c.x.r.bodyReader) return c.x.Fail(400, "请求内容无法读取");
  char buf[64 * 1024];
  for (;;) {
    auto n = c.x.r.bodyReader->Read(buf, sizeof buf);
    if (!n) return c.x.Fail(400, "请求内容无法读取");
    if (*n == 0) break;
    if (body.size() + *n > bodyLimit) return c.x.Fail(413, tooLarge);
    body.append(buf, *n);
  }
  c.raw = body;
  if (!VerifySigned(s, c)) return;

  std::string boundary = MultipartBoundary(c.x.r.Header("Content-Type"));
  auto parts = boundary.empty() ? std::nullopt : ParseMultipart(body, boundary);
  if (!parts) return c.x.Fail(400, "上传内容无效，请重试");
  const FormPart* file = nullptr;
  std::string mime, original;
  for (const FormPart& part : *parts) {
    if (part.name == "file" && !file) file = &part;
    else if (part.name == "mime") mime = std::string(jsx::Trim(part.data));
    else if (part.name == "original") original = std::string(jsx::Trim(part.data));
  }
  if (!file) return c.x.Fail(400, "上传内容无效，请重试");
  if (file->data.empty()) return c.x.Fail(400, "不能发送空文件");
  if (file->data.size() > fileLimit) return c.x.Fail(413, tooLarge);

  const std::string name = CleanUploadName(file->filename.empty() ? "file" : file->filename);
  const uint64_t size = file->data.size();
  std::lock_guard lock(gUploadMu);
  const time_t now = ::time(nullptr);
  const fs::path root = fs::path(config::Home()) / "uploads";
  const fs::path dir = root / c.sid;
  // A sweep first when the last one is five minutes old, or when the caps
  // would refuse the file (expired files may make room).
  bool swept = false;
  if (now - gLastClean >= 300) {
    CleanExpiredUploadsLocked(now);
    swept = true;
  }
  UploadUsage used = ScanUploadUsage(root, c.sid);
  const uint64_t sessionCap = static_cast<uint64_t>(lim.sessionMiB) << 20;
  const uint64_t hostCap = static_cast<uint64_t>(lim.hostMiB) << 20;
  if (!swept && (size + used.session > sessionCap || size + used.host > hostCap)) {
    CleanExpiredUploadsLocked(now);
    used = ScanUploadUsage(root, c.sid);
  }
  if (size + used.session > sessionCap) return c.x.Fail(507, "当前会话上传空间已达上限，请清理后重试");
  if (size + used.host > hostCap) return c.x.Fail(507, "主机上传空间不足，请清理后重试");
  std::error_code ec;
  for (const fs::path& d : {root, dir}) {
    if (fs::is_symlink(d, ec)) return c.x.Fail(403, "上传目录状态异常");
    fs::create_directory(d, ec);
    if (!fs::is_directory(d, ec)) return c.x.Fail(500, "无法创建上传目录");
    fs::permissions(d, fs::perms::owner_all, ec);
  }
  // A failed free-space query does not block.
  if (int64_t free = files::diskFreeBytes(dir.string()); free >= 0 && free < (int64_t{lim.freeMiB} << 20))
    return c.x.Fail(507, "主机上传空间不足，请清理后重试");
  auto opened = OpenUploadFile(c.sid, name);
  if (!opened) return c.x.Fail(500, "无法保存文件，请重试");
  auto [path, fd] = *opened;
  bool ok = true;
  for (size_t off = 0; ok && off < file->data.size();) {
    ssize_t w = ::write(fd, file->data.data() + off, file->data.size() - off);
    if (w < 0 && errno == EINTR) continue;
    ok = w > 0;
    if (ok) off += static_cast<size_t>(w);
  }
  ok = ::close(fd) == 0 && ok;
  if (!ok) {
    fs::remove(path, ec);
    return c.x.Fail(500, "无法保存文件，请重试");
  }
  std::string head(file->data.substr(0, 512));
  std::string picture = files::DetectImageMIME(head, name);
  // The signature decides whether it is a picture, not the name.
  const bool isImage = !picture.empty() && files::DetectImageMIME(head, "") == picture;
  if (mime.empty()) mime = file->type;
  if (isImage) mime = picture;
  if (mime.empty() || (!isImage && mime.starts_with("image/"))) mime = "application/octet-stream";
  const std::string kind = isImage ? "image" : head.find('\0') == std::string::npos ? "text" : "other";
  const int64_t expires = (static_cast<int64_t>(now) + UploadKeep().count()) * 1000;
  jsx::ObjectPtr out = jsx::Obj({{"path", path.string()},
                                 {"name", name},
                                 {"size", static_cast<int64_t>(size)},
                                 {"mime", mime},
                                 {"isImage", isImage},
                                 {"kind", kind},
                                 {"expiresAt", expires}});
  if (original == "0" || original == "1") out->Set("original", original);
  if (isImage) {
    // The page shows a picture it could not draw itself through this link:
    // the stored file, opened like any other for the session.
    auto opened = s.fileService->Open(jsx::Value(path.string()), "", TicketOwner(c), c.entry != Entry::kRemote,
                                files::MentionSource{.sid = c.sid});
    if (opened && !opened->ticket.empty()) {
      out->Set("ticket", opened->ticket);
      out->Set("thumb", "/file/" + opened->ticket + "?thumb=1");
    }
  }
  c.x.Send(200, out);
}

}  // namespace vesk::server
