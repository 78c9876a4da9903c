// The aiortc device script (p2p_device.py) as a child with its standard
// input and output piped: it prints one JSON line per step and reads the
// answer as {"answer": sdp} on one line.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <string_view>

#include "jsx/jsx.h"

namespace vesk::testsupport {

class P2PDevice {
 public:
  P2PDevice(const std::string& script, const std::string& mode = "") {
    int in[2], out[2];
    if (pipe2(in, O_CLOEXEC) != 0 || pipe2(out, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      execl("/usr/bin/python3", "python3", script.c_str(), mode.empty() ? nullptr : mode.c_str(), nullptr);
      _exit(127);
    }
    ::close(in[0]);
    ::close(out[1]);
    to_ = in[1];
    from_ = out[0];
  }
  ~P2PDevice() {
    Kill();
    if (to_ >= 0) ::close(to_);
    if (from_ >= 0) ::close(from_);
  }
  P2PDevice(const P2PDevice&) = delete;
  P2PDevice& operator=(const P2PDevice&) = delete;

  // Gone at once, as a device that lost its network.
  void Kill() {
    if (pid_ <= 0) return;
    kill(pid_, SIGKILL);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  bool send(const std::string& line) { return write(to_, line.data(), line.size()) == ssize_t(line.size()); }
  // The next JSON line, or an absent value after `timeoutMs`.
  jsx::Value next(int timeoutMs = 30000) {
    while (true) {
      if (size_t nl = buf_.find('\n'); nl != std::string::npos) {
        std::string line = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        auto v = jsx::Decode(line);
        return v ? *v : jsx::Value();
      }
      if (from_ < 0) return {};
      pollfd p{from_, POLLIN, 0};
      if (poll(&p, 1, timeoutMs) <= 0) return {};
      char chunk[65536];
      ssize_t n = read(from_, chunk, sizeof chunk);
      if (n <= 0) return {};
      buf_.append(chunk, static_cast<size_t>(n));
    }
  }

 private:
  pid_t pid_ = -1;
  int to_ = -1, from_ = -1;
  std::string buf_;
};

}  // namespace vesk::testsupport
