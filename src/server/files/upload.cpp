/*
 * Takes one attachment from request to stored file, in two stages. UploadSessionAPI runs before
 * the body is read: it settles the session, the signature header, the limits and the free room,
 * then hands an UploadSpool to the connection. The spool writes, counts and hashes the body as it
 * arrives, and FinishUpload reads the remainder, checks the digest, commits the file and replies.
 * The temporary file belongs to the spool until the commit succeeds, so an earlier exit removes
 * it. The remaining functions parse limits, headers and addresses, or check the attachments a send
 * names.
 */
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
#include "server/files/form.h"
#include "server/files/part.h"
#include "server/files/tickets.h"
#include "server/state/overview.h"
#include "server/state/registry.h"

namespace vesk::server {
namespace {

// How much of a raw body's start is kept in memory for CommitUpload.
constexpr size_t kHead = 512;
// Size of the buffer FinishUpload reads the rest of the body with.
constexpr size_t kPiece = 32 * 1024;
const files::Fail& kInvalid = kUploadInvalid;
const files::Fail& kNotSaved = kUploadNotSaved;

// Every byte written, or false.
bool WriteAll(int fd, std::string_view b) {
  // write may take part of the data, so the loop goes on with what is left. An interrupted call is
  // retried; a result of 0 counts as failure, or the loop could spin.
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
  // An empty path means there is nothing to remove; Keep and Discard disarm the guard by clearing
  // it.
  std::string path;
  ~TempGuard() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

// Fields are read one by one: a missing or unusable entry keeps its own default and does not
// disturb the others, and text that does not decode gives the defaults throughout.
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
    // Fractions are cut off, so 25.9 becomes 25, while 0.5 is below 1 and leaves the default. The
    // bounds also keep the cast to int and the later shifts to bytes in range.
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
  // Parsed on the first call and kept for the life of the process. C++ runs this initializer once
  // even when several threads arrive together.
  static const UploadLimits limits = [] {
    for (const auto& [path, bytes] : WebFiles())
      if (path == "limits.json") return ParseUploadLimits(bytes);
    return UploadLimits{};
  }();
  return limits;
}

files::UploadCaps UploadCapsOf(const UploadLimits& l) {
  // Widened before the shift: 2048 MiB << 20 is 2^31, which no longer fits a 32-bit int.
  return {.session = int64_t{l.sessionMiB} << 20, .host = int64_t{l.hostMiB} << 20, .freeFloor = int64_t{l.freeMiB} << 20};
}

std::optional<std::string> parseMultipartContentType(std::string_view contentType) {
  auto m = ParseMediaType(contentType);
  // ParseMediaType gives the type in lower case, so a plain comparison will do. A form without a
  // usable boundary yields nothing here, and the upload then treats its body as raw.
  if (!m || m->type != "multipart/form-data") return std::nullopt;
  auto it = m->params.find("boundary");
  if (it == m->params.end() || it->second.empty()) return std::nullopt;
  return it->second;
}

std::optional<std::string> extractRawUploadFilename(const Request& r) {
  if (std::string h(TrimSpace(r.Header("X-Vesk-Filename"))); !h.empty()) {
    auto d = PercentDecode(h);
    // A value that does not decode, or decodes to nothing, is used as sent: "100%.txt" stays
    // "100%.txt". A blank header falls through to Content-Disposition.
    return d && !d->empty() ? *d : h;
  }
  if (auto m = ParseMediaType(r.Header("Content-Disposition")))
    if (auto it = m->params.find("filename"); it != m->params.end())
      if (std::string name(TrimSpace(it->second)); !name.empty()) return name;
  return std::nullopt;
}

bool isRawBinaryUploadContentType(std::string_view contentType) {
  std::string t;
  // A header that does not parse is still judged by what stands before its first semicolon:
  // image/png;;bad=" counts as image/png.
  if (auto m = ParseMediaType(contentType)) t = m->type;
  else t = AsciiLower(TrimSpace(contentType.substr(0, contentType.find(';'))));
  return t == "application/octet-stream" || t.starts_with("image/");
}

bool isDirectRemoteAddr(std::string_view addr) {
  addr = TrimSpace(addr);
  // The last colon splits off the port, so "[fe80::1]:9" gives the host "[fe80::1]" and the port
  // "9".
  const size_t colon = addr.rfind(':');
  if (colon == std::string_view::npos || colon + 1 == addr.size()) return false;
  std::string_view host = addr.substr(0, colon), port = addr.substr(colon + 1);
  if (port.find_first_not_of("0123456789") != std::string_view::npos || port.size() > 5) return false;
  if (host.starts_with('[') && host.ends_with(']')) host = host.substr(1, host.size() - 2);
  else if (host.find(':') != std::string_view::npos) return false;  // a v6 address needs its brackets
  const std::string h(host);
  in_addr v4{};
  in6_addr v6{};
  // Takes the address in host byte order and compares its leading bits with 10/8, 172.16/12,
  // 192.168/16 and 169.254/16. For the /12, 172.31.x.x >> 20 is 172 * 16 + 1 and matches, while
  // 172.32.x.x gives 172 * 16 + 2 and does not.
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
  // fc00::/7 ignores the lowest bit of the first byte, so fc and fd both match; fe80::/10 looks at
  // the top two bits of the second, so fe80 to febf match.
  return (v6.s6_addr[0] & 0xFE) == 0xFC || (v6.s6_addr[0] == 0xFE && (v6.s6_addr[1] & 0xC0) == 0x80);
}

files::Got<files::UploadResult> commitMultipartUpload(files::Files& f, std::string_view sid, FormReader& form,
                                                      const std::string& dataPath, int64_t limit) {
  // End comes first: it reports what was wrong with the form, and nothing may be committed from a
  // form it refuses. A "mime" field, when filled, wins over the file part's own type.
  if (auto refused = form.End()) return std::unexpected(*refused);
  return f.CommitUpload(sid, form.filename, dataPath, form.size, limit, form.head,
                        form.mime.empty() ? form.type : form.mime, form.original);
}

std::string sessionWorkspaceOf(StatePart& s, std::string_view sid) {
  // A live session or row with an empty folder does not end the search; the next source is asked.
  // The result is empty when none of them has one.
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
    // Looked up at the first part that names a path and reused for the rest, so a send of plain
    // text costs no lookup.
    if (!workspace) workspace = sessionWorkspaceOf(s, sid);
    if (auto got = s.fileService->LocateUploadOrWorkspace(sid, *workspace, path); !got) return got.error().error;
  }
  return {};
}

void CleanExpiredUploads(FilesPart& s) { s.fileService->CleanExpiredUploads(); }

namespace {

void Refuse(FilesPart& s, Reply& x, const DeviceRefusal& why) {
  auto body = jsx::Obj({{"error", why.text}});
  // A stale refusal also carries the current boot value, which is part of what a device signs.
  if (why.stale) body->Set("boot", s.devices.boot ? s.devices.boot() : std::string());
  x.Send(403, body);
}

void FailWith(Reply& x, const files::Fail& f) { x.Fail(f.status, f.error); }

// An upload's body as the entry reads it: counted against the body limit,
// hashed for a device's signature, and written once, straight into the
// store's temporary file (a raw body's bytes, or a form's file part); the
// volume is watched as it fills, so an upload cannot take the space every
// store's next save needs.
class UploadSpool final : public BodySink {
 public:
  // Takes over the descriptor and the path in temp. The form's callback holds this, so a spool
  // must stay where it was built; make_shared constructs it in place.
  UploadSpool(files::TempFile temp, int64_t bodyLimit, int64_t limit, int64_t floor, bool hashed,
              const std::optional<std::string>& boundary)
      : out_(temp.fd), guard_{temp.path}, bodyLimit_(bodyLimit), limit_(limit), floor_(floor) {
    if (hashed) digest_.emplace();
    if (boundary) form_.emplace(*boundary, limit, [this](std::string_view b) { return WriteAll(out_.Get(), b); });
  }
  // The bytes are counted before the limit is checked, and checked before they are written, so the
  // piece that crosses the limit never reaches the disk. The digest covers the whole body, a
  // form's framing included, because that is what the device signed.
  bool Take(std::string_view b) override {
    if (failed) return false;
    if (meter) meter(static_cast<int64_t>(b.size()));
    if ((total += static_cast<int64_t>(b.size())) > bodyLimit_) return Stop(UploadTooLarge(limit_));
    if (digest_) digest_->Update(b);
    if (form_) {
      // A form's own errors are not looked at here; they surface when commitMultipartUpload calls
      // End.
      form_->Feed(b);
    } else {
      // Pieces of 300 and 300 bytes leave 300 + 212 = 512 in head.
      if (head.size() < kHead) head.append(b.substr(0, kHead - head.size()));
      if (!WriteAll(out_.Get(), b)) return Stop({400, "请求内容无法读取"});
    }
    // Free space is asked for about once per MiB, not per piece: with 32 KiB pieces, at every
    // 32nd. A negative answer does not stop the upload.
    if ((sinceCheck_ += static_cast<int64_t>(b.size())) >= (1 << 20)) {
      sinceCheck_ = 0;
      if (int64_t free = files::diskFreeBytes(guard_.path); free >= 0 && free < floor_)
        return Stop({507, "主机上传空间不足，请清理后重试"});
    }
    return true;
  }
  // Once the whole body is in; false when the file cannot be closed.
  bool Close() { return ::close(out_.Release()) == 0; }
  std::string Digest() { return digest_ ? digest_->HexDigest() : std::string(); }
  FormReader* form() { return form_ ? &*form_ : nullptr; }
  const std::string& path() const { return guard_.path; }
  void Keep() { guard_.path.clear(); }  // it is the stored upload now
  // Removes a temporary file that was not kept, before the reply goes out.
  void Discard() {
    // After Keep the path is empty and the file stays. The exchange clears it otherwise, so the
    // guard's destructor does not unlink a second time.
    out_.Reset();
    if (!guard_.path.empty()) ::unlink(std::exchange(guard_.path, std::string()).c_str());
  }

