/*
 * Prepares ports and a runtime folder for a test's service, and polls for conditions that come
 * true outside the calling thread.
 */
#include "support/e2e_util.h"

#include <sys/stat.h>

#include <filesystem>
#include <thread>

#include <fmt/format.h>

#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk::e2e {

int UseFreePorts(const std::string& home) {
  const int port = testkit::FreePort();
  testkit::WriteAll(home + "/config.json",
                    fmt::format("{{\"port\": {}, \"tlsPort\": {}, \"tlsHost\": \"127.0.0.1\"}}\n",
                                port, testkit::FreePort()));
  return port;
}

std::string UseOwnRuntimeDir(VeskCli& cli) {
  std::string run = cli.Root() + "/run";
  // The new folder's mode depends on the umask, so it is narrowed before its path is handed to the
  // CLI.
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
  // One last look, for a condition that came true during the final sleep; a zero limit still asks
  // once.
  return pred();
}

}  // namespace vesk::e2e
