// The path guards behind every file the service shows: the Linux path rules,
// protected names, private folders and the data home. They are plain
// functions of the path, the file system and the environment, and never
// fail: what cannot be resolved is judged on the safe side.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::files {

struct Fail;

// The repository facts of folders ("git:", "common:", "admin:" keys), kept
// for one request that tests many paths. Owned by one call; never shared
// between tasks.
using PrivateRoots = std::map<std::string, std::string, std::less<>>;

// ---- path helpers ----
std::string real(std::string_view path);       // every link resolved; "" when it does not resolve
std::string canonical(std::string_view path);  // real, else the parent's canonical form joined with the base
std::string canonicalOrRaw(std::string_view path);
std::string clean(std::string_view path);  // lexically normal, no trailing "/"
std::string parentOf(std::string_view path);
std::string baseOf(std::string_view path);
std::string joinPath(std::string_view dir, std::string_view name);
// `path` is `root` or lies below it, compared component by component and
// exactly: a case-sensitive file system keeps /home/u/Proj apart from
// /home/u/proj. Neither is cleaned first.
bool inside(std::string_view root, std::string_view path);
bool equalPath(std::string_view a, std::string_view b);
std::string expandTildePath(std::string_view path);
std::string slashPath(std::string_view path);
size_t depth(std::string_view path);  // non-empty components

// ---- names ----
std::string ext(std::string_view name);
std::string kindOf(std::string_view name, std::string_view head);
bool hasKind(std::string_view name, std::initializer_list<std::string_view> kinds);
std::string mimeOf(std::string_view name, std::string_view kind);
// The type of a lower-cased extension (".css"), or "".
std::string_view extType(std::string_view ext);
bool protectedName(std::string_view path);
bool matchSecretDir(std::string_view path);
bool environmentFile(std::string_view path);
bool isDOSReservedSegment(std::string_view segment);
bool hasDOSReservedName(std::string_view path);

// ---- the data home's attachment folders ----
bool ValidUploadSessionID(std::string_view id);
bool isPastedDirect(std::string_view home, std::string_view path);
bool isOwnUpload(std::string_view home, std::string_view path, std::string_view session);
bool isUnderUploads(std::string_view home, std::string_view path);
bool inForbidden(std::string_view forbidden, std::string_view path, std::string_view session);

// ---- Linux rules ----
// The file-system type of a path as statfs reports it (0 when it cannot be
// asked); tests put their own probe here.
extern std::function<int64_t(const std::string& path)> fsTypeOf;
bool networkMount(std::string_view path);  // NFS, SMB or FUSE
bool devicePath(std::string_view path);    // /proc, /sys, /dev
// Asked paths: empty, device paths and network mounts are refused; a plain
// relative path passes (callers that need an absolute one test that).
bool validateAsked(std::string_view path, Fail* fail = nullptr);
bool validateResolved(std::string_view path, Fail* fail = nullptr);
// A root's canonical form; each thread keeps it for a second.
std::string resolveRoot(std::string_view root);
// A root's real path, "" when it does not resolve; each thread keeps it for
// a second, and looks again at once when a missing root appears.
std::string realRoot(std::string_view root);
// The system's temporary folders ($TMPDIR and /tmp), canonical.
std::vector<std::string> tempRoots();
// Two levels or more below `temp`, and not in its "claude" folder.
bool isTempWorkspace(std::string_view path, std::string_view temp);
// Inside a system folder, a library folder (/lib*), the home's settings,
// data or cache folders, or a temporary folder but for deep work folders.
bool blockedPath(std::string_view path, std::string_view home);
bool platformEligible(std::string_view resolved, std::string_view home);
bool platformDirBlocked(std::string_view path, std::string_view home);
bool claudeTmp(std::string_view path);

// ---- private folders ----
bool privateFor(std::string_view path, std::string_view record, PrivateRoots* roots);
bool isPrivate(std::string_view path);
bool ownBrain(std::string_view path, std::string_view record);
std::vector<std::string> agyBrainRoots();
bool gitBlocked(PrivateRoots* roots, std::string_view path, std::string_view start);
std::string gitPointer(const std::string& file, std::string_view prefix);
bool platformPrivate(std::string_view path, std::string_view resolved,
                     const std::function<bool(std::string_view root)>& rootTest);

// ---- eligibility ----
bool eligible(std::string_view path, PrivateRoots* roots);

// ---- the folder picker ----
// A folder that is really a package of files (Tool.app, Proj.xcodeproj).
bool bundleName(std::string_view name);
std::string dirHome();
// The mount points of local block devices in a mountinfo file.
std::vector<std::string> localMountPoints(const std::string& mountinfo);
// Bytes free for this user on the volume of `path`; -1 when it cannot be asked.
extern std::function<int64_t(const std::string& path)> diskFreeBytes;

}  // namespace vesk::files