  std::optional<files::Fail> failed;  // the body's own refusal
  ByteCounter meter;                  // the traffic statistics; called on the reading thread
  // The whole body's bytes; for a raw body that is the file's size, for a form it includes the
  // framing.
  int64_t total = 0;
  std::string head;  // a raw body's first bytes

 private:
  bool Stop(files::Fail f) {
    failed = std::move(f);
    return false;
  }
  osutil::UniqueFd out_;
  TempGuard guard_;
  const int64_t bodyLimit_, limit_, floor_;
  int64_t sinceCheck_ = 0;
  std::optional<devices::Sha256Stream> digest_;
  std::optional<FormReader> form_;
};

// What the end of an upload needs of its request, read before the body.
struct UploadAsk {
  // Copies, so the callback that ends the upload does not depend on the ReqCtx it came from.
  std::string sid, method, ep, sig, owner, contentType;
  std::optional<Device> dev;
  std::optional<std::string> name;  // a raw body's
  bool local = false;
  int64_t limit = 0;
};

// The order matters: the digest exists once the last byte is in, and nothing is committed before
// the signature over it is verified. A return before Keep leaves the temporary file to be
// discarded by the caller.
void FinishUpload(FilesPart& s, Reply& x, UploadSpool& spool, const UploadAsk& ask) {
  // What the read-ahead left stays on the wire; no reader: no body.
  if (const auto& reader = x.r.bodyReader) {
    std::vector<char> buf(kPiece);
    while (!spool.failed) {
      auto n = reader->Read(buf.data(), buf.size());
      if (!n) return x.Fail(400, "请求内容无法读取");
      if (*n == 0) break;
      spool.Take(std::string_view(buf.data(), *n));
    }
  }
  if (spool.failed) return FailWith(x, *spool.failed);
  if (!spool.Close()) return FailWith(x, kNotSaved);
  if (ask.dev)
    if (auto why = s.devices.verifyDigest(*ask.dev, ask.method, ask.ep, ask.sig, spool.Digest()))
      return Refuse(s, x, *why);

  files::Got<files::UploadResult> got = std::unexpected(kInvalid);
  if (FormReader* form = spool.form()) {
    got = commitMultipartUpload(*s.fileService, ask.sid, *form, spool.path(), ask.limit);
  } else {
    // A nameless body of another type is refused; a nameless binary or picture is passed on with
    // an empty name.
    if (!ask.name && !isRawBinaryUploadContentType(ask.contentType)) return FailWith(x, kInvalid);
    if (spool.total == 0) return x.Fail(400, "不能发送空文件");
    if (spool.total > ask.limit) return FailWith(x, UploadTooLarge(ask.limit));
    got = s.fileService->CommitUpload(ask.sid, ask.name.value_or(""), spool.path(), spool.total, ask.limit,
                                      spool.head, ask.contentType, "");
  }
  if (!got) return FailWith(x, got.error());
  spool.Keep();
  // A picture gets a ticket for its owner and a thumbnail address. If it cannot be opened the
  // upload still succeeds, and the reply goes out without them.
  if (got->isImage) {
    auto opened = s.fileService->Open(jsx::Value(got->path), sessionWorkspaceOf(s, ask.sid), ask.owner, ask.local,
                                      MentionsOf(s, ask.sid));
    if (opened && !opened->ticket.empty()) {
      got->ticket = opened->ticket;
      got->thumb = "/file/" + opened->ticket + "?thumb=1";
    }
  }
  x.Send(200, files::ToJSON(*got));
}

}  // namespace

// Every refusal made here comes before the body is read, and the temporary file is created after
// the last check that needs none, so a refused request leaves nothing on disk.
void UploadSessionAPI(FilesPart& s, ReqCtx& c) {
  const Request& r = c.x.r;
  if (!ValidSessionID(s, c.sid) || !files::ValidUploadSessionID(c.sid)) return c.x.Fail(400, kInvalid.error);
  const std::string sig = r.Header("X-Vesk-Sign");
  if (c.dev) {
    // With either signature check unset, a device is refused instead of being let through
    // unsigned.
    if (!s.devices.checkHeader || !s.devices.verifyDigest) return Refuse(s, c.x, {.text = "设备签名无效"});
    if (auto why = s.devices.checkHeader(sig)) return Refuse(s, c.x, *why);
  }

  // The session must take attachments before any byte is read.
  const std::optional<sessions::Entry> entry = s.list ? s.list->Get(c.sid) : std::nullopt;
  const std::optional<Row> row = RowOf(s, c.sid);
  if (!row && !entry) return c.x.Fail(404, "会话不存在");
  // A stored session without a row is judged by its provider; otherwise the row's own capabilities
  // decide.
  if (!row) {
    agent::Provider* p = ProviderOf(s, c.sid);
    if (!p) return c.x.Fail(404, "会话不存在");
    if (IsAgentDisabled(s, p->Kind()) || !p->CapsFor(c.sid).Attach) return c.x.Fail(403, "当前会话不支持发送附件");
  } else if (!row->caps.Attach) {
    return c.x.Fail(403, "当前会话不支持发送附件");
  }

  // A tunnelled connection comes through the relay, whatever its address.
  const UploadLimits& lim = SharedUploadLimits();
  // This picks the size limit. ask.local is narrower: a peer on the local network gets the larger
  // limit but still counts as remote when the picture is opened.
  const bool direct = c.entry != Entry::kRemote || (!r.tunneled && isDirectRemoteAddr(r.remote));
  UploadAsk ask{.sid = c.sid, .method = r.method, .ep = c.ep, .sig = sig, .owner = TicketOwner(c),
                .contentType = r.Header("Content-Type"), .dev = c.dev, .name = extractRawUploadFilename(r),
                .local = c.entry != Entry::kRemote, .limit = int64_t{direct ? lim.localMiB : lim.remoteMiB} << 20};
  const std::optional<std::string> boundary = parseMultipartContentType(ask.contentType);
  // A local form may be 50 MiB + 64 KiB by default, while its file part is still held to 50 MiB.
  const int64_t bodyLimit = ask.limit + (boundary ? int64_t{lim.slackKiB} << 10 : 0);
  // The declared length against the limit, the caps and the free-space
  // floor, before any byte is read: a form's file is the body less at
  // most its framing allowance.
  int64_t declared = 0;
  if (std::string len(TrimSpace(r.Header("Content-Length"))); !len.empty()) {
    char* end = nullptr;
    const unsigned long long n = std::strtoull(len.c_str(), &end, 10);
    if (end && *end == '\0') {
      // Compared unsigned, before the cast: a number too large for strtoull comes back as its
      // maximum and is refused here. A missing or malformed length leaves declared at 0, and the
      // spool's count enforces the limit.
      if (n > static_cast<unsigned long long>(bodyLimit)) return FailWith(c.x, UploadTooLarge(ask.limit));
      declared = static_cast<int64_t>(n);
    }
  }
  // Negative for a small form: 10 KiB less 64 KiB is -54 KiB. It is a lower bound, so the spool
  // keeps watching the space while it writes.
  const int64_t least = boundary ? declared - (int64_t{lim.slackKiB} << 10) : declared;
  if (auto full = s.fileService->CheckUploadRoom(c.sid, least)) return FailWith(c.x, *full);

  // A form's file part goes to its own temporary file as the body comes;
  // a raw body is the file.
  auto temp = s.fileService->NewUploadTempFile(boundary ? ".data" : ".part");
  if (!temp) return FailWith(c.x, temp.error());
  auto spool = std::make_shared<UploadSpool>(*temp, bodyLimit, ask.limit, s.fileService->uploadCaps().freeFloor,
                                             c.dev.has_value(), boundary);
  // Set before the read starts, since Take calls it from the first piece on.
  spool->meter = UploadMeter(s.traffic, r);
  // The callback shares the spool and owns ask, but holds s by reference, so s must outlive the
  // request.
  c.x.ReadBodyThen(spool, [&s, spool, ask = std::move(ask)](Reply& x) {
    FinishUpload(s, x, *spool, ask);
    // The spool itself lives on with the connection's reader, past the reply.
    spool->Discard();
  });
}

}  // namespace vesk::server
