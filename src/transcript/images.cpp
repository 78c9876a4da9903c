// Image sizes from headers, image bytes by line offset and number, and the
// folder containment test that keeps image files inside their roots.
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>

#include "transcript/claude.h"
#include "transcript/dialects.h"
#include "transcript/scan.h"
#include "transcript/text.h"
#include "transcript/transcript.h"

namespace vesk::transcript {
namespace {

// In base64 four characters carry three bytes, so 262144 characters decode to 196608 bytes, which
// is exactly kHeaderBytes.
constexpr size_t kBase64Look = 262144;
constexpr size_t kHeaderBytes = 196608;
constexpr int64_t kLongestLine = 64 << 20;
constexpr size_t kLineBuffer = 1 << 20;

// The readers below do not check bounds; callers must test the size first. The casts matter
// because char may be signed, and a byte such as 0xC1 would otherwise spread its sign over the
// higher bits.
uint32_t le16(std::string_view b, size_t at) {
  return static_cast<unsigned char>(b[at]) | (static_cast<unsigned char>(b[at + 1]) << 8);
}
uint32_t le24(std::string_view b, size_t at) {
  return le16(b, at) | (static_cast<unsigned char>(b[at + 2]) << 16);
}
uint32_t le32(std::string_view b, size_t at) {
  // Widened before the shift, since a byte of 0x80 or more moved up by 24 does not fit a signed
  // int.
  return le24(b, at) | (static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24);
}
uint32_t be16(std::string_view b, size_t at) {
  return (static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]);
}
uint32_t be32(std::string_view b, size_t at) { return (be16(b, at) << 16) | be16(b, at + 2); }

std::pair<int, int> pngSize(std::string_view b) {
  static constexpr std::string_view kSig("\x89PNG\r\n\x1a\n", 8);
  // 24 bytes cover the signature (8), the chunk length and type (4 each), and the width and height
  // (4 each).
  if (b.size() < 24 || b.substr(0, 8) != kSig || b.substr(12, 4) != "IHDR") return {0, 0};
  uint32_t w = be32(b, 16), h = be32(b, 20);
  // The fields are 32 bits wide; a value above INT_MAX would turn negative in the returned pair.
  if (w == 0 || h == 0 || w > INT_MAX || h > INT_MAX) return {0, 0};
  return {static_cast<int>(w), static_cast<int>(h)};
}

std::pair<int, int> gifSize(std::string_view b) {
  if (b.size() < 10 || (b.substr(0, 6) != "GIF87a" && b.substr(0, 6) != "GIF89a")) return {0, 0};
  return {static_cast<int>(le16(b, 6)), static_cast<int>(le16(b, 8))};
}

// Walks the marker segments until a frame header turns up. For FF D8, FF E0 00 04 00 00, FF C0 the
// walk starts at 2, reads length 4 at offset 4 and lands on the frame marker at 8.
std::pair<int, int> jpegSize(std::string_view b) {
  if (b.size() < 4 || static_cast<unsigned char>(b[0]) != 0xFF ||
      static_cast<unsigned char>(b[1]) != 0xD8)
    return {0, 0};
  size_t i = 2;
  while (i + 4 <= b.size()) {
    if (static_cast<unsigned char>(b[i]) != 0xFF) return {0, 0};
    unsigned char m = static_cast<unsigned char>(b[i + 1]);
    // Moving by one byte lets the second 0xFF serve as the start of the next marker.
    if (m == 0xFF) {  // fill byte
      ++i;
      continue;
    }
    i += 2;
    if (m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) continue;  // no length
    if (m == 0xD9 || m == 0xDA) return {0, 0};  // no frame header before the scan
    uint32_t len = be16(b, i);
    // The length counts its own two bytes, so a smaller value is malformed.
    if (len < 2) return {0, 0};
    // Baseline, extended and progressive frames are what decoders read.
    if (m == 0xC0 || m == 0xC1 || m == 0xC2) {
      // Here i stands on the length field: the height is at i + 3 and the width at i + 5, so seven
      // bytes are needed.
      if (i + 7 > b.size()) return {0, 0};
      return {static_cast<int>(be16(b, i + 5)), static_cast<int>(be16(b, i + 3))};
    }
    i += len;
  }
  return {0, 0};
}

// Opens a file for reading without blocking on special files and without
// following a final symbolic link; only regular files are accepted.
int openRegular(const std::string& path, struct stat* st) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
  if (fd < 0) return -1;
  // The type is checked on the open descriptor, not on the path, so the file that was checked is
  // the one that gets read even if the path is replaced meanwhile.
  if (::fstat(fd, st) != 0 || !S_ISREG(st->st_mode)) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Reads from the start of the file up to `max` bytes. A short file or a read error gives what was
// read so far, so callers must check the length themselves.
std::string readPrefix(int fd, size_t max) {
  std::string out(max, '\0');
  size_t got = 0;
  while (got < max) {
    ssize_t n = ::pread(fd, out.data() + got, max - got, static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  out.resize(got);
  return out;
}

// The image lookups answer every failure with this one error, so the caller cannot tell a bad
// offset from an unreadable file.
Result<Image> notFound() { return Fail(Code::kNotFound, "图片不存在"); }

}  // namespace

bool servedImageType(std::string_view type) {
  return type == "image/png" || type == "image/jpeg" || type == "image/gif" ||
         type == "image/webp";
}

// Anything but an object leaves `present` false, which sizeOf() and claudeImageAt() test before
// they use the other fields.
Source sourceOf(const jsx::Value& v) {
  Source s;
  if (!v.AsObject()) return s;
  s.present = true;
  s.type = jsx::Get(v, "type");
  s.mediaType = jsx::Get(v, "media_type");
  s.data = jsx::Get(v, "data");
  return s;
}

// Every image the walk visits takes a number, even one whose size is unknown, because
// claudeImageAt() counts the same way. Images with a negative position go to the first list; the
// others are grouped under their position.
std::pair<std::vector<Pic>, std::map<int, std::vector<Pic>>> picsOf(const jsx::List& blocks) {
  std::pair<std::vector<Pic>, std::map<int, std::vector<Pic>>> out;
  int n = 0;
  walkImages(blocks, [&](const Source& s, int pos) {
    auto [w, h] = sizeOf(s);
    Pic p{.W = w, .H = h, .N = n++};
    if (pos < 0) {
      out.first.push_back(p);
    } else {
      out.second[pos].push_back(p);
    }
  });
  return out;
}

std::pair<int, int> sizeOf(const Source& s) {
  if (!s.present) return {0, 0};
  const std::string* type = s.type.AsString();
  const std::string* data = s.data.AsString();
  if (!type || *type != "base64" || !data) return {0, 0};
  // Most headers sit in the first bytes; decode the whole allowance only when
  // the short prefix does not give a size (a JPEG with large metadata).
  constexpr size_t kShort = 8192;
  auto quick = decodeImageSize(decodeBase64Prefix(*data, kShort, kHeaderBytes));
  // Data of at most kShort characters was already decoded whole, so a second pass could not find
  // more.
  if (quick.first > 0 || data->size() <= kShort) return quick;
  return decodeImageSize(decodeBase64Prefix(*data, kBase64Look, kHeaderBytes));
}

std::pair<int, int> webpSize(std::string_view b) {
  if (b.size() < 30 || b.substr(0, 4) != "RIFF" || b.substr(8, 4) != "WEBP") return {0, 0};
  std::string_view chunk = b.substr(12, 4);
  if (chunk == "VP8 ") {
    // The low 14 bits hold the size and the top two a scaling hint, so 0xC120 gives 0x0120, or
    // 288.
    return {static_cast<int>(le16(b, 26) & 0x3FFF), static_cast<int>(le16(b, 28) & 0x3FFF)};
  }
  if (chunk == "VP8L") {
    // One little-endian word after the signature byte at 20 packs both sizes, 14 bits each and
    // stored less one: 99 | 49 << 14 means 100 x 50.
    uint32_t v = le32(b, 21);
    return {static_cast<int>((v & 0x3FFF) + 1), static_cast<int>(((v >> 14) & 0x3FFF) + 1)};
  }
  if (chunk == "VP8X") {
    // Both fields are 24 bits wide and also hold the size less one.
    return {static_cast<int>(le24(b, 24) + 1), static_cast<int>(le24(b, 27) + 1)};
  }
  return {0, 0};
}

// The signatures differ from the first byte on, so at most one of the four parsers can give a size
// and their order does not affect the result.
std::pair<int, int> decodeImageSize(std::string_view b) {
  auto webp = webpSize(b);
  if (webp.first > 0) return webp;
  if (auto p = pngSize(b); p.first > 0) return p;
  if (auto j = jpegSize(b); j.first > 0) return j;
  if (auto g = gifSize(b); g.first > 0) return g;
  return {0, 0};
}

std::pair<int, int> sizeOfFile(const std::string& path) {
  struct stat st;
  int fd = openRegular(path, &st);
  if (fd < 0) return {0, 0};
  std::string head = readPrefix(fd, kHeaderBytes);
  ::close(fd);
  return decodeImageSize(head);
}

std::optional<std::string> readImageFile(const std::string& path, int64_t max) {
  struct stat st;
  int fd = openRegular(path, &st);
  if (fd < 0) return std::nullopt;
  if (st.st_size > max) {
    ::close(fd);
    return std::nullopt;
  }
  // One byte past the size tells a file that grew beyond the limit meanwhile.
  std::string out = readPrefix(fd, static_cast<size_t>(st.st_size) + 1);
  ::close(fd);
  // With a size and `max` both 10, up to 11 bytes are read; getting 11 means the file grew, and it
  // is refused.
  if (static_cast<int64_t>(out.size()) > max) return std::nullopt;
  return out;
}

// Both paths are resolved first, so links and ".." cannot hide where a file really is. Resolving
// needs both to exist; a missing one gives none.
std::optional<std::string> withinDir(const std::string& dir, const std::string& path) {
  if (dir.empty() || path.empty() || path[0] != '/') return std::nullopt;
  char bufDir[PATH_MAX], bufPath[PATH_MAX];
  if (!::realpath(dir.c_str(), bufDir) || !::realpath(path.c_str(), bufPath)) return std::nullopt;
  std::string_view d(bufDir), p(bufPath);
  // The root already ends in "/", so the separator test below would look one character too far.
  if (d == "/") {
    if (p == "/") return std::nullopt;
    return std::string(p);
  }
  // The separator test stops "/r/conv" from accepting "/r/conv2/a.png", which shares its prefix.
  // The length test refuses the folder itself.
  if (p.size() <= d.size() + 1 || p.substr(0, d.size()) != d || p[d.size()] != '/')
    return std::nullopt;
  return std::string(p);
}

Result<Image> claudeImageAt(std::string_view line, int n) {
  Result<jsx::Value> v = jsx::Decode(line);
  if (!v) return notFound();
  const std::string type = jsx::Str(jsx::Get(*v, "type"));
  const jsx::List* blocks = nullptr;
  if (type == "user") {
    blocks = jsx::Path(*v, {"message", "content"}).AsList();
  } else if (type == "attachment") {
    blocks = jsx::Path(*v, {"attachment", "prompt"}).AsList();
  }
  if (!blocks) return notFound();
  std::optional<Source> found;
  int k = 0;
  walkImages(*blocks, [&](const Source& s, int) {
    // The count covers images of every type, including those refused below; skipping some here
    // would shift the numbers handed out by picsOf().
    if (k++ == n) found = s;
  });
  if (!found || !found->present) return notFound();
  const std::string* st = found->type.AsString();
  const std::string* data = found->data.AsString();
  std::string media = jsx::Str(found->mediaType);
  if (!st || *st != "base64" || !data || !servedImageType(media)) return notFound();
  Image img;
  // The sizes come from a decoded prefix, but the bytes to serve need the whole data to be valid
  // base64.
  if (!decodeBase64Strict(*data, &img.bytes)) return notFound();
  img.type = std::move(media);
  return img;
}

Result<Image> ImageAt(Format format, const std::string& path, int64_t offset, int n) {
  if (offset < 0 || n < 0) return notFound();
  Result<File> f = File::Open(path);
  if (!f) return notFound();
  if (offset > 0) {
    // An offset above 0 must directly follow a line feed; otherwise the read would begin in the
    // middle of a record.
    char before = 0;
    Result<size_t> r = f->ReadAt(offset - 1, &before, 1);
    if (!r || *r != 1 || before != '\n') return notFound();
  }
  std::string line;
  std::string buf(kLineBuffer, '\0');
  int64_t pos = offset;
  while (static_cast<int64_t>(line.size()) < kLongestLine) {
    // The last read is trimmed so that the line cannot grow past kLongestLine.
    size_t want = static_cast<size_t>(
        std::min<int64_t>(static_cast<int64_t>(kLineBuffer), kLongestLine - line.size()));
    Result<size_t> r = f->ReadAt(pos, buf.data(), want);
    if (!r) return notFound();
    // End of file also ends the line, so a last line without a line feed is still used.
    if (*r == 0) break;
    std::string_view got(buf.data(), *r);
    size_t nl = got.find('\n');
    if (nl != std::string_view::npos) {
      line.append(got.substr(0, nl + 1));
      break;
    }
    line.append(got);
    pos += static_cast<int64_t>(*r);
  }
  switch (format.dialect()) {
    case Dialect::kAgy:
      return agyImageAt(path, line, n);
    case Dialect::kCodeBuddy:
      return codebuddyImageAt(path, line, n);
    case Dialect::kClaude:
      return claudeImageAt(line, n);
  }
  return notFound();
}

}  // namespace vesk::transcript
