// Installing the `agy` program from the check card: the vendor's release
// manifest names a package and its SHA-512 digest; the package is
// downloaded over https, checked, the executable taken out of it (zip or
// tar.gz through libarchive, else the download itself) and moved to
// ~/.local/bin/agy, where the program lookup finds it. One install runs at a
// time for the whole process, on a task of its own; the card shows its
// progress record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "agent/ctx.h"
#include "base/error.h"
#include "jsx/jsx.h"

namespace vesk::agy {

// The progress record; every member left out of JSON when empty or zero.
struct Install {
  std::string Phase;  // "", "working" or "failed"
  std::string Step;
  double Progress = 0;
  std::string Error;
  std::string Version;
  bool operator==(const Install&) const = default;
};
jsx::ObjectPtr ToJSON(const Install& in);

// The line the card offers for installing by hand.
std::string installCommand();

// Starts the install task unless `agy` is found or an install runs;
// `onChange` is told at every step and at the end.
void StartInstall(std::function<void()> onChange);
Install InstallState();
// `VESK_AGY_INSTALL_DIR`/agy in an isolated data home, else ~/.local/bin/agy.
std::string InstallPath();

// --- The steps (exposed for tests) -------------------------------------------------

// The vendor's manifest address for this build, or `VESK_AGY_MANIFEST` in an
// isolated data home.
std::string manifestURL();
// The whole install; its error is the text the card shows.
[[nodiscard]] Status install(const agent::Ctx& ctx, const std::function<void()>& onChange);
// Takes the executable out of the downloaded package into `target`.
[[nodiscard]] Status extractPackage(std::string_view packageURL, const std::string& file, const std::string& target);

// Waits for a running install task to end (tests).
void WaitInstallForTesting();
// The download cap (1 GiB; 0 restores it).
void SetDownloadLimitForTesting(int64_t bytes);

}  // namespace vesk::agy
