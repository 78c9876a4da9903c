// Path helpers, file kinds and protected names, and the attachment folders
// of the data home.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>

#include "base/strings.h"
#include "config/config.h"
#include "config/files.h"
#include "files/files.h"
#include "osutil/fileutil.h"

namespace vesk::files {
namespace {


bool hasPrefix(std::string_view s, std::string_view p) { return s.substr(0, p.size()) == p; }
// The size check must come first: the subtraction is unsigned and would wrap for a name shorter
// than the suffix. hasPrefix needs none, as substr cuts itself short.
bool hasSuffix(std::string_view s, std::string_view p) {
  return s.size() >= p.size() && s.substr(s.size() - p.size()) == p;
}

// Anchors a relative path at the working directory without resolving links. Empty means an empty
// path or an unreadable working directory.
std::string absolute(std::string_view path) {
  if (path.empty()) return {};
  if (path.front() == '/') return std::string(path);
  char buf[4096];
  if (!::getcwd(buf, sizeof buf)) return {};
  return joinPath(buf, path);
}

}  // namespace

// Lexical, like `CleanPath`, but an empty path stays empty.
std::string clean(std::string_view path) { return path.empty() ? std::string() : config::CleanPath(path); }

// Cleaned first, so different spellings of one path give the same parent; isPastedDirect and
// isOwnUpload compare the result with ==.
std::string parentOf(std::string_view path) { return config::DirOf(clean(path)); }

std::string baseOf(std::string_view path) { return osutil::PathBase(path); }

// The name is appended even when it starts with a slash: "/a" and "/b" give "/a/b". A ".." in it
// can still climb, as "/a/b" with "../c" gives "/a/c", so a caller that must stay below `dir` has
// to check with inside afterwards.
std::string joinPath(std::string_view dir, std::string_view name) {
  if (dir.empty()) return clean(name);
  if (name.empty()) return clean(dir);
  return clean(std::string(dir) + "/" + std::string(name));
}

// The path with its links resolved, or empty when it cannot be resolved, for instance because the
// file does not exist.
std::string real(std::string_view path) {
  std::string abs = absolute(path);
  if (abs.empty()) return {};
  auto r = osutil::RealPath(abs);
  return r ? *r : std::string();
}

// Like real, but also works for paths that do not exist yet: the nearest ancestor that resolves is
// used and the remaining names are put back. If /a/link leads to /srv and has no "new" below it,
// /a/link/new/x.txt becomes /srv/new/x.txt.
std::string canonical(std::string_view path) {
  std::string abs = absolute(path);
  if (abs.empty()) return {};
  if (std::string r = real(abs); !r.empty()) return r;
  std::string c = clean(abs);
  // Ends the recursion, since the root has no parent to go on with.
  if (c == "/") return c;
  std::string parent = canonical(parentOf(c));
  return parent.empty() ? c : joinPath(parent, baseOf(c));
}

std::string canonicalOrRaw(std::string_view path) {
  std::string c = canonical(path);
  return c.empty() ? std::string(path) : c;
}

// A comparison of text only: both paths must already be clean and in the same form, resolved or
// not, because ".." and links are not looked at. The root itself counts as inside.
bool inside(std::string_view root, std::string_view path) {
  if (root.empty() || path.empty()) return false;
  // The root "/" becomes empty here, and any absolute path then passes the slash test below.
  if (root.back() == '/') root.remove_suffix(1);
  if (!hasPrefix(path, root)) return false;
  // The next character must be a slash, or "/a/application" would count as inside "/a/app".
  return path.size() == root.size() || path[root.size()] == '/';
}

// Two empty paths are not equal, so an unset path matches nothing. Links are not resolved.
bool equalPath(std::string_view a, std::string_view b) { return !a.empty() && !b.empty() && clean(a) == clean(b); }

// Only the caller's own home is expanded; "~other/x" comes back unchanged.
std::string expandTildePath(std::string_view path) {
  if (path == "~") return config::UserHome();
  if (hasPrefix(path, "~/")) return joinPath(config::UserHome(), path.substr(2));
  return std::string(path);
}

// "\" is an ordinary character of a Linux name: the slash form is the path.
std::string slashPath(std::string_view path) { return std::string(path); }

// Counts the non-empty segments: "/a//b/" is 2, "/" and the empty path are 0. The path is not
// cleaned, so ".." counts as a segment.
size_t depth(std::string_view path) {
  size_t n = 0;
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i) ++n;
    i = j + 1;
  }
  return n;
}

