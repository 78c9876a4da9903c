#include "support/e2e_util.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk::e2e {

int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  socklen_t len = sizeof addr;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  ::close(fd);
  return ntohs(addr.sin_port);
}

int UseFreePorts(const std::string& home) {
  const int port = FreePort();
  testkit::WriteAll(home + "/config.json",
                    fmt::format("{{\"port\": {}, \"tlsPort\": {}, \"tlsHost\": \"127.0.0.1\"}}\n",
                                port, FreePort()));
  return port;
}

std::string UseOwnRuntimeDir(VeskCli& cli) {
  std::string run = cli.Root() + "/run";
  std::filesystem::create_directories(run);
  ::chmod(run.c_str(), 0700);
  cli.SetEnv("XDG_RUNTIME_DIR", run);
  return run;
}

bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return pred();
}

}  // namespace vesk::e2e
