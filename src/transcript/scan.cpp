/*
 * Turns byte ranges of a transcript file into rows. A File gives positioned reads, lastNewline and
 * alignedStart move arbitrary positions to line boundaries, and forEachLine walks the lines
 * between them, joining those that cross a window in a LineKeeper. readRange sends each line
 * through parseLine, where a cheap byte test spares the decoder lines that cannot matter.
 * backLinesAny walks the other way, newest line first, and doingOf reads the end of the file to
 * find the latest tool call. Offsets are positions in the file throughout, even where a line's
 * text was shortened.
 */
#include "transcript/scan.h"

#include <fcntl.h>
#include <string.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "transcript/claude.h"
#include "transcript/dialects.h"

namespace vesk::transcript {

// --- File ------------------------------------------------------------------------

Result<File> File::Open(const std::string& path) {
  int fd;
  // A signal may interrupt the open, which is then repeated. A directory also opens read-only
  // without error, so callers that need a regular file look at `dir` from Stat.
  do {
    fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return std::unexpected(Error::FromErrno("open", errno));
  return File(fd);
}

// Closes its own descriptor before taking the other's, and leaves -1 behind so that the other's
// destructor closes nothing. Without the self check, assigning a File to itself would close the
// descriptor it goes on using.
File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(other.fd_, -1);
  }
  return *this;
}

File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

Result<File::Info> File::Stat() const {
  struct stat st;
  // Asks the open descriptor and not the path, so the answer is about the file being read even if
  // the path now names another.
  if (::fstat(fd_, &st) != 0) return std::unexpected(Error::FromErrno("fstat", errno));
  return Info{.size = static_cast<int64_t>(st.st_size),
              .mtimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec,
              .dir = S_ISDIR(st.st_mode)};
}

// Fills the buffer as far as the file goes. A count below `n` is a success and means the file
// ended or a later read failed, so callers that need all bytes must compare the count. The
// descriptor's own position is neither used nor moved.
Result<size_t> File::ReadAt(int64_t off, char* buf, size_t n) const {
  if (off < 0) return Fail(Code::kInvalid, "负的读取位置");
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::pread(fd_, buf + got, n - got, static_cast<off_t>(off + got));
    if (r < 0) {
      if (errno == EINTR) continue;
      if (got > 0) break;  // report what was read; the next read fails again
      return std::unexpected(Error::FromErrno("pread", errno));
    }
    if (r == 0) break;
    got += static_cast<size_t>(r);
  }
  return got;
}

// --- Dispatch --------------------------------------------------------------------

namespace {

constexpr std::string_view kClaudeNeedles[] = {
    R"("type":"user")",           R"("type": "user")",
    R"("type":"assistant")",      R"("type": "assistant")",
    R"("type":"system")",         R"("type": "system")",
    R"("type":"queued_command")", R"("type": "queued_command")",
    R"("operation":"enqueue")",   R"("operation": "enqueue")",
    R"("operation":"dequeue")",   R"("operation": "dequeue")",
    R"("operation":"popAll")",    R"("operation": "popAll")",
    R"("operation":"remove")",    R"("operation": "remove")",
};

// These two lists decide which Claude lines reach the decoder at all: a type or operation missing
// here yields no rows through parseLine. The quotes are left out because keyHasValue checks them
// itself.
constexpr std::string_view kTypeValues[] = {"user", "assistant", "system", "queued_command"};
constexpr std::string_view kOperationValues[] = {"enqueue", "dequeue", "popAll", "remove"};

// Matched byte for byte, so each value is listed with and without a blank after the colon. The
// closing quote keeps `function_call` from matching `function_call_result`, which therefore needs
// its own entries.
constexpr std::string_view kCodeBuddyNeedles[] = {
    R"("type":"message")",       R"("type": "message")",
    R"("type":"function_call")", R"("type": "function_call")",
    R"("type":"function_call_result")", R"("type": "function_call_result")",
    R"("type":"error")",         R"("type": "error")",
};

// Compared with the very start of the line, so the key must come first and without blanks.
constexpr std::string_view kStepPrefix = R"({"step_index":)";

// Whether `key` (with its quotes and colon) is followed, directly or after one
// blank, by one of the quoted values. One pass per key instead of one per
// needle: this runs on every line of every read.
bool keyHasValue(std::string_view line, std::string_view key,
                 std::span<const std::string_view> values) {
  size_t at = 0;
  while (true) {
    const void* hit = ::memmem(line.data() + at, line.size() - at, key.data(), key.size());
    if (!hit) return false;
    size_t p = static_cast<size_t>(static_cast<const char*>(hit) - line.data()) + key.size();
    // The search goes on behind this key when its value does not match, so a nested key can still
    // match after an outer one failed. `key` must not be empty, or the position would not advance.
    at = p;
    if (p < line.size() && line[p] == ' ') ++p;
    if (p >= line.size() || line[p] != '"') continue;
    ++p;
    for (std::string_view v : values) {
      // The strict comparison leaves room for the closing quote read next, so a line cut off right
      // after the value does not match.
      if (line.size() - p > v.size() && line.compare(p, v.size(), v) == 0 &&
          line[p + v.size()] == '"')
        return true;
    }
  }
}

// A match at any depth of the line is enough. This only decides whether decoding is worthwhile,
// not which rows come out.
bool claudeMayHoldRows(std::string_view line) {
  return keyHasValue(line, R"("type":)", kTypeValues) ||
         keyHasValue(line, R"("operation":)", kOperationValues);
}

}  // namespace

