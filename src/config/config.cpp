/*
 * Resolves the data home from the environment and serves `config.json` from it as an in-memory
 * document. Readers copy the shared pointer under a shared lock and then work on that snapshot
 * without the lock, while Reload and Update prepare a new document and swap the pointer. Update
 * holds the exclusive lock from reading the file to the swap, so updates through one `Config` run
 * one after another. The port and host getters supply defaults at read time, so a bad entry does
 * not stop loading.
 */
#include "config/config.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cmath>
#include <cstdlib>
#include <mutex>
#include <vector>

#include "base/log.h"
#include "base/strings.h"
#include "config/files.h"

namespace vesk::config {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

std::string join(std::string_view dir, std::string_view name) {
  return CleanPath(std::string(dir) + "/" + std::string(name));
}

// getpwuid_r can return 0 and leave `found` null when the account has no entry, so both are
// tested. The strings of `pw` live in `buf`, hence the copy before returning.
std::string passwdHome() {
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  // sysconf gives -1 when the system states no limit; the fixed size covers that.
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw;
  struct passwd* found = nullptr;
  if (::getpwuid_r(::getuid(), &pw, buf.data(), buf.size(), &found) != 0 || found == nullptr) return "";
  return found->pw_dir ? std::string(found->pw_dir) : std::string();
}

// Decimal integer with an optional sign and nothing else.
bool parseInt(std::string_view s, int64_t& out) {
  bool neg = false;
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    neg = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s.empty()) return false;
  int64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    // Tests before multiplying, since signed overflow is undefined. With v = 922337203685477580 a
    // next digit 7 passes and reaches INT64_MAX, while 8 is refused.
    if (v > (INT64_MAX - (c - '0')) / 10) return false;
    v = v * 10 + (c - '0');
  }
  out = neg ? -v : v;
  return true;
}

enum class FileState { kObject, kMissing, kUnusable };

// Reads `path` as a JSON object, telling a missing file from a damaged one.
FileState readObject(const std::string& path, jsx::ObjectPtr& out) {
  auto bytes = ReadFile(path);
  if (!bytes) return bytes.error().code == Code::kNotFound ? FileState::kMissing : FileState::kUnusable;
  auto value = jsx::Decode(*bytes);
  if (!value) return FileState::kUnusable;
  out = value->ObjectRef();
  return out ? FileState::kObject : FileState::kUnusable;
}

int portOf(const jsx::Value& v, int fallback) {
  double n = jsx::Num(v);
  if (std::isnan(n)) return fallback;
  // Truncating first makes 0.9 count as 0, which takes the fallback.
  n = std::trunc(n);
  if (n <= 0) return fallback;
  // Clamped because casting a double outside the range of int is undefined; 1e300 gives INT_MAX.
  return n >= static_cast<double>(INT_MAX) ? INT_MAX : static_cast<int>(n);
}

}  // namespace

std::string UserHome() {
  const std::string raw = env("HOME");
  std::string_view home = TrimSpace(raw);
  if (!home.empty() && home.front() == '/') return CleanPath(home);
  std::string pw = passwdHome();
  if (!pw.empty()) return pw;
  return "/";
}

std::string DefaultHome() {
  std::string xdg = env("XDG_DATA_HOME");
  // Relative values are invalid by the XDG rules and ignored.
  if (!xdg.empty() && xdg.front() == '/') return join(xdg, "vesk");
  return join(UserHome(), ".local/share/vesk");
}

std::string Home() {
  std::string home = env("VESK_HOME");
  return home.empty() ? DefaultHome() : home;
}

bool Isolated() {
  std::string home = env("VESK_HOME");
  if (home.empty()) return false;
  std::string def = DefaultHome();
  if (CleanPath(home) == def) return false;
  struct stat a, b;
  if (::stat(home.c_str(), &a) != 0 || ::stat(def.c_str(), &b) != 0) return true;
  // Device and inode together identify a folder, so a symlink to the default home is not isolated.
  return !(a.st_dev == b.st_dev && a.st_ino == b.st_ino);
}

