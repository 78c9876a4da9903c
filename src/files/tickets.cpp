// Opening files for a session, the session's right to them, and the tickets
// under which their bytes are fetched.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>

#include <fmt/format.h>

#include "base/strings.h"
#include "devices/crypto.h"
#include "files/files.h"
#include "files/mentions.h"
#include "osutil/fileutil.h"

namespace vesk::files {
namespace {

// Turns a path asked for by a session into an open descriptor, and that into a ticket kept in
// tickets_ until it expires. locateCore judges and opens the path, openResolved reads its first
// bytes through that descriptor and files the ticket, and Claim turns the ticket back into a file
// for its owner, repeating the judgement unless it was made within the last second. mu_ guards
// tickets_: look-ups share it, while issuing, sweeping and clearing hold it alone. Files and
// transcripts are read outside that lock.
constexpr int64_t kMiB = 1 << 20;
// Text put into the reply stops here even where the size limit is far higher; Opened::cut says
// that more follows.
constexpr int64_t kTextCut = 512 * 1024;
constexpr int64_t kTail = 8 * kMiB;
constexpr size_t kHead = 4096;
// Entries of a Stats request past this count are dropped without an error.
constexpr size_t kMaxStats = 60;

// One answer for the protected cases, so a reply does not tell a private path from a link met on
// the way.
const Fail kProtected{403, "文件受保护，无法查看"};

// 18 random bytes, base64url without padding: 24 characters.
std::string randomToken() {
  // The length must stay a multiple of three, because the loop reads raw[i + 2] without a bounds
  // check.
  const std::string bytes = devices::RandomBytes(18);
  const auto* raw = reinterpret_cast<const unsigned char*>(bytes.data());
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const uint32_t v = (raw[i] << 16) | (raw[i + 1] << 8) | raw[i + 2];
    // Takes six bits at a time from the top: bytes 00 00 41 give v = 65 and the indexes 0, 0, 1,
    // 1, hence "AABB".
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  return out;
}

// Reads from offset 0 with pread, which leaves the descriptor's position alone; reopenLocated
// returns duplicates that share that position with the original.
std::string readAt(int fd, size_t n) {
  std::string out(n, '\0');
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::pread(fd, out.data() + got, n - got, static_cast<off_t>(got));
    // End of file and a failed read both stop here, and the caller gets the bytes read so far.
    if (r <= 0) break;
    got += static_cast<size_t>(r);
  }
  out.resize(got);
  return out;
}

// Each run of bytes that is not UTF-8 becomes one U+FFFD.
std::string validUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  bool bad = false;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    size_t n = b < 0x80 ? 1 : (b >= 0xC2 && b <= 0xDF) ? 2 : (b >> 4) == 0xE ? 3 : (b >= 0xF0 && b <= 0xF4) ? 4 : 0;
    // A sequence running past the end is invalid too, so text cut at kTextCut inside a character
    // ends in one U+FFFD.
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) ok = (static_cast<unsigned char>(s[i + k]) & 0xC0) == 0x80;
    if (ok && n == 3) {
      const auto c = static_cast<unsigned char>(s[i + 1]);
      // E0 followed by less than A0 is an overlong form, and ED followed by A0 or more encodes a
      // surrogate.
      ok = !(b == 0xE0 && c < 0xA0) && !(b == 0xED && c >= 0xA0);
    }
    if (ok && n == 4) {
      const auto c = static_cast<unsigned char>(s[i + 1]);
      // F0 followed by less than 90 is overlong, and F4 followed by 90 or more lies beyond
      // U+10FFFF.
      ok = !(b == 0xF0 && c < 0x90) && !(b == 0xF4 && c >= 0x90);
    }
    if (!ok) {
      if (!bad) out += "\xEF\xBF\xBD";
      bad = true;
      // Steps over one byte only, so a good character after a broken lead byte survives: C3 'b'
      // gives U+FFFD and then 'b'.
      ++i;
      continue;
    }
    bad = false;
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