// ---- kinds and types ------------------------------------------------------------

std::string ext(std::string_view name) {
  // The dot is searched only after the last slash, so "a.d/file" has no extension. The result is
  // lower-case with its dot: "Photo.JPG" gives ".jpg", "x.tar.gz" gives ".gz" and ".env" gives
  // ".env".
  size_t slash = name.rfind('/');
  std::string_view base = slash == std::string_view::npos ? name : name.substr(slash + 1);
  size_t dot = base.rfind('.');
  return dot == std::string_view::npos ? std::string() : AsciiLower(base.substr(dot));
}

namespace {

// Slots a row does not fill are empty views. The document row uses all eight, so a ninth extension
// there needs a larger array.
struct KindRow {
  std::string_view kind;
  std::array<std::string_view, 8> exts;
};
constexpr KindRow kKinds[] = {
    {"markdown", {".md", ".markdown"}},
    {"image", {".png", ".jpg", ".jpeg", ".gif", ".webp", ".svg"}},
    {"html", {".html", ".htm"}},
    {"video", {".mp4", ".mov", ".webm", ".m4v"}},
    {"audio", {".mp3", ".m4a", ".aac", ".wav", ".ogg"}},
    {"document", {".pdf", ".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".mkv"}},
};

std::string_view kindOfExt(std::string_view e) {
  // Without this a name with no extension would match the unused empty slots of the first row and
  // be taken for markdown.
  if (e.empty()) return {};
  for (const KindRow& r : kKinds)
    if (std::find(r.exts.begin(), r.exts.end(), e) != r.exts.end()) return r.kind;
  return {};
}

// Independent of the kinds table: ".json" has a type here but no kind there, so kindOf judges such
// a file by its bytes.
constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
    {".png", "image/png"},
    {".jpg", "image/jpeg"},
    {".jpeg", "image/jpeg"},
    {".gif", "image/gif"},
    {".webp", "image/webp"},
    {".svg", "image/svg+xml"},
    {".html", "text/html; charset=utf-8"},
    {".htm", "text/html; charset=utf-8"},
    {".pdf", "application/pdf"},
    {".md", "text/markdown; charset=utf-8"},
    {".markdown", "text/markdown; charset=utf-8"},
    {".txt", "text/plain; charset=utf-8"},
    {".log", "text/plain; charset=utf-8"},
    {".csv", "text/csv; charset=utf-8"},
    {".json", "application/json; charset=utf-8"},
    {".xml", "application/xml; charset=utf-8"},
    {".yaml", "text/yaml; charset=utf-8"},
    {".yml", "text/yaml; charset=utf-8"},
    {".zip", "application/zip"},
    {".gz", "application/gzip"},
    {".tgz", "application/gzip"},
    {".tar", "application/x-tar"},
    {".doc", "application/msword"},
    {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {".xls", "application/vnd.ms-excel"},
    {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {".ppt", "application/vnd.ms-powerpoint"},
    {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {".css", "text/css; charset=utf-8"},
    {".js", "text/javascript; charset=utf-8"},
    {".woff", "font/woff"},
    {".woff2", "font/woff2"},
    {".ttf", "font/ttf"},
    {".otf", "font/otf"},
    {".mp3", "audio/mpeg"},
    {".m4a", "audio/mp4"},
    {".aac", "audio/aac"},
    {".wav", "audio/wav"},
    {".ogg", "audio/ogg"},
    {".mp4", "video/mp4"},
    {".mov", "video/quicktime"},
    {".webm", "video/webm"},
    {".m4v", "video/x-m4v"},
    {".mkv", "video/x-matroska"},
};

}  // namespace

// The name wins over the content: `head` is looked at only when the extension is in no row, and a
// NUL byte in it then means "other". An empty head gives "text". Environment files come first, so
// ".env.png" is text, not an image.
std::string kindOf(std::string_view name, std::string_view head) {
  if (environmentFile(name)) return "text";
  if (std::string_view k = kindOfExt(ext(name)); !k.empty()) return std::string(k);
  return head.find('\0') != std::string_view::npos ? "other" : "text";
}

// Looks at the extension alone, so asking for "text" or "other" never matches; those come only
// from kindOf.
bool hasKind(std::string_view name, std::initializer_list<std::string_view> kinds) {
  std::string_view k = kindOfExt(ext(name));
  return !k.empty() && std::find(kinds.begin(), kinds.end(), k) != kinds.end();
}

// Expects the form ext returns, lower-case and with the dot. Empty when the extension is not
// listed.
std::string_view extType(std::string_view e) {
  for (const auto& [x, type] : kTypes)
    if (x == e) return type;
  return {};
}

// `kind` matters only for extensions without a listed type. An empty kind, as Asset passes, then
// ends in application/octet-stream.
std::string mimeOf(std::string_view name, std::string_view kind) {
  if (environmentFile(name)) return "text/plain; charset=utf-8";
  if (std::string_view t = extType(ext(name)); !t.empty()) return std::string(t);
  if (kind == "text") return "text/plain; charset=utf-8";
  if (kind == "markdown") return "text/markdown; charset=utf-8";
  return "application/octet-stream";
}

// ---- protected names ----------------------------------------------------------------

bool environmentFile(std::string_view path) {
  // Takes ".env" and ".env.local" in any letter case, but not ".envrc".
  const std::string b = AsciiLower(baseOf(path));
  return b == ".env" || hasPrefix(b, ".env.");
}

namespace {

// Compared with a lower-cased name, so entries here and in the two lists below must be lower-case
// or they will never match.
constexpr std::string_view kProtectedNames[] = {
    ".bash_history", ".zsh_history", ".git-credentials", "config.worktree", "netrc", ".netrc", "_netrc",
    ".npmrc", ".pypirc", "id_rsa", "id_dsa", "id_ecdsa", "id_ed25519", "id_rsa.pub", "id_dsa.pub",
    "id_ecdsa.pub", "id_ed25519.pub", "auth.json", "oauth_creds.json", "google_accounts.json", ".claude.json",
    "tencent-cloud.coding-copilot.info"};
constexpr std::string_view kProtectedSuffixes[] = {".pem", ".key", ".ppk", ".rdp", ".p12", ".pfx",
                                                   ".keystore", ".jks", ".mobileprovision", ".crt", ".cer",
                                                   ".der", ".p7b", ".p7c", ".kdbx"};
// An entry may span several segments, such as ".config/gcloud"; it then matches only where these
// follow each other in the path.
constexpr std::string_view kSecretDirs[] = {".git",      ".ssh",           ".gnupg",     ".aws",
                                            ".kube",     ".docker",        ".azure",     ".gcloud",
                                            ".password-store", "keychains", "1password", "cookies",
                                            "login data", "local state",   ".config/gcloud", ".config/gh/hosts.yml"};

}  // namespace

bool matchSecretDir(std::string_view path) {
  if (path.empty()) return false;
  std::string p = AsciiLower(path);
  // Gives the first segment a slash in front, so ".ssh/x" is found by the same search as
  // "/home/.ssh/x".
  if (p.front() != '/') p.insert(p.begin(), '/');
  for (std::string_view d : kSecretDirs) {
    const std::string needle = "/" + std::string(d);
    // A hit counts only when the segment ends there, otherwise the search goes on. In
    // "/x/.gitignore/.git/a" the first hit is followed by "i" and skipped, the second by a slash
    // and accepted.
    for (size_t at = p.find(needle); at != std::string::npos; at = p.find(needle, at + 1)) {
      size_t end = at + needle.size();
      if (end == p.size() || p[end] == '/') return true;
    }
  }
  // A second pass for names that are only partly fixed, tested segment by segment, so a folder
  // like "login.keychain-db" covers the files below it.
  for (size_t i = 0; i < p.size();) {
    size_t j = p.find('/', i);
    if (j == std::string::npos) j = p.size();
    std::string_view c = std::string_view(p).substr(i, j - i);
    if (hasPrefix(c, ".credentials") || c.find(".keychain") != std::string_view::npos) return true;
    i = j + 1;
  }
  return false;
}

// The rules for the last name come first, then the folder rules for the whole path, so
// "site/.git/x.css" is protected although "x.css" alone is not. An empty path is not protected.
bool protectedName(std::string_view path) {
  const std::string b = AsciiLower(baseOf(path));
  if (!path.empty()) {
    for (std::string_view n : kProtectedNames)
      if (b == n) return true;
    // Without a leading dot the word must be the whole name or be followed by a dot:
    // "credentials.json" matches, "credentials-guide.md" does not. With the leading dot any ending
    // matches.
    if (b == "credentials" || b == ".credentials" || hasPrefix(b, "credentials.") || hasPrefix(b, ".credentials"))
      return true;
    if (b.find(".keychain") != std::string::npos) return true;
    for (std::string_view x : kProtectedSuffixes)
      if (hasSuffix(b, x)) return true;
  }
  return matchSecretDir(path);
}

namespace {
constexpr std::string_view kDOSNames[] = {"CON",  "PRN",  "AUX",  "NUL",  "COM1", "COM2", "COM3", "COM4",
                                          "COM5", "COM6", "COM7", "COM8", "COM9", "LPT1", "LPT2", "LPT3",
                                          "LPT4", "LPT5", "LPT6", "LPT7", "LPT8", "LPT9"};
}  // namespace

// Kept for upload names and tree segments: files that must also open on a
// Windows host of the group.
bool isDOSReservedSegment(std::string_view seg) {
  while (!seg.empty() && (seg.back() == ' ' || seg.back() == '.')) seg.remove_suffix(1);
  // Windows reserves the name whatever extension follows, so only the part before the first dot
  // counts: "nul.tar.gz" is tested as "NUL".
  std::string stem(seg.substr(0, seg.find('.')));
  // Names that begin with a dot, like ".env", or hold nothing but dots and spaces have no stem and
  // are not reserved.
  if (stem.empty()) return false;
  for (char& c : stem) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return std::find(std::begin(kDOSNames), std::end(kDOSNames), stem) != std::end(kDOSNames);
}

// Splits at both slashes because Windows treats the backslash as a separator too: a\con.txt is
// reported although it is one name on Linux.
bool hasDOSReservedName(std::string_view path) {
  for (size_t i = 0; i < path.size();) {
    size_t j = path.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = path.size();
    if (j > i && isDOSReservedSegment(path.substr(i, j - i))) return true;
    i = j + 1;
  }
  return false;
}

// ---- the data home's attachment folders ----------------------------------------------

bool ValidUploadSessionID(std::string_view id) {
  // Together with the loop this keeps out slashes and dots, so a valid id is always a single path
  // segment and cannot climb when isOwnUpload joins it to the uploads folder.
  if (id.size() < 8 || id.size() > 64) return false;
  for (char c : id)
    if (!std::isalnum(static_cast<unsigned char>(c)) && c != '_' && c != '-') return false;
  return !isDOSReservedSegment(id);
}

// True for files directly in the folder, not for those in a subfolder. `path` is cleaned but not
// resolved here, so it should come in resolved form.
bool isPastedDirect(std::string_view home, std::string_view path) {
  if (home.empty() || path.empty()) return false;
  std::string joined = joinPath(home, "pasted");
  std::string p = realRoot(joined);
  // If the folder does not resolve, its plain path is used for the comparison.
  if (p.empty()) p = joined;
  return parentOf(path) == clean(p);
}

// True for a file directly in the upload folder of this session. Unlike isPastedDirect it has no
// fallback: if uploads or the session folder does not resolve, the answer is no.
bool isOwnUpload(std::string_view home, std::string_view path, std::string_view session) {
  if (home.empty() || path.empty() || !ValidUploadSessionID(session)) return false;
  std::string u = realRoot(joinPath(home, "uploads"));
  if (u.empty()) return false;
  std::string s = real(joinPath(u, session));
  // The resolved session folder must still be a child of uploads under its own name. If sess0001
  // were a link to sess0002, the base name would differ and the file would not count as the
  // session's own.
  if (s.empty() || parentOf(s) != clean(u) || baseOf(s) != session) return false;
  return parentOf(path) == clean(s);
}

// Any depth and any session, unlike isOwnUpload; the uploads folder itself counts too.
bool isUnderUploads(std::string_view home, std::string_view path) {
  if (home.empty() || path.empty()) return false;
  std::string joined = joinPath(home, "uploads");
  std::string u = realRoot(joined);
  return inside(u.empty() ? joined : u, path);
}

// Everything below `forbidden` is closed except pasted files and the session's own uploads. An
// empty `forbidden` closes nothing, and an empty or invalid session drops only the uploads
// exception.
bool inForbidden(std::string_view forbidden, std::string_view path, std::string_view session) {
  return !forbidden.empty() && inside(forbidden, path) && !isPastedDirect(forbidden, path) &&
         !isOwnUpload(forbidden, path, session);
}

std::string forbiddenOf(std::string_view home) {
  if (home.empty()) return {};
  // Resolved, so that inside can compare it with resolved file paths. A home that does not exist
  // yet gets the canonical form through its nearest existing ancestor.
  std::string r = real(home);
  return r.empty() ? canonical(home) : r;
}

}  // namespace vesk::files
