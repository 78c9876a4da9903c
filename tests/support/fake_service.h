// A stand-in for the service on a data home's admin socket: canned JSON
// replies by method and path, and a record of every request, so that the
// client words can be run against answers the real service cannot give yet.
//
//   e2e::VeskCli cli;
//   auto fake = e2e::FakeService::ForCli(cli);     // listens where `cli` dials
//   fake->On("GET", "/api/group", 200, R"({"hosts":[]})");
//   auto r = cli.Run({"hosts"});
//   EXPECT_EQ(fake->Requests().size(), 1u);
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/error.h"
#include "localipc/localipc.h"

namespace vesk::e2e {

class VeskCli;

struct FakeRequest {
  std::string method;
  std::string target;  // path and query as sent
  std::vector<std::pair<std::string, std::string>> headers;
  std::string body;

  // The first value of a header (case-insensitive), or "".
  std::string Header(std::string_view name) const;
};

struct FakeReply {
  int status = 200;
  std::string body = "{}";
};

class FakeService {
 public:
  using Handler = std::function<FakeReply(const FakeRequest&)>;

  // Listens on the socket `path` (its folder must be private already).
  static Result<std::unique_ptr<FakeService>> Start(const std::string& path);
  // Gives `cli` a runtime folder of its own and listens on the admin socket
  // its runs dial.
  static Result<std::unique_ptr<FakeService>> ForCli(VeskCli& cli);

  ~FakeService();
  FakeService(const FakeService&) = delete;
  FakeService& operator=(const FakeService&) = delete;

  // Answers `method` `target` (exact, query included) with `body`; a later
  // call for the same pair replaces the answer. Unknown pairs get 404
  // {"error":"接口不存在"}.
  void On(std::string method, std::string target, int status, std::string body);
  void On(std::string method, std::string target, Handler handler);

  // Every request so far, in arrival order.
  std::vector<FakeRequest> Requests() const;
  // Those with the target `target`.
  std::vector<FakeRequest> RequestsTo(std::string_view target) const;

  const std::string& path() const { return path_; }

 private:
  FakeService() = default;
  void serve(std::stop_token st);
  void handle(int fd);

  struct Route {
    std::string method, target;
    Handler handler;
  };

  std::string path_;
  localipc::Listener listener_;
  mutable std::mutex mu_;
  std::vector<Route> routes_;           // guarded by mu_
  std::vector<FakeRequest> requests_;   // guarded by mu_
  std::vector<std::jthread> conns_;     // accept thread only
  std::jthread acceptor_;
};

}  // namespace vesk::e2e
