// The files area's part of the service object: the file tickets.
#pragma once

#include <memory>

#include "server/files/tickets.h"
#include "server/state/part.h"

namespace vesk::server {

struct FilesPart : virtual StatePart {
  std::unique_ptr<FileTickets> tickets = std::make_unique<FileTickets>();  // never null
};

}  // namespace vesk::server
