/*
 * Fetches release files and installers, either from a web site or through a relay to a remote
 * machine, and writes an installer to disk while checking it. Both kinds of source implement
 * `Source`: `Release` returns the text of the version file and `Open` streams an installer to a
 * sink. `Download` supplies such a sink, which hashes, writes and reports the bytes and compares
 * size and digest at the end. The signature is not checked here, so the size and digest given to
 * `Download` must come from a release file the caller has verified.
 */
#include "update/source.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <optional>

#include <fmt/format.h>

#include "base/strings.h"
#include "osutil/process.h"
#include "osutil/unique_fd.h"

namespace vesk::update {
namespace {

using namespace std::chrono_literals;

// A release file is small; a longer body is cut here and then fails its
// signature check.
constexpr size_t kMaxReleaseFile = size_t{1} << 20;
constexpr size_t kRelayChunk = size_t{256} << 10;
constexpr size_t kChunk = size_t{256} << 10;  // hashed, written and reported at a time
// One text for a wrong size, surplus bytes and a wrong digest, so the user sees the same message
// for each.
constexpr std::string_view kAltered = "安装包不完整或已被改动，已停止更新";

// Writes lower-case digits, high half first: 0xAF becomes "af". `Download` compares the result
// exactly, so the expected digest must be lower case too.
std::string hex(const unsigned char* data, size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (size_t i = 0; i < n; ++i) {
    out += kHex[data[i] >> 4];
    out += kHex[data[i] & 15];
  }
  return out;
}

bool loopbackLiteral(std::string_view host) {
  std::string h(host);
  in_addr v4{};
  if (inet_pton(AF_INET, h.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, h.c_str(), &v6) != 1) return false;
  if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
  return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
}

class WebSource final : public Source {
 public:
  WebSource(std::string base, std::string host, std::string jws, std::string files, std::string none,
            std::string query)
      : base_(std::move(base)),
        jws_(std::move(jws)),
        files_(std::move(files)),
        none_(std::move(none)),
        query_(std::move(query)),
        transport_(directnet::NewTransport(host)) {}

  Result<std::string> Release(const Context& ctx) override {
    std::string body;
    bool cut = false;
    Status st = get(ctx, jws_ + query_, [&](std::string_view chunk) -> Status {
      // `body` never grows past the limit, so this cannot wrap around. With 1048000 bytes held,
      // 576 still fit; a chunk of 1000 is cut to those, and the error stops the transfer.
      const size_t room = kMaxReleaseFile - body.size();
      body.append(chunk.substr(0, room));
      if (chunk.size() <= room) return {};
      cut = true;
      return Fail(Code::kTooLarge, "版本文件太大");
    });
    // An error caused by the cut is not passed on: the caller gets the shortened text. Other
    // errors are.
    if (!st && !cut) return Fail(st.error());
    return body;
  }

  // The name is escaped as a single path segment, so a slash in it cannot lead to another folder.
  // The query is sent with the version file alone.
  Status Open(const Context& ctx, const std::string& file, const Sink& sink) override {
    return get(ctx, files_ + EscapeSegment(file), sink);
  }

 private:
  // GET of `path` under the base, its body handed to `sink`.
  Status get(const Context& ctx, const std::string& path, const Sink& sink) {
    // Kept outside the callbacks so that the precise reason survives whatever error the transport
    // makes of a stopped request.
    std::optional<Error> own;  // an answer other than 200, or the sink's error
    auto refuse = [&](long status) {
      // A missing version file means that nothing has been published, while a missing installer is
      // a fault of the page; the path tells which was asked for.
      if (status == 404) {
        own = Error(Code::kNotFound, path.starts_with(jws_) ? none_ : "下载页上找不到安装包，请稍后重试");
      } else {
        own = Error(Code::kUnavailable, fmt::format("下载页回应 {}，请稍后重试", status));
      }
      return Fail(*own);
    };
    // The header asks caches on the way to check with the server first, so that a stored older
    // version file does not hide a new release.
    directnet::Request req{.url = base_ + path,
                           .headers = {{"Cache-Control", "no-cache"}},
                           .ctx = ctx.Within(30min)};
    req.onHead = [&](long status, const std::vector<directnet::Header>&) -> Status {
      if (status == 200) return {};
      return refuse(status);
    };
    req.onData = [&](std::string_view chunk) -> Status {
      Status st = sink(chunk);
      if (!st) own = st.error();
      return st;
    };
    auto res = transport_->RoundTrip(std::move(req));
    // Order matters: a reason recorded by a callback goes before the general "cannot connect",
    // which would mislead when the site did answer or the disk was full. The status is tested once
    // more afterwards, so success needs a 200.
    if (own) return Fail(*own);
    if (!res) return Fail(ErrSiteUnreachable());
    if (res->status != 200) return refuse(res->status);
    return {};
  }

