// A one-shot HTTP answerer for the hooks tests (temporary folders and the
// environment come from testkit/testkit.h).
#pragma once

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <string_view>

namespace vesk::hooks::testing {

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
