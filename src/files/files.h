// The file service: the one object through which the service shows the
// computer's files to sessions, paired devices and other hosts. It decides
// which paths may be used, seen or read, opens files for a session and
// issues the short-lived tickets under which they are fetched.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "files/guards.h"
#include "jsx/jsx.h"
#include "osutil/unique_fd.h"

namespace vesk::files {

// The failure of a file operation: an HTTP status and its Chinese message.
struct Fail {
  int status = 0;
  std::string error;
};
template <class T>
using Got = std::expected<T, Fail>;

// The picture type of `bytes`: by their signature (PNG, JPEG, GIF, WebP),
// else by the extension of `name` (".gif", ".jpg", ".jpeg", ".png", ".webp",
// any case); empty when neither fits.
std::string DetectImageMIME(std::string_view bytes, std::string_view name);
// The picture type and extension the signature alone gives; both empty when
// it is none of PNG, JPEG, GIF and WebP.
std::pair<std::string, std::string> SniffImageMIME(std::string_view head);
// The WHATWG MIME Sniffing Standard's type of an unknown resource.
std::string SniffContent(std::string_view head);

// ---- the upload store ----

// A stored upload as the upload action answers it.
struct UploadResult {
  std::string path, name;
  int64_t size = 0;
  std::string mime;
  bool isImage = false;
  std::string kind;
  int64_t expiresAt = 0;  // Unix ms
  std::string ticket, thumb, original;
};
jsx::ObjectPtr ToJSON(const UploadResult& u);

// What the store may hold: per session, per host, and the free space it
// leaves on the volume.
struct UploadCaps {
  int64_t session = int64_t{200} << 20;
  int64_t host = int64_t{1} << 30;
  int64_t freeFloor = int64_t{200} << 20;
};

// `VESK_UPLOAD_KEEP` seconds when a positive whole number, else seven days.
std::chrono::seconds UploadKeep();
// ".jpg" for ".jpg" and ".jpeg", the picture extensions themselves, else "".
std::string canonicalImageExt(std::string_view ext);
// A client's content type reduced to a well-formed "type/subtype", or "".
std::string sanitizeClientMIME(std::string_view type);
// The stored upload's type, whether it is a picture, and its kind.
struct UploadType {
  std::string mime;
  bool isImage = false;
  std::string kind;
};
UploadType DetectUploadMIME(std::string_view path, std::string_view head, std::string_view clientType);
// The name a client's file is stored under; `sniffed` is the extension the
// picture signature gives ("" for none).
Got<std::string> ValidateAndSanitizeUploadName(std::string_view name, std::string_view sniffed);
// Bytes of stored uploads: all of them and those of one session.
struct UploadUsage {
  int64_t session = 0, host = 0;
};
UploadUsage scanUploadUsage(const std::string& root, std::string_view session);
// A temporary upload file, open for reading and writing.
struct TempFile {
  int fd = -1;
  std::string path;
};

// May `path` ("~" expanded) be a session's folder, a browse root or a place
// files are shown from: absolute, not blocked, not the home or one of its
// parents, not protected or private, neither as asked nor as resolved. It
// need not exist.
bool Eligible(std::string_view path);

// `path` with a backslash before every shell-special character; a folder
// gets a final "/". Attachment paths are written into messages so.
std::string Escape(std::string_view path, bool folder = false);

// Where a session's transcript comes from, for the mention right.
struct MentionSource {
  std::function<std::string()> Load;  // the transcript's tail; absent: none
  std::string record;                 // the provider's record file, or ""
  std::string sid;

