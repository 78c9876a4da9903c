#include "server/group/box.h"

#include <chrono>
#include <cstdlib>
#include <memory>

#include "base/log.h"
#include "base/strings.h"
#include "group/group.h"
#include "server/group/part.h"

namespace vesk::server {

std::optional<std::string_view> BoxOfPath(std::string_view path) {
  constexpr std::string_view kPrefix = "/box/";
  if (!path.starts_with(kPrefix)) return std::nullopt;
  std::string_view box = path.substr(kPrefix.size());
  if (box.size() != 26) return std::nullopt;
  for (char ch : box)
    if (!((ch >= 'a' && ch <= 'z') || (ch >= '2' && ch <= '7'))) return std::nullopt;
  return box;
}

namespace {

// The relay is reached like the hosts of the group: VESK_RELAY_DIAL, when
// set, takes every connection, the relay's name staying the TLS name.
BoxHTTP DefaultHTTP() {
  using namespace std::chrono_literals;
  const char* dial = std::getenv("VESK_RELAY_DIAL");
  auto t = std::make_shared<directnet::Transport>(directnet::Transport::Options{
      .connectTo = dial ? dial : "", .compress = false, .connectTimeout = 10s, .headerTimeout = 10s});
  return [t](directnet::Request req) { return t->RoundTrip(std::move(req)); };
}

}  // namespace

void InstallBoxForward(GroupPart& s, BoxHTTP http) {
  auto send = std::make_shared<BoxHTTP>(http ? std::move(http) : BoxHTTP());
  s.routes.SetBoxForward([send](GroupPart& s, ReqCtx& c) {
    const Request& r = c.x.r;
    std::optional<std::string_view> box = BoxOfPath(c.path);
    if (!box) return c.x.Fail(404, "接口不存在");
    if (r.bodyTooLarge || r.body.size() > kBoxBodyLimit) return c.x.Fail(413, "内容过长");
    if (r.bodyError || !r.bodyRead) return c.x.Fail(400, "请求内容无法读取");
    std::optional<group::Relay> relay = s.hostGroup ? s.hostGroup->Relay() : std::nullopt;
    const std::string domain = relay ? std::string(TrimSpace(relay->domain)) : std::string();
    if (domain.empty()) return c.x.Fail(404, "未开通远程服务");
    if (!*send) *send = DefaultHTTP();
    directnet::Request out{.method = "PUT",
                           .url = "https://" + domain + "/box/" + std::string(*box),
                           .headers = {{"Content-Type", "application/json"}},
                           .body = directnet::StringBody(r.body),
                           .bodySize = static_cast<int64_t>(r.body.size()),
                           .maxBody = size_t{64} << 10};
    out.ctx.stop = r.gone;
    out.ctx = out.ctx.Within(std::chrono::seconds(15));
    auto res = (*send)(std::move(out));
    if (!res) {
      Log("远程服务：无法转交授权信息：" + res.error().message);
      return c.x.Fail(502, "无法连接远程服务，请稍后重试");
    }
    if (res->status >= 200 && res->status < 300) return c.x.Send(200, jsx::Obj({{"ok", true}}));
    const int status = res->status >= 400 && res->status < 600 ? static_cast<int>(res->status) : 502;
    c.x.Fail(status, res->status == 404 || res->status == 410 ? "二维码已失效，请在电脑上刷新后重扫"
                                                                                      : "远程服务拒绝了授权信息，请重试");
  });
}

}  // namespace vesk::server
