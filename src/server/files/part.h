// The files area's part of the service object: the file service.
#pragma once

#include <memory>

#include "files/files.h"
#include "server/state/part.h"

namespace vesk::server {

struct FilesPart : virtual StatePart {
  // Built first of all parts; never null once the service is built.
  std::unique_ptr<files::Files> fileService;
};

}  // namespace vesk::server
