// What every area of the service names: the entries, where the service
// listens, its log, and the parts of the service object's state (each area
// of the service owns one; `CorePart` is all of them).
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"

namespace vesk::server {

// The program's version text, sent as `X-Vesk-Version` on the loopback entry
// and the admin socket (never on the TLS entry).
inline constexpr std::string_view kVersion = VESK_VERSION;  // set by the build

// Which entry a request came through; the numbers are part of the contract.
enum class Entry { kLocal = 0, kRemote = 1, kAdmin = 2 };

// Where `Run` listens. The defaults take the configuration; tests pass port 0
// for a free port and read the bound one back through `Port`/`TLSPort`.
struct ListenOptions {
  int port = -1;          // -1: `Port` of the configuration
  int tlsPort = -1;       // -1: `TLSPort` of the configuration
  std::string tlsHost;    // empty: `TLSHost` of the configuration
  bool adminSocket = true;  // false: run without the admin entry
  bool builtinProviders = true;  // false: register no provider (tests add their own)
};

// One line to the service log (standard output) and the doctor's buffer; it
// is the base `Log`, with the service's sink installed by `InstallLogSink`.
using vesk::Log;
using vesk::Logf;

struct CorePart;
struct StatePart;
struct GroupPart;
struct FilesPart;
struct InputPart;
struct SessionsPart;
struct SearchPart;
struct AgentsPart;

}  // namespace vesk::server
