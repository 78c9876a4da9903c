// The session action "upload": one file of a multipart body stored in the
// session's upload folder of the data home, answered with its host path.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/core.h"

namespace vesk::server {

struct ReqCtx;

// The size limits the page and the service share (web/limits.json), in MiB
// as the table writes them.
struct UploadLimits {
  int localMiB = 50;     // from this machine
  int remoteMiB = 25;    // through the remote entry
  int slackKiB = 64;     // multipart framing on top of the file
  int sessionMiB = 200;  // everything stored for one session
  int hostMiB = 1024;    // everything in the upload folder
  int freeMiB = 200;     // free space left on the volume
};
// The table of the built-in web tree; the defaults above where it is unreadable.
const UploadLimits& SharedUploadLimits();
UploadLimits ParseUploadLimits(std::string_view json);

// One part of a multipart/form-data body.
struct FormPart {
  std::string name, filename, type;
  std::string_view data;
};
// The boundary of a Content-Type header value, or empty.
std::string MultipartBoundary(std::string_view contentType);
// The parts of `body`; nullopt when the framing is broken.
std::optional<std::vector<FormPart>> ParseMultipart(std::string_view body, std::string_view boundary);

// A stored file's name: control characters, path separators and reserved
// characters replaced, at most 120 bytes, never empty or dots only.
std::string CleanUploadName(std::string_view name);

// A new file "<random>-<name>" in the session's upload folder, opened for
// writing: (path, descriptor).
std::optional<std::pair<std::filesystem::path, int>> OpenUploadFile(std::string_view session, std::string_view name);

// How long stored uploads are kept: VESK_UPLOAD_KEEP seconds when that is a
// positive whole number, else seven days.
std::chrono::seconds UploadKeep();

// Bytes stored directly in the upload folder and one level below it (the
// temporary folder not counted), and those of `session`'s own folder.
struct UploadUsage {
  uint64_t session = 0, host = 0;
};
UploadUsage ScanUploadUsage(const std::filesystem::path& root, std::string_view session);

// Deletes stored uploads older than the keep period, temporary files older
// than an hour and session folders left empty. Runs under the store's lock.
void CleanExpiredUploads();

void UploadSessionAPI(FilesPart& s, ReqCtx& c);

}  // namespace vesk::server
