// The upload store: files attached to a session, kept in the session's
// folder under the data home's `uploads` until their keep period ends; the
// names they are stored under, their types, the caps and the sweep; and the
// paths a send may attach.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include <fmt/format.h>

#include "base/strings.h"
#include "config/files.h"
#include "devices/crypto.h"
#include "files/files.h"
#include "osutil/fileutil.h"

namespace vesk::files {
namespace {

// Both limits count code points of the decoded name, not bytes. The nine characters CommitUpload
// puts in front come on top of this one.
constexpr size_t kNameMax = 100;
// The dot is included, so a dot with fifteen characters after it is still an extension, while a
// dot with sixteen belongs to the base name.
constexpr size_t kExtMax = 16;
const Fail kRefusedName{415, "不支持上传该文件"};
const Fail kBadUpload{400, "上传内容无效，请重试"};
const Fail kBadDir{403, "上传目录状态异常"};


// ---- names, as code points ----

using Text = std::u32string;

// Never fails: a byte that starts no valid sequence becomes U+FFFD and decoding goes on at the
// next byte. "\xFF\xFE.txt" thus yields two U+FFFD and then ".txt". Since the result holds no
// surrogates, encode can write every value back.
Text decode(std::string_view s) {
  Text out;
  for (size_t i = 0; i < s.size();) {
    const auto b = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length: 0xE6 >> 4 is 14, so three bytes. A stray continuation byte
    // (0x80 to 0xBF) matches no case, gets 0 and is treated as invalid.
    size_t n = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    char32_t c = n == 1 ? b : n == 2 ? b & 0x1F : n == 3 ? b & 0x0F : b & 0x07;
    bool ok = n > 0 && i + n <= s.size();
    for (size_t k = 1; ok && k < n; ++k) {
      const auto x = static_cast<unsigned char>(s[i + k]);
      ok = (x & 0xC0) == 0x80;
      c = (c << 6) | (x & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are no UTF-8.
    static constexpr char32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the sequence length and read only while ok holds, so n is 1 to 4 here. C0
    // 80 decodes to 0, which is below 0x80, and is refused as an overlong form.
    if (ok && (c < kMin[n] || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF)) ok = false;
    out.push_back(ok ? c : U'\uFFFD');
    // After a failure only one byte is skipped, so a valid character right after a broken sequence
    // is not swallowed. A cut-off E6 8A gives two U+FFFD, one for each byte.
    i += ok ? n : 1;
  }
  return out;
}

std::string encode(const Text& t) {
  std::string out;
  for (char32_t c : t) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      // U+62A5 traced: >> 12 gives 6, so E6; the middle six bits give 0x0A, so 8A; the low six
      // give 0x25, so A5.
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

bool blank(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F || c == 0x3000;
}

Text trimBlanks(Text t) {
  while (!t.empty() && blank(t.front())) t.erase(t.begin());
  while (!t.empty() && blank(t.back())) t.pop_back();
  return t;
}

// Leading dots, trailing dots and spaces, then blanks at either end.
Text trimDots(Text t) {
  while (!t.empty() && t.front() == U'.') t.erase(t.begin());
  while (!t.empty() && (t.back() == U'.' || t.back() == U' ')) t.pop_back();
  return trimBlanks(std::move(t));
}

// An empty name passes, because ValidateAndSanitizeUploadName later replaces it with "file".
bool refusedName(const std::string& c) {
  return !c.empty() && (environmentFile(c) || protectedName(c) || isDOSReservedSegment(c));
}

// ---- folders ----

// A folder of the store: made owner-only when missing, and then as before
// a real folder, never a link.
std::optional<Fail> ensureRealDirAt(const std::string& path) {
  struct stat st {};
  // lstat reports a link as a link. With stat, a link to a folder would pass the S_ISDIR test
  // below and the store would write wherever it points.
  if (::lstat(path.c_str(), &st) != 0) {
    if (errno != ENOENT) return Fail{500, "无法访问上传目录"};
    if (!config::MakeDirs(path)) return Fail{500, "无法创建上传目录"};
    (void)config::ProtectPath(path);
    // The first lstat failed and left st unfilled, so the new folder is examined again. This also
    // catches something else having taken the path in the meantime.
    if (::lstat(path.c_str(), &st) != 0) return Fail{500, "无法访问上传目录"};
  }
  if (!S_ISDIR(st.st_mode)) return kBadDir;
  return std::nullopt;
}

// A folder that cannot be opened gives the same empty list as an empty one; `listed` tells the two
// apart for callers to whom that matters, such as the sweep. The whole listing is gathered before
// returning, so callers may delete entries while they loop over it.
std::vector<std::string> names(const std::string& dir, bool* listed = nullptr) {
  std::vector<std::string> out;
  DIR* d = ::opendir(dir.c_str());
  if (listed) *listed = d != nullptr;
  if (!d) return out;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") out.emplace_back(n);
  }
  ::closedir(d);
  return out;
}

// File times and clock times are both brought to whole nanoseconds since the epoch, so the sweep
// can compare them as plain integers.
int64_t mtimeNs(const struct stat& st) { return int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec; }
int64_t nsOf(std::chrono::system_clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
}

}  // namespace

// The variable is read anew on each call, so a change applies from the next sweep or commit.
// Blank, signed, non-numeric and zero values all fall back to a week.
std::chrono::seconds UploadKeep() {
  constexpr std::chrono::seconds kWeek{7 * 24 * 3600};
  const char* env = std::getenv("VESK_UPLOAD_KEEP");
  std::string_view v = env ? TrimSpace(env) : std::string_view();
  // Twelve digits at most: longer periods would overflow the time arithmetic.
  if (v.empty() || v.size() > 12 || v.find_first_not_of("0123456789") != std::string_view::npos) return kWeek;
  // The checks above leave one to twelve digits, so stoll can neither find a bad character nor go
  // out of range.
  const long long n = std::stoll(std::string(v));
  return n > 0 ? std::chrono::seconds(n) : kWeek;
}

// Expects the extension with its dot and returns empty for anything that is not one of these
// pictures. ".jpeg" and ".jpg" fold into one value, so that "photo.jpeg" with JPEG bytes does not
// count as a mismatch and keeps its name.
std::string canonicalImageExt(std::string_view e) {
  const std::string x = AsciiLower(e);
  if (x == ".jpg" || x == ".jpeg") return ".jpg";
  for (std::string_view k : {".png", ".gif", ".webp", ".bmp", ".avif", ".heic", ".heif"})
    if (x == k) return x;
  return {};
}

// Returns the lowercased "type/subtype" without parameters, or empty when the form is wrong. "
// Application/JSON ; q=1" becomes "application/json". A second slash fails too, since a slash is
// not among the characters a token may hold.
std::string sanitizeClientMIME(std::string_view type) {
  const std::string t = AsciiLower(TrimSpace(type.substr(0, type.find(';'))));
  auto token = [](std::string_view s) {
    if (s.empty() || s.size() > 64) return false;
    if (!std::islower(static_cast<unsigned char>(s[0])) && !std::isdigit(static_cast<unsigned char>(s[0]))) return false;
    for (char c : s)
      if (!std::islower(static_cast<unsigned char>(c)) && !std::isdigit(static_cast<unsigned char>(c)) &&
          std::string_view("!#$&^_.+-").find(c) == std::string_view::npos)
        return false;
    return true;
  };
  const size_t slash = t.find('/');
  if (slash == std::string::npos || !token(std::string_view(t).substr(0, slash)) ||
      !token(std::string_view(t).substr(slash + 1)))
    return {};
  return t;
}

// The sources are tried in a fixed order: picture bytes, the path's extension, the client's claim,
// then the content sniffer, with "application/octet-stream" as the last resort. isImage is true
// only when the bytes carry a picture signature, so an "x.png" holding plain words gets the MIME
// type image/png but isImage false.
UploadType DetectUploadMIME(std::string_view path, std::string_view head, std::string_view clientType) {
  if (auto [type, e] = SniffImageMIME(head); !type.empty()) return {type, true, "image"};
  UploadType out{.kind = kindOf(path, head)};
  // The extension claimed a picture but the bytes did not confirm it, so the kind is decided by
  // whether the head holds a NUL byte. SVG is exempt because it is text and has no signature to
  // find.
  if (out.kind == "image" && ext(path) != ".svg") out.kind = head.find('\0') == std::string_view::npos ? "text" : "other";
  out.mime = std::string(TrimSpace(extType(ext(path))));
  out.mime = std::string(TrimSpace(out.mime.substr(0, out.mime.find(';'))));
  if (out.mime.empty()) {
    std::string c = sanitizeClientMIME(clientType);
    // A client's picture claim is dropped, since the signature test at the top has already failed.
    // The sniffer below then gets its turn.
    if (!c.starts_with("image/")) out.mime = c;
  }
  if (out.mime.empty() && !head.empty()) {
    std::string s = SniffContent(head);
    s = std::string(TrimSpace(s.substr(0, s.find(';'))));
    if (!s.starts_with("image/")) out.mime = s;
  }
  if (out.mime.empty()) out.mime = "application/octet-stream";
  return out;
}

// Turns a client's file name into the one to store, or refuses it. `sniffed` is the extension
// found from the bytes, dot included, or empty. The refusal tests run three times, because
// trimming and changing the extension can each alter what the name matches.
Got<std::string> ValidateAndSanitizeUploadName(std::string_view n, std::string_view sniffed) {
  // 1-2. No ".." anywhere; only the last element of a path counts.
  for (size_t i = 0; i <= n.size();) {
    size_t j = n.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = n.size();
    // Blanks are trimmed before the comparison, so "a/ .. /b.txt" is refused as well. Both slash
    // kinds separate elements whatever the platform, and a name such as "a..b" passes.
    if (encode(trimBlanks(decode(n.substr(i, j - i)))) == "..") return std::unexpected(Fail{400, "文件名无效"});
    i = j + 1;
  }
  std::string_view last = n;
  if (size_t at = n.find_last_of("/\\"); at != std::string_view::npos) {
    last = n.substr(at + 1);
  } else if (n.size() >= 2 && std::isalpha(static_cast<unsigned char>(n[0])) && static_cast<unsigned char>(n[0]) < 0x80 &&
             n[1] == ':') {
    // Handles a drive prefix with no separator after it: "C:c.txt" becomes "c.txt". "ab:c.txt" is
    // no drive form, keeps its colon and is refused by the next test.
    last = n.substr(2);
  }
  if (last.find(':') != std::string_view::npos) return std::unexpected(kRefusedName);
  // 4. Control characters and direction marks (which can make
  // "invoice\u202Etxt.exe" read as another name).
  Text t;
  for (char32_t c : decode(last)) {
    const bool mark = c == 0x061C || c == 0x200E || c == 0x200F || (c >= 0x202A && c <= 0x202E) ||
                      (c >= 0x2066 && c <= 0x2069);
    if (c > 0x1F && c != 0x7F && !mark) t.push_back(c);
  }
  t = trimBlanks(std::move(t));
  // Must come before trimDots, which would turn ".env" into the harmless-looking "env".
  if (refusedName(encode(t))) return std::unexpected(kRefusedName);
  t = trimDots(std::move(t));
  for (char32_t& c : t)
    if (std::u32string_view(U"\"*/:<>?\\|").find(c) != std::u32string_view::npos) c = U'_';
  // The first pass ends by trimming blanks, which can bring a new dot to the front: ". .x" becomes
  // ".x" there and "x" here.
  t = trimDots(std::move(t));
  // Tested again because trimming can produce a refused name, as when "id_rsa." loses its dot.
  if (refusedName(encode(t))) return std::unexpected(kRefusedName);
  const Text x = decode(sniffed);
  if (!t.empty()) {
    Text e;
    if (size_t dot = t.rfind(U'.'); dot != Text::npos) e = t.substr(dot);
    // A name that is all extension, or whose extension is too long, is treated as having none, so
    // the whole of it becomes the base.
    if (e.size() == t.size() || e.size() > kExtMax) e.clear();
    Text base = t.substr(0, t.size() - e.size());
    if (base.empty()) base = U"file";
    Text use = e;
    if (x.empty()) {
      use = e;
    } else if (e.empty()) {
      use = x;
    } else {
      const std::string ce = canonicalImageExt(encode(e)), cx = canonicalImageExt(encode(x));
      // The extension is replaced only when both are known picture types and they differ:
      // "photo.jpg" with PNG bytes becomes "photo.png". "notes.txt" keeps its extension, as ".txt"
      // has no canonical picture form.
      if (!ce.empty() && !cx.empty() && ce != cx) use = x;
    }
    if (base.size() + use.size() > kNameMax) {
      // Only the base is shortened, so the extension survives. 150 letters plus ".txt" make 154
      // code points, and the base is cut to 100 - 4 = 96.
      base.resize(std::max<size_t>(1, kNameMax > use.size() ? kNameMax - use.size() : 1));
      while (!base.empty() && (base.back() == U'.' || base.back() == U' ')) base.pop_back();
      if (base.empty()) base = U"file";
    }
    t = base + use;
  }
  if (t.empty()) t = U"file";
  // Serves the fallback name: an empty name with PNG bytes ends up as "file.png".
  if (t.find(U'.') == Text::npos && !x.empty()) t += x;
  const std::string c = encode(t);
  // The eight zeros and the dash have the shape of the prefix CommitUpload adds, so a name that is
  // protected only in its stored form is refused here too.
  if (environmentFile(c) || protectedName(c) || protectedName("00000000-" + c) || isDOSReservedSegment(c))
    return std::unexpected(kRefusedName);
  return c;
}

// Adds up file sizes straight from disk on every call; no running total is kept that could drift.
// It looks at files in the root and one folder level below, and passes over links and `.tmp`.
// Files directly in the root count for the host but for no session.
UploadUsage scanUploadUsage(const std::string& root, std::string_view session) {
  UploadUsage u;
  for (const std::string& name : names(root)) {
    if (name == ".tmp") continue;
    const std::string p = root + "/" + name;
    struct stat e {};
    if (::lstat(p.c_str(), &e) != 0 || S_ISLNK(e.st_mode)) continue;
    if (S_ISREG(e.st_mode)) u.host += e.st_size;
    if (!S_ISDIR(e.st_mode)) continue;
    // Folder names match the session without regard to ASCII case, the same rule ensureUploadDirs
    // applies.
    const bool own = AsciiEqualFold(name, session);
    for (const std::string& f : names(p)) {
      struct stat fe {};
      if (::lstat((p + "/" + f).c_str(), &fe) != 0 || !S_ISREG(fe.st_mode)) continue;
      u.host += fe.st_size;
      if (own) u.session += fe.st_size;
    }
  }
  return u;
}

jsx::ObjectPtr ToJSON(const UploadResult& u) {
  auto out = jsx::Obj({{"path", u.path},
                       {"name", u.name},
                       {"size", u.size},
                       {"mime", u.mime},
                       {"isImage", u.isImage},
                       {"kind", u.kind},
                       {"expiresAt", u.expiresAt}});
  if (!u.ticket.empty()) out->Set("ticket", u.ticket);
  if (!u.thumb.empty()) out->Set("thumb", u.thumb);
  if (!u.original.empty()) out->Set("original", u.original);
  return out;
}

// Returns the resolved root and the resolved folder under it, creating either when missing; with
// an empty `sub` both are the root. The session ID should be checked before it gets here, as the
// public methods do with ValidUploadSessionID.
Got<std::pair<std::string, std::string>> Files::ensureUploadDirs(std::string_view sub) {
  if (home_.empty()) return std::unexpected(Fail{500, "上传目录未初始化"});
  const std::string root = joinPath(home_, "uploads");
  if (auto fail = ensureRealDirAt(root)) return std::unexpected(*fail);
  const std::string realRoot = real(root);
  if (realRoot.empty()) return std::unexpected(Fail{500, "无法解析上传目录"});
  if (sub.empty()) return std::pair{realRoot, realRoot};
  const std::string dir = joinPath(realRoot, sub);
  if (auto fail = ensureRealDirAt(dir)) return std::unexpected(*fail);
  const std::string realDir = real(dir);
  // Resolving must lead to a direct child of the root with the same name. Anything else means the
  // path was redirected, and nothing may be written there.
  if (realDir.empty() || parentOf(realDir) != realRoot || !AsciiEqualFold(baseOf(realDir), sub))
    return std::unexpected(kBadDir);
  return std::pair{realRoot, realDir};
}

// On success the caller owns both the open descriptor and the file. The file lies in the store's
// own `.tmp`, which the caps do not count and the sweep clears after an hour.
Got<TempFile> Files::NewUploadTempFile(std::string_view suffix) {
  auto dirs = ensureUploadDirs(".tmp");
  if (!dirs) return std::unexpected(dirs.error());
  for (int i = 0; i < 16; ++i) {
    const std::string path = dirs->second + "/" + devices::RandomHex(8) + std::string(suffix.empty() ? ".part" : suffix);
    // O_EXCL guarantees a new file, so an existing one is never opened or cut short. Only a name
    // clash is worth another try; any other error ends the loop.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) return TempFile{fd, path};
    if (errno != EEXIST) break;
  }
  return std::unexpected(Fail{500, "无法创建上传临时文件"});
}

// The caller must hold uploadMu_. Session folders may vanish here, so a folder obtained from
// ensureUploadDirs before the call has to be obtained again afterwards.
void Files::cleanExpiredUploadsLocked(std::chrono::system_clock::time_point now) {
  // Set before any early return, so the five-minute interval in uploadRoomLocked counts attempts,
  // not only sweeps that found something.
  lastUploadClean_ = now;
  if (home_.empty()) return;
  const std::string root = joinPath(home_, "uploads");
  struct stat st {};
  if (::lstat(root.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  // Temporary files have their own fixed limit of one hour, whatever the keep period is.
  const int64_t keepCut = nsOf(now - UploadKeep()), tmpCut = nsOf(now - std::chrono::hours(1));
  // Regular files directly in `dir` older than `cut`; whether any entry is left.
  auto sweepDir = [](const std::string& dir, int64_t cut) {
    bool left = false;
    for (const std::string& name : names(dir)) {
      const std::string p = dir + "/" + name;
      struct stat f {};
      // An entry counts as gone only if the unlink worked. Links, subfolders, newer files and
      // failed deletions all leave the folder in use.
      if (::lstat(p.c_str(), &f) == 0 && S_ISREG(f.st_mode) && mtimeNs(f) < cut && ::unlink(p.c_str()) == 0) continue;
      left = true;
    }
    return left;
  };
  for (const std::string& name : names(root)) {
    const std::string p = root + "/" + name;
    struct stat e {};
    if (::lstat(p.c_str(), &e) != 0 || S_ISLNK(e.st_mode)) continue;
    if (name == ".tmp") {
      // The result is ignored on purpose of the layout: `.tmp` itself stays even when it is empty.
      if (S_ISDIR(e.st_mode)) sweepDir(p, tmpCut);
    } else if (S_ISREG(e.st_mode)) {
      if (mtimeNs(e) < keepCut) ::unlink(p.c_str());
    } else if (S_ISDIR(e.st_mode)) {
      bool listed = false;
      names(p, &listed);
      if (!listed) continue;  // cannot be listed: left alone
      // rmdir refuses a folder that is not empty, so a file that appeared after the listing is not
      // lost.
      if (!sweepDir(p, keepCut)) ::rmdir(p.c_str());
    }
  }
}

int Files::RemoveUploadTemps() {
  std::lock_guard lock(uploadMu_);
  if (home_.empty()) return 0;
  return config::RemoveUnheld(joinPath(joinPath(home_, "uploads"), ".tmp"), [](std::string_view) { return true; });
}

// For callers that do not hold uploadMu_. uploadRoomLocked already runs under it and calls the
// locked form directly.
void Files::CleanExpiredUploads() {
  std::lock_guard lock(uploadMu_);
  cleanExpiredUploadsLocked(now_());
}

// The caller must hold uploadMu_. `size` is charged against both caps, while `pending` is the part
// still to be written to disk and is taken off the free space. A check before the transfer passes
// the size for both; a commit passes 0, because its bytes already lie in the temporary file.
Got<std::pair<std::string, std::string>> Files::uploadRoomLocked(std::string_view sid, int64_t size, int64_t pending,
                                                                 std::chrono::system_clock::time_point now) {
  auto dirs = ensureUploadDirs(sid);
  if (!dirs) return std::unexpected(dirs.error());
  bool swept = false;
  if (now - lastUploadClean_ >= std::chrono::minutes(5)) {
    cleanExpiredUploadsLocked(now);
    swept = true;
    // The sweep removes empty session folders, including one the first call has just made, so the
    // folder is created again.
    if (dirs = ensureUploadDirs(sid); !dirs) return std::unexpected(dirs.error());
  }
  UploadUsage used = scanUploadUsage(dirs->first, sid);
  // A cap is about to refuse, so expired files get one chance to make room, even within the five
  // minutes. After a sweep in this same call a second one would free nothing.
  if (!swept && (size + used.session > uploadCaps_.session || size + used.host > uploadCaps_.host)) {
    cleanExpiredUploadsLocked(now);
    if (dirs = ensureUploadDirs(sid); !dirs) return std::unexpected(dirs.error());
    used = scanUploadUsage(dirs->first, sid);
  }
  // A total equal to the cap still fits: 180 MiB used plus 20 MiB passes a cap of 200 MiB.
  if (size + used.session > uploadCaps_.session) return std::unexpected(Fail{507, "当前会话上传空间已达上限，请清理后重试"});
  const Fail full{507, "主机上传空间不足，请清理后重试"};
  if (size + used.host > uploadCaps_.host) return std::unexpected(full);
  // A failed query does not block.
  if (int64_t free = diskFreeBytes(dirs->second); free >= 0 && free - pending < uploadCaps_.freeFloor)
    return std::unexpected(full);
  return dirs;
}

// An early answer that reserves nothing: other uploads may take the room afterwards, so
// CommitUpload checks again. Sizes below one are raised to one byte, so a full store refuses those
// as well.
std::optional<Fail> Files::CheckUploadRoom(std::string_view sid, int64_t size) {
  if (!ValidUploadSessionID(sid)) return kBadUpload;
  std::lock_guard lock(uploadMu_);
  auto dirs = uploadRoomLocked(sid, std::max<int64_t>(size, 1), std::max<int64_t>(size, 1), now_());
  if (!dirs) return dirs.error();
  return std::nullopt;
}

// Moves a finished temporary file into the session's folder and describes it. On success the
// temporary path is gone; on each refusal the file stays and remains the caller's to remove. A
// `limit` of zero or less means no size limit. `head` is the start of the content, and the type is
// judged from it without reading the file again.
Got<UploadResult> Files::CommitUpload(std::string_view sid, std::string_view clientName, const std::string& tempPath,
                                      int64_t size, int64_t limit, std::string_view head,
                                      std::string_view clientType, std::string_view original) {
  if (!ValidUploadSessionID(sid)) return std::unexpected(kBadUpload);
  const Fail empty{400, "不能发送空文件"};
  // The limit is rounded up to whole units for the message, so 1.5 MiB reads as 2 and 50 MiB stays
  // 50.
  const Fail tooBig{413, fmt::format("文件超过 {} MB，无法上传", std::max<int64_t>(1, (limit + (1 << 20) - 1) >> 20))};
  if (size <= 0) return std::unexpected(empty);
  if (limit > 0 && size > limit) return std::unexpected(tooBig);
  auto name = ValidateAndSanitizeUploadName(clientName, SniffImageMIME(head).second);
  if (!name) return std::unexpected(name.error());
  struct stat st {};
  if (::lstat(tempPath.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(kBadUpload);
  // The size on disk wins over the one the caller gave, so the empty and too-big tests are
  // repeated for it.
  if (st.st_size != size) {
    size = st.st_size;
    if (size < 1) return std::unexpected(empty);
    if (limit > 0 && size > limit) return std::unexpected(tooBig);
  }

  // Held from the room check to the rename, so two commits cannot both count the same free room.
  std::lock_guard lock(uploadMu_);
  const auto now = now_();
  auto dirs = uploadRoomLocked(sid, size, 0, now);
  if (!dirs) return std::unexpected(dirs.error());

  std::string stored;
  for (int i = 0; i < 16 && stored.empty(); ++i) {
    const std::string p = dirs->second + "/" + devices::RandomHex(4) + "-" + *name;
    // Creates an empty file that reserves the name; the rename below then replaces it. A clash
    // with an existing name leads to a new random prefix, up to sixteen tries.
    const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
      ::close(fd);
      stored = p;
    } else if (errno != EEXIST) {
      break;
    }
  }
  const Fail notSaved{500, "文件保存失败"};
  if (stored.empty()) return std::unexpected(notSaved);
  if (!config::AtomicRename(tempPath, stored)) {
    ::unlink(stored.c_str());
    return std::unexpected(notSaved);
  }
  (void)config::ProtectPath(stored);
  std::string path = real(stored);
  if (path.empty()) path = stored;
  // Uses the stored path, so the type follows the corrected extension and not the one the client
  // sent.
  const UploadType type = DetectUploadMIME(path, head.substr(0, 512), clientType);
  return UploadResult{.path = path,
                      .name = *name,
                      .size = size,
                      .mime = type.mime,
                      .isImage = type.isImage,
                      .kind = type.kind,
                      .expiresAt = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       (now + UploadKeep()).time_since_epoch()).count(),
                      .original = original == "0" || original == "1" ? std::string(original) : std::string()};
}

// Every refusal gives the same error, so the answer does not reveal whether a path is missing,
// private or of the wrong kind. A file passes when it is the session's own upload, a pasted file
// or inside the workspace, and no other rule excludes it.
Got<Located> Files::LocateUploadOrWorkspace(std::string_view sid, std::string_view workspace, std::string_view path) {
  const Fail refused{403, "附件路径无效"};
  const std::string asked = expandTildePath(TrimSpace(path));
  if (asked.empty() || asked.front() != '/' || asked.find('\0') != std::string::npos || !validateAsked(asked))
    return std::unexpected(refused);
  const std::string r = real(asked);
  if (r.empty() || !validateResolved(r)) return std::unexpected(refused);
  struct stat st {};
  if (::stat(r.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::unexpected(refused);
  struct stat lst {};
  // Only the last element is tested for being a link, since lstat follows links in the folders
  // above it. A failed lstat counts as a link, the stricter reading.
  const bool linked = ::lstat(asked.c_str(), &lst) != 0 || S_ISLNK(lst.st_mode);
  const bool own = !linked && isOwnUpload(forbidden_, r, sid);
  const bool pasted = !linked && isPastedDirect(forbidden_, r);
  // Both spellings are tested: a harmless name may link to a protected file, and a protected name
  // may resolve to a harmless one.
  for (const std::string& p : {asked, r})
    if (environmentFile(p) || protectedName(p) || inForbidden(forbidden_, p, sid)) return std::unexpected(refused);
  if (linked && isUnderUploads(forbidden_, r)) return std::unexpected(refused);
  PrivateRoots roots;
  // The session's own uploads and pasted files skip the private-folder test, as their places have
  // been recognised above. For other files both the asked and the resolved path must pass.
  if (!own && !pasted && (privateFor(asked, "", &roots) || (r != asked && privateFor(r, "", &roots))))
    return std::unexpected(refused);
  bool inWorkspace = false;
  // The workspace is resolved before the comparison, because `r` is resolved too; a workspace
  // reached through a link would otherwise never contain its own files.
  if (const std::string ws = expandTildePath(TrimSpace(workspace)); !ws.empty() && eligible(ws, &roots))
    if (const std::string wr = real(ws); !wr.empty()) inWorkspace = inside(wr, r);
  // A file with two or more hard links has another name that may lie outside the permitted places,
  // and no path test can see it.
  if (!(own || pasted || inWorkspace) || st.st_nlink >= 2) return std::unexpected(refused);
  // Device and inode identify the very file that was judged, which the path alone cannot do.
  return Located{.path = r, .identity = {st.st_dev, st.st_ino}, .size = st.st_size, .mtimeNs = mtimeNs(st)};
}

}  // namespace vesk::files
