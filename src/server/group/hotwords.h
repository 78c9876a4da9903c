// The voice hotwords as the group reconciles them. The voice service keeps
// them in voice.json; until it is built they live in memory, stamped the
// same way, so the group's copy still reaches this host and goes on to the
// next one.
#pragma once

#include <cstdint>
#include <mutex>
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
  // Back to no words and no stamp (a group reset).
  virtual void Reset() = 0;
};

class MemoryHotwords final : public HotwordStore {
 public:
  std::pair<std::vector<std::string>, int64_t> HotwordsSnapshot() override;
  Result<bool> ApplyHotwordsSync(const std::vector<std::string>& words, int64_t stamp) override;
  Result<bool> InheritHotwords(const std::vector<std::string>& words, int64_t stamp) override;
  void Reset() override;

 private:
  std::mutex mu_;
  std::vector<std::string> words_;
  int64_t stamp_ = 0;
};

}  // namespace vesk::server
