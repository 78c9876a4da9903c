#include "update/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <openssl/rand.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <memory>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"
#include "config/files.h"
#include "osutil/fileutil.h"
#include "osutil/process.h"
#include "osutil/unique_fd.h"
#include "update/manager.h"
#include "update/source.h"

namespace vesk::update {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kBadArchive = "安装包内容无效，已停止更新";

std::unexpected<Error> badArchive() { return Fail(Code::kInvalid, std::string(kBadArchive)); }

bool isRegular(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string randomHex(size_t bytes) {
  std::string raw(bytes, '\0');
  if (RAND_bytes(reinterpret_cast<unsigned char*>(raw.data()), static_cast<int>(bytes)) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (char c : raw) {
    out += kHex[static_cast<unsigned char>(c) >> 4];
    out += kHex[static_cast<unsigned char>(c) & 15];
  }
  return out;
}

bool isInstallID(std::string_view s) {
  return s.size() == 32 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// URL query escaping: letters, digits and "-_.~" stay, a blank is "+".
std::string queryEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || ch == '-' || ch == '_' ||
        ch == '.' || ch == '~') {
      out += ch;
    } else if (ch == ' ') {
      out += '+';
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

// The parts of an archive member's name, a leading "./" dropped; none for a
// name that is absolute, holds "..", "." or an empty part inside, or is
// empty (the archive's own root).
std::optional<std::vector<std::string>> memberParts(std::string_view name) {
  while (name.starts_with("./")) name.remove_prefix(2);
  while (name.ends_with("/")) name.remove_suffix(1);
  if (name.starts_with("/")) return std::nullopt;
  std::vector<std::string> parts;
  if (name.empty() || name == ".") return parts;
  for (size_t i = 0;;) {
    const size_t slash = name.find('/', i);
    std::string_view part = name.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i);
    if (part.empty() || part == "." || part == "..") return std::nullopt;
    parts.emplace_back(part);
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  return parts;
}

std::string joinParts(const std::vector<std::string>& parts, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i) out += (i ? "/" : "") + parts[i];
  return out;
}

// Makes the folders of the first `n` parts under `root`; each must be a real
// folder (never a link).
Status makeFolders(const std::string& root, const std::vector<std::string>& parts, size_t n) {
  std::string path = root;
  for (size_t i = 0; i < n; ++i) {
    path += "/" + parts[i];
    if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) return Fail(Error::FromErrno("mkdir " + path, errno));
    struct stat st {};
    if (::lstat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return badArchive();
  }
  return {};
}

struct Link {
  std::vector<std::string> parts;
  std::string target;
};

// Whether a link's target, read from the link's folder, stays inside the
// archive without passing through another of its links (whose own target
// would make a lexical reading wrong).
bool linkStaysInside(const Link& link, const std::set<std::string>& links) {
  if (link.target.empty() || link.target.starts_with("/")) return false;
  std::vector<std::string> at(link.parts.begin(), link.parts.end() - 1);
  std::string_view rest = link.target;
  while (!rest.empty()) {
    const size_t slash = rest.find('/');
    std::string_view part = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      if (at.empty()) return false;
      at.pop_back();
      continue;
    }
    at.emplace_back(part);
    if (links.contains(joinParts(at, at.size()))) return false;
  }
  return true;
}

class Reader {
 public:
  Reader() : a_(archive_read_new()) {}
  ~Reader() {
    if (a_) archive_read_free(a_);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
  archive* get() { return a_; }

 private:
  archive* a_;
};

Status copyData(archive* a, int fd) {
  char buf[64 << 10];
  for (;;) {
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n < 0) return badArchive();
    if (n == 0) return {};
    TRY(osutil::WriteAll(fd, std::string_view(buf, static_cast<size_t>(n))));
  }
}

}  // namespace

std::string PlatformAppOf(std::string_view exe) {
  if (exe.empty()) return {};
  const std::string path = config::CleanPath(exe);
  const std::string bin = config::DirOf(path);
  if (config::BaseOf(path) != "vesk" || config::BaseOf(bin) != "bin") return {};
  const std::string app = config::DirOf(bin);
  if (app == bin) return {};
  const std::string prefix = app == "/" ? "" : app;
  if (isRegular(prefix + "/Vesk") || isRegular(prefix + "/vesk.json")) return app;
  return {};
}

bool WritablePath(const std::string& path) { return !path.empty() && ::access(path.c_str(), W_OK) == 0; }

std::string InstallID(const std::string& home) {
  if (home.empty()) return {};
  const std::string file = home + "/install-id";
  if (auto text = config::ReadFile(file); text && isInstallID(TrimSpace(*text))) return std::string(TrimSpace(*text));
  std::string id = randomHex(16);
  if (id.empty() || !config::WriteFile(file, id + "\n")) return {};
  return id;
}

Status Unpack(const std::string& archivePath, const std::string& dest) {
  if (::mkdir(dest.c_str(), 0700) != 0) return Fail(Error::FromErrno("mkdir " + dest, errno));
  Reader reader;
  archive* a = reader.get();
  if (a == nullptr) return Fail(Code::kUnknown, "libarchive 初始化失败");
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_filename(a, archivePath.c_str(), 64 << 10) != ARCHIVE_OK) return badArchive();

