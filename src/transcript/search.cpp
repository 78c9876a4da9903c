// Backward searches over a transcript about the traffic between sessions.
#include <re2/re2.h>

#include <algorithm>

#include "transcript/scan.h"
#include "transcript/text.h"
#include "transcript/transcript.h"

namespace vesk::transcript {
namespace {

// Bounds how far LastAskBy and LastPeer look back from the last line feed; Origin passes 0 as its
// start and has no such bound.
constexpr int64_t kSearchCap = 64 << 20;
constexpr int kMaxOriginResults = 20;

// The word boundaries and `\s+` let "vesk  new --title x" match with its two spaces, while
// "vesknew" and "vesk newer" do not.
bool runsVeskNew(const Item& call) {
  static const RE2 re(
      R"re(\bvesk\s+new\b)re");
  if (!call.Name || *call.Name != "Bash") return false;
  std::string command = jsx::Str(jsx::Get(call.Input, "command"));
  return RE2::PartialMatch(command, re);
}

}  // namespace

// Runs two nested backward walks. The outer one finds lines that mention `text`, newest first; for
// each tool result on such a line the inner one looks for the call with the same id. The first
// pair whose call passes runsVeskNew is the answer, and a default OriginOf means none was found or
// the file could not be read.
OriginOf Origin(Format format, const std::string& path, std::string_view text) {
  Result<File> f = File::Open(path);
  if (!f) return {};
  Result<File::Info> info = f->Stat();
  if (!info) return {};
  // Bytes after the last line feed are a line without its end yet, so the search leaves them out.
  const int64_t end = lastNewline(*f, info->size);
  OriginOf answer;
  int results = 0;
  backLinesAny(*f, end, 0, {text}, [&](std::string_view line, int64_t off) {
    for (const Item& r : lineItems(format, line, off, false, path)) {
      // A plain mention in a message has no result row, so it neither answers nor counts towards
      // the limit.
      if (r.Kind != "result" || r.Tool.empty()) continue;
      if (++results > kMaxOriginResults) return true;  // give up: too many mentions
      bool found = false;
      // Ending at `off` confines the inner walk to lines before the result.
      backLinesAny(*f, off, 0, {std::string_view(r.Tool)},
                   [&](std::string_view callLine, int64_t callOff) {
                     for (const Item& c : lineItems(format, callLine, callOff, false, path)) {
                       if (c.Kind != "tool" || c.Tool != r.Tool) continue;
                       if (runsVeskNew(c)) {
                         answer = {.tool = c.Tool, .offset = callOff};
                         found = true;
                       }
                       return true;  // this call is decided either way
                     }
                     return false;
                   });
      if (found) return true;
    }
    return false;
  });
  return answer;
}

// Reads windows from the end backwards and returns the newest timed row that shows who asked; the
// default value means no such row was found.
AskBy LastAskBy(Format format, const std::string& path) {
  Result<File> f = File::Open(path);
  if (!f) return {};
  Result<File::Info> info = f->Stat();
  if (!info || info->dir) return {};
  const int64_t end = lastNewline(*f, info->size);
  const bool inAgent = isAgent(format, path);
  int64_t start = end;
  while (start > 0 && end - start < kSearchCap) {
    // Starting on a line boundary keeps a line from being split between two windows, and a line
    // longer than the window moves `from` further back.
    int64_t from = alignedStart(*f, start - kReadWindow, start);
    Range r = readRange(format, *f, path, from, start, inAgent);
    for (auto it = r.items.rbegin(); it != r.items.rend(); ++it) {
      bool byUser;
      // A woken row must fail this test even when its kind is "user", so that the next branch can
      // count it as coming from elsewhere.
      if (it->Kind == "user" && !it->Wake && !(it->Text && it->Text->starts_with("/"))) {
        byUser = true;
      } else if ((it->Kind == "peer" && it->Agent.empty()) || it->Wake) {
        byUser = false;
      } else {
        continue;
      }
      if (it->Time > 0) return {.byUser = byUser, .time = it->Time};
    }
    // Without progress the same window would be read for ever.
    if (from >= start) break;
    start = from;
  }
  return {};
}

// `end` is filled in even when no peer matches; `time` then keeps its default.
PeerSeen LastPeer(Format format, const std::string& path, const std::vector<std::string>& names,
                  int64_t from, double after) {
  Result<File> f = File::Open(path);
  if (!f) return {};
  Result<File::Info> info = f->Stat();
  if (!info) return {};
  PeerSeen out{.end = lastNewline(*f, info->size)};
  backLinesAny(*f, out.end, std::max(from, out.end - kSearchCap),
               {R"("peer")", "[来自 ", "<cross-session-message"},
               [&](std::string_view line, int64_t off) {
                 for (const Item& r : lineItems(format, line, off, false, path)) {
                   // Untimed rows cannot end the walk, and a row timed exactly at `after` still
                   // counts.
                   if (r.Time > 0 && r.Time < after) return true;  // older than asked: stop
                   std::string candidate;
                   if (r.Kind == "peer" && r.Agent.empty()) {
                     candidate = r.From.value_or("");
                   } else if (r.Kind == "user") {
                     candidate = PeerFromLabel(r.Text.value_or(""));
                   } else {
                     continue;
                   }
                   if (MatchPeerName(candidate, names)) {
                     out.time = r.Time;
                     return true;
                   }
                 }
                 return false;
               });
  return out;
}

// Takes the name out of a leading label: "[来自 alice]\nmore text" gives "alice". An unclosed label,
// or a name that is empty or spans lines, gives an empty string, which MatchPeerName rejects.
std::string PeerFromLabel(std::string_view label) {
  constexpr std::string_view kPrefix = "[来自 ";
  std::string_view t = trimSpace(label);
  if (!t.starts_with(kPrefix)) return {};
  std::string_view rest = t.substr(kPrefix.size());
  size_t close = rest.find(']');
  if (close == std::string_view::npos || close == 0) return {};
  std::string_view name = rest.substr(0, close);
  if (name.find('\n') != std::string_view::npos) return {};
  return std::string(trimSpace(name));
}

// Compares exactly, against the whole label or the part after its last separator: "proj · alice"
// matches both "alice" and "proj · alice".
bool MatchPeerName(std::string_view label, const std::vector<std::string>& names) {
  std::string_view whole = trimSpace(label);
  if (whole.empty()) return false;
  constexpr std::string_view kSep = " · ";
  std::string_view shortForm;
  bool hasShort = false;
  if (size_t at = whole.rfind(kSep); at != std::string_view::npos) {
    shortForm = trimSpace(whole.substr(at + kSep.size()));
    hasShort = true;
  }
  for (const std::string& n : names) {
    std::string_view name = trimSpace(n);
    if (name.empty()) continue;
    if (name == whole || (hasShort && name == shortForm)) return true;
  }
  return false;
}

}  // namespace vesk::transcript
