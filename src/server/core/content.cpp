// Serving an open file the way HTTP file serving is expected to behave:
// validators, preconditions and byte ranges, with the body read from the
// file while it is written.
#include <openssl/rand.h>

#include <cctype>
#include <charconv>
#include <ctime>

#include "base/strings.h"
#include "server/core/http.h"

namespace vesk::server {
namespace {

using Clock = std::chrono::system_clock;

// The result is a view into the argument's text and must not outlive it.
std::string_view Blank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Gives the first header of that name, in any letter case, or an empty string when there is none.
std::string HeaderIn(const Headers& h, std::string_view name) {
  for (const auto& kv : h)
    if (AsciiEqualFold(kv.first, name)) return kv.second;
  return {};
}

void Drop(Headers& h, std::string_view name) {
  std::erase_if(h, [&](const auto& kv) { return AsciiEqualFold(kv.first, name); });
}

// The entity tags of a list header, with "*" as itself; a malformed entry
// ends the list, as HTTP servers commonly read it.
std::vector<std::string> TagList(std::string_view v) {
  std::vector<std::string> out;
  for (;;) {
    v = Blank(v);
    while (!v.empty() && (v.front() == ',' || v.front() == ' ')) v.remove_prefix(1);
    if (v.empty()) break;
    if (v.front() == '*') {
      out.emplace_back("*");
      v.remove_prefix(1);
      continue;
    }
    // Position of the opening quote: 2 in W/"a", 0 in "a". The stored tag keeps its prefix and
    // quotes, so it can be compared directly with the ETag header.
    size_t start = v.starts_with("W/") ? 2 : 0;
    if (v.size() < start + 2 || v[start] != '"') break;
    size_t close = v.find('"', start + 1);
    if (close == std::string_view::npos) break;
    out.emplace_back(v.substr(0, close + 1));
    v.remove_prefix(close + 1);
  }
  return out;
}

bool Weak(std::string_view t) { return t.starts_with("W/"); }
std::string_view Opaque(std::string_view t) { return Weak(t) ? t.substr(2) : t; }
// Strong comparison, used for If-Match and If-Range: a weak tag on either side fails even if the
// texts are equal. The weak form below ignores the prefix, so W/"a" matches "a". An empty tag,
// meaning the file has none, matches nothing in either.
bool StrongMatch(std::string_view a, std::string_view b) { return !Weak(a) && !Weak(b) && a == b && !a.empty(); }
bool WeakMatch(std::string_view a, std::string_view b) { return !a.empty() && Opaque(a) == Opaque(b); }

enum class Cond { kNone, kTrue, kFalse };

// HTTP dates carry no fractions. Cut to seconds, a file changed at 10.7 s equals the date sent for
// it instead of looking newer.
int64_t Seconds(Clock::time_point t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

struct Range {
  int64_t start = 0, length = 0;
};
enum class RangeError { kNone, kInvalid, kNoOverlap };

// "bytes=a-b, c-, -n" against a file of `size` bytes.
RangeError ParseRanges(std::string_view spec, int64_t size, std::vector<Range>& out) {
  if (!spec.starts_with("bytes=")) return RangeError::kInvalid;
  spec.remove_prefix(6);
  bool noOverlap = false;
  // The digit test comes first because from_chars would accept a leading minus. A number too large
  // for int64_t also gives false, which makes the whole header invalid.
  auto number = [](std::string_view s, int64_t& v) {
    if (s.empty()) return false;
    for (char ch : s)
      if (!std::isdigit(static_cast<unsigned char>(ch))) return false;
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
    return ec == std::errc() && p == s.data() + s.size();
  };
  size_t from = 0;
  while (from <= spec.size()) {
    size_t comma = spec.find(',', from);
    std::string_view ra = Blank(spec.substr(from, comma == std::string_view::npos ? std::string_view::npos : comma - from));
    // One past the end stops the loop after the last entry, whereas a trailing comma leaves `from`
    // at the size and yields one more, empty entry that is skipped.
    from = comma == std::string_view::npos ? spec.size() + 1 : comma + 1;
    if (ra.empty()) continue;
    size_t dash = ra.find('-');
    if (dash == std::string_view::npos) return RangeError::kInvalid;
    std::string_view a = Blank(ra.substr(0, dash)), b = Blank(ra.substr(dash + 1));
    Range r;
    if (a.empty()) {
      // The last n bytes.
      int64_t n = 0;
      if (!number(b, n)) return RangeError::kInvalid;
      // Asking for more than there is gives the whole file: -500 of 200 bytes becomes start 0,
      // length 200.
      n = std::min(n, size);
      // Also the last bytes of an empty file: there are none.
      if (n == 0) {
        noOverlap = true;
        continue;
      }
      r.start = size - n;
      r.length = n;
    } else {
      if (!number(a, r.start)) return RangeError::kInvalid;
      // An entry that starts past the end is dropped but remembered; the others in the list still
      // count.
      if (r.start >= size) {
        noOverlap = true;
        continue;
      }
      int64_t end = size - 1;
      if (!b.empty()) {
        if (!number(b, end) || r.start > end) return RangeError::kInvalid;
        // An end past the file is cut to its last byte. Both ends are inclusive, so 0-99 of 1000
        // bytes has length 100, and 900-5000 becomes 900-999 with length 100.
        end = std::min(end, size - 1);
      }
      r.length = end - r.start + 1;
    }
    out.push_back(r);
  }
  // Unsatisfiable only if no entry survived. A header with nothing but empty entries returns kNone
  // with no ranges, and the caller then serves the whole file.
  if (out.empty() && noOverlap) return RangeError::kNoOverlap;
  return RangeError::kNone;
}

std::string Boundary() {
  unsigned char raw[15];
  // A boundary is needed even when no random bytes can be had, hence the fixed text; otherwise it
  // is 30 hex digits.
  if (RAND_bytes(raw, sizeof raw) != 1) return "vesk-byteranges";
  std::string out;
  for (unsigned char c : raw) out += fmt::format("{:02x}", c);
  return out;
}

}  // namespace

std::optional<Clock::time_point> ParseHTTPTime(std::string_view s) {
  // IMF-fixdate, the obsolete RFC 850 form and asctime, in that order.
  static constexpr const char* kForms[] = {"%a, %d %b %Y %H:%M:%S GMT", "%A, %d-%b-%y %H:%M:%S GMT",
                                           "%a %b %e %H:%M:%S %Y"};
  const std::string text(Blank(s));
  for (const char* form : kForms) {
    std::tm tm{};
    const char* end = ::strptime(text.c_str(), form, &tm);
    // The form must use up the whole text; trailing characters make it fail and the next one is
    // tried.
    if (!end || *end != '\0') continue;
    // timegm reads the fields as UTC, where mktime would apply the server's time zone.
    return Clock::from_time_t(::timegm(&tm));
  }
  return std::nullopt;
}

std::string FormatHTTPTime(Clock::time_point t) {
  // Own name tables, because strftime would take day and month names from the process locale while
  // HTTP requires the English ones.
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t secs = Clock::to_time_t(t);
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                     tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
}

void ServeContent(Reply& x, osutil::UniqueFd fd, int64_t size, Clock::time_point mtime, Headers h) {
  const Request& r = x.r;
  const bool getOrHead = r.method == "GET" || r.method == "HEAD";
  const std::string etag = HeaderIn(h, "ETag");
  // A time at or before the epoch counts as unknown: no Last-Modified is sent and conditions based
  // on dates are left out.
  const bool dated = Seconds(mtime) > 0;
  if (dated) h.emplace_back("Last-Modified", FormatHTTPTime(mtime));

  // Preconditions: If-Match, else If-Unmodified-Since; then If-None-Match,
  // else If-Modified-Since.
  Cond match = Cond::kNone;
  if (std::string im = r.Header("If-Match"); !im.empty()) {
    // Assume failure until a tag matches, so a list with no readable tag ends in 412 as well.
    match = Cond::kFalse;
    for (const std::string& t : TagList(im))
      if (t == "*" || StrongMatch(t, etag)) match = Cond::kTrue;
  } else if (std::string ius = r.Header("If-Unmodified-Since"); !ius.empty() && dated) {
    // A date that cannot be read leaves `match` at kNone, as if the header had not been sent.
    if (auto t = ParseHTTPTime(ius)) match = Seconds(mtime) <= Seconds(*t) ? Cond::kTrue : Cond::kFalse;
  }
  if (match == Cond::kFalse) {
    Drop(h, "Content-Type");
    return x.SendBytes(412, "", std::move(h));
  }
  auto notModified = [&] {
    Drop(h, "Content-Type");
    Drop(h, "Content-Encoding");
    // With an ETag present the client can already validate its copy, so the date is not repeated
    // in the 304.
    if (!etag.empty()) Drop(h, "Last-Modified");
    x.NotModified(std::move(h));
  };
  if (std::string inm = r.Header("If-None-Match"); !inm.empty()) {
    bool hit = false;
    for (const std::string& t : TagList(inm))
      if (t == "*" || WeakMatch(t, etag)) hit = true;
    if (hit) {
      // A match means "not modified" only for reads; for other methods it is a failed precondition
      // and gives 412.
      if (getOrHead) return notModified();
      Drop(h, "Content-Type");
      return x.SendBytes(412, "", std::move(h));
    }
  } else if (std::string ims = r.Header("If-Modified-Since"); getOrHead && !ims.empty() && dated) {
    if (auto t = ParseHTTPTime(ims); t && Seconds(mtime) <= Seconds(*t)) return notModified();
  }

  std::string range = r.Header("Range");
  if (!range.empty() && getOrHead) {
    // If-Range: the range holds only for the representation it names.
    if (std::string ir = r.Header("If-Range"); !ir.empty()) {
      std::vector<std::string> tags = TagList(ir);
      bool keep = false;
      // A date yields no tags, because `TagList` stops at its first letter, and so reaches the
      // branch below. There it must equal the file's time exactly; being later is not enough.
      if (!tags.empty() && tags[0] != "*") keep = StrongMatch(tags[0], etag);
      else if (auto t = ParseHTTPTime(ir)) keep = dated && Seconds(*t) == Seconds(mtime);
      // The client's partial copy belongs to another version, so it gets the full file rather than
      // a piece that would not fit.
      if (!keep) range.clear();
    }
  }
  h.emplace_back("Accept-Ranges", "bytes");
  // Shared so that the body keeps the descriptor open after this function has returned.
  auto shared = std::make_shared<osutil::UniqueFd>(std::move(fd));
  // Moves the headers out, so it may run only once per reply and after the last header has been
  // added.
  auto whole = [&](int status, std::vector<FileBody::Piece> pieces) {
    x.SendFile(status, FileBody{.fd = shared, .pieces = std::move(pieces)}, std::move(h));
  };
  std::vector<Range> ranges;
  if (!range.empty()) {
    const RangeError e = ParseRanges(range, size, ranges);
    if (e != RangeError::kNone) {
      // The file's own headers stay out of this reply; Content-Range tells the client the real
      // size.
      return x.Send(416, jsx::Obj({{"error", e == RangeError::kNoOverlap ? "请求的范围超出文件" : "请求的范围无效"}}),
                    {{"Content-Range", fmt::format("bytes */{}", size)}});
    }
    // For 100 bytes, 0-79 and 50-99 add up to 130, so the reply is the whole file with status 200.
    int64_t sum = 0;
    for (const Range& g : ranges) sum += g.length;
    // Ranges that add up to more than the file are served as the whole.
    if (sum > size) ranges.clear();
  }
  if (ranges.empty()) return whole(200, {{.ranged = true, .offset = 0, .length = size}});
  if (ranges.size() == 1) {
    const Range& g = ranges[0];
    h.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", g.start, g.start + g.length - 1, size));
    return whole(206, {{.ranged = true, .offset = g.start, .length = g.length}});
  }
  const std::string boundary = Boundary();
  // Read before Content-Type is replaced below, since each part names the file's own type.
  const std::string type = HeaderIn(h, "Content-Type");
  std::vector<FileBody::Piece> pieces;
  for (size_t i = 0; i < ranges.size(); ++i) {
    const Range& g = ranges[i];
    // The line break before a boundary belongs to the delimiter, not to the data, and the first
    // part needs none. Two ranges make five pieces: head, bytes, head, bytes and the closing
    // boundary.
    std::string head = fmt::format("{}--{}\r\nContent-Range: bytes {}-{}/{}\r\n", i == 0 ? "" : "\r\n", boundary,
                                   g.start, g.start + g.length - 1, size);
    if (!type.empty()) head += "Content-Type: " + type + "\r\n";
    head += "\r\n";
    pieces.push_back({.bytes = std::move(head)});
    pieces.push_back({.ranged = true, .offset = g.start, .length = g.length});
  }
  pieces.push_back({.bytes = fmt::format("\r\n--{}--\r\n", boundary)});
  // Dropped first, as appending alone would leave two Content-Type headers.
  Drop(h, "Content-Type");
  h.emplace_back("Content-Type", "multipart/byteranges; boundary=" + boundary);
  whole(206, std::move(pieces));
}

}  // namespace vesk::server