// A regular file with one link, the file at issue and within the limit.
bool servable(int fd, const FileID& identity, int64_t limit) {
  struct stat st {};
  // Everything is asked of the descriptor, so a rename after the open cannot change the answer. A
  // size equal to the limit passes.
  return ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_nlink == 1 && st.st_dev == identity.dev &&
         st.st_ino == identity.ino && st.st_size <= limit;
}

// The resolved path opened without following a link on the way, and
// examined through that descriptor: what the checks judged by its name is
// what is opened, even when a folder on the path is swapped for a link
// meanwhile. Its name is read back from the descriptor, so a file moved
// between the resolution and the open is not taken for the one judged.
Got<Located> openLocated(const std::string& r) {
  // O_NONBLOCK keeps the open of a FIFO without a writer from waiting forever.
  auto fd = std::make_shared<osutil::UniqueFd>(osutil::OpenNoLinks(r, O_RDONLY | O_NONBLOCK));
  // Noted before the retry below replaces the descriptor: a path handle is valid as well but
  // yields no bytes, and reopenLocated turns it away by this flag.
  bool readable = fd->Valid();
  // Unreadable, or a socket: examined through a path handle.
  if (!readable && errno != ELOOP && errno != ENOENT && errno != ENOTDIR)
    *fd = osutil::OpenNoLinks(r, O_PATH);
  if (!fd->Valid()) {
    if (errno == ELOOP) return std::unexpected(kProtected);
    return std::unexpected(Fail{404, "文件不存在"});
  }
  struct stat st {};
  if (::fstat(fd->Get(), &st) != 0) return std::unexpected(Fail{404, "文件不存在"});
  if (S_ISLNK(st.st_mode)) return std::unexpected(kProtected);
  char name[PATH_MAX + 1];
  const std::string self = fmt::format("/proc/self/fd/{}", fd->Get());
  // readlink writes no terminator, so the name is taken by its length. A file deleted meanwhile
  // reads back with " (deleted)" appended and fails the comparison.
  if (const ssize_t n = ::readlink(self.c_str(), name, sizeof name); n >= 0 && std::string_view(name, n) != r)
    return std::unexpected(Fail{404, "文件不存在"});
  return Located{.path = r,
                 .identity = {st.st_dev, st.st_ino},
                 .size = st.st_size,
                 .mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec,
                 .dir = S_ISDIR(st.st_mode),
                 .fd = std::move(fd),
                 .readable = readable};
}

// The folder a page's own files are found under: the resolved workspace when it is eligible and
// holds the page, else the page's folder. With workspace /w, /w/docs/a.html gets /w; a page
// outside gets its parent.
std::string pageRoot(const std::string& path, std::string_view workspace) {
  if (!workspace.empty() && eligible(workspace, nullptr))
    if (std::string ws = real(expandTildePath(workspace)); !ws.empty() && inside(ws, path)) return ws;
  return parentOf(path);
}

// What a session still needs before it may see a file: that its transcript
// mentions it.
struct Need {
  // Paths of which one mention is enough. Stats takes an empty list to mean that no right is
  // outstanding.
  std::vector<std::string> candidates;
  // The strings below are filled in only when this is set.
  bool relative = false;
  std::string askedText, full, workspace, realPath;
};

