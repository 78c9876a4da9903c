/*
 * Routes replies, request bodies and uploads to the gate's optional counter; without one nothing
 * is measured and UploadMeter returns an empty function.
 */
#include "server/core/part.h"

namespace vesk::server {

void CountReply(const TrafficGate& g, Reply& x, int kind) {
  // A counter already attached stays, so the first call that gets one decides the kind.
  if (x.counted || !g.counter) return;
  x.counted = g.counter(x.r, kind);
}

void CountInput(const TrafficGate& g, Reply& x, std::string_view body) {
  if (!g.counter) return;
  if (ByteCounter in = g.counter(x.r, 0)) in(static_cast<int64_t>(body.size()));
  CountReply(g, x, 0);
}

ByteCounter UploadMeter(const TrafficGate& g, const Request& r) { return g.counter ? g.counter(r, 2) : nullptr; }

}  // namespace vesk::server
