// PUT /box/<box>: a page's sealed answer for a remote computer that shows a
// sign-in code, passed on to the relay service's mailbox. TLS from a page
// ends at this host, so the mailbox is reached only through this forward;
// only the body travels on (never the caller's cookie or signature).
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "directnet/directnet.h"

namespace vesk::server {

struct GroupPart;

inline constexpr size_t kBoxBodyLimit = size_t{16} << 10;

// The mailbox id of "/box/<26 characters of a-z and 2-7>", else nullopt.
std::optional<std::string_view> BoxOfPath(std::string_view path);

// One exchange with the relay; the service's own HTTPS client unless a test
// gives one.
using BoxHTTP = std::function<Result<directnet::Response>(directnet::Request)>;
void InstallBoxForward(GroupPart& s, BoxHTTP http = nullptr);

}  // namespace vesk::server
