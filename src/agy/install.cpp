/*
 * Installs the agent's command-line program in a background thread and keeps its progress where a
 * page can read it. StartInstall marks the shared state as working and starts the thread; install
 * then fetches the manifest, downloads the package while hashing it, compares the digest, unpacks
 * the program and renames it into place. All of them report through one mutex-guarded Install
 * value, and the change callback runs after the mutex is released, so it may read the state.
 * Success clears the state, while failure leaves a phase and a message until the next start.
 */
#include "agy/install.h"

#include <archive.h>
#include <archive_entry.h>
#include <curl/curl.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "agy/fileops.h"
#include "agy/paths.h"
#include "base/strings.h"
#include "clikit/agents.h"
#include "cliupdate/cliupdate.h"
#include "config/config.h"
#include "config/files.h"

namespace vesk::agy {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The vendor's host for the manifest and the install script.
constexpr std::string_view kVendorHost = "antigravity.google";
// The vendor publishes manifests per platform; the name of its Linux ones is
// not known to us, so it is this one constant.
constexpr std::string_view kManifestPlatform = "linux";
// Becomes the deadline of the context that the manifest request and the download share, so it
// bounds the two together.
constexpr auto kInstallLimit = 1800s;
constexpr size_t kManifestMax = 65536;
constexpr int64_t kPackageMax = int64_t{1} << 30;  // what we are willing to download
// The limit that download compares against; it is separate from the constant so that tests can
// lower it and restore it.
std::atomic<int64_t> packageMax{kPackageMax};
constexpr int64_t kBinMax = int64_t{1} << 31;      // taken out of an archive
constexpr size_t kChunk = 262144;

constexpr std::string_view kErrUnpack = "安装包无法解开";

// `running` is separate from the phase in `state`: a task has already set its final state while
// its last callback is still running, and it counts as running until that returns.
struct installBox {
  std::mutex mu;
  std::condition_variable cv;
  Install state;         // guarded by mu
  int running = 0;       // guarded by mu: tasks that have not ended yet
};
// Never freed, because the detached install thread may still use it while static objects are being
// destroyed.
installBox& box() {
  static installBox* b = new installBox;
  return *b;
}

// `change` runs with the mutex held and must not take it again, so it may not call InstallState or
// setInstall. `onChange` runs after the lock is gone; an empty one updates the state silently.
void setInstall(const std::function<void(Install&)>& change, const std::function<void()>& onChange) {
  {
    std::lock_guard lock(box().mu);
    change(box().state);
  }
  if (onChange) onChange();
}

// An unset variable and an empty one both give ""; `set` tells them apart for callers that care.
std::string envValue(const char* name, bool* set = nullptr) {
  const char* v = std::getenv(name);
  if (set) *set = v != nullptr;
  return v ? v : "";
}

// Uses lstat, so a dangling link counts as something already there.
bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

std::string processor() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

// One GET whose body goes to `sink` (false stops it); only https, also
// across redirects. Answers the status, or the transport's error.
struct getResult {
  CURLcode rc = CURLE_OK;
  long status = 0;
};
getResult httpsGet(const std::string& url, const agent::Ctx& ctx,
                   const std::function<bool(std::string_view, int64_t announced)>& sink) {
  CURL* h = curl_easy_init();
  if (!h) return {CURLE_FAILED_INIT, 0};
  struct state {
    CURL* h;
    const std::function<bool(std::string_view, int64_t)>* sink;
    const agent::Ctx* ctx;
    long status = 0;
    bool refused = false;
  } st{h, &sink, &ctx};
  // The unary plus turns the lambda into a plain function pointer, which the variadic
  // curl_easy_setopt needs; a closure object could not be passed.
  auto write = +[](char* p, size_t size, size_t n, void* user) -> size_t {
    auto* s = static_cast<state*>(user);
    if (s->status == 0) curl_easy_getinfo(s->h, CURLINFO_RESPONSE_CODE, &s->status);
    // Only the body of a 200 answer reaches the sink. Returning 0 makes curl stop with a write
    // error, and `refused` records that the stop came from here and not from the sink.
    if (s->status != 200 || s->ctx->Done()) {
      s->refused = true;
      return 0;
    }
    // Stays negative when the server announces no length, so the sink has to expect that.
    curl_off_t len = -1;
    curl_easy_getinfo(s->h, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len);
    if (!(*s->sink)(std::string_view(p, size * n), static_cast<int64_t>(len))) return 0;
    return size * n;
  };
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 1L);
  curl_easy_setopt(h, CURLOPT_MAXREDIRS, 10L);
  // Keeps curl from using signals for timeouts, which do not suit a program with several threads.
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_USERAGENT, "Vesk-agy-installer");
  curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, write);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &st);
  // The same CA bundle override as the service's other outside requests.
  if (std::string ca = envValue("SSL_CERT_FILE"); !ca.empty()) curl_easy_setopt(h, CURLOPT_CAINFO, ca.c_str());
  if (ctx.deadline != agent::Ctx::Clock::time_point::max()) {
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(ctx.deadline - agent::Ctx::Clock::now()).count();
    // To curl a timeout of 0 means no limit, so a deadline that has already passed is sent as 1
    // ms.
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(std::max<int64_t>(left, 1)));
  }
  const CURLcode rc = curl_easy_perform(h);
  long status = st.status;
  // An answer without a body never calls the write function, so its status is read here.
  if (status == 0) curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_easy_cleanup(h);
  // Stopping at a 404 body leaves a write error in `rc`. Reporting CURLE_OK with the status lets
  // the caller name the 404 instead of a broken connection. A stop caused by the context under
  // status 200 keeps its error.
  if (st.refused && status != 200) return {CURLE_OK, status};
  return {rc, status};
}

