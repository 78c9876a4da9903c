/*
 * Gathers facts about the machine from the environment, libc, /proc and /sys, and finds the site
 * domain by looking for `vesk.json` in a short list of folders. A source that is missing or blank
 * is not reported; it reads as empty and the next source or a fixed default answers.
 */
#include "server/core/host.h"

#include <limits.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <mutex>

#include "base/strings.h"
#include "config/config.h"
#include "config/files.h"
#include "jsx/jsx.h"

namespace vesk::server {
namespace {

std::string TrimmedEnv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(TrimSpace(v)) : std::string();
}

std::string OwnExe() {
  char buf[PATH_MAX];
  // `readlink` adds no terminating NUL, so the string is built from the returned length.
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) return {};
  return std::string(buf, static_cast<size_t>(n));
}

// The trimmed `domain` of `<dir>/vesk.json`, or "".
std::string DomainIn(const std::string& dir) {
  auto bytes = config::ReadFile(dir + "/vesk.json");
  // A missing file, bad JSON or a non-object all give "", which sends `siteDomainFor` on to the
  // next folder.
  if (!bytes) return {};
  auto v = jsx::Decode(*bytes);
  if (!v || !v->AsObject()) return {};
  return std::string(jsx::Trim(jsx::Str(jsx::Get(*v, "domain"))));
}

}  // namespace

std::string ComputerName() {
  std::string v = TrimmedEnv("VESK_HOST_NAME");
  if (!v.empty()) return v;
  return PlatformComputerName();
}

std::string PlatformComputerName() {
  // Zeroed and filled to one byte short, so even a cut-off name ends in NUL.
  char buf[HOST_NAME_MAX + 1] = {};
  if (::gethostname(buf, sizeof buf - 1) == 0) {
    std::string name(TrimSpace(buf));
    if (!name.empty()) return name;
  }
  return TrimmedEnv("HOSTNAME");
}

std::string hostFormFrom(const std::string& powerSupplyDir) {
  std::error_code ec;
  // With `ec` passed, a missing folder gives an empty loop and the answer "tower" instead of a
  // throw.
  for (const auto& entry : std::filesystem::directory_iterator(powerSupplyDir, ec)) {
    auto type = config::ReadFile((entry.path() / "type").string());
    if (type && TrimSpace(*type) == "Battery") return "laptop";
  }
  return "tower";
}

std::string PlatformHostForm() {
  // A battery that appears after the first call is not noticed.
  static const std::string form = hostFormFrom("/sys/class/power_supply");
  return form;
}

std::string_view PlatformOS() { return "linux"; }

std::string_view PlatformArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string siteDomainFor(std::string_view appDir, std::string_view exe) {
  std::vector<std::string> dirs;
  if (!appDir.empty()) dirs.emplace_back(appDir);
  if (!exe.empty()) {
    std::string exeDir = config::DirOf(exe);
    dirs.push_back(exeDir);
    dirs.push_back(config::DirOf(exeDir));
  }
  for (const std::string& dir : dirs) {
    // An empty folder name would look for `/vesk.json` in the root.
    if (dir.empty()) continue;
    std::string d = DomainIn(dir);
    if (!d.empty()) return d;
  }
  return std::string(kDefaultSiteDomain);
}

std::string SiteDomain(std::string_view appDir) { return siteDomainFor(appDir, OwnExe()); }

}  // namespace vesk::server