bool bytesContainsAny(std::string_view bytes, std::span<const std::string_view> needles) {
  for (std::string_view n : needles) {
    // An empty needle would be found in any bytes and defeat the filter, so it is skipped.
    if (n.empty()) continue;
    if (::memmem(bytes.data(), bytes.size(), n.data(), n.size())) return true;
  }
  return false;
}

bool isAgent(Format format, std::string_view path) {
  switch (format.dialect()) {
    case Dialect::kClaude: {
      // Only the directory directly above the file counts: `a/subagents/x.jsonl` is an agent file,
      // `subagents/a/x.jsonl` is not. A path without a slash has no such directory.
      size_t slash = path.rfind('/');
      if (slash == std::string_view::npos) return false;
      std::string_view dir = path.substr(0, slash);
      size_t prev = dir.rfind('/');
      std::string_view name = prev == std::string_view::npos ? dir : dir.substr(prev + 1);
      return name == "subagents";
    }
    case Dialect::kAgy:
      return isAgyAgentFile(path);
    case Dialect::kCodeBuddy:
      return false;
  }
  return false;
}

std::vector<Item> lineItems(Format format, std::string_view line, int64_t offset, bool inAgent,
                            std::string_view path) {
  // Decodes without the byte test, which parseLine applies first. Each dialect gets only the
  // context it uses: the agent flag for two of them, the path for the third.
  switch (format.dialect()) {
    case Dialect::kClaude:
      return claudeLineItems(line, offset, inAgent);
    case Dialect::kAgy:
      return agyItems(line, offset, inAgent);
    case Dialect::kCodeBuddy:
      return codebuddyItems(line, offset, path);
  }
  return {};
}

std::vector<Item> parseLine(Format format, std::string_view line, int64_t offset, bool inAgent,
                            std::string_view path) {
  switch (format.dialect()) {
    case Dialect::kClaude:
      if (!claudeMayHoldRows(line)) return {};
      break;
    case Dialect::kAgy:
      // A line shorter than the prefix yields a shorter piece and fails the comparison, so no
      // length check is needed.
      if (line.substr(0, kStepPrefix.size()) != kStepPrefix) return {};
      break;
    case Dialect::kCodeBuddy:
      if (!bytesContainsAny(line, kCodeBuddyNeedles)) return {};
      break;
  }
  return lineItems(format, line, offset, inAgent, path);
}

// --- Line starts -----------------------------------------------------------------

int64_t lastNewline(const File& f, int64_t size) {
  // Goes back block by block until one holds a line feed, and returns the offset after it: for
  // `ab` and a line feed followed by `cd`, size 5 gives 3. Without any line feed the result is 0.
  // The buffer fits every round, as no block exceeds the first.
  std::string buf(static_cast<size_t>(std::min(size, kProbeBlock)), '\0');
  int64_t end = size;
  while (end > 0) {
    int64_t start = std::max<int64_t>(0, end - kProbeBlock);
    size_t n = static_cast<size_t>(end - start);
    Result<size_t> r = f.ReadAt(start, buf.data(), n);
    if (!r || *r < n) return 0;  // unreadable or shrunk: no complete line known
    const void* nl = ::memrchr(buf.data(), '\n', n);
    if (nl) return start + (static_cast<const char*>(nl) - buf.data()) + 1;
    end = start;
  }
  return 0;
}