  std::vector<Link> links;
  std::vector<std::pair<std::string, mode_t>> folders;  // modes set at the end
  bool program = false;
  archive_entry* e = nullptr;
  int rc;
  while ((rc = archive_read_next_header(a, &e)) == ARCHIVE_OK) {
    const char* name = archive_entry_pathname(e);
    if (name == nullptr || archive_entry_hardlink(e) != nullptr) return badArchive();
    auto parts = memberParts(name);
    if (!parts) return badArchive();
    const mode_t mode = archive_entry_perm(e) & 0777;
    const auto type = archive_entry_filetype(e);
    if (parts->empty()) {
      if (type != AE_IFDIR) return badArchive();
      continue;
    }
    const std::string path = dest + "/" + joinParts(*parts, parts->size());
    switch (type) {
      case AE_IFDIR:
        TRY(makeFolders(dest, *parts, parts->size()));
        folders.emplace_back(path, mode);
        break;
      case AE_IFREG: {
        TRY(makeFolders(dest, *parts, parts->size() - 1));
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
        if (fd < 0) return errno == EEXIST || errno == ELOOP ? badArchive() : Fail(Error::FromErrno("open " + path, errno));
        osutil::UniqueFd f(fd);
        TRY(copyData(a, fd));
        if (::fchmod(fd, mode) != 0) return Fail(Error::FromErrno("fchmod " + path, errno));
        if (*parts == std::vector<std::string>{"bin", "vesk"} && (mode & S_IXUSR)) program = true;
        break;
      }
      case AE_IFLNK: {
        const char* target = archive_entry_symlink(e);
        if (target == nullptr) return badArchive();
        links.push_back({std::move(*parts), target});
        break;
      }
      default:  // devices, FIFOs, sockets
        return badArchive();
    }
  }
  if (rc != ARCHIVE_EOF) return badArchive();
  if (!program) return badArchive();

  // Links last, so nothing of the archive is written through one.
  std::set<std::string> names;
  for (const Link& l : links) names.insert(joinParts(l.parts, l.parts.size()));
  for (const Link& l : links) {
    if (!linkStaysInside(l, names)) return badArchive();
    TRY(makeFolders(dest, l.parts, l.parts.size() - 1));
    const std::string path = dest + "/" + joinParts(l.parts, l.parts.size());
    if (::symlink(l.target.c_str(), path.c_str()) != 0)
      return errno == EEXIST ? badArchive() : Fail(Error::FromErrno("symlink " + path, errno));
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    // Kept writable for the owner, so the moves and the clean-up can go on.
    if (::chmod(it->first.c_str(), it->second | S_IRWXU) != 0)
      return Fail(Error::FromErrno("chmod " + it->first, errno));
  }
  return {};
}