  std::string Bytes() const { return Load ? Load() : std::string(); }
  // A source that loads once and keeps the bytes (for one request).
  MentionSource Cache() const;
};
// The last 8 MiB of a file; nothing when it cannot be read.
std::string tail(const std::string& path);
std::function<std::string()> DiskTail(std::string path);

struct FileID {
  dev_t dev = 0;
  ino_t ino = 0;
  bool operator==(const FileID&) const = default;
};

// What `locate` found.
struct Located {
  std::string path;  // the real path
  FileID identity;
  int64_t size = 0;
  int64_t mtimeNs = 0;
  bool dir = false;
  bool sealed = false;
  // The file as `locate` opened it, no link followed anywhere on its path,
  // so the bytes read are those of the file the checks judged; readable
  // unless the system lets it be examined only. Absent for a file another
  // way found.
  std::shared_ptr<const osutil::UniqueFd> fd;
  bool readable = false;
};

enum class Purpose { kOpen, kReveal, kInspect, kAsset, kFollow };

// The reply of an open.
struct Opened {
  bool environment = false;
  std::string name, path, kind;
  int64_t size = 0;
  int64_t mtime = 0;  // Unix ms
  std::optional<std::string> text;
  bool cut = false;
  std::string ticket, mime, page, navigation;
};
jsx::ObjectPtr ToJSON(const Opened& o);

// A ticket turned back into a servable file.
struct Claimed {
  FileID identity;
  int64_t limit = 0;
  std::string File;  // empty for held bytes
  std::string Kind, Name, Type, Navigation;
  std::function<Result<std::string>()> Load;  // held bytes only
  // The file as the claim opened it to check it, when within `limit`, with
  // its size and time then: `OpenClaimed` hands it out instead of opening
  // the path once more.
  std::shared_ptr<osutil::UniqueFd> fd;
  int64_t size = 0, mtimeNs = 0;
};

// What `ReadClaimedVariant` answers: the bytes, their type, the variant
// actually made ("original", "thumb" or "preview") and the size of the
// full-size picture.
struct Variant {
  std::string bytes, type, variant;
  int64_t size = 0;
};

// The most recently made picture variants, bounded by count and bytes.
struct thumbKey {
  std::string path;  // the file, or "ticket:" and the ticket for loaded bytes
  int64_t mtime = 0, size = 0;
  std::string variant;
  auto operator<=>(const thumbKey&) const = default;
};
class thumbCache {
 public:
  thumbCache(size_t maxEntries = 64, int64_t maxBytes = 24 << 20) : maxEntries_(maxEntries), maxBytes_(maxBytes) {}
  std::optional<std::pair<std::string, std::string>> get(const thumbKey& k);
  void put(const thumbKey& k, std::string data, std::string contentType);
  size_t size() const;
  int64_t bytes() const;

 private:
  struct entry {
    thumbKey key;
    std::string data, contentType;
  };
  const size_t maxEntries_;
  const int64_t maxBytes_;
  mutable std::mutex mu_;
  std::list<entry> order_;  // most recently used first; guarded by mu_
  std::map<thumbKey, std::list<entry>::iterator> items_;
  int64_t totalBytes_ = 0;
};

// Whether a picture of this type may be made smaller (never a GIF).
bool isThumbCandidate(std::string_view type);
// The size of the asked variant of a w x h picture.
std::pair<int, int> imageDimensions(int w, int h, std::string_view variant);
// The smaller variant of a picture, with its type; nothing when the source
// is as good.
std::optional<std::pair<std::string, std::string>> resizeImage(std::string_view bytes, std::string_view type,
                                                               std::string_view variant);

// A transcript picture checked from its head: its real path, type and
// dimensions (0 when the header lies beyond the first 64 KiB).
struct RecordProbe {
  std::string path, mime;
  int width = 0, height = 0;
};

// A previewed page's sub-resource: its bytes and type, or `page` when the
// path names the page itself (an ordinary, logged-in file request).
struct AssetBytes {
  std::string bytes, type;
  bool page = false;
};

// ---- browsing below a root ----

struct TreeCrumb {
  std::string name, rel;
};
struct TreeEntry {
  std::string name, rel, path;
  bool dir = false;
  int64_t size = 0, modified = 0;  // Unix ms
  bool edited = false;
};
struct TreeList {
  std::string root, rel;
  std::vector<TreeCrumb> crumbs;
  bool eligible = true;
  std::vector<TreeEntry> entries;  // at most 500
  bool truncated = false;
};
jsx::ObjectPtr ToJSON(const TreeList& t);
// The paths a session edited (absolute, or relative to its folder).
using EditedSet = std::map<std::string, bool, std::less<>>;
// A relative path below a browse root: its clean form and segments.
Got<std::pair<std::string, std::vector<std::string>>> cleanRelPath(std::string_view rel);
std::vector<TreeCrumb> buildCrumbs(std::string_view root, const std::vector<std::string>& segments);
bool isOSJunkFile(std::string_view name);
// A file a session's conversation named, as the recent files list it.
struct RecentFile {
  std::string path, name, kind;
  int64_t modified = 0, size = 0;
};

// A granted folder of the files pane.
struct AuthorizedDir {
  std::string id, name, path;
};
jsx::List ToJSON(const std::vector<AuthorizedDir>& dirs);

// One row of the session action "files".
struct Stat {
  std::string asked, path;
  double modified = 0;  // Unix ms with fraction
  int64_t size = 0;
};
jsx::ObjectPtr ToJSON(const Stat& s);

struct DirEntry {
  std::string name;
  std::string path;
};
// One step of the folder picker.
struct DirList {
  std::string path;    // the listed folder's real path
  std::string home;    // the user's home, real path
  std::string parent;  // "" at the root
  bool eligible = false;
  std::vector<DirEntry> dirs;   // sorted, at most 500
  std::vector<DirEntry> roots;  // the quick roots
  bool truncated = false;
};
jsx::ObjectPtr ToJSON(const DirList& l);

// The real path of the data home, or its canonical form; "" for no home.
std::string forbiddenOf(std::string_view home);

// Resolves `asked` for a session and decides whether it may see it; the
// guards of every purpose. `forbidden` is the data home's real path.
Got<Located> locate(const jsx::Value& asked, std::string_view workspace, const MentionSource& m,
                    std::string_view forbidden, Purpose purpose, PrivateRoots* roots);

// Opens a ticket's file again, following no link on its path: still a
// regular file with one link, the same file and within `limit`; -1
// otherwise. The caller closes it.
int openTicketFile(const std::string& path, const FileID& identity, int64_t limit);
// The claimed file's descriptor (the claim's own, taken, or opened again as
// `openTicketFile` opens it) with its size and time; invalid when that fails.
osutil::UniqueFd OpenClaimed(const Claimed& c, int64_t* size, int64_t* mtimeNs);
// A descriptor of its own for the file `locate` found, checked as
// `openTicketFile` checks it; -1 when that fails. The caller closes it.
int reopenLocated(const Located& f, int64_t limit);

// "open", "text" or "reveal": how the computer itself shows the file.
std::string Opener(const std::string& path);

class Files {
 public:
  using Clock = std::function<std::chrono::system_clock::time_point()>;
  static constexpr std::chrono::seconds kTicketLife{300};