namespace {

// The first line start in (from, to), looking back 2 MiB at a time; none on a
// read error, so that callers stop instead of rereading from the start.
std::optional<int64_t> alignedStartOr(const File& f, int64_t from, int64_t to) {
  std::string buf;
  while (true) {
    // The start of the file always begins a line, so the search backwards ends here at the latest.
    if (from <= 0) return 0;
    // A line feed at p starts a line at p + 1, which must lie before `to`.
    int64_t pos = from;
    while (pos < to - 1) {
      int64_t n = std::min(kProbeBlock, to - 1 - pos);
      buf.resize(static_cast<size_t>(n));
      Result<size_t> r = f.ReadAt(pos, buf.data(), static_cast<size_t>(n));
      if (!r) return std::nullopt;
      if (*r == 0) break;  // the file ends here
      const void* nl = ::memchr(buf.data(), '\n', *r);
      if (nl) return pos + (static_cast<const char*>(nl) - buf.data()) + 1;
      pos += static_cast<int64_t>(*r);
    }
    // No line starts inside this stretch, so the one before it is searched. The result may
    // therefore lie well before the `from` the caller gave, and is the first start found in that
    // stretch, not the one nearest to `to`.
    to = from;
    from = from - kReadWindow;
  }
}

// Keeps a line that grows across windows small: past its first 512 KiB, the
// rest of a base64 `"data"` string is dropped (image sizes need its first
// 256 Ki characters; the bytes are served by `ImageAt`, which reads the line
// on its own). Runs over the bytes as they are appended.
class LineKeeper {
 public:
  // Carried lines shorter than this are kept byte for byte; the filter costs a step per character
  // and is spent only on long ones.
  static constexpr size_t kStartCompacting = 1 << 20;
  static constexpr size_t kKeepData = (512 << 10) + 8;

  // Must run before the first bytes of a new line, since Append continues whatever state the last
  // one left. A buffer above 4 MiB is given back, a smaller one is reused.
  void Reset() {
    line_.clear();
    if (line_.capacity() > (4u << 20)) line_.shrink_to_fit();
    uLeft_ = 0;
    compacting_ = false;
    inString_ = false;
    escape_ = false;
    dataString_ = false;
    dataKept_ = 0;
    skipping_ = false;
    tooLong_ = false;
  }

  void Append(std::string_view bytes) {
    if (tooLong_) return;
    if (!compacting_) {
      line_.append(bytes);
      if (line_.size() >= kStartCompacting) {
        compacting_ = true;
        // The filter has to see the line from its first byte to know whether it is inside a
        // string, so the buffered part is run through it once. Later pieces go straight in and may
        // be split anywhere, as the state lives in the members.
        std::string head = std::move(line_);
        line_.clear();
        line_.reserve(head.size());
        Filter(head);
      }
    } else {
      Filter(bytes);
    }
    // Measured after filtering, so dropped image data does not count. A line still too long loses
    // its text and ignores further bytes until Reset.
    if (static_cast<int64_t>(line_.size()) > kMaxKeptLine) {
      tooLong_ = true;
      line_.clear();
      line_.shrink_to_fit();
    }
  }

  bool tooLong() const { return tooLong_; }
  // The view is good only until the next Append or Reset.
  std::string_view line() const { return line_; }
  bool empty() const { return line_.empty() && !tooLong_; }

 private:
  // A JSON string token tracker that knows when a string is the value of a
  // "data" key.
  void Filter(std::string_view in) {
    for (char c : in) {
      if (skipping_) {
        if (escape_) {
          escape_ = false;
          continue;
        }
        if (c == '\\') {
          escape_ = true;
          continue;
        }
        if (c != '"') continue;
        skipping_ = false;
        inString_ = false;
        dataString_ = false;
        // The closing quote is written although the text before it was dropped, so the line stays
        // well-formed JSON. An escaped quote was passed over above and does not end the string.
        line_.push_back(c);
        continue;
      }
      line_.push_back(c);
      if (inString_) {
        if (uLeft_ > 0) {
          --uLeft_;
        } else if (escape_) {
          escape_ = false;
          if (c == 'u') uLeft_ = 4;
        } else if (c == '\\') {
          escape_ = true;
        } else if (c == '"') {
          inString_ = false;
          dataString_ = false;
          continue;
        }
        if (dataString_ && !escape_ && uLeft_ == 0 && ++dataKept_ >= kKeepData) skipping_ = true;
        continue;
      }
      if (c == '"') {
        inString_ = true;
        // The quote has already been written, and afterDataKey relies on finding it at the end of
        // the output.
        dataString_ = afterDataKey();
        dataKept_ = 0;
      }
    }
  }

