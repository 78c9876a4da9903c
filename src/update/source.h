// Where releases come from: the download site (HTTPS, or HTTP on a loopback
// address) and the relay, where each operation is one SSH command. Both give
// the release file's text and stream an installer's bytes. Sources are
// values of their settings: calls on them are independent.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "directnet/directnet.h"
#include "relay/remote.h"

namespace vesk::update {

using Context = directnet::Context;

// Errors compared by their text (`Is`).
Error ErrNoRemote();         // "尚未开通远程服务，无法检查更新": no relay and no download site
Error ErrNoUpdateSupport();  // "远程服务不支持检查更新": the relay lacks the update commands
Error ErrSiteUnreachable();  // "无法连接下载页，请检查网络后重试"
bool Is(const Error& err, const Error& target);

// Takes the installer's bytes piece by piece; an error ends the transfer.
using Sink = std::function<Status(std::string_view chunk)>;

class Source {
 public:
  virtual ~Source() = default;
  // The release file's text as the source holds it.
  [[nodiscard]] virtual Result<std::string> Release(const Context& ctx) = 0;
  // Hands the installer `file` to `sink` up to its end. A sink error ends the
  // transfer and is the result; a transfer that breaks gives the source's
  // own error (`ErrSiteUnreachable`, or the relay's mapped one).
  [[nodiscard]] virtual Status Open(const Context& ctx, const std::string& file, const Sink& sink) = 0;
};

// A site address without its trailing "/" characters, its scheme in lower
// case: "下载页的地址无效" when it does not parse or names no host, "下载页的地址要是
// https" for another scheme than https (http only on a loopback IP literal,
// never a name such as localhost).
[[nodiscard]] Result<std::string> SiteBase(std::string_view site);

// A download-site source: the release file at `jws` (followed by `query`),
// installers under `folder`; `none` is the text for a release file the site
// does not have. Each request may take 30 minutes.
[[nodiscard]] Result<std::unique_ptr<Source>> WebAt(std::string_view site, std::string_view jws,
                                                    std::string_view folder, std::string_view none,
                                                    std::string_view query = {});
// The site's source of a platform's releases: "/release.jws" for
// "darwin-arm64", else "/releases/<platform>/release.jws"; installers under
// "/download/".
[[nodiscard]] Result<std::unique_ptr<Source>> NewWebSourceFor(std::string_view site, std::string_view platform,
                                                              std::string_view query);

// The relay's source: "release [<platform>]" run to its end, "fetch <file>"
// streamed with keep-alives. The known-hosts file of the system-ssh path
// lives in `home`.
std::unique_ptr<Source> NewRelaySource(relay::Remote r, std::string home, std::string platform);

// A relay word for a platform: the word alone for "darwin-arm64" (or none),
// else the word and the platform.
std::vector<std::string> RelayWords(std::string_view word, std::string_view platform);

// Downloads the installer `file` from `src` into `dest` (created or
// truncated, owner-only) in 256 KiB pieces while its SHA-256 is computed,
// reporting "正在下载 N%" at 0.05 + 0.7 × the share received. More bytes
// than `size`, fewer, or another digest give "安装包不完整或已被改动，已停止更新";
// a failed transfer the source's error. A partial file is left in place.
[[nodiscard]] Status Download(const Context& ctx, Source& src, const std::string& file, int64_t size,
                              const std::string& digest, const std::string& dest,
                              const std::function<void(std::string step, double progress)>& progress);

// `name` escaped as one URL path segment.
std::string EscapeSegment(std::string_view name);

}  // namespace vesk::update
