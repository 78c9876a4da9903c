// Pictures a transcript names on the local disk: guarded like any file a
// session opens, then probed from their head or read whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "files/files.h"
#include "files/picture.h"
#include "osutil/unique_fd.h"

namespace vesk::files {
namespace {

// The bound is inclusive: 64 << 20 is 67108864 bytes, and since the checks compare with ">", a
// file of exactly that size passes while one byte more gives 413.
constexpr int64_t kRecordLimit = 64 << 20;
constexpr std::string_view kTooBig = "图片超过 64 MB，无法查看";

// Keeps the type and drops the extension. An empty result means no picture signature matched,
// which both callers turn into 415.
std::string Sniff(std::string_view head) { return SniffImageMIME(head).first; }

// The located file opened again as the same regular file within the limit.
Got<osutil::UniqueFd> OpenRecord(const Located& f) {
  osutil::UniqueFd fd(reopenLocated(f, kRecordLimit));
  if (!fd) return std::unexpected(Fail{404, "图片不存在"});
  struct stat st {};
  // Type and size are asked of the descriptor that will be read, not of the path, so a file
  // swapped in after the first look is judged by what it is now.
  if (::fstat(fd.Get(), &st) != 0) return std::unexpected(Fail{404, "图片不存在"});
  if (!S_ISREG(st.st_mode)) return std::unexpected(Fail{400, "这不是一个文件"});
  if (st.st_size <= 0) return std::unexpected(Fail{404, "图片不存在或已损坏"});
  if (st.st_size > kRecordLimit) return std::unexpected(Fail{413, std::string(kTooBig)});
  return fd;
}

}  // namespace

Got<Located> Files::locateRecordImage(std::string_view asked, std::string_view workspace,
                                      std::function<std::string()> load, std::string_view record,
                                      std::string_view sid) {
  // `load` is moved and thus spent here, while the two views are copied into strings the source
  // owns.
  const MentionSource m{std::move(load), std::string(record), std::string(sid)};
  auto f = locate(jsx::Value(std::string(asked)), workspace, m, forbidden_, Purpose::kInspect, nullptr);
  if (!f) return f;
  struct stat st {};
  // The order matters: `fd` is tested before it is dereferenced, and `st` holds nothing useful
  // until fstat has succeeded.
  if (f->dir || !f->fd || ::fstat(f->fd->Get(), &st) != 0 || !S_ISREG(st.st_mode))
    return std::unexpected(Fail{400, "这不是一个文件"});
  // A second hard link gives the same content another name, which a check of this path cannot see.
  // The count alone decides, so a file whose names both lie in the workspace is refused too.
  if (st.st_nlink > 1) return std::unexpected(Fail{403, "这个文件有多个硬链接，不能远程查看"});
  if (st.st_size <= 0) return std::unexpected(Fail{404, "图片不存在或已损坏"});
  if (st.st_size > kRecordLimit) return std::unexpected(Fail{413, std::string(kTooBig)});
  return f;
}

Got<RecordProbe> Files::ProbeRecordImage(std::string_view asked, std::string_view workspace,
                                         std::function<std::string()> load, std::string_view record,
                                         std::string_view sid) {
  auto f = locateRecordImage(asked, workspace, std::move(load), record, sid);
  if (!f) return std::unexpected(f.error());
  auto fd = OpenRecord(*f);
  if (!fd) return std::unexpected(fd.error());
  std::string head(64 * 1024, '\0');
  // One read at offset 0 is enough for the signature and usually the dimensions. It may return
  // less than asked, so `head` is cut to `n`; otherwise the padding zeros would be taken for file
  // content.
  const ssize_t n = ::pread(fd->Get(), head.data(), head.size(), 0);
  if (n <= 0) return std::unexpected(Fail{403, "文件读不了"});
  head.resize(static_cast<size_t>(n));
  RecordProbe p{.path = f->path, .mime = Sniff(head)};
  if (p.mime.empty()) return std::unexpected(Fail{415, "不是支持的图片格式"});
  // A missing size is no failure: width and height then keep the defaults of RecordProbe.
  if (auto size = PictureSize(head)) std::tie(p.width, p.height) = *size;
  return p;
}

Got<std::pair<std::string, std::string>> Files::ReadRecordImage(std::string_view asked, std::string_view workspace,
                                                                std::function<std::string()> load,
                                                                std::string_view record, std::string_view sid) {
  auto f = locateRecordImage(asked, workspace, std::move(load), record, sid);
  if (!f) return std::unexpected(f.error());
  auto fd = OpenRecord(*f);
  if (!fd) return std::unexpected(fd.error());
  std::string bytes;
  char buf[256 * 1024];
  for (;;) {
    const ssize_t n = ::read(fd->Get(), buf, sizeof buf);
    if (n < 0) return std::unexpected(Fail{403, "文件读不了"});
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
    // The file can grow after OpenRecord measured it, so the bound is checked again on the bytes
    // collected. At most one buffer beyond the limit is ever held.
    if (static_cast<int64_t>(bytes.size()) > kRecordLimit) return std::unexpected(Fail{413, std::string(kTooBig)});
  }
  std::string mime = Sniff(bytes);
  if (mime.empty()) return std::unexpected(Fail{415, "不是支持的图片格式"});
  return std::pair{std::move(bytes), std::move(mime)};
}

}  // namespace vesk::files
