// Temporary folders and environment for the hooks tests.
#pragma once

#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <thread>

namespace vesk::hooks::testing {

// A temporary folder removed with everything in it.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "vesk-hooks-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string operator/(std::string_view rel) const { return path_ + "/" + std::string(rel); }

 private:
  std::string path_;
};

// Sets an environment variable for one scope and puts the old value back.
class ScopedEnv {
 public:
  ScopedEnv(std::string key, const std::string& value) : key_(std::move(key)) {
    if (const char* old = ::getenv(key_.c_str())) old_ = old;
    ::setenv(key_.c_str(), value.c_str(), 1);
  }
  ~ScopedEnv() {
    if (old_) ::setenv(key_.c_str(), old_->c_str(), 1);
    else ::unsetenv(key_.c_str());
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string key_;
  std::optional<std::string> old_;
};

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

inline void Spit(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

// Accepts one connection on a listening fd within `wait`, reads one HTTP
// request (headers and a Content-Length body) and answers 200 {"ok":true}.
// Returns the request's text; "" when nobody came.
inline std::string AnswerOne(int listenFd, int waitMs) {
  struct pollfd p {listenFd, POLLIN, 0};
  if (::poll(&p, 1, waitMs) <= 0) return {};
  int fd = ::accept(listenFd, nullptr, nullptr);
  if (fd < 0) return {};
  std::string req;
  char buf[4096];
  for (;;) {
    size_t head = req.find("\r\n\r\n");
    if (head != std::string::npos) {
      size_t len = 0;
      size_t at = req.find("Content-Length: ");
      if (at != std::string::npos && at < head) len = std::stoul(req.substr(at + 16));
      if (req.size() >= head + 4 + len) break;
    }
    struct pollfd r {fd, POLLIN, 0};
    if (::poll(&r, 1, 2000) <= 0) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    req.append(buf, static_cast<size_t>(n));
  }
  constexpr std::string_view kReply = "HTTP/1.1 200 OK\r\nContent-Length: 11\r\nConnection: close\r\n\r\n{\"ok\":true}";
  (void)!::write(fd, kReply.data(), kReply.size());
  ::close(fd);
  return req;
}

// The body of a request text.
inline std::string BodyOf(const std::string& req) {
  size_t head = req.find("\r\n\r\n");
  return head == std::string::npos ? std::string() : req.substr(head + 4);
}

}  // namespace vesk::hooks::testing
