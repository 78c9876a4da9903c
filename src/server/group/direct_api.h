// This host's direct addresses in its entry of the group document: what it
// publishes, and the refresh that keeps the entry current.
#pragma once

#include <stop_token>
#include <string>
#include <vector>

#include "server/group/part.h"

namespace vesk::config {
class Config;
}

namespace vesk::server {

// `localDirectAddrs`: `VESK_DIRECT_ADDRS` (cleaned) when given; none with
// `VESK_RELAY_DIAL` or a loopback TLS host; else the interfaces' addresses
// for the TLS port.
std::vector<std::string> LocalDirectAddrs(const config::Config& cfg);
// `refreshDirect`: publishes them; a change drops every cached link.
void RefreshDirect(GroupPart& s);

}  // namespace vesk::server
