// The STUN list of a new peer link and the ICE address filters.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::remotep2p {

// The STUN list of a new link: `VESK_REMOTE_STUN` when set (even empty), else
// `configured` when present, else nothing under `VESK_TEST_TICK`, else the
// built-in servers.
std::vector<std::string> ConfiguredSTUNURLs(const std::optional<std::vector<std::string>>& configured);

// Splits at ",", trims each item and keeps only plain "stun:" addresses: no
// credentials, paths, queries or fragments can ride along.
std::vector<std::string> parseSTUNList(std::string_view text);

struct STUNAddress {
  std::string host;  // name or address, without IPv6 brackets
  uint16_t port = 3478;
  bool operator==(const STUNAddress&) const = default;
};
// "stun:host", "stun:host:port" or "stun:[v6]:port".
[[nodiscard]] Result<STUNAddress> parseSTUNURL(std::string_view url);

// ICE filters: tunnels, VPNs and container bridges never carry a link, nor do
// benchmark-range and link-local addresses.
bool allowInterface(std::string_view name);
// `addr` is 4 or 16 bytes in network order; anything else is refused.
bool allowIP(std::span<const uint8_t> addr);
// The textual form, as candidates carry it; unparsable text is refused.
bool allowIPText(std::string_view text);

}  // namespace vesk::remotep2p
