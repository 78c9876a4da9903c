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

#include "base/error.h"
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
  [[nodiscard]] Status Set(std::string_view id);
  // Ignored for an empty id or a time not above 0. The file is rewritten;
  // when that fails the table keeps its old value.
  [[nodiscard]] Status SetAt(std::string_view id, double ms);
  // Writes only when one of the ids was present; a failed write keeps them.
  [[nodiscard]] Status Remove(const std::vector<std::string>& ids);

  const std::string& file() const { return file_; }

 private:
  void loadLocked();
  [[nodiscard]] Status saveLocked();

  const std::string file_;
  std::mutex mu_;
  bool loaded_ = false;                          // guarded by mu_
  bool keepAside_ = false;                       // guarded by mu_; the file did not decode
  std::map<std::string, double, std::less<>> m_;  // guarded by mu_
};

// A store on `name` in the data home.
std::unique_ptr<Stamps> NewStamps(std::string_view name);

// The reply of a seen mark that could not be saved, before the reason.
inline constexpr std::string_view kErrSaveSeen = "无法保存已读状态：";

// The user saw the session: stamps it seen (at its `done` time when that is
// later than now), marks the overview stale and pokes the change signal.
// A failed save changes nothing and is answered.
[[nodiscard]] Status MarkSeen(StatePart& s, std::string_view id);

// Logs a stamp that could not be saved by a background pass, which has no
// one to answer.
void LogStampFailure(const Status& st);

// The session action `seen`.
void SeenAPI(StatePart& s, ReqCtx& c);

}  // namespace vesk::server
