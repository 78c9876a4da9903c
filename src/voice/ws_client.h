// Opening a recognition WebSocket: the connection through the direct route
// where one exists (the ordinary one otherwise), then our own WebSocket's
// handshake with the request's headers.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/ctx.h"
#include "base/error.h"
#include "cdp/ws.h"

namespace vesk::voice {

// A "ws" or "wss" address within `ctx`. A server that answers with another
// status than 101 fills `refusal` (4096 bytes of its body at most); no
// answer at all leaves its status 0.
[[nodiscard]] Result<std::unique_ptr<cdp::WSConn>> dialWebSocket(
    const Ctx& ctx, std::string_view url, std::vector<std::pair<std::string, std::string>> headers,
    cdp::WSRefusal& refusal);

}  // namespace vesk::voice
