// The files area's part of the service object: the file service.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

#include "files/files.h"
#include "server/state/part.h"

namespace vesk::server {

struct FilesPart : virtual StatePart {
  // Built first of all parts; never null once the service is built.
  std::unique_ptr<files::Files> fileService;
  // The time pastes are named by; unset, the system clock (tests set it).
  std::function<std::chrono::system_clock::time_point()> pasteClock;
};

}  // namespace vesk::server
