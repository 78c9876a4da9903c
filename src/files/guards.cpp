// Eligibility and sealing: the two questions other subsystems ask of a path.
#include <sys/stat.h>

#include "config/config.h"
#include "files/files.h"

namespace vesk::files {

// Both the spelling asked for and the place it resolves to must pass, so a link inside the home
// that leads outside it is refused.
bool eligible(std::string_view pathIn, PrivateRoots* roots) {
  const std::string path = expandTildePath(pathIn);
  if (path.empty() || path.front() != '/' || !validateAsked(path) || protectedName(path)) return false;
  std::string resolved = real(path);
  // A folder that does not exist yet can still be judged by its parent's real path plus its own
  // name.
  if (resolved.empty()) resolved = canonical(path);
  if (resolved.empty()) return false;
  std::string home = canonical(config::UserHome());
  if (home.empty()) home = config::UserHome();
  if (!platformEligible(resolved, home) || platformDirBlocked(path, home) || protectedName(resolved))
    return false;
  if (privateFor(path, "", roots)) return false;
  // A path that was already real needs no second privacy test.
  return resolved == path || !privateFor(resolved, "", roots);
}

bool Eligible(std::string_view path) { return eligible(path, nullptr); }

std::string dirHome() {
  const std::string home = config::UserHome();
  std::string r = real(home);
  return r.empty() ? clean(home) : r;
}

// forbidden_ is computed from home_, so home_ must stay declared before it.
Files::Files(std::string home, Clock now)
    : home_(std::move(home)), forbidden_(forbiddenOf(home_)), now_(std::move(now)) {}

std::unique_ptr<Files> New(std::string home) { return std::make_unique<Files>(std::move(home)); }

bool Files::Sealed(std::string_view pathIn) const {
  const std::string path = expandTildePath(pathIn);
  // A path that cannot be placed is judged on the safe side.
  if (path.empty() || path.front() != '/') return true;
  if (!validateAsked(path) || protectedName(path) || environmentFile(path)) return true;
  // Cleaning drops a trailing "/", which would make lstat follow the link instead of reporting it.
  const std::string c = clean(path);
  struct stat st {};
  const bool link = ::lstat(c.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  const std::string r = real(c);
  std::string viaParent;
  // Places a file not yet written under a linked folder: with keys linked to .ssh, keys/other
  // becomes .ssh/other.
  if (std::string p = real(parentOf(c)); !p.empty()) viaParent = joinPath(p, baseOf(c));
  const std::string& placed = r.empty() ? viaParent : r;
  // The exemption lifts only the isPrivate test below, and a link never earns it.
  const bool pasted = !link && !placed.empty() && isPastedDirect(forbidden_, placed);
  // One bad spelling is enough to seal the path.
  for (const std::string& cand : {c, r, viaParent}) {
    if (cand.empty()) continue;
    if (environmentFile(cand) || protectedName(cand) || inForbidden(forbidden_, cand, "")) return true;
    if (!pasted && isPrivate(cand)) return true;
  }
  return false;
}

}  // namespace vesk::files
