/*
 * Edits a JSON settings file by reading it into a jsx::Object, handing that to a callback and
 * putting the result in place through a temporary file and a rename. The order matters: the file
 * is stamped before it is read, the backup is kept before anything is replaced, and the stamp is
 * compared again just before the rename. DropOldHooks runs on top of this, using the plugin's
 * marker file and Disabled to decide whether DropOld may remove anything.
 */
#include "hooks/settings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <filesystem>
#include <random>

#include <fmt/format.h>

#include "config/files.h"
#include "hooks/hook.h"
#include "osutil/process.h"

namespace vesk::hooks {
namespace {

// Identifies one saved state of a file. The time is compared down to the nanosecond, so a save of
// the same size still differs once its time moves.
struct FileStamp {
  int64_t size = 0;
  int64_t mtimeSec = 0;
  int64_t mtimeNsec = 0;
  bool operator==(const FileStamp&) const = default;
};

FileStamp stampOf(const struct stat& st) {
  return {static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
          static_cast<int64_t>(st.st_mtim.tv_nsec)};
}

// Reads at most `limit` bytes of an open file.
Result<std::string> readFd(int fd, size_t limit) {
  std::string out;
  char buf[65536];
  // Reading goes on until the text is longer than the limit, so the result can pass it by up to
  // one 65536-byte buffer. EditSettingsAt takes that surplus as the sign of a file that grew after
  // its fstat.
  while (out.size() <= limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read", errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// "." + name + ".vesk-tmp-" + digits, created exclusively in `dir`.
Result<std::pair<std::string, int>> createTemp(const std::string& dir, const std::string& name,
                                               unsigned mode) {
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string path = fmt::format("{}/.{}.vesk-tmp-{}", dir, name, rng() % 1000000000000ULL);
    // O_EXCL makes a taken name fail with EEXIST, the one error worth another random name; a
    // missing folder or a lack of rights would fail all 100 times.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, mode & 07777);
    if (fd >= 0) return std::pair{path, fd};
    if (errno != EEXIST) return Fail(Error::FromErrno("open", errno));
  }
  return Fail(Code::kExists, "临时文件名已被占用");
}

// Writes the text to a new temporary file beside `target`, flushed and with
// `mode`; the temporary file's path.
Result<std::string> writeTemp(const std::string& target, std::string_view text, unsigned mode) {
  auto [tmp, fd] =
      TRY(createTemp(config::DirOf(target), std::string(config::BaseOf(target)), mode));
  // The first error is the one kept, and close runs even after a failure so the descriptor is not
  // leaked. fsync puts the data on disk before the caller renames the file, and fchmod restores
  // bits that the umask took from open: 0666 under 022 would end as 0644.
  Status st = osutil::WriteAll(fd, text);
  if (st && ::fsync(fd) != 0) st = Fail(Error::FromErrno("fsync", errno));
  if (st && ::fchmod(fd, mode & 07777) != 0) st = Fail(Error::FromErrno("fchmod", errno));
  if (::close(fd) != 0 && st) st = Fail(Error::FromErrno("close", errno));
  if (!st) {
    ::unlink(tmp.c_str());
    return std::unexpected(st.error());
  }
  return tmp;
}

// Splits a command's program part off: the text inside a leading quote, or
// up to the first space.
std::string_view programPart(std::string_view cmd) {
  // A quoted program may contain spaces: '/opt/my tools/fernhop-hooks' Stop gives /opt/my
  // tools/fernhop-hooks. With no closing quote the whole rest counts. The result is a view into
  // cmd and must not outlive its text.
  if (!cmd.empty() && (cmd[0] == '"' || cmd[0] == '\'')) {
    char q = cmd[0];
    std::string_view rest = cmd.substr(1);
    size_t end = rest.find(q);
    return end == std::string_view::npos ? rest : rest.substr(0, end);
  }
  size_t space = cmd.find(' ');
  return space == std::string_view::npos ? cmd : cmd.substr(0, space);
}

}  // namespace

std::string SettingsFile() { return ClaudeDir() + "/settings.json"; }

Result<bool> EditSettings(Create create, const EditFn& edit) {
  return EditSettingsAt(SettingsFile(), create, edit);
}

Result<bool> EditSettingsAt(const std::string& path, Create create, const EditFn& edit) {
  std::string target;
  bool fresh = false;
  unsigned mode = 0600;
  FileStamp before;
  std::string old;
  jsx::Object doc;

  char resolved[PATH_MAX];
  // Links are resolved so that the later rename replaces the real file and the link survives.
  // realpath also fails on a broken link, which lstat still sees; that tells it from a path with
  // nothing there.
  if (::realpath(path.c_str(), resolved) == nullptr) {
    struct stat st;
    // A broken link or anything else in the way is left alone.
    if (create == Create::kNo || ::lstat(path.c_str(), &st) == 0) return false;
    fresh = true;
    target = path;
  } else {
    target = resolved;
    int fd = ::open(target.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
      ::close(fd);
      return false;
    }
    if (st.st_size > kSettingsMax) {
      ::close(fd);
      return Fail(Code::kTooLarge,
                  fmt::format("settings.json 体积异常（{} 字节，超过 {} 字节安全上限），已跳过解析以防内存溢出",
                              static_cast<int64_t>(st.st_size), kSettingsMax));
    }
    auto bytes = readFd(fd, static_cast<size_t>(kSettingsMax));
    ::close(fd);
    if (!bytes || bytes->size() > static_cast<size_t>(kSettingsMax)) return false;
    if (!doc.UnmarshalJSON(*bytes)) return false;
    old = std::move(*bytes);
    mode = st.st_mode & 07777;
    before = stampOf(st);
  }

  if (!edit(doc)) return false;
  std::string text = TRY(jsx::MarshalIndent(jsx::Value(std::make_shared<jsx::Object>(std::move(doc)))));

  if (!fresh) {
    // The backup goes beside the path as given, not beside a link's target, and holds the bytes
    // that were parsed.
    TRY(KeepOnce(path + std::string(kBackupSuffix), old, mode));
  } else {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::path(target).parent_path();
    if (!dir.empty()) {
      // Claude Code's folder is an ordinary one (0755 under the umask).
      std::filesystem::create_directories(dir, ec);
      if (ec) return Fail(Code::kIO, fmt::format("mkdir {}: {}", dir.string(), ec.message()));
    }
  }

  std::string tmp = TRY(writeTemp(target, text, mode));

  struct stat now;
  // For a new file anything now at the target counts as a change; otherwise a vanished file or a
  // different stamp does. Checking here also covers the time spent in the callback, the backup and
  // the temporary file.
  bool changed = fresh ? ::lstat(target.c_str(), &now) == 0
                       : (::stat(target.c_str(), &now) != 0 || stampOf(now) != before);
  if (changed) {
    ::unlink(tmp.c_str());
    return false;
  }
  if (Status st = config::AtomicRename(tmp, target); !st) {
    ::unlink(tmp.c_str());
    return std::unexpected(st.error());
  }
  return true;
}

Status KeepOnce(const std::string& path, std::string_view bytes, unsigned mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode & 07777);
  if (fd < 0) {
    if (errno == EEXIST) return {};
    return Fail(Error::FromErrno("open", errno));
  }
  Status st = osutil::WriteAll(fd, bytes);
  if (st && ::fsync(fd) != 0) st = Fail(Error::FromErrno("fsync", errno));
  if (::close(fd) != 0 && st) st = Fail(Error::FromErrno("close", errno));
  // A half-written file must go, or the next call would meet EEXIST and take it for a finished
  // backup.
  if (!st) ::unlink(path.c_str());
  return st;
}

bool Disabled(const jsx::Object& settings) {
  const jsx::Object* plugins = settings.Get("enabledPlugins").AsObject();
  if (!plugins) return false;
  const bool* b = plugins->Get(kPluginID).AsBool();
  return b && !*b;
}

bool OldHook(std::string_view command) {
  std::string_view prog = programPart(jsx::Trim(command));
  size_t sep = prog.find_last_of("/\\");
  if (sep != std::string_view::npos) prog = prog.substr(sep + 1);
  // A bare drive ("C:fernhop-hooks") is no path element of its own.
  if (prog.size() > 1 && ((prog[0] | 0x20) >= 'a' && (prog[0] | 0x20) <= 'z') && prog[1] == ':')
    prog = prog.substr(2);
  return prog == "fernhop-hooks";
}

int DropOld(jsx::Object& settings) {
  jsx::Object* hooks = settings.Get("hooks").AsObject();
  if (!hooks) return 0;
  int count = 0;
  std::vector<std::string> emptied;
  for (const std::string& event : hooks->Keys()) {
    jsx::Value* v = hooks->Find(event);
    const jsx::List* groups = v ? v->AsList() : nullptr;
    if (!groups) continue;
    jsx::List kept;
    for (const jsx::Value& group : *groups) {
      const jsx::Object* g = group.AsObject();
      const jsx::List* list = g ? g->Get("hooks").AsList() : nullptr;
      if (!list) {
        kept.push_back(group);
        continue;
      }
      jsx::List rest;
      int dropped = 0;
      for (const jsx::Value& h : *list) {
        const jsx::Object* ho = h.AsObject();
        if (ho && OldHook(jsx::Str(ho->Get("command")))) {
          ++dropped;
          continue;
        }
        rest.push_back(h);
      }
      count += dropped;
      if (dropped == 0) {
        kept.push_back(group);
      } else if (!rest.empty()) {
        jsx::ObjectPtr copy = g->Clone();
        copy->Set("hooks", std::move(rest));
        kept.push_back(std::move(copy));
      }
    }
    // An event whose list was empty from the start lands here too. If no old hook was found,
    // DropOldHooks discards the changed document, so such events then stay in the file.
    if (kept.empty()) {
      emptied.push_back(event);
    } else {
      *v = std::move(kept);
    }
  }
  for (const std::string& event : emptied) hooks->Delete(event);
  if (count > 0 && hooks->empty()) settings.Delete("hooks");
  return count;
}

Result<int> DropOldHooks() {
  struct stat st;
  if (::stat((PluginDir() + "/" + std::string(kMarkerName)).c_str(), &st) != 0) return 0;
  int count = 0;
  auto written = EditSettings(Create::kNo, [&](jsx::Object& settings) {
    if (Disabled(settings)) return false;
    count = DropOld(settings);
    return count > 0;
  });
  if (!written) return std::unexpected(written.error());
  // The callback may have counted hooks and the write still been given up because the file
  // changed; nothing was removed then, so the answer is 0.
  return *written ? count : 0;
}

}  // namespace vesk::hooks