// `locate` up to the mention check, which it leaves in `need` when given
// one (so that a request asks its transcript once).
Got<Located> locateCore(const jsx::Value& askedValue, std::string_view workspaceIn, const MentionSource& m,
                        std::string_view forbidden, Purpose purpose, PrivateRoots* roots, Need* need) {
  const std::string askedText(TrimSpace(jsx::Str(askedValue)));
  const std::string asked = expandTildePath(askedText);
  const std::string ws = expandTildePath(TrimSpace(workspaceIn));
  // A NUL would end the path early in the system calls, which would then act on another name than
  // the one judged here.
  if (asked.empty() || asked.find('\0') != std::string::npos) return std::unexpected(Fail{400, "没有指定文件"});
  Fail fail;
  if (!validateAsked(asked, &fail)) return std::unexpected(fail);
  std::string full;
  if (asked.front() != '/') {
    if (ws.empty() || ws.front() != '/') return std::unexpected(Fail{400, "请提供包含盘符的完整路径"});
    full = joinPath(ws, asked);
    // Joining can produce a path that the check of the asked part alone did not see, so the whole
    // is checked again.
    if (!validateAsked(full, &fail)) return std::unexpected(fail);
  } else {
    full = clean(asked);
  }
  const bool reveal = purpose == Purpose::kReveal;
  // Both spellings are judged, since cleaning a path can change its last component. A reveal goes
  // on with such a file but marks it sealed.
  bool sealed = protectedName(baseOf(asked)) || protectedName(baseOf(full)) || inForbidden(forbidden, full, m.sid);
  if (sealed && !reveal) return std::unexpected(kProtected);

  const std::string r = real(full);
  if (r.empty()) {
    // A missing name in a private place gets the protected answer, so 404 does not tell which
    // names are absent there.
    if (privateFor(full, m.record, roots) || gitBlocked(roots, full, ws)) return std::unexpected(kProtected);
    return std::unexpected(Fail{404, "文件不存在"});
  }
  if (!validateResolved(r, &fail)) return std::unexpected(fail);
  struct stat lst {};
  // A failed lstat counts as a link, which withholds the exceptions for uploads and pasted files
  // below.
  const bool linked = ::lstat(full.c_str(), &lst) != 0 || S_ISLNK(lst.st_mode);
  const bool ownUpload = !linked && isOwnUpload(forbidden, r, m.sid);
  const bool pasted = !linked && isPastedDirect(forbidden, r);
  // An own upload or a pasted file is excused from privateFor only; the other three checks hold
  // for it as well.
  auto blocked = [&](const std::string& p) {
    return protectedName(p) || inForbidden(forbidden, p, m.sid) || gitBlocked(roots, p, ws) ||
           (!ownUpload && !pasted && privateFor(p, m.record, roots));
  };
  // Compares resolved paths on both sides, so a workspace reached through a link still holds its
  // files.
  auto wsHolds = [&] {
    if (ws.empty() || !eligible(ws, roots)) return false;
    std::string wr = real(ws);
    return !wr.empty() && inside(wr, r);
  };
  // A link into the uploads or the pasted files is refused outright: those are reached under their
  // own names or not at all.
  bool refused = linked && (isUnderUploads(forbidden, r) || isPastedDirect(forbidden, r));
  // An environment file passes only for opening or revealing, only inside the workspace, and only
  // if the resolved name is one too. A link called .env that leads to some other file is therefore
  // refused.
  if (!refused && (environmentFile(full) || environmentFile(r)))
    refused = !((purpose == Purpose::kOpen || reveal) && !ownUpload && !pasted && environmentFile(r) && wsHolds());
  // The path as asked and the path it resolves to must both pass; the second look is skipped when
  // they are the same.
  refused = refused || blocked(full) || (r != full && blocked(r));
  if (refused) {
    if (!reveal) return std::unexpected(kProtected);
    sealed = true;
  }

  // Opened only after the judgement, and openLocated makes sure the descriptor still bears the
  // judged name r.
  auto opened = openLocated(r);
  if (!opened) return std::unexpected(opened.error());
  Located out = std::move(*opened);
  struct stat st {};
  if (::fstat(out.fd->Get(), &st) != 0) return std::unexpected(Fail{404, "文件不存在"});
  if (!S_ISREG(st.st_mode) && !(out.dir && reveal)) return std::unexpected(Fail{400, "这不是一个文件"});
  // A second hard link may lie in a folder the checks above would refuse, and the path judged says
  // nothing about it.
  if (S_ISREG(st.st_mode) && st.st_nlink > 1) {
    if (!reveal) return std::unexpected(Fail{403, "这个文件有多个硬链接，不能远程查看"});
    sealed = true;
  }
  out.sealed = sealed;

  // The session's right.
  bool granted = false;
  // Inspecting, or revealing something sealed, takes a right of the session's own. Other purposes
  // are done here, except for a pasted file, which goes on to the transcript.
  if (purpose == Purpose::kInspect || (reveal && sealed)) {
    granted = !pasted && wsHolds();
  } else if (!pasted) {
    return out;
  }
  if (!granted && !pasted) granted = claudeTmp(r) || ownBrain(r, m.record) || ownUpload;
  if (granted) return out;
  Need n{.candidates = {r}};
  // The transcript may hold the path as it was asked instead of the resolved one, so that spelling
  // counts too when nonSymlinkMatchingParent accepts it.
  if (asked.front() == '/' && nonSymlinkMatchingParent(clean(asked), r)) n.candidates.push_back(clean(asked));
  if (asked.front() != '/') {
    n.relative = true;
    n.askedText = askedText;
    n.full = full;
    n.workspace = ws;
    n.realPath = r;
  }
  // The file goes back with its right still unproven; a caller that passes need has to run the
  // mention check itself before using it.
  if (need) {
    *need = std::move(n);
    return out;
  }
  MentionScan scan;
  // Queries are registered before Run, so one pass over the transcript answers both. An absolute
  // path has no second query and reuses the first.
  auto qa = scan.Absolute(n.candidates, roots);
  auto qr = n.relative ? scan.Relative(n.askedText, n.full, n.workspace, n.realPath, roots) : qa;
  scan.Run(m.Bytes());
  if (scan.Mentioned(qa) || scan.Mentioned(qr)) return out;
  return std::unexpected(Fail{403, "此会话无权访问该文件"});
}

}  // namespace

