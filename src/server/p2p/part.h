// The peer-link area's part of the service object: the running links and
// what the still frames of the browser need from a piece built elsewhere.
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

// One still frame of a browser tab for the "sharp:browser" channel.
struct BrowserStillFrame {
  std::string data;
  std::string mimeType;
  std::string targetID;  // the frame's scope key
  bool skipped = true;
};
using BrowserStillCapture = std::function<std::pair<BrowserStillFrame, std::optional<Error>>(
    browser::Manager& m, const vesk::Ctx& ctx, std::string_view targetID, int64_t maxBytes)>;

struct P2PPart : virtual ComputerPart, virtual BrowserPart, virtual FilesPart, virtual PowerPart {
  // The control loops of the running links; stopped before the managers.
  TaskGroup links;
  // What every link's stack is made with (tests keep candidates on loopback).
  remotep2p::SessionOptions linkOptions;
  // The browser's still frames, set where they are built; empty: every
  // "sharp:browser" request gets the head 204.
  BrowserStillCapture browserStill;
};

}  // namespace vesk::server