  explicit Files(std::string home, Clock now = std::chrono::system_clock::now);
  Files(const Files&) = delete;
  Files& operator=(const Files&) = delete;

  const std::string& home() const { return home_; }
  const std::string& forbidden() const { return forbidden_; }

  // Whether the content of `path` (as an agent reported it) must never be
  // shown, not even as a change's text.
  bool Sealed(std::string_view path) const;

  // The local flag is true for the loopback entry and the admin socket.
  Got<Opened> Open(const jsx::Value& asked, std::string_view workspace, std::string_view owner, bool local,
                   const MentionSource& m);
  Got<Opened> openResolved(const Located& f, std::string_view workspace, std::string_view owner,
                           const MentionSource& m, bool local, int64_t limit, std::string_view pageRoot);
  // A ticket for bytes a loader makes (a transcript picture).
  Opened Hold(std::function<Result<std::string>()> load, std::string mime, std::string owner);
  // At most 60 rows, never null; refused entries are left out.
  std::vector<Stat> Stats(const jsx::Value& paths, std::string_view workspace, const MentionSource& m);
  std::optional<Claimed> Claim(std::string_view id, std::string_view owner);
  // Whether `id` is a live ticket of a file whose claim looks at nothing
  // but the file system's metadata and whose bytes go out as they are on
  // disk: not a page, not held bytes, not a pasted file (whose claim reads
  // the session's transcript).
  bool StreamsInPlace(std::string_view id);
  // A claimed file's bytes as the asked variant; a picture that a smaller
  // variant would not help is answered whole as "original". Fails only when
  // the source cannot be read.
  Result<Variant> ReadClaimedVariant(const Claimed& c, std::string_view ticket, std::string_view variant);
  Got<Located> Locate(const jsx::Value& asked, std::string_view workspace, const MentionSource& m);
  void ClearTickets();

  // A sub-resource of a previewed page, fetched without a login: only from
  // below the page's root, only of the asset types, only while the page's
  // ticket lives. `rel` is percent-decoded.
  Got<AssetBytes> Asset(std::string_view id, std::string_view rel);
  // Whether `id` is a live HTML page's ticket.
  bool PageTicket(std::string_view id) { return htmlTicket(id).has_value(); }
  // The file a relative link of a previewed page leads to, opened for the
  // caller; nothing when it leads to the page itself or to no file.
  Got<std::optional<Opened>> Followed(std::string_view id, std::string_view owner, std::string_view link,
                                      std::string_view workspace, const MentionSource& m, bool local);

  // Pictures a session's transcript names, up to 64 MiB, guarded as files
  // the session inspects (a file outside the workspace must be mentioned).
  Got<Located> locateRecordImage(std::string_view asked, std::string_view workspace,
                                 std::function<std::string()> load, std::string_view record, std::string_view sid);
  Got<RecordProbe> ProbeRecordImage(std::string_view asked, std::string_view workspace,
                                    std::function<std::string()> load, std::string_view record, std::string_view sid);
  // The bytes and their type.
  Got<std::pair<std::string, std::string>> ReadRecordImage(std::string_view asked, std::string_view workspace,
                                                           std::function<std::string()> load, std::string_view record,
                                                           std::string_view sid);

