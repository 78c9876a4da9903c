#include "remotep2p/stack.h"

namespace vesk::remotep2p {

Result<std::unique_ptr<PeerTransport>> newStackTransport(const StackSettings&) {
  return Fail(Code::kUnsupported, "peer link: no stack");
}

}  // namespace vesk::remotep2p