// Reads at most 65536 bytes: with 60000 held, a piece of 10000 adds 5536 and ends the transfer.
// That stop is excused by `over`, so the parser judges what was read. The digest must have 128
// characters, which is SHA-512's 64 bytes in hex.
Result<cliupdate::AgyManifest> fetchManifest(const agent::Ctx& ctx) {
  std::string body;
  bool over = false;
  getResult r = httpsGet(manifestURL(), ctx, [&](std::string_view piece, int64_t) {
    if (body.size() + piece.size() > kManifestMax) {
      body.append(piece.substr(0, kManifestMax - body.size()));
      over = true;
      return false;
    }
    body.append(piece);
    return true;
  });
  if (r.rc != CURLE_OK && !over) return Fail(Code::kUnavailable, "无法连接 Google 的发布服务器，请检查网络");
  if (r.status != 200) return Fail(Code::kUnavailable, fmt::format("Google 的发布服务器返回 {}", r.status));
  Result<cliupdate::AgyManifest> m = cliupdate::ParseAgyManifest(body);
  if (!m || m->URL.empty() || m->SHA512.size() != 128)
    return Fail(Code::kInvalid, "发布清单格式无法识别，请复制命令在终端中安装");
  return m;
}

// The download's SHA-512 in lower-case hex.
Result<std::string> download(const agent::Ctx& ctx, const std::string& url, const std::string& file,
                             const std::function<void()>& onChange) {
  if (!url.starts_with("https://")) return Fail(Code::kInvalid, "安装包地址不是 https 地址，已停止安装");
  const int fd = ::open(file.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Error::FromErrno("open " + file, errno));
  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_sha512(), nullptr);
  int64_t got = 0;
  // Matches the 0.02 that install sets before the download, so the callback first runs at a
  // percent not yet shown.
  int shown = 2;
  std::optional<Error> writeErr;
  bool tooLarge = false;
  std::string buf;
  // Writes the whole buffer, going on after partial writes and interrupts, and hashes it only
  // then. File and digest therefore cover the same bytes in the same order.
  auto flush = [&] {
    size_t off = 0;
    while (off < buf.size()) {
      const ssize_t n = ::write(fd, buf.data() + off, buf.size() - off);
      if (n < 0) {
        if (errno == EINTR) continue;
        writeErr = Error::FromErrno("write " + file, errno);
        return false;
      }
      off += static_cast<size_t>(n);
    }
    EVP_DigestUpdate(md, buf.data(), buf.size());
    buf.clear();
    return true;
  };
  getResult r = httpsGet(url, ctx, [&](std::string_view piece, int64_t announced) {
    // Counted before the check, so the piece that would pass the limit is neither buffered nor
    // written.
    got += static_cast<int64_t>(piece.size());
    if (got > packageMax.load()) {
      tooLarge = true;
      return false;
    }
    buf.append(piece);
    if (buf.size() >= kChunk && !flush()) return false;
    if (announced > 0) {
      // The download takes the range from 0.02 to 0.90: with 30 of 100 bytes in, 0.02 + 0.88 * 0.3
      // = 0.284, shown as 28 percent. The cap holds if more arrives than was announced. With no
      // announced length the progress does not move.
      const double p = std::min(0.02 + 0.88 * static_cast<double>(got) / static_cast<double>(announced), 0.90);
      // The page is told at each whole percent, not at every piece.
      const int percent = static_cast<int>(p * 100);
      setInstall([&](Install& in) { in.Progress = p; }, percent != shown ? onChange : nullptr);
      shown = percent;
    }
    return true;
  });
  // The last part, usually smaller than kChunk, is still in the buffer and is written only for a
  // complete transfer.
  if (!writeErr && r.rc == CURLE_OK && r.status == 200) flush();
  ::close(fd);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, digest, &len);
  EVP_MD_CTX_free(md);
  // A failed write and the size limit both stop curl with an error of its own, so they are tested
  // before the general message about a broken download.
  if (writeErr) return Fail(*writeErr);
  if (tooLarge) return Fail(Code::kTooLarge, "安装包超过 1 GiB，已停止安装");
  if (r.rc != CURLE_OK) return Fail(Code::kUnavailable, "下载中断，请检查网络后重试");
  if (r.status != 200) return Fail(Code::kUnavailable, fmt::format("下载失败（{}）", r.status));
  std::string hex;
  for (unsigned int i = 0; i < len; ++i) hex += fmt::format("{:02x}", digest[i]);
  return hex;
}

