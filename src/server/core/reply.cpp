// Replies: one place that writes status, security headers, "no-store",
// gzip for larger text bodies, and the ETag helpers of cacheable answers.
#include "base/strings.h"
#include "devices/crypto.h"
#include "server/core/http.h"

#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace vesk::server {
namespace {

// Drops only spaces and tabs, the blanks HTTP allows around header values. The result is a view
// into the argument, so it is valid only as long as that text lives.
std::string_view TrimBlank(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Empty pieces are kept: "a,,b" gives "a", "" and "b", and an empty input gives one empty piece.
// The list therefore has at least one element, which lets `WantsGzip` read `parts[0]` without a
// check. The pieces are views into `s`.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    size_t at = s.find(sep, start);
    parts.push_back(s.substr(start, at == std::string_view::npos ? std::string_view::npos : at - start));
    if (at == std::string_view::npos) break;
    start = at + 1;
  }
  return parts;
}

// Every entry of that name goes before the new one is added, whatever its case, so exactly one is
// left. `Reply::Send` relies on this to keep a caller's Content-Type from standing beside its own.
void SetHeader(Headers& h, std::string_view name, std::string value) {
  std::erase_if(h, [&](const auto& kv) { return AsciiEqualFold(kv.first, name); });
  h.emplace_back(CanonicalHeader(name), std::move(value));
}

// The pointer is to the whole list, not to the matching entry, so it serves only as a yes or no.
const Headers* FindIn(const Headers& h, std::string_view name) {
  for (const auto& kv : h)
    if (AsciiEqualFold(kv.first, name)) return &h;
  return nullptr;
}

// The first of several entries wins. A missing header and one with an empty value both give an
// empty view; `HasHeader` tells them apart. The view points into `h` and ends with it.
std::string_view FirstOf(const Headers& h, std::string_view name) {
  for (const auto& kv : h)
    if (AsciiEqualFold(kv.first, name)) return kv.second;
  return {};
}

// Deflate states at the default level, reused across replies so a busy
// endpoint does not allocate a compressor per answer.
class GzipPool {
 public:
  ~GzipPool() {
    for (z_stream* z : free_) {
      deflateEnd(z);
      delete z;
    }
  }
  // Returns null when zlib cannot set up a state; otherwise the caller owns the state until it
  // passes it to `Give`. A new state is built after the lock is released, so a slow allocation
  // does not hold up other replies.
  z_stream* Take() {
    {
      std::lock_guard lock(mu_);
      if (!free_.empty()) {
        z_stream* z = free_.back();
        free_.pop_back();
        // A state comes back in whatever condition the last reply left it, even after a failed
        // run. The reset here makes it ready for a new stream and keeps its buffers and settings.
        deflateReset(z);
        return z;
      }
    }
    auto* z = new z_stream{};
    // 15 + 16: a gzip wrapper rather than zlib's.
    if (deflateInit2(z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      delete z;
      return nullptr;
    }
    return z;
  }
  void Give(z_stream* z) {
    std::lock_guard lock(mu_);
    // At most 32 idle states are kept. After a burst of, say, 40 compressions at once, 32 go back
    // to the list and the other 8 are freed.
    if (free_.size() < 32) {
      free_.push_back(z);
      return;
    }
    deflateEnd(z);
    delete z;
  }

 private:
  std::mutex mu_;
  std::vector<z_stream*> free_;  // guarded by mu_
};

GzipPool& Pool() {
  static GzipPool* pool = new GzipPool();  // lives for the process
  return *pool;
}

}  // namespace

namespace {

// ASCII letters only, as the C library's case mapping does for header
// names, without a call per character.
void CanonicalizeHeader(std::string& name) {
  // A letter is raised at the start and after each "-", and lowered elsewhere: "x-vesk-sign"
  // becomes "X-Vesk-Sign", and "ETag" becomes "Etag". Lookups ignore case, so the change shows
  // only in what is sent.
  bool upper = true;
  for (char& c : name) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    else if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    upper = c == '-';
  }
}

