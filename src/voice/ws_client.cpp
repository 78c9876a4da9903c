#include "voice/ws_client.h"

#include "cdp/url.h"
#include "directnet/directnet.h"

namespace vesk::voice {

Result<std::unique_ptr<cdp::WSConn>> dialWebSocket(const Ctx& ctx, std::string_view url,
                                                   std::vector<std::pair<std::string, std::string>> headers,
                                                   cdp::WSRefusal& refusal) {
  refusal = {};
  const cdp::URL u = TRY(cdp::ParseURL(url));
  const std::string hostPort = cdp::WithDefaultPort(u.host, u.scheme == "wss" ? "443" : "80");
  osutil::UniqueFd fd = TRY(directnet::DialContext(directnet::Context{.stop = ctx.stop, .deadline = ctx.deadline}, hostPort));
  return cdp::HandshakeWS(ctx, std::move(fd), url,
                          {.headers = std::move(headers), .refusal = &refusal, .refusalBody = 4096});
}

}  // namespace vesk::voice