MentionSource MentionSource::Cache() const {
  if (!Load) return *this;
  // Shared by the copies of the returned source, so they load once between them. The optional
  // tells an empty transcript from one not loaded yet. The cell has no lock, so use it from one
  // thread at a time.
  auto kept = std::make_shared<std::optional<std::string>>();
  MentionSource out = *this;
  out.Load = [load = Load, kept] {
    if (!*kept) *kept = load();
    return **kept;
  };
  return out;
}

std::string tail(const std::string& path) {
  if (path.empty()) return {};
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return {};
  struct stat st {};
  std::string out;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    // Of a 10 MiB file the last 8 are read, from offset 2 MiB, so the result may begin in the
    // middle of a line.
    const int64_t n = std::min<int64_t>(st.st_size, kTail);
    out.resize(static_cast<size_t>(n));
    const ssize_t got = ::pread(fd, out.data(), out.size(), static_cast<off_t>(st.st_size - n));
    out.resize(got > 0 ? static_cast<size_t>(got) : 0);
  }
  ::close(fd);
  return out;
}

std::function<std::string()> DiskTail(std::string path) {
  // Reads the disk anew at each call, so a source kept in a ticket sees what was added to the
  // transcript since.
  return [path = std::move(path)] { return tail(path); };
}

// Returns a descriptor the caller must close, or -1 when the path has a link on it, holds another
// file, or the file is past the limit.
int openTicketFile(const std::string& path, const FileID& identity, int64_t limit) {
  osutil::UniqueFd fd = osutil::OpenNoLinks(path, O_RDONLY | O_NONBLOCK);
  if (!fd || !servable(fd.Get(), identity, limit)) return -1;
  return fd.Release();
}

osutil::UniqueFd OpenClaimed(const Claimed& c, int64_t* size, int64_t* mtimeNs) {
  if (c.fd && c.fd->Valid()) {
    *size = c.size;
    *mtimeNs = c.mtimeNs;
    // Takes the descriptor out of the claim, and so out of its copies; a second call with the same
    // claim opens by path below.
    return osutil::UniqueFd(c.fd->Release());
  }
  osutil::UniqueFd fd(openTicketFile(c.File, c.identity, c.limit));
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0) return {};
  *size = st.st_size;
  *mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return fd;
}

int reopenLocated(const Located& f, int64_t limit) {
  if (!f.fd) return openTicketFile(f.path, f.identity, limit);
  if (!f.readable) return -1;
  // Duplicates the judged descriptor instead of opening the name again. servable then repeats the
  // checks, as the file may have grown or gained a link since.
  osutil::UniqueFd fd(::fcntl(f.fd->Get(), F_DUPFD_CLOEXEC, 0));
  if (!fd || !servable(fd.Get(), f.identity, limit)) return -1;
  return fd.Release();
}