  // Whether the output before the quote just written ends with "data": .
  bool afterDataKey() const {
    size_t i = line_.size() - 1;  // the opening quote
    while (i > 0 && (line_[i - 1] == ' ' || line_[i - 1] == '\t')) --i;
    if (i == 0 || line_[i - 1] != ':') return false;
    --i;
    while (i > 0 && (line_[i - 1] == ' ' || line_[i - 1] == '\t')) --i;
    // Both quotes belong to the comparison, so a key such as `mydata` does not match.
    static constexpr std::string_view kKey = R"("data")";
    return i >= kKey.size() && std::string_view(line_).substr(i - kKey.size(), kKey.size()) == kKey;
  }

  std::string line_;
  int uLeft_ = 0;  // hex digits left of a \u escape
  bool compacting_ = false;
  bool inString_ = false;
  // Serves both the kept and the dropped part of a string, so a backslash in either covers the
  // character after it.
  bool escape_ = false;
  bool dataString_ = false;
  size_t dataKept_ = 0;
  bool skipping_ = false;
  bool tooLong_ = false;
};

}  // namespace

int64_t alignedStart(const File& f, int64_t from, int64_t to) {
  // A read error also gives 0, which callers cannot tell from the file's start. backLinesAny uses
  // alignedStartOr to keep the two apart.
  return alignedStartOr(f, from, to).value_or(0);
}

// Passes each complete line without its line feed, together with its offset, and returns the
// offset after the last complete line. A piece without a line feed at the end is not passed, and a
// later walk from the returned offset meets it again. The visitor returns false to stop, and the
// view it gets is good only during the call.
int64_t forEachLine(const File& f, int64_t from, int64_t to, const LineVisitor& visit) {
  int64_t next = from;
  if (to <= from) return next;
  std::string buf(static_cast<size_t>(std::min(to - from, kReadWindow)), '\0');
  LineKeeper carry;
  bool inLine = false;  // `carry` holds the start of an unfinished line
  int64_t carryOff = 0;
  int64_t pos = from;
  while (pos < to) {
    size_t want = static_cast<size_t>(std::min(to - pos, kReadWindow));
    Result<size_t> r = f.ReadAt(pos, buf.data(), want);
    // Reading nothing before `to` means the file has shrunk; going on would repeat the same read
    // forever.
    if (!r || *r == 0) break;
    std::string_view data(buf.data(), *r);
    size_t i = 0;
    if (inLine) {
      const void* nl = ::memchr(data.data(), '\n', data.size());
      if (!nl) {
        carry.Append(data);
        pos += static_cast<int64_t>(data.size());
        continue;
      }
      size_t at = static_cast<size_t>(static_cast<const char*>(nl) - data.data());
      carry.Append(data.substr(0, at));
      // Moved on before the visit and also for a line that is too long, so such a line is skipped
      // and cannot hold up the reader.
      next = pos + static_cast<int64_t>(at) + 1;
      i = at + 1;
      inLine = false;
      if (!carry.tooLong() && !visit(carry.line(), carryOff)) return next;
      carry.Reset();
    }
    while (i < data.size()) {
      const void* nl = ::memchr(data.data() + i, '\n', data.size() - i);
      if (!nl) break;
      size_t at = static_cast<size_t>(static_cast<const char*>(nl) - data.data());
      next = pos + static_cast<int64_t>(at) + 1;
      if (!visit(data.substr(i, at - i), pos + static_cast<int64_t>(i))) return next;
      i = at + 1;
    }
    // The window ends inside a line. Its start is carried into the next window with its file
    // offset, so a line beginning at 90 of a window read from 1000 is reported at 1090.
    if (i < data.size()) {
      carry.Reset();
      carry.Append(data.substr(i));
      carryOff = pos + static_cast<int64_t>(i);
      inLine = true;
    }
    // Advances by what was really read, so a short read loses nothing.
    pos += static_cast<int64_t>(data.size());
  }
  return next;
}