  std::string base_, jws_, files_, none_, query_;
  std::unique_ptr<directnet::Transport> transport_;
};

class RelaySource final : public Source {
 public:
  RelaySource(relay::Remote r, std::string home, std::string platform)
      : r_(std::move(r)), home_(std::move(home)), platform_(std::move(platform)) {}

  Result<std::string> Release(const Context& ctx) override {
    relay::CommandRun run = relay::Exec(ctx, r_, home_, RelayWords("release", platform_));
    // `error` tests true when the command succeeded, as a `Status` does, so the negated test is
    // the failure branch.
    if (!run.error) return Fail(relay::RelayError(run));
    return std::move(run.out);
  }

  Status Open(const Context& ctx, const std::string& file, const Sink& sink) override {
    relay::RemoteStream s = TRY(relay::StartStream(ctx, r_, home_, true, {"fetch", file}));
    // One buffer serves all reads, so the view handed to the sink is good only during that call
    // and a sink must copy what it keeps.
    std::string buf(kRelayChunk, '\0');
    Status sunk;
    for (;;) {
      auto n = s.out->Read(buf.data(), buf.size());
      // A read error and the end of the output both just end the loop. Which of them it was shows
      // in the result of `finish` below.
      if (!n || *n == 0) break;
      sunk = sink(std::string_view(buf.data(), *n));
      if (!sunk) break;
    }
    s.out->Close();
    relay::CommandRun end = s.finish();
    // The sink's error goes first: when the sink stopped early, the command may have failed merely
    // because its output was closed.
    if (!sunk) return sunk;
    if (!end.error) return Fail(relay::RelayError(end));
    return {};
  }

 private:
  relay::Remote r_;
  std::string home_, platform_;
};

}  // namespace

Error ErrNoRemote() { return Error(Code::kUnavailable, "尚未开通远程服务，无法检查更新"); }
Error ErrNoUpdateSupport() { return Error(Code::kUnsupported, "远程服务不支持检查更新"); }
Error ErrSiteUnreachable() { return Error(Code::kUnavailable, "无法连接下载页，请检查网络后重试"); }
// Compares the texts alone, because codes are shared: `ErrNoRemote` and `ErrSiteUnreachable` are
// both `kUnavailable`. The messages therefore have to stay different from one another.
bool Is(const Error& err, const Error& target) { return err.message == target.message; }

Result<std::string> SiteBase(std::string_view site) {
  auto invalid = [] { return Fail(Code::kInvalid, "下载页的地址无效"); };
  while (!site.empty() && site.back() == '/') site.remove_suffix(1);
  for (char c : site)
    if (static_cast<unsigned char>(c) <= ' ' || c == 0x7f) return invalid();
  const size_t sep = site.find("://");
  if (sep == std::string_view::npos || sep == 0) return invalid();
  const std::string scheme = AsciiLower(site.substr(0, sep));
  for (char c : scheme)
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.')) return invalid();
  std::string_view rest = site.substr(sep + 3);
  const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
  // Without an "@", `rfind` gives `npos`, and adding 1 wraps to 0, which keeps the whole
  // authority.
  std::string_view hostPort = authority.substr(authority.rfind('@') + 1);
  std::string_view host, port;
  // Brackets hold an IPv6 address, whose colons must not be taken for the port: "[::1]:8080" gives
  // host "::1" and port "8080".
  if (hostPort.starts_with("[")) {
    const size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return invalid();
    host = hostPort.substr(1, close - 1);
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty() && !after.starts_with(":")) return invalid();
    port = after.empty() ? after : after.substr(1);
  } else {
    const size_t colon = hostPort.find(':');
    host = hostPort.substr(0, colon);
    if (colon != std::string_view::npos) port = hostPort.substr(colon + 1);
  }
  // Also refuses IPv6 without brackets, since what follows the first colon then contains further
  // colons. An empty port, as in "host:", passes.
  for (char c : port)
    if (c < '0' || c > '9') return invalid();
  if (host.empty()) return invalid();
  if (scheme != "https" && !(scheme == "http" && loopbackLiteral(host)))
    return Fail(Code::kInvalid, "下载页的地址要是 https");
  return scheme + "://" + std::string(rest);
}

Result<std::unique_ptr<Source>> WebAt(std::string_view site, std::string_view jws, std::string_view folder,
                                      std::string_view none, std::string_view query) {
  std::string base = TRY(SiteBase(site));
  // `SiteBase` has already checked the form, so the separator and any closing bracket are known to
  // be there.
  std::string_view rest = std::string_view(base).substr(base.find("://") + 3);
  std::string_view hostPort = rest.substr(0, rest.find_first_of("/?#"));
  hostPort = hostPort.substr(hostPort.rfind('@') + 1);
  // Copies the bare host out before `base` is moved below, as the views above point into `base`.
  // "[::1]:8080" gives "::1".
  std::string host(hostPort.starts_with("[") ? hostPort.substr(1, hostPort.find(']') - 1)
                                             : hostPort.substr(0, hostPort.find(':')));
  return std::make_unique<WebSource>(std::move(base), std::move(host), std::string(jws), std::string(folder),
                                     std::string(none), std::string(query));
}

