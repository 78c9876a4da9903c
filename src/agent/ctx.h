// The cancellation context handed to provider operations: the one of
// base/ctx.h, which the protocols below the providers share.
#pragma once

#include "base/ctx.h"

namespace vesk::agent {

using Ctx = vesk::Ctx;

}  // namespace vesk::agent