// Copies the current archive entry into `target`, at most `kBinMax` bytes.
Status copyEntry(archive* a, const std::string& target) {
  const int fd = ::open(target.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) return Fail(Error::FromErrno("open " + target, errno));
  int64_t left = kBinMax;
  char buf[65536];
  for (;;) {
    // Returns 0 at the end of the entry and a negative value on damaged data; the partly written
    // target then stays for the caller's folder cleanup.
    const la_ssize_t n = archive_read_data(a, buf, sizeof buf);
    if (n == 0) break;
    if (n < 0) {
      ::close(fd);
      return Fail(Code::kIO, archive_error_string(a) ? archive_error_string(a) : std::string(kErrUnpack));
    }
    const size_t take = static_cast<size_t>(std::min<int64_t>(n, left));
    for (size_t off = 0; off < take;) {
      const ssize_t w = ::write(fd, buf + off, take - off);
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        const int e = errno;
        ::close(fd);
        return Fail(Error::FromErrno("write " + target, e));
      }
      off += static_cast<size_t>(w);
    }
    left -= static_cast<int64_t>(take);
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return Fail(Error::FromErrno("close " + target, errno));
  return {};
}

// Drops trailing slashes and then everything up to the last one: "pkg/bin/agy" gives "agy", and so
// does "agy/".
std::string lastElement(std::string_view path) {
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// The first entry `pick` accepts, copied into `target`; `missing` when none.
Status extractWith(const std::string& file, const std::string& target, bool zip, std::string_view missing) {
  archive* a = archive_read_new();
  if (zip) {
    archive_read_support_format_zip(a);
  } else {
    archive_read_support_filter_gzip(a);
    archive_read_support_format_tar(a);
  }
  if (archive_read_open_filename(a, file.c_str(), 65536) != ARCHIVE_OK) {
    archive_read_free(a);
    return Fail(Code::kInvalid, std::string(kErrUnpack));
  }
  // The answer if the loop ends without a match. A header that cannot be read replaces it for a
  // zip, while a tar keeps it.
  Status out = Fail(Code::kNotFound, std::string(missing));
  archive_entry* e = nullptr;
  for (;;) {
    const int rc = archive_read_next_header(a, &e);
    if (rc == ARCHIVE_EOF) break;
    if (rc != ARCHIVE_OK && rc != ARCHIVE_WARN) {
      if (zip) out = Fail(Code::kInvalid, std::string(kErrUnpack));
      break;
    }
    // Folders and links are passed over even if their name fits, since only a regular file carries
    // the program's bytes.
    if (archive_entry_filetype(e) != AE_IFREG) continue;
    const char* path = archive_entry_pathname(e);
    const std::string name = lastElement(path ? path : "");
    // A zip may name the program antigravity or agy in any case; a tar must spell antigravity
    // exactly. The entry's path serves only for this comparison, and the output goes to `target`
    // whatever folders the archive names.
    const bool wanted = zip ? (AsciiLower(name) == "antigravity" || AsciiLower(name) == "agy") : name == "antigravity";
    if (!wanted) continue;
    out = copyEntry(a, target);
    break;
  }
  archive_read_free(a);
  return out;
}

// Tests for the two bytes that open every gzip file. The tar reader would also accept an
// uncompressed tar, so extractPackage asks this first; a file shorter than two bytes fails.
bool gzipFile(const std::string& file) {
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  unsigned char magic[2] = {0, 0};
  const bool ok = ::read(fd, magic, 2) == 2 && magic[0] == 0x1f && magic[1] == 0x8b;
  ::close(fd);
  return ok;
}

// The executable, 0755 whatever the umask.
Status copyFile(const std::string& from, const std::string& to) { return copyFileBytes(from, to, 0755); }

}  // namespace

