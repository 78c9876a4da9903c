/*
 * Keeps a word list and its stamp in memory under one mutex, so that a reader gets both from the
 * same write. A sync must bring a newer stamp, while an inheritance may also move it back.
 */
#include "server/group/hotwords.h"

#include <algorithm>

#include "voice/hotwords.h"

namespace vesk::server {

std::pair<std::vector<std::string>, int64_t> MemoryHotwords::HotwordsSnapshot() {
  std::lock_guard lock(mu_);
  return {words_, stamp_};
}

Result<bool> MemoryHotwords::ApplyHotwordsSync(const std::vector<std::string>& words,
                                               int64_t stamp) {
  std::vector<std::string> clean = voice::NormalizeHotwords(words);
  std::lock_guard lock(mu_);
  if (stamp <= 0 || stamp <= stamp_) return false;
  words_ = std::move(clean);
  stamp_ = stamp;
  return true;
}

Result<bool> MemoryHotwords::InheritHotwords(const std::vector<std::string>& words, int64_t stamp) {
  if (stamp <= 0 && words.empty()) return false;
  std::vector<std::string> clean = voice::NormalizeHotwords(words);
  std::lock_guard lock(mu_);
  const int64_t at = std::max<int64_t>(stamp, 0);
  // A stamp of -5 with one word is compared and stored as 0; the same call repeated then answers
  // false.
  if (clean == words_ && at == stamp_) return false;
  words_ = std::move(clean);
  stamp_ = at;
  return true;
}

void MemoryHotwords::Reset() {
  std::lock_guard lock(mu_);
  words_.clear();
  stamp_ = 0;
}

}  // namespace vesk::server
