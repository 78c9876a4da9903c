// Which agent acts for a session (the label and provider of its pointer in
// the viewer) and which session a tab belongs to (its title and provider in
// the tab list), read from the overview's rows and the usage records.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "server/state/overview.h"
#include "usage/usage.h"

namespace vesk::server {

using Identity = std::pair<std::string, std::string>;  // (name or title, provider)
using UsageOf = std::function<std::optional<usage::Usage>(std::string_view session)>;

// The label and provider word of an agent alias (any case, blanks around).
std::optional<Identity> LookupBrowserAgent(std::string_view alias);
Identity PublicAgentIdentity(std::string_view agent, std::string_view provider);
std::string RowAgentProvider(const Row* row);
Identity RowAgentIdentity(const Row* row);
// An empty session id: the one identity every busy row shares, else none.
Identity ResolveBrowserAgent(const std::vector<Row>& rows, std::string_view sessionID, const UsageOf& usageOf);
Identity ResolveBrowserSession(const std::vector<Row>& rows, std::string_view sessionID, const UsageOf& usageOf);

}  // namespace vesk::server