// Fields that are empty or zero are left out, so the state after a successful install becomes an
// empty object.
jsx::ObjectPtr ToJSON(const Install& in) {
  auto o = jsx::NewObject();
  if (!in.Phase.empty()) o->Set("phase", in.Phase);
  if (!in.Step.empty()) o->Set("step", in.Step);
  if (in.Progress != 0) o->Set("progress", in.Progress);
  if (!in.Error.empty()) o->Set("error", in.Error);
  if (!in.Version.empty()) o->Set("version", in.Version);
  return o;
}

std::string installCommand() { return fmt::format("curl -fsSL https://{}/cli/install.sh | bash", kVendorHost); }

// On a 64-bit x86 build the path ends in linux_amd64.json. The environment can replace the whole
// address, but only while config::Isolated() holds.
std::string manifestURL() {
  if (config::Isolated()) {
    bool set = false;
    if (std::string v = envValue("VESK_AGY_MANIFEST", &set); set && !v.empty()) return v;
  }
  return fmt::format("https://{}/manifests/{}_{}.json", kVendorHost, kManifestPlatform, processor());
}

std::string InstallPath() {
  if (config::Isolated())
    if (std::string dir = envValue("VESK_AGY_INSTALL_DIR"); !dir.empty()) return config::CleanPath(dir) + "/agy";
  return config::UserHome() + "/.local/bin/agy";
}

Status extractPackage(std::string_view packageURL, const std::string& file, const std::string& target) {
  const std::string lower = AsciiLower(packageURL);
  if (lower.ends_with(".zip")) return extractWith(file, target, true, "安装包里没有 antigravity 或 agy");
  if (lower.ends_with(".tar.gz")) {
    if (!gzipFile(file)) return Fail(Code::kInvalid, std::string(kErrUnpack));
    return extractWith(file, target, false, "安装包里没有 antigravity");
  }
  if (::rename(file.c_str(), target.c_str()) != 0) return Fail(Error::FromErrno("rename " + file, errno));
  return {};
}

