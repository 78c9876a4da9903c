#include "agent/login.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <filesystem>
#include <map>

#include "base/strings.h"
#include "jsx/jsx.h"

namespace vesk::agent {
namespace {

Error refuse(std::string msg) { return Error(Code::kInvalid, std::move(msg)); }

// The host part of an authority without its port; `ok` false when it does
// not parse.
std::string hostOf(std::string_view hostport, bool* ok) {
  *ok = true;
  if (hostport.starts_with('[')) {
    size_t close = hostport.find(']');
    if (close == std::string_view::npos) {
      *ok = false;
      return {};
    }
    std::string_view rest = hostport.substr(close + 1);
    if (!rest.empty() && !rest.starts_with(':')) *ok = false;
    return std::string(hostport.substr(1, close - 1));
  }
  size_t colon = hostport.rfind(':');
  std::string_view host = hostport;
  if (colon != std::string_view::npos) {
    std::string_view port = hostport.substr(colon + 1);
    for (char c : port) {
      if (!std::isdigit(static_cast<unsigned char>(c))) *ok = false;
    }
    host = hostport.substr(0, colon);
  }
  for (char c : host) {
    unsigned char u = static_cast<unsigned char>(c);
    bool fine = std::isalnum(u) || c == '-' || c == '.' || c == '_' || c == '%' || u >= 0x80;
    if (!fine) *ok = false;
  }
  return std::string(host);
}

bool isIP(const std::string& host) {
  unsigned char buf[16];
  std::string h = host;
  if (size_t zone = h.find('%'); zone != std::string::npos) h.resize(zone);
  return inet_pton(AF_INET, h.c_str(), buf) == 1 || inet_pton(AF_INET6, h.c_str(), buf) == 1;
}

}  // namespace

Result<std::string> NormalizeLoginOpenMode(std::string_view mode) {
  std::string m = AsciiLower(jsx::Trim(mode));
  if (m.empty() || m == "system") return std::string("system");
  if (m == "remote") return m;
  return vesk::Fail(Code::kInvalid, "不支持的登录打开方式");
}

Result<NoopBrowser> CreateNoopBrowserShim() {
  std::error_code ec;
  std::filesystem::path tmp = std::filesystem::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  std::string pattern = (tmp / "vesk-nobrowser-XXXXXX").string();
  if (::mkdtemp(pattern.data()) == nullptr) return vesk::Fail(Error::FromErrno("mkdtemp", errno));
  const std::string dir = pattern;
  auto removeAll = [dir] {
    std::error_code ignored;
    std::filesystem::remove_all(dir, ignored);
  };
  if (::chmod(dir.c_str(), 0700) != 0) {
    Error err = Error::FromErrno("chmod", errno);
    removeAll();
    return vesk::Fail(std::move(err));
  }
  const std::string script = dir + "/vesk-noop-browser";
  static constexpr std::string_view kBody =
      "#!/bin/sh\n"
      "if [ -n \"$1\" ]; then printf 'VESK_INTERCEPTED_LOGIN_URL %s\\n' \"$1\" >&2; fi\n"
      "exit 0\n";
  int fd = ::open(script.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0700);
  if (fd < 0) {
    Error err = Error::FromErrno("open", errno);
    removeAll();
    return vesk::Fail(std::move(err));
  }
  ssize_t n = ::write(fd, kBody.data(), kBody.size());
  int werr = errno;
  bool ok = n == static_cast<ssize_t>(kBody.size()) && ::fchmod(fd, 0700) == 0;
  if (!ok && n == static_cast<ssize_t>(kBody.size())) werr = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    werr = errno;
  }
  if (!ok) {
    removeAll();
    return vesk::Fail(Error::FromErrno("write", werr == 0 ? EIO : werr));
  }
  return NoopBrowser{.script = script, .dir = dir, .cleanup = removeAll};
}

