// Local files handed to the page: the entries that describe picked, copied
// or dropped files, JPEG renderings of pictures as data URLs, and the reads
// of an attachment's bytes in pieces. The page may read only files handed
// over during this run, or files the service stored directly in the data
// folder's `pasted` folder; every other path is refused.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.h"

namespace vesk::desktop::attach {

inline constexpr uint32_t kThumbSide = 320;
inline constexpr float kThumbQuality = 0.8f;
inline constexpr uint32_t kPictureSide = 2560;
inline constexpr float kPictureQuality = 0.9f;
inline constexpr int64_t kDefaultPiece = 4 * 1024 * 1024;
inline constexpr int64_t kLargestPiece = 8 * 1024 * 1024;
// Pictures above this many pixels are not decoded at all: 20000 x 20000
// would take 1.6 GB.
inline constexpr uint64_t kMaxPicturePixels = 100'000'000;

// The JSON array text of the entries {path, name, dir, thumb?} of the paths
// that exist; every regular file among them becomes readable. A path that is
// no UTF-8 gets no entry: the page could neither show it nor name it back.
std::string FileEntryJson(const std::vector<std::string>& paths);
bool NamablePath(std::string_view path);
// What a pick of nothing but such paths answers.
inline constexpr std::string_view kUnnamableFile = "文件名含有无法识别的字符，无法添加";
inline constexpr std::string_view kUnnamableFolder = "文件夹名含有无法识别的字符，无法使用";

// {data (base64), size, eof} of one piece, or the refusal's text.
ActResult ReadAttachFile(std::string_view path, int64_t offset, int64_t length, int64_t maxBytes);
// The same piece as its raw bytes (one buffer), or the refusal's text.
struct AttachPiece {
  std::string bytes;
  int64_t size = 0;
  bool eof = false;
};
std::expected<AttachPiece, std::string> ReadAttachPiece(std::string_view path, int64_t offset, int64_t length,
                                                         int64_t maxBytes);
// The most bytes a read of `length` holds at once.
int64_t AttachPieceBytes(int64_t length);

// A JPEG data URL of an allowed picture (at most 2560 pixels a side).
std::optional<std::string> AttachPicture(std::string_view path);

// --- the pieces, open for tests and the bridge --------------------------------

// The picture scaled so that its longer side is at most `longestSide`,
// laid on white, as "data:image/jpeg;base64,..."; none when it does not
// decode or is too large.
std::optional<std::string> MakeJpegThumbnail(const std::string& path, uint32_t longestSide,
                                             float quality);
// The size a w x h picture is rendered at for `longestSide`.
std::pair<uint32_t, uint32_t> ThumbnailSize(uint32_t w, uint32_t h, uint32_t longestSide);
// One colour channel of a pixel with alpha `a` laid on white.
inline uint8_t OnWhite(uint8_t c, uint8_t a) {
  return static_cast<uint8_t>((c * a + 255 * (255 - a) + 127) / 255);
}

// Records the file (a regular file itself, never a link) as readable.
void AllowAttachPath(const std::string& path);
// The picture's final path when it is allowed (links followed).
std::optional<std::string> AllowedPicture(const std::string& path);
struct FinalPath {
  std::string path;
  bool dir = false;
  uint64_t links = 0;
};
// The path with every link resolved, of an existing file or folder.
std::optional<FinalPath> ResolveFinalPath(const std::string& path);
// The name of what the descriptor has open; none for a file that has gone.
std::optional<std::string> FinalPathName(int fd);
bool InPastedFolder(const std::string& finalPath, uint64_t links);
bool IsImageExtension(std::string_view path);
// "~" and "~/..." under $HOME; every other text unchanged.
std::string ExpandHomePath(std::string_view path);
// The last component, or the whole path when that is empty.
std::string EntryName(std::string_view path);

}  // namespace vesk::desktop::attach
