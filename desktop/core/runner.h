// Running the service program: one child in its own process group with the
// given words, standard input from /dev/null, both outputs collected, and the
// group killed when the time-out passes.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

namespace vesk::desktop {

struct CommandResult {
  bool started = false;
  bool timedOut = false;
  uint32_t exitCode = 1;  // 1 also when a signal ended the child
  std::string stdout;
  std::string stderr;
};

// The outputs as one text: stdout, a line feed and stderr when both hold
// something, else whichever does.
std::string CombinedOutput(const CommandResult& r);

// Blocks until the child has ended (or was killed and at most 3 s more have
// passed) and both outputs are read to their ends. An empty program gives
// the initial record. The arguments reach the child exactly as given.
CommandResult RunVeskCommand(const std::string& program, const std::vector<std::string>& args,
                             std::chrono::milliseconds timeout);

}  // namespace vesk::desktop
