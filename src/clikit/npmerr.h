// Turning the output of a failed install or upgrade into one short sentence
// the user can act on, and telling the npm fallback whether a failure came
// from the network or from a proxy. Pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::clikit {

struct InstallErrorAnalysis {
  std::string Code;            // npm error code, upper case ("ECONNREFUSED"), or empty
  std::string RefusedAddr;     // host:port after "ECONNREFUSED", or empty
  std::string Protocol;        // refused protocol, lower case, or empty
  bool ProxyHint = false;
  bool TunnelFailed = false;
  bool NetworkHint = false;
  std::string ContextLine;     // the most telling line, or empty
};

InstallErrorAnalysis AnalyzeInstallError(std::string_view output);
// `lower` is a lower-case line; true for npm's generic filler.
bool IsNPMBoilerplateLine(std::string_view lower);
// The sentence for a recognised failure, or empty.
std::string TranslateInstallError(std::string_view method, const std::vector<std::string>& droppedProxies,
                                  const InstallErrorAnalysis& a);

// `err` is the run's outcome (none for success). Deadline and cancellation
// are never network failures.
bool IsNPMNetworkError(std::string_view output, const Status& err);
bool HasNPMProxyError(std::string_view output);

// The sentence shown for a failed run: the time-out sentence, a translation,
// the context line, the error's message or a fallback; masked and cut to 180
// code points plus "…".
std::string SummarizeErrorWithContext(std::string_view output, const Status& err, std::string_view method,
                                      std::string_view displayName,
                                      const std::vector<std::string>& droppedProxies);

// Cuts `s` to `limit` code points followed by "…" when it is longer.
std::string CutRunes(std::string_view s, size_t limit);

}  // namespace vesk::clikit
