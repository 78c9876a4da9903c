// Turn completion read from the transcript: `agy` writes every step there
// while it answers, and a turn can end in the transcript while its prompt
// is still in flight, or stream only a warning while the reply went to the
// file. The idle guard settles the first; `hasTurnReplyAfter` the second.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "agy/paths.h"
#include "agy/runtime.h"
#include "config/config.h"
#include "osutil/fileutil.h"
#include "osutil/unique_fd.h"
#include "transcript/agy.h"

namespace vesk::agy {
namespace {

using namespace std::chrono_literals;

// 512 KiB, the most that one probe reads, so polling a long transcript stays cheap. A last line
// that does not fit in it cannot be judged and reads as not done.
constexpr int64_t kProbeWindow = 524288;

// A raw `error` member that holds nothing: absent, or a blank string.
bool errorBlank(const std::string& raw) {
  if (raw.empty()) return true;
  Result<jsx::Value> v = jsx::Decode(raw);
  // Only a text can be blank. A number such as 3, or raw text that does not decode, leaves s null
  // and so counts as an error.
  const std::string* s = v ? v->AsString() : nullptr;
  return s && jsx::Trim(*s).empty();
}

bool isErrorStep(const transcript::AgyStep& s) {
  // Any one sign is enough: a filled error member, or a type such as ERROR_STEP or MODEL_ERROR
  // even without one.
  return !errorBlank(s.error) || s.type.starts_with("ERROR") || s.type.ends_with("_ERROR");
}

std::chrono::system_clock::time_point modTime(const struct stat& st) {
  using namespace std::chrono;
  // st_mtim counts from the Unix epoch, as system_clock does, so the result can be compared with
  // system_clock::now(). The cast drops what is finer than the clock's tick.
  return system_clock::time_point(duration_cast<system_clock::duration>(
      seconds(st.st_mtim.tv_sec) + nanoseconds(st.st_mtim.tv_nsec)));
}

std::chrono::steady_clock::duration scaled(std::chrono::milliseconds d,
                                           std::chrono::milliseconds floor) {
  // The floor wins when the tick is shorter: 5 ms with a floor of 20 ms gives 20 ms. The type is
  // spelled out because the two arguments may be of different duration types, which std::max would
  // not deduce.
  return std::max<std::chrono::steady_clock::duration>(config::Tick(d), floor);
}

}  // namespace

// 0 stands for a bad id and a missing file as well as for an empty one.
int64_t transcriptSize(const std::string& id) {
  const std::string path = Transcript(id);
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return 0;
  return st.st_size;
}

// Scans backwards from the end and lets the first typed step it meets decide; lines that do not
// decode or have no type are passed over. An error counts as a reply, since it too ends the turn
// with something to show.
bool hasTurnReplyAfter(const std::string& id, int64_t offset) {
  const std::string path = TranscriptOf(id);
  if (path.empty()) return false;
  osutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  struct stat st {};
  if (!fd.Valid() || ::fstat(fd.Get(), &st) != 0 || offset >= st.st_size) return false;
  bool replied = false;
  // Starting one byte early takes in the line feed before the offset, so a line that begins
  // exactly there can be told from one the offset cuts. Offset 0 has no byte before it.
  osutil::ScanBackLines(
      fd.Get(), std::max<int64_t>(offset - 1, 0), st.st_size, [&](std::string_view line) {
        std::optional<transcript::AgyStep> s = transcript::decodeAgyStep(line);
        if (!s || s->type.empty()) return false;
        replied = isErrorStep(*s) || (s->type == "PLANNER_RESPONSE" && s->calls.empty());
        return true;
      });
  return replied;
}

// Judges by the last non-blank line after the offset whether the turn, or the compaction, is over.
// Size and modTime are filled as soon as stat succeeds, so they are valid even when done is false.
TranscriptProbe probeTranscriptDone(const std::string& path, int64_t offset, bool compacting) {
  TranscriptProbe p;
  struct stat st {};
  if (path.empty() || ::stat(path.c_str(), &st) != 0) return p;
  p.size = st.st_size;
  p.modTime = modTime(st);
  if (offset >= p.size) return p;
  osutil::UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.Valid()) return p;
  int64_t start = std::max<int64_t>(offset, 0);
  const bool cut = p.size - start > kProbeWindow;
  // With 1,000,000 bytes and offset 0 the read starts at 475,712, most likely in the middle of a
  // line.
  if (cut) start = p.size - kProbeWindow;
  std::string buf(static_cast<size_t>(p.size - start), '\0');
  size_t got = 0;
  // pread may return less than asked, so the loop goes on until the buffer is full. A file that
  // has shrunk or a read error ends it early, and the resize below drops the unread zero bytes.
  while (got < buf.size()) {
    ssize_t n = ::pread(fd.Get(), buf.data() + got, buf.size() - got, start + got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  buf.resize(got);
  if (buf.empty() || buf.back() != '\n') return p;  // a line still being written
  std::string_view data = buf;
  if (cut) {
    const size_t nl = data.find('\n');
    // The buffer ends with a line feed, so one is always found. If it is the last byte, the window
    // holds only the tail of a single line.
    if (nl + 1 >= data.size()) return p;
    data = data.substr(nl + 1);
  }
  std::string_view last;
  // Walks back line by line with pos as the exclusive end. For "a\n  \n" pos goes 5, 4, 1: the
  // first two pieces are blank, the third is "a".
  for (size_t pos = data.size(); pos > 0;) {
    const size_t nl = data.rfind('\n', pos - 1);
    const size_t from = nl == std::string_view::npos ? 0 : nl + 1;
    if (std::string_view line = jsx::Trim(data.substr(from, pos - from)); !line.empty()) {
      last = line;
      break;
    }
    if (nl == std::string_view::npos) break;
    pos = nl;
  }
  if (last.empty()) return p;
  std::optional<transcript::AgyStep> s = transcript::decodeAgyStep(last);
  if (!s) return p;
  // A reply that still calls tools is not the end, as more steps follow. While compacting only a
  // CHECKPOINT counts, and otherwise only a PLANNER_RESPONSE.
  p.done = s->type == (compacting ? "CHECKPOINT" : "PLANNER_RESPONSE") && s->status == "DONE" &&
           s->calls.empty() && errorBlank(s->error);
  return p;
}

// --- The idle guard ----------------------------------------------------------------

void Runtime::startIdleGuard() {
  // Both flags are read and set under guardMu_, so repeated calls start one thread, and none
  // starts once stopped_ is set. The thread uses this, so it has to be joined before the Runtime
  // goes away.
  std::lock_guard lock(guardMu_);
  if (guardStarted_ || stopped_) return;
  guardStarted_ = true;
  guard_ = std::thread([this] { idleGuardLoop(); });
}

void Runtime::idleGuardLoop() {
  for (;;) {
    {
      std::unique_lock lock(guardMu_);
      // Returns true only when stopped_ is set; a timeout falls through to the next check. The
      // lock ends with this block, so reading transcripts does not hold up whoever needs guardMu_.
      if (guardCv_.wait_for(lock, scaled(500ms, 20ms), [&] { return stopped_; })) return;
    }
    checkBgIdleProcs();
  }
}

void Runtime::checkBgIdleProcs() {
  for (const acpruntime::SessionPtr& s : shared_->Sessions()) checkBgIdleProc(s);
}

// Works on one snapshot of the session, b. The cheap quiet test comes first, so a session that is
// still streaming costs no file access; a compaction skips the quiet tests.
void Runtime::checkBgIdleProc(const acpruntime::SessionPtr& s) {
  const acpruntime::Session::BgIdle b = s->BgIdleEligible();
  if (!b.eligible) return;
  const auto quiet = scaled(1500ms, 30ms);
  const auto now = std::chrono::steady_clock::now();
  // The zero time point means no update has come yet; there is then no update time to wait out.
  const bool updated = b.lastUpdate != std::chrono::steady_clock::time_point{};
  if (!b.compacting && updated && now - b.lastUpdate < quiet) return;
  const TranscriptProbe probe = probeTranscriptDone(Transcript(b.id), b.baseOffset, b.compacting);
  if (!probe.done) return;
  if (!b.compacting) {
    // Both the file and the session must have been quiet that long.
    if (probe.modTime && std::chrono::system_clock::now() - *probe.modTime < quiet) return;
    if (updated && std::chrono::steady_clock::now() - b.lastUpdate < quiet) return;
  }
  // gen and lastUpdate are those of the snapshot taken before the file was read, so they describe
  // the state that was judged, and probe.size is the size it was judged at.
  shared_->SettleBgIdle(s, b.gen, b.lastUpdate, quiet, probe.size);
}

}  // namespace vesk::agy
