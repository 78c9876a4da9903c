// `vesk _release`: the maintainers' tool that makes a signing key, signs a
// version file for an installer and checks one against an installer.
#pragma once

#include <chrono>
#include <functional>
#include <iosfwd>
#include <string>
#include <vector>

namespace vesk::update {

// Runs the subcommand in `args` (the words after "_release"). The signed file
// or report goes to standard output; an error's text and a line break go to
// standard error. Returns the exit status (0, or 1 on error).
int ReleaseMain(const std::vector<std::string>& args);

// Where the tool reads and writes, and what it trusts; `ReleaseMain` fills it
// from the process (standard streams, the built-in keys, and the macOS tools
// at /usr/bin or at VESK_HDIUTIL, VESK_PLUTIL, VESK_CODESIGN, VESK_SIPS).
struct ReleaseEnv {
  std::istream* in = nullptr;
  std::ostream* out = nullptr;
  std::ostream* err = nullptr;
  std::vector<std::string> keys;  // raw 32-byte public keys for "verify"
  std::string hdiutil = "/usr/bin/hdiutil";
  std::string plutil = "/usr/bin/plutil";
  std::string codesign = "/usr/bin/codesign";
  std::string sips = "/usr/bin/sips";
  std::function<std::chrono::system_clock::time_point()> now = [] { return std::chrono::system_clock::now(); };
};

int ReleaseMainWith(const std::vector<std::string>& args, const ReleaseEnv& env);

}  // namespace vesk::update
