/*
 * Answers connections on a Unix socket one at a time from a background thread: read a line, record
 * it, send what the script returns, close. The constructor sets up socket and pipe before starting
 * the thread, and the destructor uses the pipe to end it.
 */
#include "support/fake_power_helper.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace vesk::testing {

FakePowerHelper::FakePowerHelper(std::string path, Script script, bool refuse)
    : path_(std::move(path)), script_(std::move(script)) {
  ::unlink(path_.c_str());
  fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path_.c_str());
  if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    std::perror("fake power helper: bind");
    std::abort();
  }
  // Leaves no thread and no pipe behind, which the destructor allows for with its joinable and fd
  // checks.
  if (refuse) return;
  if (::listen(fd_, 8) != 0 || ::pipe2(wake_, O_CLOEXEC) != 0) {
    std::perror("fake power helper: listen");
    std::abort();
  }
  thread_ = std::thread([this] { serve(); });
}

FakePowerHelper::~FakePowerHelper() {
  // The thread polls without a time limit, so a byte in the pipe is what wakes it.
  if (thread_.joinable()) {
    (void)!::write(wake_[1], "x", 1);
    thread_.join();
  }
  for (int fd : {fd_, wake_[0], wake_[1]}) {
    if (fd >= 0) ::close(fd);
  }
  ::unlink(path_.c_str());
}

std::vector<std::string> FakePowerHelper::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakePowerHelper::serve() {
  for (;;) {
    pollfd p[2] = {{fd_, POLLIN, 0}, {wake_[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) continue;
    if (p[1].revents != 0) return;
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    std::string line;
    char buf[512];
    while (line.find('\n') == std::string::npos) {
      ssize_t n = ::read(c, buf, sizeof buf);
      if (n <= 0) break;
      line.append(buf, static_cast<size_t>(n));
    }
    // Keeps the first line only: "a\nb" becomes "a".
    if (auto nl = line.find('\n'); nl != std::string::npos) line.resize(nl);
    {
      // Released before the script runs, so the script may call `Requests`.
      std::lock_guard lock(mu_);
      requests_.push_back(line);
    }
    std::string reply = script_(line);
    for (size_t off = 0; off < reply.size();) {
      ssize_t n = ::send(c, reply.data() + off, reply.size() - off, MSG_NOSIGNAL);
      if (n <= 0) break;
      off += static_cast<size_t>(n);
    }
    ::close(c);
  }
}

}  // namespace vesk::testing