std::vector<std::string> ApplySilentBrowserEnv(const std::vector<std::string>& env, std::string_view script,
                                               std::string_view /*dir*/) {
  std::vector<std::string> out;
  out.reserve(env.size() + 1);
  for (const auto& kv : env) {
    std::string_view name = std::string_view(kv).substr(0, kv.find('='));
    if (!name.empty() && AsciiLower(name) == "browser") continue;
    out.push_back(kv);
  }
  if (!script.empty()) out.push_back("BROWSER=" + std::string(script));
  return out;
}

std::string ExtractInterceptedLoginURL(std::string_view output) {
  size_t at = output.find(kInterceptMarker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = jsx::Trim(output.substr(at + kInterceptMarker.size()));
  size_t end = 0;
  while (end < rest.size() && !std::isspace(static_cast<unsigned char>(rest[end]))) ++end;
  return std::string(jsx::Trim(rest.substr(0, end)));
}

const std::vector<std::string>& LoginDomains(std::string_view kind) {
  static const std::map<std::string, std::vector<std::string>, std::less<>> lists = {
      {"agy", {"google.com", "googleapis.com", "withgoogle.com"}},
      {"claude", {"claude.ai", "claude.com", "anthropic.com"}},
      {"codex", {"openai.com", "chatgpt.com"}},
      {"codebuddy", {"codebuddy.ai", "codebuddy.cn", "tencent.com", "qq.com"}},
  };
  static const std::vector<std::string> none;
  auto it = lists.find(AsciiLower(jsx::Trim(kind)));
  return it == lists.end() ? none : it->second;
}

Result<std::string> ValidateLoginURL(std::string_view kind, std::string_view link) {
  const std::string_view trimmed = jsx::Trim(link);
  if (trimmed.empty()) return std::unexpected(refuse("登录链接为空"));
  if (trimmed.find_first_of(" \t\r\n") != std::string_view::npos) return std::unexpected(refuse("登录链接格式无效"));
  for (char c : trimmed) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 32 || u == 127) return std::unexpected(refuse("登录链接包含非法控制字符"));
  }

  const Error notHTTPS = refuse("出于安全限制，登录链接仅允许 https 地址");
  size_t colon = trimmed.find(':');
  if (colon == std::string_view::npos || colon == 0) return std::unexpected(notHTTPS);
  if (AsciiLower(trimmed.substr(0, colon)) != "https") return std::unexpected(notHTTPS);
  if (!PercentEscapesComplete(trimmed)) return std::unexpected(notHTTPS);
  std::string_view rest = trimmed.substr(colon + 1);
  std::string_view authority;
  if (rest.starts_with("//")) {
    rest.remove_prefix(2);
    authority = rest.substr(0, rest.find_first_of("/?#"));
  }
  if (authority.find('@') != std::string_view::npos) return std::unexpected(refuse("登录链接不允许包含账号凭据段"));
  bool parsed = true;
  std::string host = hostOf(authority, &parsed);
  if (!parsed) return std::unexpected(notHTTPS);

  host = AsciiLower(jsx::Trim(host));
  if (host.ends_with('.')) host.pop_back();
  if (host.empty() || host == "localhost" || host.ends_with(".localhost") || host.ends_with(".local")) {
    return std::unexpected(refuse("登录链接不允许指向本机地址"));
  }
  if (isIP(host)) return std::unexpected(refuse("登录链接不允许使用 IP 地址"));

  const auto& domains = LoginDomains(kind);
  if (!domains.empty()) {
    bool allowed = false;
    for (const auto& d : domains) {
      if (host == d || (host.size() > d.size() && host.ends_with(d) && host[host.size() - d.size() - 1] == '.')) {
        allowed = true;
        break;
      }
    }
    if (!allowed) return std::unexpected(refuse("登录链接域名不在该 Agent 的官方授权白名单内"));
  }
  return std::string(trimmed);
}

}  // namespace vesk::agent
