#include "server/group/direct_api.h"

#include <condition_variable>
#include <cstdlib>
#include <mutex>

#include "base/safe.h"
#include "base/strings.h"
#include "config/config.h"
#include "group/direct.h"

namespace vesk::server {

std::vector<std::string> LocalDirectAddrs(const config::Config& cfg) {
  if (const char* env = std::getenv("VESK_DIRECT_ADDRS"); env && !TrimSpace(env).empty()) {
    std::vector<std::string> parts;
    std::string_view rest = env;
    for (;;) {
      size_t comma = rest.find(',');
      parts.emplace_back(rest.substr(0, comma));
      if (comma == std::string_view::npos) break;
      rest.remove_prefix(comma + 1);
    }
    return group::CleanDirectAddrs(parts);
  }
  if (const char* dial = std::getenv("VESK_RELAY_DIAL"); dial && *dial) return {};
  const std::string host = AsciiLower(TrimSpace(cfg.TLSHost()));
  if (host == "127.0.0.1" || host == "::1" || host == "localhost") return {};
  return group::CollectDirectAddrs(cfg.TLSPort());
}

void RefreshDirect(GroupPart& s) {
  if (!s.cfg || !s.hostGroup) return;
  if (s.hostGroup->SetDirect(LocalDirectAddrs(*s.cfg))) s.hostGroup->ResetDirectCache();
}

}  // namespace vesk::server