// The caller's header, its name made canonical in place: no copy.
std::pair<std::string, std::string> Canonical(std::pair<std::string, std::string>&& kv) {
  CanonicalizeHeader(kv.first);
  return std::move(kv);
}

}  // namespace

std::string CanonicalHeader(std::string_view name) {
  std::string out(name);
  CanonicalizeHeader(out);
  return out;
}

// Takes a flat list of alternating names and values. Entries are appended without looking for
// duplicates, so a name given twice yields two headers.
Headers Hdr(std::initializer_list<std::string_view> pairs) {
  Headers h;
  auto it = pairs.begin();
  while (it != pairs.end()) {
    std::string_view name = *it++;
    if (it == pairs.end()) break;  // a name without a value
    h.emplace_back(CanonicalHeader(name), std::string(*it++));
  }
  return h;
}

std::string Request::Header(std::string_view name) const { return std::string(FirstOf(headers, name)); }

// Unlike `Header`, this makes no copy: the view must not outlive the request or a change to its
// headers.
std::string_view Request::HeaderView(std::string_view name) const { return FirstOf(headers, name); }

std::vector<std::string> Request::HeaderValues(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& kv : headers)
    if (AsciiEqualFold(kv.first, name)) out.push_back(kv.second);
  return out;
}

bool Request::HasHeader(std::string_view name) const { return FindIn(headers, name) != nullptr; }

// Built once, on first use, and shared by all replies. Callers copy what they need, since a reply
// may replace single entries with its own.
const Headers& SecurityHeaders() {
  static const Headers* h = new Headers{
      {"X-Content-Type-Options", "nosniff"},
      {"Referrer-Policy", "no-referrer"},
      {"X-Frame-Options", "DENY"},
      {"Content-Security-Policy",
       "default-src 'self'; img-src 'self' data: blob:; media-src 'self' blob:; object-src 'none'; base-uri 'none'; "
       "frame-ancestors 'none'"},
  };
  return *h;
}

std::string_view WebContentType(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".json", "application/json"},
      {".webmanifest", "application/manifest+json"},
  };
  size_t dot = path.rfind('.');
  // A dot counts only in the last path segment: "a.b/readme" has no extension, while
  // "js/app.min.JS" yields ".js". An empty result means the type is unknown.
  if (dot == std::string_view::npos || path.find('/', dot) != std::string_view::npos) return {};
  std::string ext = AsciiLower(path.substr(dot));
  for (const auto& [e, t] : kTypes)
    if (e == ext) return t;
  return {};
}

// Says whether the reply could be compressed for some client, without asking what this one
// accepts. The size is that of the plain body: 511 bytes stay plain, 512 may be zipped. A body
// whose caller already set Content-Encoding is left alone, as it would otherwise be encoded twice.
bool Reply::varies(size_t size, const Headers& h) const {
  return !FindIn(h, "Content-Encoding") && size >= 512 && IsZippable(FirstOf(h, "Content-Type"));
}

bool Reply::Compresses(size_t size, const Headers& h) const { return varies(size, h) && WantsGzip(&r); }

// Builds the final header list and decides on compression in one place, so that the headers and
// the `gzip` flag agree. The caller must then supply a body that matches the flag. The entries of
// `h` are moved out, so `h` must not be read afterwards.
Headers Reply::sendHeaders(size_t size, Headers& h, bool& gzip) const {
  // The caller's headers replace ours under the same name (a caller's
  // Cache-Control replaces "no-store"); repeated caller names all stay.
  // Ours that the caller replaces are never copied.
  Headers out;
  out.reserve(SecurityHeaders().size() + 4 + h.size());
  // Looks only at the caller's headers, so it has to run before the last loop moves them away.
  auto add = [&](std::string_view name, std::string_view value) {
    if (!FindIn(h, name)) out.emplace_back(name, value);
  };
  for (const auto& [name, value] : SecurityHeaders()) add(name, value);
  add("Cache-Control", "no-store");
  gzip = false;
  if (varies(size, h)) {
    // Set even when this client gets the plain body. Without it a cache could hand a stored gzip
    // answer to a client that cannot read it, or the plain one to everybody.
    add("Vary", "Accept-Encoding");
    if (WantsGzip(&r)) {
      gzip = true;
      add("Content-Encoding", "gzip");
    }
  }
  for (auto& kv : h) out.push_back(Canonical(std::move(kv)));
  return out;
}