Status Replace(const std::string& staged, const std::string& app) {
  auto refuse = [](const std::string& rel, std::string_view why) {
    return Fail(Code::kPermission, fmt::format("替换安装目录里的 {} 失败：{}，请手动安装新版", rel, why));
  };
  struct Move {
    std::string from, to, rel;
  };
  std::vector<Move> moves;
  std::error_code ec;
  fs::recursive_directory_iterator it(staged, ec), end;
  if (ec) return Fail(Code::kIO, "读不了解开的安装包：" + ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return Fail(Code::kIO, "读不了解开的安装包：" + ec.message());
    const std::string from = it->path().string();
    const std::string rel = from.substr(staged.size() + 1);
    const std::string to = app + "/" + rel;
    struct stat twin {};
    const bool exists = ::lstat(to.c_str(), &twin) == 0;
    const bool folder = it->is_directory(ec) && !it->is_symlink(ec);
    if (folder && exists && S_ISDIR(twin.st_mode)) continue;  // go inside
    if (exists && S_ISDIR(twin.st_mode) != folder) return refuse(rel, folder ? "那里是一个文件" : "那里是一个文件夹");
    if (folder) it.disable_recursion_pending();  // moved as a whole
    if (!WritablePath(config::DirOf(to))) return refuse(rel, "没有写入权限");
    moves.push_back({from, to, rel});
  }
  // The program the restart starts comes last: until then the old one stays.
  std::stable_partition(moves.begin(), moves.end(), [](const Move& m) { return m.rel != "bin/vesk"; });
  for (const Move& m : moves) {
    if (::rename(m.from.c_str(), m.to.c_str()) != 0) return refuse(m.rel, std::strerror(errno));
  }
  fs::remove_all(staged, ec);
  return {};
}

// ---- the manager's platform steps ---------------------------------------------------------

Result<std::string> Manager::apply(const Release& r) {
  if (!WritablePath(o_.App)) return Fail(Code::kPermission, "没有权限替换当前安装目录里的 Vesk，请手动安装新版");
  if (!AsciiLower(r.File).ends_with(".tar.gz"))
    return Fail(Code::kUnsupported, "暂不支持此格式的 Linux 安装包，请手动安装新版");
  // One install per data home: a second one would empty the first one's
  // download folder.
  const std::string lockPath = o_.Home + "/update.lock";
  const int lockFd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (lockFd < 0) return Fail(Error::FromErrno("open " + lockPath, errno));
  osutil::UniqueFd lock(lockFd);
  if (Status st = osutil::LockFileNonBlock(lockFd); !st) {
    if (osutil::IsFileLocked(st.error())) return Fail(Code::kExists, "正在更新，请稍候");
    return Fail(st.error());
  }

  const std::string folder = o_.Home + "/update";
  std::error_code ec;
  fs::remove_all(folder, ec);
  TRY(config::MakeDirs(folder));
  std::unique_ptr<Source> src = TRY(chooseSource());
  const std::string file = folder + "/" + r.File;
  // Its own deadline: a slow download outlives the request that started it.
  const Context ctx{.stop = base_.get_token(), .deadline = directnet::Clock::now() + std::chrono::minutes(30)};
  TRY(Download(ctx, *src, r.File, r.Size, r.SHA256, file,
               [this](std::string step, double progress) { set(std::move(step), progress); }));
  set("正在核对安装包", 0.85);

  const std::string id = randomHex(8);
  if (id.empty()) return Fail(Code::kUnavailable, "系统随机数不可用");
  const std::string staged = o_.App + "/.update-" + id;
  if (Status st = Unpack(file, staged); !st) {
    fs::remove_all(staged, ec);
    return Fail(st.error());
  }
  return staged;
}

Result<std::string> Manager::platformPrepareRestart(const std::string& staged) {
  if (staged.empty()) return Fail(Code::kInvalid, "缺少已校验的 Linux 安装包");
  if (Status st = Replace(staged, o_.App); !st) {
    std::error_code ec;
    fs::remove_all(staged, ec);
    return Fail(st.error());
  }
  log("更新：已换上新版本的文件：" + o_.App);
  return o_.App + "/bin/vesk";
}

std::string Manager::siteQuery() const {
  const std::string id = InstallID(o_.Home);
  const std::string v = "v=" + queryEscape(o_.Current);
  return id.empty() ? "?" + v : "?id=" + queryEscape(id) + "&" + v;
}

}  // namespace vesk::update
