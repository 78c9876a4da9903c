// The session action "upload": one attachment, as a multipart form or a raw
// body, streamed to disk and hashed on the way, its signature checked, then
// stored in the session's uploads; and the checks other areas share: which
// requests are uploads' peers on the local network, and which attachments a
// send from outside may name.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "files/files.h"
#include "server/core/core.h"

namespace vesk::server {

struct ReqCtx;
struct Request;
struct FilesPart;
struct StatePart;

// The size limits the page and the service share (web/limits.json), in MiB
// as the table writes them.
struct UploadLimits {
  int localMiB = 50;     // from this machine or a peer on its network
  int remoteMiB = 25;    // through the relay
  int slackKiB = 64;     // multipart framing on top of the file
  int sessionMiB = 200;  // everything stored for one session
  int hostMiB = 1024;    // everything in the upload folder
  int freeMiB = 200;     // free space left on the volume
};
// The table of the built-in web tree; the defaults above where it is unreadable.
const UploadLimits& SharedUploadLimits();
UploadLimits ParseUploadLimits(std::string_view json);
files::UploadCaps UploadCapsOf(const UploadLimits& l);

// multipart/form-data with a boundary: the boundary.
std::optional<std::string> parseMultipartContentType(std::string_view contentType);
// A raw body's file name: X-Vesk-Filename (percent-decoded when that works),
// else the filename of Content-Disposition.
std::optional<std::string> extractRawUploadFilename(const Request& r);
// A raw body without a name must say it is binary or a picture.
bool isRawBinaryUploadContentType(std::string_view contentType);
// A literal private or link-local address with a port, not loopback: a peer
// on this computer's own network.
bool isDirectRemoteAddr(std::string_view addr);

// A multipart body read whole by `form`, whose "file" part is in `dataPath`:
// committed for the session with limit `limit`, or the form's refusal.
class FormReader;
files::Got<files::UploadResult> commitMultipartUpload(files::Files& f, std::string_view sid, FormReader& form,
                                                      const std::string& dataPath, int64_t limit);

// The live session's folder, else its row's, else its stored entry's.
std::string sessionWorkspaceOf(StatePart& s, std::string_view sid);
// The refusal of the first attachment of a send's parts that the session
// may not name; "" when all may be.
std::string validateRemoteSendParts(FilesPart& s, std::string_view sid, const jsx::Value& parts);

void CleanExpiredUploads(FilesPart& s);
void UploadSessionAPI(FilesPart& s, ReqCtx& c);

}  // namespace vesk::server