// Overwrites whatever was set before, without looking at `written_`: a second `Send` replaces the
// first. The file and length flag are cleared so that nothing from an earlier answer is mixed into
// this one.
void Reply::finish(int st, Headers out, std::string b, SharedBytes k) {
  status = st;
  headers = std::move(out);
  body = std::move(b);
  kept = std::move(k);
  file.reset();
  noLength = false;
  written_ = true;
}

void Reply::SendBytes(int st, std::string b, Headers h) {
  bool gzip = false;
  Headers out = sendHeaders(b.size(), h, gzip);
  // Runs after the headers are built, because the decision rests on the plain size.
  if (gzip) b = GzipBytes(b);
  finish(st, std::move(out), std::move(b), nullptr);
}

// Text that this client takes compressed is read into memory and goes through `SendBytes`;
// anything else stays a descriptor in `file`, with an empty `body`.
void Reply::SendFileBytes(int st, std::shared_ptr<osutil::UniqueFd> fd, int64_t size, Headers h) {
  if (Compresses(static_cast<size_t>(size), h)) {
    // Not for this call, but never a body that the headers misname.
    std::string b(static_cast<size_t>(size), '\0');
    // `pread` takes explicit offsets, so the descriptor's own position is neither used nor moved.
    // The loop goes on after short reads and stops at the end of the file or on an error.
    size_t got = 0;
    for (ssize_t n; got < b.size(); got += static_cast<size_t>(n))
      if ((n = ::pread(fd->Get(), b.data() + got, b.size() - got, static_cast<off_t>(got))) <= 0) break;
    // If fewer bytes came than `size` promised, only those are sent. `SendBytes` then decides
    // again from the real length, so a file that shrank from 600 to 300 bytes goes out plain.
    b.resize(got);
    return SendBytes(st, std::move(b), std::move(h));
  }
  // Stays false here: `sendHeaders` applies the same test that `Compresses` has just turned down.
  bool gzip = false;
  Headers out = sendHeaders(static_cast<size_t>(size), h, gzip);
  finish(st, std::move(out), std::string(), nullptr);
  // Must follow `finish`, which resets `file`.
  file = std::make_shared<FileBody>(
      FileBody{.fd = std::move(fd), .pieces = {{.ranged = true, .offset = 0, .length = size}}});
}

// `b` and the string returned by `gzipped` must both live as long as `owner`, since the reply
// keeps only a pointer into it. `gzipped` is called only when this client gets the compressed
// form, so it can be computed on first need.
void Reply::SendKeptGzip(int st, std::shared_ptr<const void> owner, const std::string& b,
                         const std::function<const std::string&()>& gzipped, Headers h) {
  bool gzip = false;
  Headers out = sendHeaders(b.size(), h, gzip);
  // Moved, not copied: every request of a busy list shares one owner, and
  // each count of it is a write other cores wait for.
  finish(st, std::move(out), std::string(), SharedBytes(std::move(owner), gzip ? &gzipped() : &b));
}

// Never compresses, whatever the type, so the pieces in `f` go with headers that name no encoding
// of ours. Defaults that the caller replaces are removed first and the caller's are then all
// appended, which keeps repeated names.
void Reply::SendFile(int st, FileBody f, Headers h) {
  Headers out = SecurityHeaders();
  out.emplace_back("Cache-Control", "no-store");
  for (const auto& [name, _] : h)
    std::erase_if(out, [&](const auto& kv) { return AsciiEqualFold(kv.first, name); });
  for (auto& kv : h) out.push_back(Canonical(std::move(kv)));
  status = st;
  headers = std::move(out);
  body.clear();
  kept.reset();
  file = std::make_shared<FileBody>(std::move(f));
  noLength = false;
  written_ = true;
}