// Runs every step in order and returns at the first failure. A program already at the target
// counts as success, before any request is made.
Status install(const agent::Ctx& ctx, const std::function<void()>& onChange) {
  const std::string target = InstallPath();
  if (exists(target)) return {};
  Result<cliupdate::AgyManifest> m = fetchManifest(ctx);
  if (!m) return Fail(m.error());
  setInstall(
      [&](Install& in) {
        in.Step = "正在下载";
        in.Progress = 0.02;
        in.Version = m->Version;
      },
      onChange);

  const std::string home = config::Home();
  if (auto st = config::MakeDirs(home); !st) return st;
  std::string tmpl = home + "/agy-install-XXXXXX";
  // mkdtemp replaces the X's in `tmpl` itself, so the real folder name is known only after this
  // call.
  if (!::mkdtemp(tmpl.data())) return Fail(Error::FromErrno("mkdtemp " + tmpl, errno));
  const std::string tmp = tmpl;
  // Removes the package and the unpacked program on every way out, success included.
  struct removeAll {
    std::string dir;
    ~removeAll() {
      std::error_code ec;
      fs::remove_all(dir, ec);
    }
  } cleanup{tmp};

  const std::string pkg = tmp + "/pkg";
  Result<std::string> digest = download(ctx, m->URL, pkg, onChange);
  if (!digest) return Fail(digest.error());
  setInstall(
      [](Install& in) {
        in.Step = "正在校验";
        in.Progress = 0.92;
      },
      onChange);
  // The digest from download is in lower case, so the manifest's is brought to the same form
  // first. This must come before unpacking, so that no unverified archive is opened.
  if (*digest != AsciiLower(m->SHA512))
    return Fail(Code::kInvalid, "下载的文件与 Google 的发布清单不一致，已停止安装");
  const std::string bin = tmp + "/agy";
  if (auto st = extractPackage(m->URL, pkg, bin); !st) return st;
  // Linux has no counterpart of the vendor's Windows signature; the digest
  // from the manifest is the check.
  setInstall(
      [](Install& in) {
        in.Step = "正在安装";
        in.Progress = 0.97;
      },
      onChange);

  std::error_code ec;
  fs::create_directories(config::DirOf(target), ec);
  if (ec) return Fail(Code::kIO, ec.message());
  // A copy beside the target, because the temporary folder may be on another file system, where a
  // rename would fail. The program thus appears under its final name only when complete.
  const std::string part = target + ".vesk-part";
  if (auto st = copyFile(bin, part); !st) return st;
  // Another installer may have put a program there meanwhile: it stays.
  if (exists(target)) {
    ::unlink(part.c_str());
    return {};
  }
  if (auto st = config::AtomicRename(part, target); !st) return st;
  return {};
}

void StartInstall(std::function<void()> onChange) {
  if (!Bin().empty()) return;
  {
    std::lock_guard lock(box().mu);
    // The test and the new state share one lock, so of two simultaneous calls only one starts a
    // thread. After a failure the phase is different, and a new call may try again.
    if (box().state.Phase == "working") return;
    // Replaces the whole value, so the error, version and progress of an earlier try disappear.
    box().state = Install{.Phase = "working", .Step = "正在获取版本信息"};
    ++box().running;
  }
  if (onChange) onChange();
  std::thread([onChange = std::move(onChange)] {
    const agent::Ctx ctx = agent::Ctx::Background().WithTimeout(kInstallLimit);
    Status st = install(ctx, onChange);
    // The program lookup remembers its answers for a while: this one may
    // have changed.
    clikit::ResetAgentProgram("agy");
    {
      std::lock_guard lock(box().mu);
      if (st) {
        box().state = Install{};
      } else {
        // Only the phase and the error change; step, progress and version still show how far the
        // install came.
        box().state.Phase = "failed";
        box().state.Error = st.error().message;
      }
    }
    if (onChange) onChange();
    // Ended only once its last call is over, so a waiter may drop the callback.
    std::lock_guard lock(box().mu);
    --box().running;
    box().cv.notify_all();
  }).detach();
}

Install InstallState() {
  std::lock_guard lock(box().mu);
  return box().state;
}

// Zero or a negative number brings back the normal limit of 1 GiB.
void SetDownloadLimitForTesting(int64_t bytes) { packageMax = bytes > 0 ? bytes : kPackageMax; }

void WaitInstallForTesting() {
  std::unique_lock lock(box().mu);
  // Waits for the task count and not for the phase, so it returns only after the last callback has
  // ended. With nothing running it returns at once.
  box().cv.wait(lock, [] { return box().running == 0; });
}

}  // namespace vesk::agy