Got<Located> locate(const jsx::Value& asked, std::string_view workspace, const MentionSource& m,
                    std::string_view forbidden, Purpose purpose, PrivateRoots* roots) {
  // Lives for this call alone, for callers that have no set of roots to share between several
  // files.
  PrivateRoots own;
  return locateCore(asked, workspace, m, forbidden, purpose, roots ? roots : &own, nullptr);
}

std::string Opener(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // What cannot be opened for reading is left to be shown in its folder.
  if (fd < 0) return "reveal";
  const std::string head = readAt(fd, kHead);
  ::close(fd);
  const std::string k = kindOf(path, head);
  if (k == "image") return ext(path) == ".svg" ? "reveal" : "open";
  if (k == "html" || k == "audio" || k == "video" || k == "document" || k == "markdown") return "open";
  return k == "text" ? "text" : "reveal";
}

jsx::ObjectPtr ToJSON(const Opened& o) {
  auto out = jsx::Obj({});
  if (o.environment) out->Set("environment", true);
  out->Set("name", o.name);
  out->Set("path", o.path);
  out->Set("kind", o.kind);
  out->Set("size", o.size);
  if (o.mtime) out->Set("mtime", o.mtime);
  // An empty file still gets its "text" key; the key is missing only for kinds that carry no text.
  if (o.text) {
    out->Set("text", *o.text);
    out->Set("cut", o.cut);
  }
  if (!o.ticket.empty()) out->Set("ticket", o.ticket);
  if (!o.mime.empty()) out->Set("mime", o.mime);
  if (!o.page.empty()) out->Set("page", o.page);
  if (!o.navigation.empty()) out->Set("navigation", o.navigation);
  return out;
}

jsx::ObjectPtr ToJSON(const Stat& s) {
  return jsx::Obj({{"asked", s.asked}, {"path", s.path}, {"modified", s.modified}, {"size", s.size}});
}

// ---- the service's operations ----------------------------------------------------------

void Files::sweepLocked(std::chrono::system_clock::time_point now) {
  // The caller holds mu_ exclusively. A ticket expiring at exactly now stays, matching the
  // comparison in Claim.
  std::erase_if(tickets_, [now](const auto& kv) { return kv.second.expires < now; });
}

Got<Located> Files::Locate(const jsx::Value& asked, std::string_view workspace, const MentionSource& m) {
  return locate(asked, workspace, m, forbidden_, Purpose::kReveal, nullptr);
}

Got<Opened> Files::Open(const jsx::Value& asked, std::string_view workspace, std::string_view owner, bool local,
                        const MentionSource& m) {
  auto f = locate(asked, workspace, m, forbidden_, Purpose::kOpen, nullptr);
  if (!f) return std::unexpected(f.error());
  return openResolved(*f, workspace, owner, m, local, 0, "");
}

