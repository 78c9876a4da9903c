// Claude Code's own files of a session: moving them to the trash when the
// session is deleted, fenced inside the projects folder, and finding the
// sessions stored there for import.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <unordered_map>

#include "base/strings.h"
#include "config/config.h"
#include "claude/provider.h"
#include "claude/runtime.h"
#include "osutil/trash.h"
#include "osutil/unique_fd.h"
#include "transcript/text.h"
#include "transcript/transcript.h"

namespace vesk::claude {

namespace fs = std::filesystem;

Result<bool> DeleteDirectSessionFiles(std::string_view idIn, std::string_view folder) {
  std::string id(TrimSpace(idIn));
  if (!agent::ValidSessionID(id)) return Fail(Code::kInvalid, "无效的会话编号：" + osutil::QuotePath(id));
  std::string root = transcript::Root();
  if (root.empty()) return false;
  std::error_code ec;
  fs::path real = fs::canonical(root, ec);
  if (ec == std::errc::no_such_file_or_directory) return false;
  if (ec) return Fail(Code::kIO, "无法解析项目文件夹：" + ec.message());
  real = fs::absolute(real, ec);
  if (ec) return Fail(Code::kIO, "无法解析项目文件夹：" + ec.message());
  const std::string rootPath = real.string();

  std::vector<std::string> candidates;
  auto add = [&](const std::string& p) {
    if (std::find(candidates.begin(), candidates.end(), p) == candidates.end()) candidates.push_back(p);
  };
  if (!TrimSpace(folder).empty()) add(rootPath + "/" + transcript::EncodeDir(TrimSpace(folder)));
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(real, ec)) {
    std::string n = e.path().filename().string();
    if (!n.starts_with(".")) names.push_back(n);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& n : names) add(rootPath + "/" + n);

  bool removed = false;
  for (const std::string& dir : candidates) {
    // Only real folders: a link inside the projects folder is never followed.
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    for (const std::string& name : {id, id + ".jsonl"}) {
      auto safe = osutil::SafePathWithinRoot(rootPath, dir + "/" + name);
      if (!safe) {
        if (safe.error().code == Code::kNotFound) continue;
        return std::unexpected(safe.error());
      }
      fs::path p(*safe);
      if (p.filename().string() != name || p.parent_path().parent_path().string() != rootPath)
        return Fail(Code::kPermission, "路径深度或文件名校验未通过：" + osutil::QuotePath(*safe));
      TRY(osutil::MoveToTrash(*safe));
      removed = true;
    }
  }
  transcript::ForgetPath(id);
  return removed;
}

namespace {

constexpr size_t kHead = 32 * 1024;
constexpr size_t kTail = 32 * 1024;

std::string readAt(int fd, off_t at, size_t n) {
  std::string buf(n, '\0');
  ssize_t got = ::pread(fd, buf.data(), n, at);
  buf.resize(got > 0 ? static_cast<size_t>(got) : 0);
  return buf;
}

std::string str(const jsx::Value& v, std::string_view k) {
  const std::string* s = jsx::Get(v, k).AsString();
  return s ? *s : std::string();
}

// The first text a user typed in a message content.
std::string userText(const jsx::Value& content) {
  if (const std::string* s = content.AsString()) return *s;
  if (const jsx::List* l = content.AsList()) {
    for (const jsx::Value& b : *l)
      if (str(b, "type") == "text") return str(b, "text");
  }
  return {};
}

bool wanted(std::string_view line, std::string_view what) { return line.find(what) != std::string_view::npos; }

// Title, folder and whether the file is a conversation, from its first and
// last lines only: a transcript is never read whole here.
struct Found {
  std::string title, custom, workspace;
  bool conversation = false;
};

void scanLines(std::string_view text, bool skipFirst, bool dropLast, Found& f, bool head) {
  size_t pos = 0;
  if (skipFirst) {
    size_t nl = text.find('\n');
    if (nl == std::string_view::npos) return;
    pos = nl + 1;
  }
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos && dropLast) break;
    std::string_view line = text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    line = TrimSpace(line);
    if (line.empty() || line.front() != '{') continue;
    // Cheap tests before decoding: most lines are neither.
    bool custom = wanted(line, "\"custom-title\"");
    bool user = head && f.title.empty() && wanted(line, "\"user\"");
    bool cwd = head && f.workspace.empty() && wanted(line, "\"cwd\"");
    if (!custom && !user && !cwd) continue;
    auto v = jsx::Decode(line);
    if (!v) continue;
    std::string type = str(*v, "type");
    if (custom && type == "custom-title") {
      f.custom = str(*v, "customTitle");
      continue;
    }
    if (f.workspace.empty()) f.workspace = str(*v, "cwd");
    if (type == "user" || type == "assistant") f.conversation = true;
    if (type == "user" && f.title.empty()) {
      const bool* meta = jsx::Get(*v, "isMeta").AsBool();
      if (meta && *meta) continue;
      std::string t(TrimSpace(userText(jsx::Get(jsx::Get(*v, "message"), "content"))));
      if (t.empty() || t.starts_with("<")) continue;
      t = t.substr(0, t.find('\n'));
      if (transcript::utf16Len(t) > 30) t = std::string(transcript::utf16Prefix(t, 30)) + "…";
      f.title = t;
    }
  }
}

