// A scripted privileged power helper on a real Unix socket: one request line
// in, one scripted reply out per connection, as the helper's contract has
// it. Records every request line it read.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vesk::testing {

class FakePowerHelper {
 public:
  // What to send back for a request line (without its line feed); sent as
  // it stands, then the connection is closed.
  using Script = std::function<std::string(const std::string& request)>;

  // Listens on `path` (removed first). `refuse`: binds but never listens,
  // so connections are refused.
  FakePowerHelper(std::string path, Script script, bool refuse = false);
  ~FakePowerHelper();
  FakePowerHelper(const FakePowerHelper&) = delete;
  FakePowerHelper& operator=(const FakePowerHelper&) = delete;

  const std::string& Path() const { return path_; }
  std::vector<std::string> Requests() const;

 private:
  void serve();

  std::string path_;
  Script script_;
  int fd_ = -1;
  int wake_[2] = {-1, -1};
  std::thread thread_;
  mutable std::mutex mu_;
  std::vector<std::string> requests_;  // guarded by mu_
};

}  // namespace vesk::testing
