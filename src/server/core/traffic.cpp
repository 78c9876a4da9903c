#include "server/core/part.h"

namespace vesk::server {

void CountReply(const TrafficGate& g, Reply& x, int kind) {
  if (x.counted || !g.counter) return;
  x.counted = g.counter(x.r, kind);
}

ByteCounter UploadMeter(const TrafficGate& g, const Request& r) { return g.counter ? g.counter(r, 2) : nullptr; }

}  // namespace vesk::server