// What a transcript gave, kept while its file is the same: size, modification
// and change times and inode all as they were (a rewrite of the same size
// moves the change time even when the modification time is set back).
struct Seen {
  off_t size = 0;
  ino_t ino = 0;
  timespec mtime{}, ctime{};
  Found found;
};

bool sameFile(const Seen& s, const struct stat& st) {
  return s.size == st.st_size && s.ino == st.st_ino && s.mtime.tv_sec == st.st_mtim.tv_sec &&
         s.mtime.tv_nsec == st.st_mtim.tv_nsec && s.ctime.tv_sec == st.st_ctim.tv_sec &&
         s.ctime.tv_nsec == st.st_ctim.tv_nsec;
}

// Every discovery asks for every transcript: a warm one reads none of them.
// Emptied whole past its mark.
class SeenFiles {
 public:
  static constexpr size_t kMax = 50'000;
  std::optional<Found> Get(const std::string& path, const struct stat& st) {
    std::lock_guard lock(mu_);
    auto it = seen_.find(path);
    if (it == seen_.end() || !sameFile(it->second, st)) return std::nullopt;
    return it->second.found;
  }
  void Put(const std::string& path, const struct stat& st, const Found& f) {
    // A file changed within the last moments may change again within the
    // same clock tick, leaving its times as they were: it is read again.
    const auto changed = std::chrono::system_clock::time_point(std::chrono::duration_cast<
        std::chrono::system_clock::duration>(std::chrono::seconds(st.st_ctim.tv_sec) +
                                             std::chrono::nanoseconds(st.st_ctim.tv_nsec)));
    if (std::chrono::system_clock::now() - changed < config::Tick(std::chrono::seconds(2))) return;
    std::lock_guard lock(mu_);
    if (seen_.size() >= kMax) seen_.clear();
    seen_[path] = {.size = st.st_size, .ino = st.st_ino, .mtime = st.st_mtim, .ctime = st.st_ctim, .found = f};
  }

 private:
  std::mutex mu_;
  std::unordered_map<std::string, Seen> seen_;  // guarded by mu_
};

SeenFiles& seenFiles() {
  static SeenFiles* files = new SeenFiles();  // lives for the process
  return *files;
}

// Reads the head and tail of the open transcript.
Found scanFile(int fd, size_t size) {
  Found f;
  std::string head = readAt(fd, 0, std::min(size, kHead));
  scanLines(head, false, size > kHead, f, true);
  if (size > kHead) {
    size_t from = size > kTail ? size - kTail : 0;
    std::string tail = readAt(fd, static_cast<off_t>(from), size - from);
    scanLines(tail, from > 0, false, f, false);
  }
  return f;
}

// `f` (name) for the names in an open folder but "." and "..".
template <class F>
void forEachName(int dirFd, F f) {
  const int fd = ::dup(dirFd);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (!d) {
    ::close(fd);
    return;
  }
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") f(n, e->d_type);
  }
  ::closedir(d);
}

// A transcript not seen before, open for its scan.
struct Unread {
  std::string id, path;
  osutil::UniqueFd fd;
  struct stat st {};
};

