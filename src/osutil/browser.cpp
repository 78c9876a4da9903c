/*
 * Accepts a piece of text only as an absolute http or https link with a host, then hands it to
 * xdg-open. OpenBrowser validates first, reads VESK_NO_BROWSER second and starts the process last,
 * so a bad link is refused even with the switch on. Validation peels the link in a fixed order:
 * characters, fragment, scheme, query, authority, path, then host and port.
 */
#include "osutil/browser.h"

#include <cctype>
#include <cstdlib>
#include <optional>

#include "base/strings.h"
#include "osutil/fileutil.h"

namespace vesk::osutil {

namespace {

bool validHostChar(char c) {
  // The cast matters because std::isalnum is undefined for negative values, which a plain char can
  // hold.
  auto u = static_cast<unsigned char>(c);
  if (u >= 0x80 || std::isalnum(u)) return true;
  return std::string_view("-._~!$&()*+,;=:[]%").find(c) != std::string_view::npos;
}

// Empty text counts as digits, so a host followed by a bare ':' passes.
bool allDigits(std::string_view s) {
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// The host name of an authority ("user@host:port"), or none when the
// authority is malformed.
std::optional<std::string_view> hostOf(std::string_view authority) {
  size_t at = authority.rfind('@');
  std::string_view hostPort = at == std::string_view::npos ? authority : authority.substr(at + 1);
  for (char c : hostPort)
    if (!validHostChar(c)) return std::nullopt;
  // '%' is an allowed host character, so whether its escapes are complete needs this separate
  // check.
  if (!PercentEscapesComplete(hostPort)) return std::nullopt;
  std::string_view host;
  std::string_view port;
  // A bracketed host contains colons itself, so the port is looked for only behind the ']':
  // "[::1]:7720" gives host "[::1]" and port "7720".
  if (hostPort.starts_with('[')) {
    size_t close = hostPort.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = hostPort.substr(0, close + 1);
    std::string_view after = hostPort.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return std::nullopt;
      port = after.substr(1);
    }
    // Empty brackets become an empty host, which validURL refuses.
    if (host == "[]") host = {};
  } else {
    size_t colon = hostPort.rfind(':');
    host = hostPort.substr(0, colon);
    if (colon != std::string_view::npos) port = hostPort.substr(colon + 1);
    if (host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  }
  if (!allDigits(port)) return std::nullopt;
  return host;
}

bool isScheme(std::string_view s) {
  if (s.empty() || !std::isalpha(static_cast<unsigned char>(s.front()))) return false;
  for (char c : s) {
    auto u = static_cast<unsigned char>(c);
    if (!std::isalnum(u) && c != '+' && c != '-' && c != '.') return false;
  }
  return true;
}

bool validURL(std::string_view link) {
  for (char c : link) {
    auto u = static_cast<unsigned char>(c);
    if (u >= 0x80) continue;
    if (u <= 0x20 || u == 0x7f) return false;
    if (std::string_view("\"'<>`\\").find(c) != std::string_view::npos) return false;
  }
  // The fragment goes first, since a ':', '/' or '?' inside it must not be taken for a delimiter.
  size_t hash = link.find('#');
  if (hash != std::string_view::npos) {
    if (!PercentEscapesComplete(link.substr(hash + 1))) return false;
    link = link.substr(0, hash);
  }
  size_t colon = link.find(':');
  if (colon == std::string_view::npos || !isScheme(link.substr(0, colon))) return false;
  // Lowercased for the comparison only; the link handed back keeps its own case.
  const std::string scheme = AsciiLower(link.substr(0, colon));
  if (scheme != "http" && scheme != "https") return false;

  std::string_view rest = link.substr(colon + 1);
  rest = rest.substr(0, rest.find('?'));
  // "mailto:x" style links (no "//" after the scheme) are opaque; "///x"
  // has an empty authority.
  if (!rest.starts_with("//") || rest.starts_with("///")) return false;
  rest.remove_prefix(2);
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);
  if (authority.empty() || !PercentEscapesComplete(path)) return false;
  std::optional<std::string_view> host = hostOf(authority);
  return host && !host->empty();
}

}  // namespace

Error ErrInvalidBrowserURL() { return Error(Code::kInvalid, std::string(kErrInvalidBrowserURL)); }

Result<std::string> ValidateBrowserURL(std::string_view text) {
  std::string_view link = TrimSpace(text);
  if (link.empty() || !validURL(link)) return Fail(ErrInvalidBrowserURL());
  return std::string(link);
}

Command buildOpenBrowserCmd(const std::string& link) {
  // Only http(s) links get here, so xdg-open hands them to the browser and
  // never runs a local file; the link cannot start with "-" either.
  return Command{
      .program = "xdg-open",
      .args = {link},
      // The browser it starts is the person's, and stays when we stop.
      .handedOver = true,
      .onDestroy = OnDestroy::kDetach,
  };
}

Status OpenBrowser(std::string_view text) {
  // TRY returns the refusal at once, so nothing below sees an unchecked link.
  std::string link = TRY(ValidateBrowserURL(text));
  const char* off = std::getenv("VESK_NO_BROWSER");
  if (off != nullptr && std::string_view(off) == "1") return {};
  // The handle detaches; its watcher reaps the opener when it ends.
  std::unique_ptr<ProcGroup> opener = TRY(StartProcGroup(buildOpenBrowserCmd(link)));
  return {};
}

}  // namespace vesk::osutil