std::chrono::nanoseconds Tick(std::chrono::nanoseconds d) {
  std::string tick = env("VESK_TEST_TICK");
  if (tick.empty() || !Isolated()) return d;
  int64_t n = 0;
  if (!parseInt(tick, n) || n < 1 || n > 999) return d;
  // The product first, in 128 bits so long durations cannot overflow.
  __int128 scaled = static_cast<__int128>(d.count()) * n / 1000;
  return std::chrono::nanoseconds(static_cast<int64_t>(scaled));
}

std::chrono::nanoseconds Rule(std::chrono::nanoseconds d) { return Tick(d); }

jsx::ObjectPtr ReadObjectFile(const std::string& path) {
  jsx::ObjectPtr obj;
  return readObject(path, obj) == FileState::kObject ? obj : nullptr;
}

Config::Config() : doc_(jsx::NewObject()) {}

Config::Config(jsx::ObjectPtr doc) : doc_(doc ? std::move(doc) : jsx::NewObject()) {}

std::string Config::File() const { return join(Home(), "config.json"); }

void Config::Reload() {
  jsx::ObjectPtr fresh = ReadObjectFile(File());
  if (!fresh) return;
  // The file was read before locking, so readers are not held up by the disk.
  std::unique_lock lock(mu_);
  doc_ = std::move(fresh);
}

Status Config::Update(const std::function<void(jsx::Object&)>& change) {
  std::unique_lock lock(mu_);
  const std::string path = File();
  jsx::ObjectPtr next;
  FileState state = readObject(path, next);
  // Cloned because `doc_` may be shared with snapshots that readers still hold. A missing or
  // unusable file thus starts from the last good document.
  if (state != FileState::kObject) next = doc_->Clone();
  if (!next) next = jsx::NewObject();
  change(*next);

  const std::string home = Home();
  if (auto st = MakeDirs(home); !st) return st;
  (void)ProtectPath(home);
  auto bytes = jsx::MarshalIndent(jsx::Value(next));
  if (!bytes) return Fail(bytes.error());
  if (state == FileState::kUnusable) {
    // The user's broken file may hold what they meant to keep.
    auto aside = KeepAside(path);
    // kNotFound means the file vanished after it was read; nothing is left to keep, so the write
    // goes on.
    if (!aside && aside.error().code != Code::kNotFound) {
      return Fail(aside.error().code,
                  fmt::format("config.json 无法解析，且无法另存原文件，已拒绝覆写：{}", aside.error().message));
    }
  }
  TRY(WriteFile(path, *bytes));
  // Swapped last, so any earlier return leaves readers with the old document.
  doc_ = std::move(next);
  return {};
}

Config::Doc Config::Snapshot() const {
  std::shared_lock lock(mu_);
  return doc_;
}

jsx::Value Config::Raw(std::string_view key) const { return Snapshot()->Get(key); }

std::string Config::Get(std::string_view dottedPath) const {
  Doc doc = Snapshot();
  // `cur` points into the document, which `doc` keeps alive even if an update swaps `doc_` during
  // the walk.
  const jsx::Value* cur = nullptr;
  size_t start = 0;
  while (true) {
    size_t dot = dottedPath.find('.', start);
    std::string_view part = dottedPath.substr(start, dot == std::string_view::npos ? dot : dot - start);
    cur = cur ? &jsx::Get(*cur, part) : &doc->Get(part);
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return jsx::Str(*cur);
}

int Config::Port() const { return portOf(Raw("port"), kDefaultPort); }

int Config::TLSPort() const {
  int port = Port();
  // Adding 1 to INT_MAX would overflow, so the fallback stays there.
  return portOf(Raw("tlsPort"), port == INT_MAX ? INT_MAX : port + 1);
}

std::string Config::TLSHost() const {
  const std::string envHost = env("VESK_TLS_HOST");
  std::string_view fromEnv = jsx::Trim(envHost);
  if (!fromEnv.empty()) return std::string(fromEnv);
  std::string fromFile(jsx::Trim(Get("tlsHost")));
  if (!fromFile.empty()) return fromFile;
  return std::string(kDefaultTLSHost);
}

std::unique_ptr<Config> Load() {
  auto cfg = std::make_unique<Config>();
  cfg->Reload();
  return cfg;
}

}  // namespace vesk::config
