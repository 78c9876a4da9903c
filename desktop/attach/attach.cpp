/*
 * Describes local files as JSON entries with thumbnails, and later reads their contents back in
 * pieces, but only for files it has been told about. `FileEntryJson` records regular files through
 * `AllowAttachPath` in a set shared by the whole process. `AllowedPicture` and `ReadAttachPiece`
 * then accept a path if it is in that set or lies directly in the pasted folder. Both sides of
 * that comparison use the name the kernel reports for an open descriptor, so different spellings
 * of one path meet. This is why files are opened first and judged afterwards.
 */
#include "attach/attach.h"

#include <fcntl.h>
#include <gdk-pixbuf/gdk-pixbuf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <set>

#include "core/env.h"
#include "files/paste.h"

namespace vesk::desktop::attach {
namespace {

constexpr std::string_view kUnauthorized = "未授权的附件路径";
constexpr std::string_view kReadFailed = "附件读取失败";

// Every file handed over this run, by final path; only grows.
struct Allowed {
  std::mutex mu;
  std::set<std::string> paths;  // guarded by mu
};
Allowed& AllowedAttachPaths() {
  // Allocated on first use and deliberately left undestroyed: a worker still running at exit can
  // lock the mutex without meeting a dead object.
  static Allowed* allowed = new Allowed;
  return *allowed;
}
// Compares text exactly, so callers must pass a name from `FinalPathName`, not a path as the user
// typed it.
bool IsAllowed(const std::string& finalPath) {
  Allowed& a = AllowedAttachPaths();
  std::lock_guard lock(a.mu);
  return a.paths.contains(finalPath);
}

// Sole owner of a descriptor. Copying is disabled because two owners would close the same number
// twice, and the second close could hit a file opened in between.
struct Fd {
  int fd = -1;
  explicit Fd(int f) : fd(f) {}
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
};

// The system calls stop at the first NUL, so a path containing one would be opened as a shorter
// path than the one checked.
bool HasNul(std::string_view s) { return s.find('\0') != std::string_view::npos; }

// The folder part of a path: before its last component, trailing
// separators removed ("/" stays "/").
std::string ParentOf(std::string_view path) {
  // "/a/b//" is first cut to "/a/b" and gives "/a"; "/a" gives "/", and a name without any
  // separator gives an empty string.
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  size_t slash = path.substr(0, end).find_last_of('/');
  if (slash == std::string_view::npos) return {};
  size_t cut = slash;
  while (cut > 0 && path[cut - 1] == '/') --cut;
  return cut == 0 ? std::string("/") : std::string(path.substr(0, cut));
}

struct GObjectUnref {
  void operator()(void* p) const { g_object_unref(p); }
};
using Pixbuf = std::unique_ptr<GdkPixbuf, GObjectUnref>;

// Every pixel on white, as a three-channel picture.
Pixbuf FlattenOnWhite(GdkPixbuf* src) {
  int w = gdk_pixbuf_get_width(src), h = gdk_pixbuf_get_height(src);
  int channels = gdk_pixbuf_get_n_channels(src);
  bool alpha = gdk_pixbuf_get_has_alpha(src);
  // The loop below reads one byte per sample and three colours per pixel, so any other layout is
  // refused.
  if (gdk_pixbuf_get_bits_per_sample(src) != 8 || channels < 3) return nullptr;
  Pixbuf out(gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, w, h));
  if (!out) return nullptr;
  // Rows can be padded, so each row start is computed from the stride, not from width times
  // channels. The `size_t` cast keeps that product from overflowing an int in large pictures.
  int srcStride = gdk_pixbuf_get_rowstride(src), outStride = gdk_pixbuf_get_rowstride(out.get());
  const guchar* s = gdk_pixbuf_read_pixels(src);
  guchar* d = gdk_pixbuf_get_pixels(out.get());
  for (int y = 0; y < h; ++y) {
    const guchar* sp = s + static_cast<size_t>(y) * srcStride;
    guchar* dp = d + static_cast<size_t>(y) * outStride;
    for (int x = 0; x < w; ++x, sp += channels, dp += 3) {
      // The fourth byte exists only in pictures with alpha. Without it, reading `sp[3]` would take
      // the next pixel's first byte or run past the end.
      uint8_t a = alpha ? sp[3] : 255;
      for (int c = 0; c < 3; ++c) dp[c] = alpha ? OnWhite(sp[c], a) : sp[c];
    }
  }
  return out;
}

}  // namespace