  // The upload store below the data home's `uploads` folder.
  Got<TempFile> NewUploadTempFile(std::string_view suffix);
  void SetUploadCaps(UploadCaps caps) { uploadCaps_ = caps; }  // before anything is served
  const UploadCaps& uploadCaps() const { return uploadCaps_; }
  // Moves a temporary file into the session's upload folder; on failure it
  // stays where it is. `limit` <= 0: no per-file limit.
  Got<UploadResult> CommitUpload(std::string_view sid, std::string_view name, const std::string& tempPath,
                                 int64_t size, int64_t limit, std::string_view head, std::string_view clientType,
                                 std::string_view original);
  void CleanExpiredUploads();
  // Removes every upload's temporary file (bodies being received); for the
  // start of the only service of the data home, before it serves, when none
  // can be in use. Answers how many went.
  int RemoveUploadTemps();
  // Before an upload's body is read: whether a file of at least `size`
  // bytes still to be written can be committed for the session under the
  // caps and the free-space floor, with the commit's sweep; its 507 if not.
  std::optional<Fail> CheckUploadRoom(std::string_view sid, int64_t size);
  // Whether a send of the session may attach `path`: its own upload, a
  // pasted file or a file of its workspace. The real path and its identity.
  Got<Located> LocateUploadOrWorkspace(std::string_view sid, std::string_view workspace, std::string_view path);
  // Makes sure of `uploads` and its folder `sub` (none: ""), real folders
  // owned here: (the root, the folder), both resolved.
  Got<std::pair<std::string, std::string>> ensureUploadDirs(std::string_view sub);

  // The real path of a folder that may be a browse root, or "".
  std::string ValidateProjectRoot(std::string_view path) const;
  Got<TreeList> ListTree(std::string_view root, std::string_view rel, const EditedSet& edited) const;
  Got<Opened> OpenInRoot(std::string_view root, std::string_view rel, std::string_view owner, bool local,
                         int64_t limit);
  std::optional<RecentFile> InspectRecent(std::string_view asked, std::string_view workspace,
                                          const MentionSource& m) const;

  // The granted folders of `authorized_dirs.json`.
  std::vector<AuthorizedDir> ListAuthorized();
  std::optional<AuthorizedDir> ResolveAuthorized(std::string_view id);
  Got<std::vector<AuthorizedDir>> AddAuthorized(std::string_view path, std::string_view name);
  Got<std::vector<AuthorizedDir>> RemoveAuthorized(std::string_view id);

  Got<DirList> ListDirs(std::string_view path) const;
  // The folder's real path and whether the picker must not show it.
  std::pair<std::string, bool> resolveDir(std::string_view path, PrivateRoots* roots) const;
  bool dirBlocked(std::string_view path) const;
  bool dirPathsBlocked(std::string_view path, std::string_view real, std::string_view home,
                       PrivateRoots* roots) const;
  std::vector<DirEntry> quickRoots(const std::string& home) const;

 private:
  struct ticket {
    FileID identity;
    int64_t limit = 0;
    std::string file, kind, owner, workspace, root, navigation, mime;
    // A file's name and type as its claims report them, worked out once.
    std::string name, type;
    std::chrono::system_clock::time_point expires;
    std::chrono::system_clock::time_point checked;  // the guards' last verdict on the file
    MentionSource mentions;
    bool isolated = false;
    bool pasted = false;  // its right comes from the transcript
    std::function<Result<std::string>()> load;
  };
  void sweepLocked(std::chrono::system_clock::time_point now);  // holds mu_
  // Whether a claim may take `t` on its file's identity alone: its guards
  // passed within the last second and the path, opened into `out`, still
  // names the same file.
  bool checkedLately(std::chrono::system_clock::time_point checked, bool pasted,
                     std::chrono::system_clock::time_point now, Claimed* out) const;
  // A copy of the live HTML ticket `id`.
  std::optional<ticket> htmlTicket(std::string_view id);

  const std::string home_;
  const std::string forbidden_;
  const Clock now_;
  // Shared by the look-ups of every file reply, which only read.
  std::shared_mutex mu_;
  std::map<std::string, ticket, std::less<>> tickets_;  // guarded by mu_
  std::shared_ptr<thumbCache> thumbs_ = std::make_shared<thumbCache>();
  // Commits and sweeps never overlap, so the caps hold against parallel
  // uploads.
  UploadCaps uploadCaps_;
  std::mutex authMu_;  // held from reading authorized_dirs.json to writing it
  std::mutex uploadMu_;
  std::chrono::system_clock::time_point lastUploadClean_{};  // guarded by uploadMu_
  void cleanExpiredUploadsLocked(std::chrono::system_clock::time_point now);
  // The commit's checks under `uploadMu_`, the session's folders made sure
  // of on the way: room for `size` more bytes, `pending` of them not on the
  // volume yet.
  Got<std::pair<std::string, std::string>> uploadRoomLocked(std::string_view sid, int64_t size, int64_t pending,
                                                            std::chrono::system_clock::time_point now);

 public:
  thumbCache& thumbStore() { return *thumbs_; }
};

// The file service of the data home `home`; it creates no file or folder.
std::unique_ptr<Files> New(std::string home);

}  // namespace vesk::files
