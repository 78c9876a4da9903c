// Helpers the end-to-end tests share beside `VeskCli`: a data home whose
// service listens on free ports, a private runtime folder and a bounded
// wait for a condition.
#pragma once

#include <chrono>
#include <functional>
#include <string>

namespace vesk::e2e {

class VeskCli;

// Makes `home` and writes its config.json so the service listens on free
// loopback ports (TLS on 127.0.0.1); returns the plain port.
int UseFreePorts(const std::string& home);

// Gives every later run of `cli` a runtime folder of its own (`<root>/run`,
// mode 0700) as XDG_RUNTIME_DIR, so its admin socket meets no other test's;
// returns the folder.
std::string UseOwnRuntimeDir(VeskCli& cli);

// Asks `pred` every 50 ms until it holds or `limit` has passed; the last
// answer.
bool Eventually(const std::function<bool()>& pred, std::chrono::milliseconds limit);

}  // namespace vesk::e2e
