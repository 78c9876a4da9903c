// The addresses a host publishes for its TLS entry: collected from the
// interfaces, ranked (wired before wireless, private before link-local),
// cleaned, and stored in its own entry of the group document.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cstring>

#include "base/strings.h"
#include "group/group.h"

namespace vesk::group {
namespace {

// Compared with the start of the lower-cased name, so entries must be lower case. The array size
// has to equal the number of entries: a spare one would be an empty string, and every name starts
// with that. `br-` has its dash so that `bridge0`, which `directTier` ranks first, gets through.
constexpr std::array<std::string_view, 27> kIgnoredPrefixes = {
    "lo",     "utun", "tun",   "tap",    "awdl",    "llw",    "anpi",      "anri", "ap",
    "gif",    "stf",  "nan",   "docker", "br-",     "veth",   "virbr",     "vmnet", "vboxnet",
    "feth",   "ppp",  "ipsec", "wg",     "tailscale", "zt",   "cni",       "flannel", "kube"};

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// Sorted by its fields in the order they stand; lower comes first.
struct Cand {
  int tier = 3;
  int subRank = 0;
  std::string nic;
  std::string ip;
};

// An address as IPv4 (an IPv4-mapped IPv6 one included); none otherwise.
std::optional<in_addr> ipv4Of(const std::string& text) {
  in_addr a{};
  if (::inet_pton(AF_INET, text.c_str(), &a) == 1) return a;
  in6_addr a6{};
  if (::inet_pton(AF_INET6, text.c_str(), &a6) == 1 && IN6_IS_ADDR_V4MAPPED(&a6)) {
    std::memcpy(&a, &a6.s6_addr[12], 4);
    return a;
  }
  return std::nullopt;
}

std::string dotted(in_addr a) {
  char buf[INET_ADDRSTRLEN];
  return ::inet_ntop(AF_INET, &a, buf, sizeof buf) ? std::string(buf) : std::string();
}

bool portOK(int port) { return port >= 1 && port <= 65535; }

}  // namespace

bool isIgnoredNIC(std::string_view nameIn, std::string_view hardwarePort) {
  const std::string name = AsciiLower(TrimSpace(nameIn));
  const std::string label = AsciiLower(hardwarePort);
  if (name.empty()) return true;
  for (std::string_view p : kIgnoredPrefixes)
    if (name.starts_with(p)) return true;
  return contains(label, "bluetooth") || contains(label, "iphone");
}

// Gives 1 for bridges, 2 for wired and 3 for wireless or unknown. The order of the tests matters:
// `thunderbolt bridge` has to come before plain `thunderbolt`, and the wireless tests before
// `lan`, so that `wlan0` labelled `Wireless LAN` gives 3. An `en0` is 3 with an empty label but 2
// with the label `Ethernet`.
int directTier(std::string_view nameIn, std::string_view hardwarePort) {
  const std::string name = AsciiLower(TrimSpace(nameIn));
  const std::string label = AsciiLower(TrimSpace(hardwarePort));
  if (name.starts_with("bridge") || contains(label, "thunderbolt bridge")) return 1;
  if (contains(label, "wi-fi") || contains(label, "wifi") || contains(label, "airport") || name.starts_with("wlan") ||
      name.starts_with("wl"))
    return 3;
  if (contains(label, "ethernet") || contains(label, "lan") || contains(label, "thunderbolt")) return 2;
  if (name.starts_with("eth")) return 2;
  if (name == "en0") return 3;
  if (name.starts_with("en")) return 2;
  return 3;
}

std::vector<std::string> SortAndFilterDirectAddrs(const std::vector<DirectInterface>& nics, int port) {
  if (!portOK(port)) return {};
  std::vector<Cand> cands;
  for (const DirectInterface& nic : nics) {
    if (!nic.up || nic.loopback || nic.pointToPoint || isIgnoredNIC(nic.name, nic.hardwarePort)) continue;
    const int tier = directTier(nic.name, nic.hardwarePort);
    for (const std::string& text : nic.addrs) {
      auto a = ipv4Of(text);
      if (!a) continue;
      // Host order puts the first octet in the top byte, which the shifts and masks below rely on.
      const uint32_t ip = ntohl(a->s_addr);
      const bool loopback = (ip >> 24) == 127, multicast = (ip >> 28) == 0xe, unspecified = ip == 0;
      const bool benchmark = (ip & 0xfffe0000u) == 0xc6120000u;  // 198.18.0.0/15
      if (loopback || multicast || unspecified || benchmark) continue;
      const bool priv = (ip >> 24) == 10 || (ip & 0xfff00000u) == 0xac100000u || (ip & 0xffff0000u) == 0xc0a80000u;
      const bool linkLocal = (ip & 0xffff0000u) == 0xa9fe0000u;
      // An address that is neither private nor link-local is dropped. A link-local one counts only
      // on a bridge (tier 1), where it ranks after the private ones.
      if (priv) cands.push_back({tier, 0, nic.name, dotted(*a)});
      else if (tier == 1 && linkLocal) cands.push_back({tier, 1, nic.name, dotted(*a)});
    }
  }
  std::sort(cands.begin(), cands.end(), [](const Cand& x, const Cand& y) {
    if (x.tier != y.tier) return x.tier < y.tier;
    if (x.subRank != y.subRank) return x.subRank < y.subRank;
    if (x.nic != y.nic) return x.nic < y.nic;
    return x.ip < y.ip;
  });
  std::vector<std::string> out;
  for (const Cand& c : cands) {
    std::string s = (c.ip.find(':') != std::string::npos ? "[" + c.ip + "]" : c.ip) + ":" + std::to_string(port);
    // An address found on two interfaces stays once, at its better rank.
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return out;
}

// A failed listing gives the same empty list as a port out of range.
std::vector<std::string> CollectDirectAddrs(int port) {
  if (!portOK(port)) return {};
  auto list = directnet::ListInterfaces();
  if (!list) return {};
  std::vector<DirectInterface> nics;
  for (directnet::Interface& i : *list) {
    nics.push_back({.name = std::move(i.name),
                    .up = i.up,
                    .broadcast = i.broadcast,
                    .loopback = i.loopback,
                    .pointToPoint = i.pointToPoint,
                    .multicast = i.multicast,
                    .running = i.running,
                    .addrs = std::move(i.addrs)});
  }
  return SortAndFilterDirectAddrs(nics, port);
}

std::vector<std::string> CleanDirectAddrs(const std::vector<std::string>& list) {
  std::vector<std::string> out;
  for (const std::string& raw : list) {
    if (out.size() >= kMaxDirectAddrs) break;
    std::string entry(TrimSpace(raw));
    // The last colon parts host and port, since an IPv6 host has colons of its own.
    size_t colon = entry.rfind(':');
    if (colon == std::string::npos || colon + 1 >= entry.size()) continue;
    std::string host = entry.substr(0, colon), portText = entry.substr(colon + 1);
    const bool bracketed = host.size() >= 2 && host.front() == '[' && host.back() == ']';
    if (bracketed) host = host.substr(1, host.size() - 2);
    else if (host.find(':') != std::string::npos) continue;  // IPv6 needs its brackets
    // At most five digits and, from the check above, at least one, so `std::stoi` can neither
    // overflow nor throw. 99999 gets through here and fails `portOK`.
    if (portText.size() > 5 || !std::all_of(portText.begin(), portText.end(), [](char c) { return c >= '0' && c <= '9'; }))
      continue;
    const int port = std::stoi(portText);
    if (!portOK(port)) continue;
    std::string canonical;
    if (auto v4 = ipv4Of(host)) {
      canonical = dotted(*v4);
    } else {
      in6_addr a6{};
      char buf[INET6_ADDRSTRLEN];
      if (!bracketed || ::inet_pton(AF_INET6, host.c_str(), &a6) != 1 || !::inet_ntop(AF_INET6, &a6, buf, sizeof buf))
        continue;
      canonical = std::string("[") + buf + "]";
    }
    std::string s = canonical + ":" + std::to_string(port);
    if (std::find(out.begin(), out.end(), s) == out.end()) out.push_back(std::move(s));
  }
  return out;
}

std::vector<std::string> parseDirectAny(const jsx::Value& v) {
  const jsx::List* l = v.AsList();
  if (!l) return {};
  std::vector<std::string> items;
  for (const jsx::Value& item : *l) {
    std::string s = jsx::Str(item);
    if (!s.empty()) items.push_back(std::move(s));
  }
  return CleanDirectAddrs(items);
}

bool Group::SetDirect(const std::vector<std::string>& list) {
  std::vector<std::string> clean = CleanDirectAddrs(list);
  std::lock_guard lock(mu_);
  auto it = std::find_if(doc_.hosts.begin(), doc_.hosts.end(), [&](const Host& h) { return h.id == id_; });
  if (it == doc_.hosts.end()) return false;
  // Compared after cleaning, so publishing the same addresses again costs no write and no new
  // version.
  if (it->direct == clean) return false;
  it->direct = std::move(clean);
  // A group of one has nobody to tell.
  if (doc_.hosts.size() < 2) (void)saveDocLocked();
  else (void)commitLocked();
  return true;
}

}  // namespace vesk::group