Got<Opened> Files::openResolved(const Located& f, std::string_view workspace, std::string_view owner,
                                const MentionSource& m, bool local, int64_t limit, std::string_view root) {
  // Zero asks for the default: 200 MiB locally or for video and audio, otherwise 50 MiB for
  // documents and 15 MiB for the rest.
  if (limit <= 0) {
    if (local || hasKind(f.path, {"video", "audio"})) limit = 200 * kMiB;
    else limit = hasKind(f.path, {"document"}) ? 50 * kMiB : 15 * kMiB;
  }
  if (f.size > limit) {
    // Rounded up, so a limit of 1.5 MiB is reported as 2 MB rather than 1.
    const int64_t mb = std::max<int64_t>(1, (limit + kMiB - 1) / kMiB);
    return std::unexpected(Fail{413, local ? fmt::format("文件超过 {} MB，无法在 Vesk 里查看", mb)
                                           : fmt::format("文件超过 {} MB，无法远程查看", mb)});
  }
  const int fd = reopenLocated(f, limit);
  if (fd < 0) return std::unexpected(Fail{403, "文件读不了"});
  const std::string head = readAt(fd, static_cast<size_t>(std::min<int64_t>(f.size, kHead)));
  Opened o{.name = baseOf(f.path), .path = f.path, .kind = kindOf(f.path, head), .size = f.size,
           .mtime = f.mtimeNs / 1'000'000};
  if (o.kind == "text" || o.kind == "markdown") {
    o.text = validUTF8(readAt(fd, static_cast<size_t>(std::min(f.size, kTextCut))));
    o.cut = f.size > kTextCut;
  }
  ::close(fd);
  // Leaves before a ticket is made: the text in this reply is all that is handed out of such a
  // file.
  if (environmentFile(f.path)) {
    o.environment = true;
    o.mime = "text/plain";
    return o;
  }
  // Workspace and mentions are kept because Claim has to put the same question to locate again
  // later.
  ticket t{.identity = f.identity, .limit = limit, .file = f.path, .kind = o.kind, .owner = std::string(owner),
           .workspace = std::string(workspace), .mentions = m, .pasted = isPastedDirect(forbidden_, f.path)};
  t.name = baseOf(f.path);
  t.type = mimeOf(f.path, o.kind);
  if (o.kind == "html") {
    // An uploaded page is confined to its own folder and marked isolated, whatever workspace or
    // root the caller gave.
    if (isUnderUploads(forbidden_, f.path)) {
      t.root = parentOf(f.path);
      t.isolated = true;
    } else {
      t.root = root.empty() ? pageRoot(f.path, workspace) : std::string(root);
    }
    t.navigation = randomToken();
    // Drops the root and its slash: /w/docs/a.html under /w becomes docs/a.html. The root "/"
    // already is the slash, so skipping one more would eat a letter.
    o.page = t.root == "/" ? f.path.substr(1) : f.path.substr(std::min(f.path.size(), t.root.size() + 1));
    o.navigation = t.navigation;
  }
  o.mime = t.type.substr(0, t.type.find(';'));
  {
    std::lock_guard lock(mu_);
    const auto now = now_();
    sweepLocked(now);
    t.expires = now + kTicketLife;
    // Opening counts as the first full check, so a claim within the next second may take the quick
    // way.
    t.checked = now;
    o.ticket = randomToken();
    tickets_[o.ticket] = std::move(t);
  }
  return o;
}

// Issues a ticket with no file behind it; Claim hands out the loader and has no path or identity
// to check.
Opened Files::Hold(std::function<Result<std::string>()> load, std::string mime, std::string owner) {
  Opened o{.name = "图片", .kind = "image", .mime = mime};
  std::lock_guard lock(mu_);
  const auto now = now_();
  sweepLocked(now);
  o.ticket = randomToken();
  tickets_[o.ticket] = ticket{.kind = "image", .owner = std::move(owner), .mime = std::move(mime),
                              .expires = now + kTicketLife, .load = std::move(load)};
  return o;
}

std::vector<Stat> Files::Stats(const jsx::Value& paths, std::string_view workspace, const MentionSource& m) {
  std::vector<Stat> out;
  const jsx::List* list = paths.AsList();
  if (!list) return out;
  // Loads the transcript at most once for the whole list, and not at all when no row needs a
  // mention.
  const MentionSource cached = m.Cache();
  PrivateRoots roots;
  struct Row {
    Stat stat;
    std::optional<std::pair<MentionScan::Query, MentionScan::Query>> need;
  };
  std::vector<Row> rows;
  MentionScan scan;
  bool scanning = false;
  // The cap counts entries looked at, refused ones included, not rows returned.
  for (size_t i = 0; i < list->size() && i < kMaxStats; ++i) {
    Need need;
    need.candidates.clear();
    auto f = locateCore((*list)[i], workspace, cached, forbidden_, Purpose::kOpen, &roots, &need);
    if (!f || environmentFile(f->path)) continue;
    Row row{.stat = {jsx::Str((*list)[i]), f->path, static_cast<double>(f->mtimeNs) / 1e6, f->size}};
    if (!need.candidates.empty()) {
      auto qa = scan.Absolute(need.candidates, &roots);
      auto qr = need.relative ? scan.Relative(need.askedText, need.full, need.workspace, need.realPath, &roots) : qa;
      row.need = std::make_pair(qa, qr);
      scanning = true;
    }
    rows.push_back(std::move(row));
  }
  // Runs after the loop has registered its queries; the rows are then filtered in the order asked.
  if (scanning) scan.Run(cached.Bytes());
  for (Row& r : rows)
    if (!r.need || scan.Mentioned(r.need->first) || scan.Mentioned(r.need->second)) out.push_back(std::move(r.stat));
  return out;
}

