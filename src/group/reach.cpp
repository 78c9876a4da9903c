#include "group/group.h"

namespace vesk::group {

bool Reachable(Group& g, int64_t slot) {
  auto base = g.Base(slot);
  if (!base) return false;
  // A host is known by the key the group records, not by an authority.
  directnet::Request req{.url = *base + "/hosts", .maxBody = 4096};
  auto res = g.Client(std::chrono::seconds(8)).Do(std::move(req));
  if (!res || res->status != 200) return false;
  auto body = jsx::Decode(res->body);
  if (!body) return false;
  const jsx::Value& me = jsx::Get(*body, "me");
  return jsx::IsNumber(me) && jsx::Num(me) == static_cast<double>(slot);
}

}  // namespace vesk::group