// Keeps the proportions and never enlarges. For 4000 by 3000 and a limit of 1000 the factor is
// 0.25, giving 1000 by 750.
std::pair<uint32_t, uint32_t> ThumbnailSize(uint32_t w, uint32_t h, uint32_t longestSide) {
  uint32_t longer = std::max(w, h);
  if (longer <= longestSide) return {w, h};
  double s = static_cast<double>(longestSide) / longer;
  auto scale = [&](uint32_t v) {
    // Very narrow pictures would round to nothing: 10000 by 2 at a limit of 100 gives 0.02, which
    // is raised to 1 because a picture needs both sides.
    return std::max<uint32_t>(1, static_cast<uint32_t>(std::llround(v * s)));
  };
  return {scale(w), scale(h)};
}

std::optional<std::string> MakeJpegThumbnail(const std::string& pathText, uint32_t longestSide,
                                             float quality) {
  // Only a regular file, opened without waiting: a FIFO or a device named
  // like a picture would hold the worker in open() or read() for ever. The
  // decoder then reads that same file through the descriptor's name.
  if (pathText.empty() || HasNul(pathText)) return std::nullopt;
  Fd f(::open(pathText.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (f.fd < 0 || ::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // This name works only while `f` is open, so `f` has to outlive both the header check and the
  // decoding.
  const std::string path = "/proc/self/fd/" + std::to_string(f.fd);
  // The header alone tells the size, before anything is decoded.
  int w = 0, h = 0;
  if (!gdk_pixbuf_get_file_info(path.c_str(), &w, &h) || w <= 0 || h <= 0) return std::nullopt;
  // Widened before multiplying, since the product of two ints can overflow. The limit bounds the
  // work and memory that a small file declaring huge dimensions could demand.
  if (static_cast<uint64_t>(w) * static_cast<uint64_t>(h) > kMaxPicturePixels) return std::nullopt;
  auto [tw, th] = ThumbnailSize(static_cast<uint32_t>(w), static_cast<uint32_t>(h), longestSide);
  GError* err = nullptr;
  // Decoding at the target size lets the JPEG loader skip most of the work;
  // an animation gives its first frame. No orientation tag is applied.
  Pixbuf scaled(gdk_pixbuf_new_from_file_at_scale(path.c_str(), static_cast<int>(tw),
                                                  static_cast<int>(th), FALSE, &err));
  if (err) g_error_free(err);
  if (!scaled) return std::nullopt;
  // A loader may treat the requested size as a hint, so the result is measured and rescaled if it
  // differs.
  if (gdk_pixbuf_get_width(scaled.get()) != static_cast<int>(tw) ||
      gdk_pixbuf_get_height(scaled.get()) != static_cast<int>(th)) {
    scaled.reset(gdk_pixbuf_scale_simple(scaled.get(), static_cast<int>(tw), static_cast<int>(th),
                                         GDK_INTERP_HYPER));
    if (!scaled) return std::nullopt;
  }
  Pixbuf flat = FlattenOnWhite(scaled.get());
  if (!flat) return std::nullopt;
  // `quality` is a fraction while the JPEG writer expects a whole percentage as text: 0.8 becomes
  // "80", and values outside the range are held to 1 and 100.
  std::string q = std::to_string(std::clamp(static_cast<int>(std::lround(quality * 100)), 1, 100));
  gchar* buf = nullptr;
  gsize len = 0;
  // The old error was freed but the pointer still holds its address; GLib requires it to be null
  // before the next call.
  err = nullptr;
  bool saved = gdk_pixbuf_save_to_buffer(flat.get(), &buf, &len, "jpeg", &err, "quality", q.c_str(),
                                         nullptr);
  if (err) g_error_free(err);
  if (!saved || !buf || len == 0) {
    g_free(buf);
    return std::nullopt;
  }
  std::string url = "data:image/jpeg;base64," + Base64Encode(std::string_view(buf, len));
  g_free(buf);
  return url;
}

std::optional<std::string> FinalPathName(int fd) {
  std::string link = "/proc/self/fd/" + std::to_string(fd);
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // `readlink` cuts a long name without reporting it. A completely filled buffer may therefore
  // hold only part of the path and is treated as a failure.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  // A removed file's link names no path anyone can reach.
  if (buf.empty() || buf[0] != '/') return std::nullopt;
  return buf;
}

std::optional<FinalPath> ResolveFinalPath(const std::string& path) {
  if (path.empty() || HasNul(path)) return std::nullopt;
  // `O_PATH` needs no read permission on the file and does not wait on a FIFO. Links are followed,
  // so the name returned is that of the target.
  Fd f(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (f.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return std::nullopt;
  auto name = FinalPathName(f.fd);
  if (!name) return std::nullopt;
  return FinalPath{.path = std::move(*name), .dir = S_ISDIR(st.st_mode), .links = st.st_nlink};
}

bool InPastedFolder(const std::string& finalPath, uint64_t links) {
  // A link count above 1 means the same file also has a name elsewhere, so lying in the folder
  // does not show that it belongs there.
  if (links != 1) return false;
  // The folder is resolved as well, so that a link in the data directory's own path does not spoil
  // the comparison. Only direct children match; a file in a subfolder has a different parent.
  auto pasted = ResolveFinalPath(files::pastedDir(DataDirectory()));
  if (!pasted || !pasted->dir) return false;
  return ParentOf(finalPath) == pasted->path;
}

bool IsImageExtension(std::string_view path) {
  std::string_view name = path.substr(path.find_last_of('/') == std::string_view::npos
                                          ? 0
                                          : path.find_last_of('/') + 1);
  size_t dot = name.find_last_of('.');
  // A leading dot marks a hidden file, not an extension, so ".png" is no picture while "a.PNG" is.
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string ext = AsciiLower(name.substr(dot));
  for (std::string_view e : {".png", ".jpg", ".jpeg", ".gif", ".webp"})
    if (ext == e) return true;
  return false;
}

std::string ExpandHomePath(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  const char* home = std::getenv("HOME");
  size_t len = home ? std::strlen(home) : 0;
  // Without a usable HOME the path comes back unchanged, tilde included.
  if (len == 0 || len >= PATH_MAX) return std::string(path);
  std::string h(home);
  if (path == "~") return h;
  std::string_view rest = path.substr(2);
  // "~//tmp/a" leaves "/tmp/a", which is already absolute and is returned without the home folder
  // in front.
  if (rest.starts_with('/')) return std::string(rest);
  if (!h.ends_with('/')) h += '/';
  return h + std::string(rest);
}

std::string EntryName(std::string_view path) {
  size_t slash = path.find_last_of('/');
  std::string_view last = slash == std::string_view::npos ? path : path.substr(slash + 1);
  // A path ending in a separator has no last component, so the whole path serves as the name; "/"
  // stays "/".
  return std::string(last.empty() ? path : last);
}

// Refusals are silent: the path simply stays out of the set, and a later read of it is turned
// down.
void AllowAttachPath(const std::string& path) {
  if (path.empty() || HasNul(path)) return;
  // O_PATH with O_NOFOLLOW opens a link itself, which is then no regular file.
  Fd f(::open(path.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (f.fd < 0) return;
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return;
  auto name = FinalPathName(f.fd);
  if (!name) return;
  Allowed& a = AllowedAttachPaths();
  std::lock_guard lock(a.mu);
  a.paths.insert(std::move(*name));
}

// Linux file names are arbitrary bytes, while JSON text has to be valid UTF-8.
bool NamablePath(std::string_view path) {
  return g_utf8_validate(path.data(), static_cast<gssize>(path.size()), nullptr);
}

std::string FileEntryJson(const std::vector<std::string>& paths) {
  JsonArray entries;
  for (const std::string& p : paths) {
    // Unusable or vanished paths are skipped, so the result can be shorter than the input and must
    // be matched by `path`, not by index.
    if (p.empty() || HasNul(p) || !NamablePath(p)) continue;
    struct stat st {};
    if (::stat(p.c_str(), &st) != 0) continue;
    bool dir = S_ISDIR(st.st_mode);
    JsonObject e;
    e["path"] = JsonValue(p);
    e["name"] = JsonValue(EntryName(p));
    e["dir"] = JsonValue(dir);
    if (!dir) {
      // `stat` above follows links but `AllowAttachPath` does not, so a link to a file is listed
      // without being recorded for reading.
      AllowAttachPath(p);
      if (S_ISREG(st.st_mode) && IsImageExtension(p)) {
        // A picture that cannot be decoded keeps its entry and only lacks `thumb`.
        if (auto thumb = MakeJpegThumbnail(p, kThumbSide, kThumbQuality)) e["thumb"] = JsonValue(*thumb);
      }
    }
    entries.emplace_back(std::move(e));
  }
  return ToJsonText(JsonValue(std::move(entries)));
}

std::optional<std::string> AllowedPicture(const std::string& path) {
  auto fin = ResolveFinalPath(path);
  // The extension is checked on the resolved name, so a link called "a.png" that points to a text
  // file is refused.
  if (!fin || fin->dir || !IsImageExtension(fin->path)) return std::nullopt;
  if (IsAllowed(fin->path) || InPastedFolder(fin->path, fin->links)) return fin->path;
  return std::nullopt;
}

std::optional<std::string> AttachPicture(std::string_view path) {
  auto fin = AllowedPicture(std::string(path));
  if (!fin) return std::nullopt;
  return MakeJpegThumbnail(*fin, kPictureSide, kPictureQuality);
}

// Zero or a negative length asks for the default piece, and larger requests are cut to the maximum
// without an error.
int64_t AttachPieceBytes(int64_t length) { return std::min(length > 0 ? length : kDefaultPiece, kLargestPiece); }

std::expected<AttachPiece, std::string> ReadAttachPiece(std::string_view pathText, int64_t offset, int64_t length,
                                                         int64_t maxBytes) {
  auto refuse = [](std::string_view text) { return std::unexpected(std::string(text)); };
  std::string path(pathText);
  if (path.empty() || HasNul(path)) return refuse(kUnauthorized);
  // Not through a link, and a FIFO must not hold the worker in open().
  Fd f(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (f.fd < 0) return refuse(kUnauthorized);
  struct stat st {};
  if (::fstat(f.fd, &st) != 0 || !S_ISREG(st.st_mode)) return refuse(kUnauthorized);
  auto fin = FinalPathName(f.fd);
  if (!fin) return refuse(kUnauthorized);
  // The check uses the descriptor that is read below, so replacing the path in the meantime cannot
  // swap in another file. Every refusal so far gives the same text, which does not reveal whether
  // the path exists.
  if (!IsAllowed(*fin) && !InPastedFolder(*fin, st.st_nlink)) return refuse(kUnauthorized);
  int64_t size = st.st_size;
  if (size < 1) return refuse("不能发送空文件");
  if (maxBytes > 0 && size > maxBytes) {
    // Rounds up to whole megabytes: a limit of 1048576 bytes reads as 1 MB, and one byte more as 2
    // MB.
    int64_t n = (maxBytes - 1) / (1 << 20) + 1;
    return refuse("文件超过 " + std::to_string(n) + " MB，无法上传");
  }
  // An offset equal to the size is an error, not an empty piece, so callers have to stop once
  // `eof` is set.
  if (offset < 0 || offset >= size) return refuse(kReadFailed);
  AttachPiece piece;
  piece.bytes.resize(static_cast<size_t>(std::min(AttachPieceBytes(length), size - offset)));
  ssize_t got = ::pread(f.fd, piece.bytes.data(), piece.bytes.size(), offset);
  if (got <= 0) return refuse(kReadFailed);
  // A read may return less than requested. `eof` is computed from the bytes received, so after a
  // short read the caller goes on from `offset` plus the length it got.
  piece.bytes.resize(static_cast<size_t>(got));
  piece.size = size;
  piece.eof = offset + got >= size;
  return piece;
}

ActResult ReadAttachFile(std::string_view path, int64_t offset, int64_t length, int64_t maxBytes) {
  auto piece = ReadAttachPiece(path, offset, length, maxBytes);
  if (!piece) return ErrorResult(piece.error());
  JsonObject o;
  // JSON strings cannot carry raw bytes, hence Base64; `size` is that of the whole file, not of
  // this piece.
  o["data"] = JsonValue(Base64Encode(piece->bytes));
  o["size"] = JsonValue(piece->size);
  o["eof"] = JsonValue(piece->eof);
  return ActResult{.ok = true, .json = ToJsonText(JsonValue(std::move(o)))};
}

}  // namespace vesk::desktop::attach
