// The two texts a user pastes to reach another party through the relay
// service: the relay access string ("vesk-relay:…", the `Relay` record) and
// the pairing string ("vesk-pair:…", the `PairInfo` record). Plain functions
// without state.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "jsx/jsx.h"

namespace vesk::group {

struct Tunnel {
  int64_t protocol = 0;  // 0 or 1: first generation; 2: second
  std::string host;
  int64_t port = 0;
  std::string user;
  std::string hostKey;  // "ssh-ed25519 <base64>"
  bool operator==(const Tunnel&) const = default;
};

struct Relay {
  std::string tenant;
  int64_t number = 0;
  std::string domain;
  Tunnel tunnel;

  // The first failing rule's message, in the order tenant, number, domain,
  // tunnel host, port, user, host key.
  [[nodiscard]] Status Check() const;
  // "<addr>.<domain>".
  std::string Name(std::string_view addr) const;
  // 20000 + number × 100 + slot while number ≤ 99, else 0.
  int64_t Port(int64_t slot) const;

  bool operator==(const Relay&) const = default;
};

jsx::ObjectPtr ToJSON(const Relay& r);
// nullopt when the value is not an object of the right shape.
std::optional<Relay> RelayOf(const jsx::Value& v);

// Reads and checks a relay access string.
[[nodiscard]] Result<Relay> ParseConfig(std::string_view text);

struct PairInfo {
  int64_t v = 1;
  std::string host;  // the inviting host's relay host name
  std::string code;
  std::string pin;  // its TLS key pin
  std::string name;
  int64_t exp = 0;  // Unix ms

  // "vesk-pair:" + base64url of the compact JSON (v, host, code, pin, name, exp).
  std::string String() const;
  bool operator==(const PairInfo&) const = default;
};

// Reads a pairing string; white space anywhere inside is ignored.
[[nodiscard]] Result<PairInfo> ParsePairInfo(std::string_view text);

}  // namespace vesk::group
