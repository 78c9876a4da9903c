// Test hooks of the executable search. Not for production code.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>

namespace vesk::clikit {

// Replaces the clock of the `BinCache` answer's 10-second life; an empty
// function restores the steady clock.
void SetNowForTesting(std::function<std::chrono::steady_clock::time_point()> hook);

// Waits until no background npm probe runs: they read the environment, which
// a test must not change under them.
void WaitNPMProbesForTesting();
// How many background npm probes run now.
size_t NPMProbesRunningForTesting();

}  // namespace vesk::clikit