std::optional<Claimed> Files::Claim(std::string_view id, std::string_view owner) {
  const auto now = now_();
  // What the quick check needs, taken in one look-up; the rest of the
  // ticket only for the full one.
  Claimed out;
  std::chrono::system_clock::time_point checked;
  bool pasted = false;
  {
    std::shared_lock lock(mu_);
    auto it = tickets_.find(id);
    if (it == tickets_.end()) return std::nullopt;
    const ticket& k = it->second;
    // A wrong owner, an expired ticket and an unknown one get the same empty answer.
    if (k.expires < now || k.owner != owner) return std::nullopt;
    if (k.load) return Claimed{.Kind = k.kind, .Name = "图片", .Type = k.mime, .Load = k.load};
    out = Claimed{.identity = k.identity, .limit = k.limit, .File = k.file, .Kind = k.kind, .Name = k.name,
                  .Type = k.type, .Navigation = k.navigation};
    checked = k.checked;
    pasted = k.pasted;
  }
  if (!checkedLately(checked, pasted, now, &out)) {
    std::string workspace;
    MentionSource mentions;
    {
      // The ticket may have been swept or cleared since the first look-up. Its fields are copied
      // out so that locate can read disk and transcript without the lock.
      std::shared_lock lock(mu_);
      auto it = tickets_.find(id);
      if (it == tickets_.end()) return std::nullopt;
      workspace = it->second.workspace;
      mentions = it->second.mentions;
    }
    auto again = locate(jsx::Value(out.File), workspace, mentions, forbidden_, Purpose::kOpen, nullptr);
    // The same path must still lead to the same device and inode; a new file under the old name
    // ends the claim.
    if (!again || again->path != out.File || !(again->identity == out.identity)) return std::nullopt;
    std::lock_guard lock(mu_);
    // Looked up once more, since the lock was free during the check. A failed check does not get
    // here, so the next claim is checked in full again.
    if (auto it = tickets_.find(id); it != tickets_.end()) it->second.checked = now;
  }
  return out;
}

// A browser fetches one file many times under its ticket (ranges of a
// video, a picture shown again): the full checks run at most once a second
// per ticket. Between them the claim needs the same file at the same path:
// it opens the path following no link on it and checks it is that file with
// one link, and the reply reads that descriptor, so no other bytes can be
// served; a pasted file's right comes from the transcript and is asked
// every time.
bool Files::checkedLately(std::chrono::system_clock::time_point checked, bool pasted,
                          std::chrono::system_clock::time_point now, Claimed* out) const {
  constexpr auto kRecheck = std::chrono::seconds(1);
  // A clock set back would make the last check look recent for too long, so it leads to the full
  // check.
  if (pasted || now < checked || now - checked >= kRecheck) return false;
  osutil::UniqueFd fd = osutil::OpenNoLinks(out->File, O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (!fd || ::fstat(fd.Get(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_nlink != 1 ||
      !(FileID{st.st_dev, st.st_ino} == out->identity))
    return false;
  // Past its limit the file is still the same one, so the claim stands without a descriptor, and
  // OpenClaimed then fails on the limit.
  if (st.st_size <= out->limit) {
    out->fd = std::make_shared<osutil::UniqueFd>(std::move(fd));
    out->size = st.st_size;
    out->mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  }
  return true;
}

bool Files::StreamsInPlace(std::string_view id) {
  std::shared_lock lock(mu_);
  auto it = tickets_.find(id);
  // Judged from the ticket alone; owner and file are left to Claim.
  return it != tickets_.end() && !it->second.load && !it->second.pasted && it->second.kind != "html" &&
         it->second.expires >= now_();
}

void Files::ClearTickets() {
  std::lock_guard lock(mu_);
  // Claims already handed out keep their descriptor or loader.
  tickets_.clear();
}

}  // namespace vesk::files
