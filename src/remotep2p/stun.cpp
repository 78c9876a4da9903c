/*
 * Chooses the STUN servers of a new link, splits a server URL into host and port, and decides
 * which interfaces and addresses ICE may use. ConfiguredSTUNURLs sends environment text and the
 * built-in list through parseSTUNList, which looks only at the prefix and a few refused
 * characters; parseSTUNURL checks host and port. allowIPText converts text to bytes and leaves the
 * verdict to allowIP.
 */
#include "remotep2p/stun.h"

#include <arpa/inet.h>

#include <array>
#include <charconv>
#include <cstdlib>

#include "base/strings.h"

namespace vesk::remotep2p {
namespace {

constexpr std::string_view kDefaultSTUN =
    "stun:stun.l.google.com:3478,stun:stun.cloudflare.com:3478,stun:stun.nextcloud.com:3478";

const char* env(const char* name) { return std::getenv(name); }

}  // namespace

std::vector<std::string> parseSTUNList(std::string_view text) {
  std::vector<std::string> out;
  while (true) {
    size_t comma = text.find(',');
    std::string_view item = TrimSpace(text.substr(0, comma));
    if (item.starts_with("stun:") && item.find_first_of("@/?#") == std::string_view::npos)
      out.emplace_back(item);
    // This must come before remove_prefix: after the last item comma is npos, and npos + 1 wraps
    // to 0, so the loop would never end.
    if (comma == std::string_view::npos) break;
    text.remove_prefix(comma + 1);
  }
  return out;
}

std::vector<std::string> ConfiguredSTUNURLs(const std::optional<std::vector<std::string>>& configured) {
  if (const char* v = env("VESK_REMOTE_STUN")) return parseSTUNList(v);
  if (configured) return *configured;
  if (const char* tick = env("VESK_TEST_TICK"); tick && *tick) return parseSTUNList("");
  return parseSTUNList(kDefaultSTUN);
}

Result<STUNAddress> parseSTUNURL(std::string_view url) {
  if (!url.starts_with("stun:")) return Fail(Code::kInvalid, "not a stun address");
  std::string_view rest = url.substr(5);
  STUNAddress out;
  std::string_view portText;
  if (rest.starts_with('[')) {
    size_t close = rest.find(']');
    if (close == std::string_view::npos) return Fail(Code::kInvalid, "bad stun host");
    // For "[::1]:5000" close is 4, so the host is the 3 characters "::1" and ":5000" is left for
    // the port.
    out.host = std::string(rest.substr(1, close - 1));
    rest.remove_prefix(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return Fail(Code::kInvalid, "bad stun host");
      portText = rest.substr(1);
    }
  } else {
    size_t colon = rest.find(':');
    out.host = std::string(rest.substr(0, colon));
    if (colon != std::string_view::npos) portText = rest.substr(colon + 1);
    if (out.host.find(':') != std::string::npos) return Fail(Code::kInvalid, "bad stun host");
  }
  if (out.host.empty()) return Fail(Code::kInvalid, "bad stun host");
  // An empty portText keeps the default port, so a trailing colon as in "stun:host:" has to be
  // refused here.
  if (url.size() > 5 && url.back() == ':') return Fail(Code::kInvalid, "bad stun port");
  if (!portText.empty()) {
    unsigned port = 0;
    auto [p, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
    // from_chars stops at the first non-digit, so "12x" leaves p short of the end; 70000 fits an
    // unsigned and needs the range check.
    if (ec != std::errc() || p != portText.data() + portText.size() || port == 0 || port > 65535)
      return Fail(Code::kInvalid, "bad stun port");
    out.port = static_cast<uint16_t>(port);
  }
  return out;
}

bool allowInterface(std::string_view name) {
  static constexpr std::string_view kRefused[] = {
      "utun", "tun",   "tap", "awdl",  "llw", "anpi", "vmnet",     "vboxnet",
      "docker", "br-", "veth", "ppp", "ipsec", "wg",  "tailscale", "zt"};
  std::string lower = AsciiLower(name);
  for (std::string_view p : kRefused)
    if (lower.starts_with(p)) return false;
  return true;
}

bool allowIP(std::span<const uint8_t> addr) {
  std::array<uint8_t, 4> v4{};
  bool isV4 = false;
  if (addr.size() == 4) {
    std::copy(addr.begin(), addr.end(), v4.begin());
    isV4 = true;
  } else if (addr.size() == 16) {
    static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
    if (std::equal(addr.begin(), addr.begin() + 12, kMapped)) {
      std::copy(addr.begin() + 12, addr.end(), v4.begin());
      isV4 = true;
    }
  } else {
    return false;
  }
  if (isV4) {
    // The mask clears the lowest bit: 18 and 19 both give 18, while 20 stays 20.
    if (v4[0] == 198 && (v4[1] & 0xfe) == 18) return false;  // 198.18.0.0/15
    if (v4[0] == 169 && v4[1] == 254) return false;
    return true;
  }
  // Only the top two bits of the second byte count, so fe80 to febf are refused and fec0 passes.
  return !(addr[0] == 0xfe && (addr[1] & 0xc0) == 0x80);  // fe80::/10
}

bool allowIPText(std::string_view text) {
  // inet_pton needs a terminating null, which a string_view does not promise.
  std::string s(text);
  std::array<uint8_t, 16> buf{};
  if (inet_pton(AF_INET, s.c_str(), buf.data()) == 1) return allowIP(std::span(buf.data(), 4));
  if (inet_pton(AF_INET6, s.c_str(), buf.data()) == 1) return allowIP(buf);
  return false;
}

}  // namespace vesk::remotep2p
