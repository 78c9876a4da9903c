// A loopback download site for the self-update's tests and benchmark: real
// HTTP on 127.0.0.1 (on `LoopbackHTTP`), answers put by path, every request
// kept. An unknown path answers 404.
//
//   auto site = testsupport::ReleaseSite::Start().value();
//   site->Put("/releases/linux-amd64/release.jws", signedText);
//   ... a source for site->BaseURL() ...
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "support/loopback_http.h"

namespace vesk::testsupport {

class ReleaseSite {
 public:
  [[nodiscard]] static Result<std::unique_ptr<ReleaseSite>> Start();
  ~ReleaseSite();
  ReleaseSite(const ReleaseSite&) = delete;
  ReleaseSite& operator=(const ReleaseSite&) = delete;

  // "http://127.0.0.1:<port>"
  std::string BaseURL() const;

  // What GET `path` (without the query) answers.
  void Put(const std::string& path, std::string body, int status = 200);
  // `size` bytes of a fixed pattern, made while they are sent and never held
  // whole; gives their SHA-256 (lower-case hex).
  std::string PutGenerated(const std::string& path, int64_t size);
  // Announces `size` bytes but sends only `body`, then closes: a download
  // the network cut.
  void PutCut(const std::string& path, std::string body, int64_t size);
  // Every request so far, in order.
  std::vector<HTTPRequest> Requests() const;

  // The bytes `PutGenerated` sends from `offset` on.
  static void Pattern(int64_t offset, char* out, size_t n);

 private:
  struct Answer {
    int status = 200;
    std::string body;
    int64_t generated = -1;  // >= 0: that many pattern bytes
    int64_t announced = -1;  // >= 0: Content-Length for a cut body
  };
  ReleaseSite() = default;
  void serve(const HTTPRequest& req, HTTPExchange& ex);

  mutable std::mutex mu_;
  std::map<std::string, Answer> answers_;  // guarded by mu_
  std::vector<HTTPRequest> requests_;      // guarded by mu_
  std::unique_ptr<LoopbackHTTP> http_;
};

}  // namespace vesk::testsupport
