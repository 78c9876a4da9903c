// How desktop control reaches its native helper: a dialer that opens a new
// connection to the helper's socket, a launcher that starts the helper, and
// what ends it. This system ships no helper: without one the two stand-ins
// fail at once with `kUnsupportedText`. An isolated data home may name a
// helper program in `VESK_COMPUTER_HELPER` (the tests' fake helper).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "computer/scope.h"
#include "osutil/unique_fd.h"

namespace vesk::computer {

// Why desktop control is not available here.
inline constexpr std::string_view kUnsupportedText = "Linux 暂不支持电脑控制，请使用远程浏览器";

// A new connection to the helper, within `scope`'s deadline.
using HelperDialer = std::function<Result<osutil::UniqueFd>(const Scope& scope, const std::string& home)>;
// Starts the helper; returns once a dial is expected to succeed.
using HelperLauncher = std::function<vesk::Status(const Scope& scope, const std::string& home)>;

struct NativeHelper {
  HelperDialer dial;      // empty: `dialNativeSocket`, and desktop control is unsupported
  HelperLauncher launch;  // empty: `launchNativeHelper`
  std::function<void()> stop;  // ends what `launch` started; run once at shutdown (may be empty)
};

// The stand-ins of a system without a helper: both fail with
// `kUnsupportedText` (`Code::kUnsupported`) and do nothing else.
[[nodiscard]] Result<osutil::UniqueFd> dialNativeSocket(const Scope& scope, const std::string& home);
[[nodiscard]] vesk::Status launchNativeHelper(const Scope& scope, const std::string& home);

// The helper's socket in a data home: "<home>/computer-helper.sock".
std::string HelperSocketPath(std::string_view home);

// The helper program at `program`: dials its socket in the data home
// (refusing a listener of another user) and launches it with two
// arguments, the socket path and the data home, in a process group of its
// own that `stop` kills. A launch returns once the socket exists, fails when
// the program exits first or the socket is not there within 1.5 s.
NativeHelper HelperProgram(std::string program);

// `HelperProgram` of `VESK_COMPUTER_HELPER` in an isolated data home; none
// when the variable is empty or the home is the default one.
std::optional<NativeHelper> NativeHelperFromEnvironment();

}  // namespace vesk::computer
