// The peer-link area's part of the service object: the running links.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "base/ctx.h"
#include "base/error.h"
#include "base/tasks.h"
#include "remotep2p/session.h"
#include "server/browser/part.h"
#include "server/computer/part.h"
#include "server/files/part.h"
#include "server/power/part.h"

namespace vesk::server {

struct P2PPart : virtual ComputerPart, virtual BrowserPart, virtual FilesPart, virtual PowerPart {
  // The control loops of the running links; stopped before the managers.
  TaskGroup links;
  // What every link's stack is made with (tests keep candidates on loopback).
  remotep2p::SessionOptions linkOptions;
};

}  // namespace vesk::server