// At most this many transcripts are open at once while their first and
// last pages come in together.
constexpr size_t kReadAhead = 64;

}  // namespace

std::vector<agent::DiscoveredSession> DiscoverIn(const std::string& rootIn) {
  std::string root = rootIn.empty() ? transcript::Root() : rootIn;
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  std::vector<agent::DiscoveredSession> out;
  auto add = [&](const std::string& id, const Found& f, const struct stat& st) {
    if (!f.conversation) return;
    agent::DiscoveredSession d;
    d.Session = id;
    d.Agent = "claude";
    d.Workspace = f.workspace;
    d.Title = !f.custom.empty() ? f.custom : !f.title.empty() ? f.title : fs::path(f.workspace).filename().string();
    d.UpdatedAt = static_cast<double>(st.st_mtim.tv_sec) * 1000 + static_cast<double>(st.st_mtim.tv_nsec / 1000000);
    out.push_back(std::move(d));
  };
  // Files read for the first time: the kernel is asked for every head and
  // tail of a batch at once, then they are scanned in turn, so a cold
  // discovery waits for the disk a batch at a time rather than per read.
  std::vector<Unread> batch;
  auto scanBatch = [&] {
    for (Unread& u : batch) {
      const Found f = scanFile(u.fd.Get(), static_cast<size_t>(u.st.st_size));
      seenFiles().Put(u.path, u.st, f);
      add(u.id, f, u.st);
    }
    batch.clear();
  };
  osutil::UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd) return out;
  std::vector<std::string> projects;
  forEachName(rootFd.Get(), [&](std::string_view n, unsigned char) {
    if (!n.starts_with(".")) projects.emplace_back(n);
  });
  for (const std::string& project : projects) {
    // Only real folders: a link inside the projects folder is never followed.
    struct stat pst {};
    if (::fstatat(rootFd.Get(), project.c_str(), &pst, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(pst.st_mode)) continue;
    osutil::UniqueFd dir(::openat(rootFd.Get(), project.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!dir) continue;
    std::string path = root + "/" + project + "/";
    const size_t folderSize = path.size();
    forEachName(dir.Get(), [&](std::string_view name, unsigned char type) {
      constexpr std::string_view kExt = ".jsonl";
      if (name.size() <= kExt.size() || !name.ends_with(kExt)) return;
      if (type != DT_REG && type != DT_UNKNOWN) return;
      std::string_view id = name.substr(0, name.size() - kExt.size());
      if (!agent::ValidSessionID(id)) return;
      path.resize(folderSize);
      path.append(name);
      const char* base = path.c_str() + folderSize;
      // A link is never followed: lstat here, O_NOFOLLOW below.
      struct stat st {};
      if (::fstatat(dir.Get(), base, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode) || st.st_size == 0)
        return;
      if (std::optional<Found> known = seenFiles().Get(path, st)) return add(std::string(id), *known, st);
      Unread u{.id = std::string(id), .path = path,
               .fd = osutil::UniqueFd(::openat(dir.Get(), base, O_RDONLY | O_CLOEXEC | O_NOFOLLOW))};
      if (!u.fd) return;
      if (::fstat(u.fd.Get(), &u.st) != 0 || !S_ISREG(u.st.st_mode) || u.st.st_size == 0) return;
      const auto size = static_cast<off_t>(u.st.st_size);
      ::posix_fadvise(u.fd.Get(), 0, static_cast<off_t>(std::min<size_t>(kHead, u.st.st_size)), POSIX_FADV_WILLNEED);
      if (size > static_cast<off_t>(kHead))
        ::posix_fadvise(u.fd.Get(), std::max<off_t>(0, size - static_cast<off_t>(kTail)), kTail, POSIX_FADV_WILLNEED);
      batch.push_back(std::move(u));
      if (batch.size() >= kReadAhead) scanBatch();
    });
  }
  scanBatch();
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return a.UpdatedAt != b.UpdatedAt ? a.UpdatedAt > b.UpdatedAt : a.Session < b.Session;
  });
  return out;
}

Result<std::vector<agent::DiscoveredSession>> Provider::Discover(const agent::Ctx&) { return DiscoverIn({}); }

}  // namespace vesk::claude
