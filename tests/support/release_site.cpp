/*
 * Serves downloads whose answers are stored by path: a plain body, a generated pattern or a body
 * cut short. The `Put` methods fill a map that `serve` reads on the HTTP server's side, both under
 * one mutex, which also guards the request log. Generated content is a pure function of its
 * position, so the hash computed in `PutGenerated` matches the bytes `serve` makes again later.
 */
#include "support/release_site.h"

#include <openssl/evp.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/strings.h"

namespace vesk::testsupport {

Result<std::unique_ptr<ReleaseSite>> ReleaseSite::Start() {
  std::unique_ptr<ReleaseSite> site(new ReleaseSite());
  // The handler keeps a raw pointer to the heap object, which stays valid when the `unique_ptr` is
  // moved to the caller.
  ReleaseSite* self = site.get();
  site->http_ = TRY(LoopbackHTTP::Start([self](const HTTPRequest& req, HTTPExchange& ex) { self->serve(req, ex); }));
  return site;
}

// The server goes first, since its handler uses the mutex, the map and the log.
ReleaseSite::~ReleaseSite() { http_.reset(); }

std::string ReleaseSite::BaseURL() const { return http_->BaseURL(); }

void ReleaseSite::Put(const std::string& path, std::string body, int status) {
  std::lock_guard l(mu_);
  answers_[path] = Answer{.status = status, .body = std::move(body)};
}

void ReleaseSite::Pattern(int64_t offset, char* out, size_t n) {
  // A byte per position from a mix of its index: not compressible, cheap.
  for (size_t i = 0; i < n; ++i) {
    // Uses the absolute position, so the chunk size does not affect the bytes. Position 0 gives
    // 0x00 and position 1 gives 0x0c.
    uint64_t x = static_cast<uint64_t>(offset) + i;
    x ^= x >> 17;
    x *= 0xed5ad4bbu;
    x ^= x >> 11;
    out[i] = static_cast<char>(x ^ (x >> 24));
  }
}

std::string ReleaseSite::PutGenerated(const std::string& path, int64_t size) {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> sha(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  EVP_DigestInit_ex(sha.get(), EVP_sha256(), nullptr);
  std::string buf(1 << 20, '\0');
  // 2.5 MiB is hashed as chunks of 1, 1 and 0.5 MiB; size 0 skips the loop and gives the hash of
  // empty input.
  for (int64_t at = 0; at < size;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(size - at, static_cast<int64_t>(buf.size())));
    Pattern(at, buf.data(), n);
    EVP_DigestUpdate(sha.get(), buf.data(), n);
    at += static_cast<int64_t>(n);
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(sha.get(), md, &len);
  std::string hex;
  for (unsigned i = 0; i < len; ++i) hex += fmt::format("{:02x}", md[i]);
  std::lock_guard l(mu_);
  answers_[path] = Answer{.generated = size};
  return hex;
}

void ReleaseSite::PutCut(const std::string& path, std::string body, int64_t size) {
  std::lock_guard l(mu_);
  answers_[path] = Answer{.body = std::move(body), .announced = size};
}

std::vector<HTTPRequest> ReleaseSite::Requests() const {
  std::lock_guard l(mu_);
  return requests_;
}

void ReleaseSite::serve(const HTTPRequest& req, HTTPExchange& ex) {
  Answer a;
  bool found;
  {
    std::lock_guard l(mu_);
    // Logged before the lookup, so requests that end in 404 are kept too.
    requests_.push_back(req);
    auto it = answers_.find(PercentDecode(req.path).value_or(req.path));
    found = it != answers_.end();
    // Copied so that the mutex is free during a long send and a later `Put` cannot change this
    // answer.
    if (found) a = it->second;
  }
  if (!found) return ex.Reply(404, "text/plain", "not found");
  if (a.generated < 0 && a.announced < 0) return ex.Reply(a.status, "application/octet-stream", a.body);
  const int64_t length = a.generated >= 0 ? a.generated : a.announced;
  if (!ex.Write(fmt::format("HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
                            "Content-Length: {}\r\nConnection: close\r\n\r\n",
                            length)))
    return;
  if (a.announced >= 0) {
    ex.Write(a.body);
    return;
  }
  std::string buf(1 << 20, '\0');
  for (int64_t at = 0; at < a.generated;) {
    const size_t n = static_cast<size_t>(std::min<int64_t>(a.generated - at, static_cast<int64_t>(buf.size())));
    Pattern(at, buf.data(), n);
    if (!ex.Write(std::string_view(buf.data(), n))) return;
    at += static_cast<int64_t>(n);
  }
}

}  // namespace vesk::testsupport