Range readRange(Format format, const File& f, std::string_view path, int64_t from, int64_t to,
                bool inAgent) {
  Range out;
  out.next = forEachLine(f, from, to, [&](std::string_view line, int64_t off) {
    // Rows are added in line order, and a line without rows still moves `next` forward.
    std::vector<Item> rows = parseLine(format, line, off, inAgent, path);
    for (Item& r : rows) out.items.push_back(std::move(r));
    return true;
  });
  return out;
}

// Visits the lines holding a needle, newest first, and returns true once the visitor does. Here
// true stops the walk, whereas in forEachLine false does. A result of false means that no visit
// stopped it, which includes a read error.
bool backLinesAny(const File& f, int64_t end, int64_t start,
                  std::span<const std::string_view> needles, const LineVisitor& visit) {
  std::string buf;
  while (end > start) {
    // When no line starts between the two bounds, `from` may land before `start`, so lines below
    // `start` can be visited too.
    std::optional<int64_t> fromOr = alignedStartOr(f, std::max(start, end - kReadWindow), end);
    if (!fromOr) return false;
    int64_t from = *fromOr;
    // Lines inside [from, end) that hold a needle, newest visited first.
    std::vector<std::pair<int64_t, std::string>> hits;
    std::string_view block;
    if (end - from <= 2 * kReadWindow) {
      buf.resize(static_cast<size_t>(end - from));
      Result<size_t> r = f.ReadAt(from, buf.data(), buf.size());
      if (!r) return false;
      block = std::string_view(buf.data(), *r);
      // One test over the whole block spares splitting it into lines when no needle occurs.
      if (bytesContainsAny(block, needles)) {
        size_t stop = block.size();
        while (stop > 0) {
          // Steps back over the line feeds that end the line, blank lines included. With lines at
          // 0 and 3 in a block of 6 bytes, the first round takes 3 to 5 and the second 0 to 2.
          size_t lineEnd = stop;
          while (lineEnd > 0 && block[lineEnd - 1] == '\n') --lineEnd;
          if (lineEnd == 0) break;
          const void* nl = ::memrchr(block.data(), '\n', lineEnd);
          size_t lineStart =
              nl ? static_cast<size_t>(static_cast<const char*>(nl) - block.data()) + 1 : 0;
          std::string_view line = block.substr(lineStart, lineEnd - lineStart);
          if (bytesContainsAny(line, needles) &&
              visit(line, from + static_cast<int64_t>(lineStart)))
            return true;
          stop = lineStart;
        }
      }
    } else {
      // A window grown by a very long line: walk it forward line by line.
      forEachLine(f, from, end, [&](std::string_view line, int64_t off) {
        // The forward walk meets the oldest line first, so the hits are copied and visited in
        // reverse afterwards. The copy is needed because the view ends with the call.
        if (bytesContainsAny(line, needles)) hits.emplace_back(off, std::string(line));
        return true;
      });
      for (auto it = hits.rbegin(); it != hits.rend(); ++it) {
        if (visit(it->second, it->first)) return true;
      }
    }
    if (from >= end) return false;
    // The next window ends where this one began, so no line is visited twice.
    end = from;
  }
  return false;
}

Doing doingOf(Format format, const File& f, std::string_view path, int64_t size) {
  constexpr int64_t kLook = 256 << 10;
  // Looks at about the last 256 KiB, further back only when a longer line fills that stretch. A
  // tool call older than this is not found.
  int64_t from = size > kLook ? alignedStart(f, size - kLook, size) : 0;
  Range r = readRange(format, f, path, from, lastNewline(f, size), true);
  // Results come after their calls, so they are gathered first. The backward loop then takes the
  // latest named tool and stops. It is pending if no result carries its `Tool` value; an older
  // unanswered call is not reported.
  std::set<std::string> answered;
  for (const Item& it : r.items) {
    if (it.Kind == "result") answered.insert(it.Tool);
  }
  Doing d;
  for (auto it = r.items.rbegin(); it != r.items.rend(); ++it) {
    if (it->Kind != "tool" || !it->Name || it->Name->empty()) continue;
    d.name = *it->Name;
    if (!answered.contains(it->Tool)) d.pending = *it;
    break;
  }
  return d;
}

}  // namespace vesk::transcript
