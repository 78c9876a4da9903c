// Test hooks of the agent environment. Not for production code.
#pragma once

#include <chrono>

namespace vesk::subenv {

// Forgets the login environment, so that the next `Build` that uses it reads
// the login shell again, within `deadline`.
void ResetLoginEnvForTesting(std::chrono::milliseconds deadline = std::chrono::milliseconds(5000));

}  // namespace vesk::subenv
