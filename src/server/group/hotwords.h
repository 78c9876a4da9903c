// The voice hotwords as the group reconciles them; the voice service keeps
// them in voice.json with their stamp.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace vesk::server {

class HotwordStore {
 public:
  virtual ~HotwordStore() = default;
  // The normalised words and their stamp (0: never stamped).
  virtual std::pair<std::vector<std::string>, int64_t> HotwordsSnapshot() = 0;
  // Takes them only when `stamp` is above 0 and above the local stamp.
  virtual Result<bool> ApplyHotwordsSync(const std::vector<std::string>& words, int64_t stamp) = 0;
  // Takes them whatever the local stamp is (joining a group), unless there
  // is neither a stamp nor a word; a negative stamp becomes 0.
  virtual Result<bool> InheritHotwords(const std::vector<std::string>& words, int64_t stamp) = 0;
};

}  // namespace vesk::server