// A value that cannot be encoded turns into a 500 with a fixed JSON text, so the client still gets
// valid JSON. The Content-Type is JSON even if the caller passed another.
void Reply::Send(int st, const jsx::Value& v, Headers h) {
  auto text = jsx::Marshal(v);
  if (!text) {
    st = 500;
    text = std::string(R"({"error":"回复内容无法编码"})");
  }
  SetHeader(h, "Content-Type", "application/json; charset=utf-8");
  SendBytes(st, std::move(*text), std::move(h));
}

// Every failure reply comes here: one that a full disk caused answers 507
// with its text, whatever status the route gave it.
void Reply::Fail(int st, std::string_view message) {
  // Only error statuses are changed; a status below 400 passes as given.
  if (st >= 400 && st != 507 && Error::NamesNoSpace(message)) st = 507;
  Send(st, jsx::Obj({{"error", std::string(message)}}));
}

// The code decides first, but the joined text still goes through the other `Fail`, so a message
// that names a full disk gives 507 even without `kNoSpace`.
void Reply::Fail(int st, const Error& err, std::string_view context) {
  Fail(err.code == Code::kNoSpace ? 507 : st, std::string(context) + err.message);
}

// Adds no "no-store" of its own, unlike the other replies: a 304 refreshes the copy the client
// already holds, and that header would work against keeping it. A name repeated in `h` keeps only
// its last value here.
void Reply::NotModified(Headers h) {
  Headers out = SecurityHeaders();
  for (auto& kv : h) {
    std::erase_if(out, [&](const auto& o) { return AsciiEqualFold(o.first, kv.first); });
    out.emplace_back(CanonicalHeader(kv.first), std::move(kv.second));
  }
  status = 304;
  headers = std::move(out);
  body.clear();
  kept.reset();
  file.reset();
  noLength = true;
  written_ = true;
}

// Only records the upgrade; `run` is not called here. Does nothing when a reply was already
// written.
void Reply::AcceptWebSocket(std::size_t readLimit, WebSocketRun run) {
  if (written_) return;
  written_ = true;
  status = 101;
  webSocket = std::move(run);
  webSocketLimit = readLimit;
}

// Counts as written although no status is set yet, so a later upgrade or stream is refused. `rest`
// can still answer with `Send` or `Fail`, which do not look at `written_`.
void Reply::ReadBodyThen(std::shared_ptr<BodySink> sink, std::function<void(Reply&)> rest) {
  if (written_) return;
  written_ = true;
  bodySink = std::move(sink);
  afterBody = std::move(rest);
}

// Null when a reply was already written or when no starter is set, so callers must check the
// result. As in `NotModified`, a repeated name in `h` keeps its last value.
std::shared_ptr<Stream> Reply::StartStream(int st, Headers h) {
  if (written_ || !streamStarter) return nullptr;
  Headers out = SecurityHeaders();
  out.emplace_back("Cache-Control", "no-store");
  for (auto& kv : h) {
    std::erase_if(out, [&](const auto& o) { return AsciiEqualFold(o.first, kv.first); });
    out.emplace_back(CanonicalHeader(kv.first), std::move(kv.second));
  }
  status = st;
  headers = out;
  // Set before the starter runs, so the reply counts as written even if the starter returns null.
  written_ = true;
  stream = streamStarter(st, headers);
  return stream;
}

// Passes the headers through exactly as given: no security headers, no "no-store" and no canonical
// names. The caller has to supply the complete set.
std::shared_ptr<Stream> Reply::StartRelayed(int st, Headers h) {
  if (written_ || !streamStarter) return nullptr;
  status = st;
  headers = std::move(h);
  written_ = true;
  stream = streamStarter(st, headers);
  return stream;
}

