// The search area's part of the service object: the conversation index.
#pragma once

#include <memory>

#include "server/sessions/part.h"

namespace vesk::server {

struct TalkSearch;

struct SearchPart : virtual SessionsPart {
  std::shared_ptr<TalkSearch> talk;  // the conversation index and its upkeep; never null
};

}  // namespace vesk::server
