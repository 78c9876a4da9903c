// Stamp stores: small files of the data home mapping session ids to Unix
// milliseconds (`seen.json`, `done.json`, `touched.json`, `reported.json`),
// plain JSON objects without a schema version. The seen mark lives here.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "server/core/core.h"

namespace vesk::server {

struct ReqCtx;

class Stamps {
 public:
  // Nothing is read until the first operation.
  explicit Stamps(std::string file);
  Stamps(const Stamps&) = delete;
  Stamps& operator=(const Stamps&) = delete;

  // 0 when none.
  double Get(std::string_view id);
  // Stamps the current time.
  void Set(std::string_view id);
  // Ignored for an empty id or a time not above 0. The file is rewritten;
  // a failed write is silent and the table keeps the value.
  void SetAt(std::string_view id, double ms);
  // Writes only when one of the ids was present.
  void Remove(const std::vector<std::string>& ids);

  const std::string& file() const { return file_; }

 private:
  void loadLocked();
  void saveLocked();

  const std::string file_;
  std::mutex mu_;
  bool loaded_ = false;                          // guarded by mu_
  bool keepAside_ = false;                       // guarded by mu_; the file did not decode
  std::map<std::string, double, std::less<>> m_;  // guarded by mu_
};

// A store on `name` in the data home.
std::unique_ptr<Stamps> NewStamps(std::string_view name);

// The user saw the session: stamps it seen (at its `done` time when that is
// later than now), marks the overview stale and pokes the change signal.
void MarkSeen(StatePart& s, std::string_view id);

// The session action `seen`.
void SeenAPI(StatePart& s, ReqCtx& c);

}  // namespace vesk::server