bool InputOriginAllowed(const Request& r) {
  std::vector<std::string> origins = r.HeaderValues("Origin");
  if (origins.size() != 1) return false;
  const bool tls = r.entry == Entry::kRemote;
  return AsciiEqualFold(origins[0], std::string(tls ? "https://" : "http://") + r.Header("Host"));
}

// The name is compared with its case, and the first match across all Cookie lines wins. Only the
// first "=" splits, so "a=1; b=x=y" gives "x=y" for b. A missing cookie and an empty one both give
// "", which `Handle` treats as no login.
std::string Cookie(const Request& r, std::string_view name) {
  for (const auto& [field, line] : r.headers) {
    if (!AsciiEqualFold(field, "Cookie")) continue;
    // Asked of every request: the pieces are walked in place.
    for (std::string_view rest = line; !rest.empty();) {
      const size_t semi = rest.find(';');
      std::string_view part = TrimBlank(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      size_t eq = part.find('=');
      std::string_view n = eq == std::string_view::npos ? part : part.substr(0, eq);
      if (n != name) continue;
      return eq == std::string_view::npos ? std::string() : std::string(part.substr(eq + 1));
    }
  }
  return {};
}

bool BadOrigin(const Request& r) {
  std::string origin = r.Header("Origin");
  if (origin.empty()) return false;
  for (unsigned char c : origin)
    if (c < 0x20 || c == 0x7f) return true;  // does not parse as a URL
  std::string_view rest = origin;
  std::string_view host;
  size_t scheme = rest.find("://");
  if (scheme != std::string_view::npos) {
    for (size_t i = 0; i < scheme; ++i) {
      unsigned char c = static_cast<unsigned char>(rest[i]);
      if (!(std::isalnum(c) || c == '+' || c == '-' || c == '.') || (i == 0 && !std::isalpha(c)))
        return true;
    }
    rest.remove_prefix(scheme + 3);
    size_t end = rest.find_first_of("/?#");
    host = rest.substr(0, end);
    // User info ends at the last "@", so the name compared is the one a browser would connect to.
    size_t at = host.rfind('@');
    if (at != std::string_view::npos) host.remove_prefix(at + 1);
  }
  return host != r.Header("Host");
}

bool IsZippable(std::string_view contentType) {
  // Asked of every reply: compared in place.
  const std::string_view t = TrimBlank(contentType.substr(0, contentType.find(';')));
  auto is = [&](std::string_view v) { return AsciiEqualFold(t, v); };
  auto starts = [&](std::string_view v) { return t.size() >= v.size() && AsciiEqualFold(t.substr(0, v.size()), v); };
  auto ends = [&](std::string_view v) { return t.size() >= v.size() && AsciiEqualFold(t.substr(t.size() - v.size()), v); };
  // Must come before the "text/" rule, which would let event streams through; compression can hold
  // small events back in its buffer.
  if (t.empty() || is("text/event-stream")) return false;
  if (starts("text/")) return true;
  if (is("image/svg+xml") || is("application/xml") || is("application/json") || is("application/javascript") ||
      is("application/x-javascript"))
    return true;
  return ends("+json") || ends("+xml");
}

// Only an entry that names gzip counts; "*" does not. One entry that is not refused is enough,
// even if another one refuses.
bool WantsGzip(const Request* r) {
  if (!r) return false;
  for (const std::string& line : r->HeaderValues("Accept-Encoding")) {
    for (std::string_view entry : Split(line, ',')) {
      entry = TrimBlank(entry);
      std::vector<std::string_view> parts = Split(entry, ';');
      if (!AsciiEqualFold(TrimBlank(parts[0]), "gzip")) continue;
      bool refused = false;
      for (size_t i = 1; i < parts.size(); ++i) {
        std::string_view p = TrimBlank(parts[i]);
        size_t eq = p.find('=');
        if (eq == std::string_view::npos) continue;
        if (!AsciiEqualFold(TrimBlank(p.substr(0, eq)), "q")) continue;
        std::string v(TrimBlank(p.substr(eq + 1)));
        char* end = nullptr;
        double q = std::strtod(v.c_str(), &end);
        // Refuses only on a complete, finite number of zero or less: "gzip;q=0" is refused,
        // "gzip;q=0.5" is accepted, and a weight that does not parse, as in "q=abc", is ignored.
        if (!v.empty() && end == v.c_str() + v.size() && std::isfinite(q) && q <= 0) refused = true;
      }
      if (!refused) return true;
    }
  }
  return false;
}

std::string GzipBytes(std::string_view body) {
  z_stream* z = Pool().Take();
  if (!z) return std::string(body);
  std::string out;
  // `deflateBound` gives the largest possible output for this state and input size, so a single
  // `deflate` call with Z_FINISH can complete without a loop that grows the buffer.
  out.resize(deflateBound(z, body.size()) + 32);
  z->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(body.data()));
  z->avail_in = static_cast<uInt>(body.size());
  z->next_out = reinterpret_cast<Bytef*>(out.data());
  z->avail_out = static_cast<uInt>(out.size());
  int rc = deflate(z, Z_FINISH);
  // Read before `Give`: from then on another thread may take and reset the state, or it may
  // already be freed.
  size_t n = out.size() - z->avail_out;
  Pool().Give(z);
  if (rc != Z_STREAM_END) return std::string(body);
  out.resize(n);
  return out;
}

