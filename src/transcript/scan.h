// Scanning primitives for transcript files. Files are never read whole:
// readers work on complete lines in windows of at most 2 MiB, find line
// starts with 64 KiB probes and hand line-start offsets between calls.
#pragma once

#include <cstdint>
#include <functional>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "transcript/claude.h"
#include "transcript/item.h"

namespace vesk::transcript {

inline constexpr int64_t kReadWindow = 2 << 20;   // largest block read at once
inline constexpr int64_t kProbeBlock = 64 << 10;  // line-start probes
inline constexpr int64_t kPageByteCap = 8 << 20;  // most bytes a limited page walks back
inline constexpr int64_t kTailDefault = 128 << 10;
// A line whose kept bytes pass this is skipped whole (it yields no rows).
inline constexpr int64_t kMaxKeptLine = 64 << 20;

// A read-only open file; closed by its destructor.
class File {
 public:
  struct Info {
    int64_t size = 0;
    int64_t mtimeNs = 0;
    bool dir = false;
  };

  [[nodiscard]] static Result<File> Open(const std::string& path);

  File() = default;
  File(File&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  [[nodiscard]] Result<Info> Stat() const;
  // Reads up to `n` bytes at `off`; fewer only at the end of the file.
  [[nodiscard]] Result<size_t> ReadAt(int64_t off, char* buf, size_t n) const;
  int fd() const { return fd_; }

 private:
  explicit File(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Whether `path` is a sub-agent's transcript.
bool isAgent(Format format, std::string_view path);

// The rows of one line, after the dialect's byte prefilter.
std::vector<Item> parseLine(Format format, std::string_view line, int64_t offset, bool inAgent,
                            std::string_view path);
// The same without the prefilter, for callers that filtered already.
std::vector<Item> lineItems(Format format, std::string_view line, int64_t offset, bool inAgent,
                            std::string_view path);

bool bytesContainsAny(std::string_view bytes, std::span<const std::string_view> needles);

// One past the last line feed in the first `size` bytes; 0 when none.
int64_t lastNewline(const File& f, int64_t size);
// The first line start in (`from`, `to`), looking further back 2 MiB at a
// time when the range holds none; 0 for `from` <= 0 or at the file's start.
int64_t alignedStart(const File& f, int64_t from, int64_t to);

// Calls `visit` for each complete line in [from, to) with its offset; a
// `false` answer stops. Returns the offset just past the last line feed
// consumed. A read that fails or returns nothing (the file shrank) ends the
// walk early. Within a line longer than one window, base64 `"data"` strings
// are kept only up to their first 512 KiB, and a line whose kept bytes pass
// `kMaxKeptLine` is skipped.
using LineVisitor = std::function<bool(std::string_view line, int64_t offset)>;
int64_t forEachLine(const File& f, int64_t from, int64_t to, const LineVisitor& visit);

struct Range {
  std::vector<Item> items;
  int64_t next = 0;
};
// The rows of every complete line in [from, to).
Range readRange(Format format, const File& f, std::string_view path, int64_t from, int64_t to,
                bool inAgent);
// Claude Code's queue and once-per-message usage rules over the rows of the
// lines from `from` to `to`, judged with the lines just before them when
// needed and, when `to` is given (not -1), with the lines after it until
// every prompt they leave in line has left it: a read shows its lines as a
// read of the whole file would. Every read of Claude Code rows goes through it.
Folded foldClaude(const File& f, const std::string& path, int64_t from, std::vector<Item> rows, bool inAgent,
                  int64_t to = -1);

// Visits, newest first, every line in [start, end) that contains one of the
// needles; `visit` answers true to stop. Returns whether a visit stopped.
bool backLinesAny(const File& f, int64_t end, int64_t start,
                  std::span<const std::string_view> needles, const LineVisitor& visit);
inline bool backLinesAny(const File& f, int64_t end, int64_t start,
                         std::initializer_list<std::string_view> needles,
                         const LineVisitor& visit) {
  return backLinesAny(f, end, start, std::span(needles.begin(), needles.size()), visit);
}

// Reads, as a sub-agent's transcript, the complete lines of the last 256 KiB
// before `size`: the name of the last named tool call, and a copy of that
// call when no result of the read answers it.
struct Doing {
  std::string name;
  std::optional<Item> pending;
};
Doing doingOf(Format format, const File& f, std::string_view path, int64_t size);

}  // namespace vesk::transcript