// An empty platform means darwin-arm64, whose file lies at the root; linux-amd64 uses
// "/releases/linux-amd64/release.jws". The query is appended as it stands, so it must bring its
// own "?".
Result<std::unique_ptr<Source>> NewWebSourceFor(std::string_view site, std::string_view platform,
                                                std::string_view query) {
  const std::string jws = platform.empty() || platform == "darwin-arm64"
                              ? std::string("/release.jws")
                              : "/releases/" + std::string(platform) + "/release.jws";
  return WebAt(site, jws, "/download/", "下载页还没有发布版本", query);
}

std::unique_ptr<Source> NewRelaySource(relay::Remote r, std::string home, std::string platform) {
  return std::make_unique<RelaySource>(std::move(r), std::move(home), std::move(platform));
}

std::vector<std::string> RelayWords(std::string_view word, std::string_view platform) {
  if (platform.empty() || platform == "darwin-arm64") return {std::string(word)};
  return {std::string(word), std::string(platform)};
}

// `dest` is created or emptied before the transfer, and an error leaves the file in place with
// whatever was written. Only a success return means that its contents match `size` and `digest`.
Status Download(const Context& ctx, Source& src, const std::string& file, int64_t size, const std::string& digest,
                const std::string& dest, const std::function<void(std::string step, double progress)>& progress) {
  const Error altered(Code::kInvalid, std::string(kAltered));
  // Comes before the file is opened, so a bad size leaves `dest` untouched. It also keeps the
  // percentage below from dividing by zero.
  if (size <= 0) return Fail(altered);
  const int fd = ::open(dest.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(Error::FromErrno("open " + dest, errno));
  osutil::UniqueFd out(fd);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!sha || EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr) != 1) return Fail(Code::kUnknown, "SHA-256 不可用");

  std::string chunk;
  // Less than one piece is left over after a flush, so there is room for another piece of up to
  // `kChunk` without a new allocation.
  chunk.reserve(2 * kChunk);
  int64_t count = 0;
  bool tooLong = false;
  Status written;
  int64_t done = 0;  // bytes hashed and written
  // Hashes, writes and reports whole pieces (and, with `all`, the rest).
  auto flush = [&](bool all) -> Status {
    size_t at = 0;
    // With 600 KiB waiting and `all` false, two pieces of 256 KiB go out and 88 KiB stay for
    // later; with `all` true the 88 KiB follow as a short last piece.
    while (chunk.size() - at >= kChunk || (all && at < chunk.size())) {
      const std::string_view piece = std::string_view(chunk).substr(at, kChunk);
      EVP_DigestUpdate(sha.get(), piece.data(), piece.size());
      TRY(osutil::WriteAll(fd, piece));
      at += piece.size();
      done += static_cast<int64_t>(piece.size());
      // The download takes the part from 0.05 to 0.75 of the whole progress: halfway through, it
      // reports 50% and 0.40.
      if (progress)
        progress(fmt::format("正在下载 {}%", done * 100 / size),
                 0.05 + 0.7 * static_cast<double>(done) / static_cast<double>(size));
    }
    chunk.erase(0, at);
    return {};
  };
  Status got = src.Open(ctx, file, [&](std::string_view piece) -> Status {
    count += static_cast<int64_t>(piece.size());
    // Tested before the piece is stored, so a source that sends too much is stopped without the
    // surplus piece being hashed or written.
    if (count > size) {
      tooLong = true;
      return Fail(altered);
    }
    chunk.append(piece);
    if (chunk.size() >= kChunk) {
      written = flush(false);
      if (!written) return written;
    }
    return {};
  });
  // The sink's own reasons come first, as the source may return a different error after being
  // stopped. The remaining bytes are flushed only after a complete transfer, and a source error is
  // returned last.
  if (tooLong) return Fail(altered);
  if (!written) return written;
  if (got) TRY(flush(true));
  if (!got) return got;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int mdLen = 0;
  if (EVP_DigestFinal_ex(sha.get(), md, &mdLen) != 1) return Fail(Code::kUnknown, "SHA-256 不可用");
  // The count catches a transfer that ended early without an error; the digest catches changed
  // bytes of the right length.
  if (count != size || hex(md, mdLen) != digest) return Fail(altered);
  return {};
}

// Escapes byte by byte, so "a b/c" becomes "a%20b%2Fc" and a UTF-8 character becomes several
// escapes. A percent sign is escaped too, so a name that already looks escaped is sent literally.
std::string EscapeSegment(std::string_view name) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (char ch : name) {
    // Needed for bytes above 0x7F: as a signed `char` they would be negative, and the shift below
    // would give a negative index.
    const auto c = static_cast<unsigned char>(ch);
    const bool keep = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                      std::string_view("-_.~$&+:=@").find(ch) != std::string_view::npos;
    if (keep) {
      out += ch;
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace vesk::update