// The first 8 bytes of the digest become 16 hex digits, 18 characters with the quotes that an ETag
// needs. The same body gives the same tag, across restarts too.
std::string ComputeETag(std::string_view body) {
  const std::string sum = devices::Sha256(body);
  const auto* digest = reinterpret_cast<const unsigned char*>(sum.data());
  return fmt::format("\"{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}\"", digest[0], digest[1],
                     digest[2], digest[3], digest[4], digest[5], digest[6], digest[7]);
}

// Strips the weak mark and the quotes: W/"abc" and "abc" both give abc, and an unquoted abc gives
// nullopt. The size check keeps a lone quote from serving as both ends.
std::optional<std::string> NormalizeETag(std::string_view tag) {
  tag = TrimBlank(tag);
  if (tag.starts_with("W/")) tag.remove_prefix(2);
  if (tag.size() >= 2 && tag.front() == '"' && tag.back() == '"')
    return std::string(tag.substr(1, tag.size() - 2));
  return std::nullopt;
}

// Weak comparison, since `NormalizeETag` drops "W/" on both sides. An `etag` that is malformed or
// empty inside its quotes matches nothing, not even "*".
bool ETagMatches(const std::vector<std::string>& ifNoneMatch, std::string_view etag) {
  auto want = NormalizeETag(etag);
  if (!want || want->empty()) return false;
  for (const std::string& value : ifNoneMatch) {
    // Split at commas outside double quotes.
    std::vector<std::string_view> parts;
    bool quoted = false;
    size_t start = 0;
    // Runs one step past the end so that the last piece is stored as well. With an unclosed quote,
    // the rest of the value stays one piece.
    for (size_t i = 0; i <= value.size(); ++i) {
      if (i == value.size() || (value[i] == ',' && !quoted)) {
        parts.push_back(std::string_view(value).substr(start, i - start));
        start = i + 1;
      } else if (value[i] == '"') {
        quoted = !quoted;
      }
    }
    for (std::string_view part : parts) {
      part = TrimBlank(part);
      if (part.empty()) continue;
      if (part == "*") return true;
      auto got = NormalizeETag(part);
      if (!got) continue;
      if (*got == *want) return true;
      // Some proxies add "-gzip" to the tag of an answer they compress: "abc-gzip" matches the tag
      // "abc". The size must exceed 5 so that something is left before the suffix.
      if (got->size() > 5 && AsciiEqualFold(std::string_view(*got).substr(got->size() - 5), "-gzip") &&
          std::string_view(*got).substr(0, got->size() - 5) == *want)
        return true;
    }
  }
  return false;
}

}  // namespace vesk::server
