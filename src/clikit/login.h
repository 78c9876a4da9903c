// Small helpers several agent providers share: the fast-action line
// tokenizer, the reader that turns a login command's output into lines, and
// copying an agent's login file between homes.
#pragma once

#include <functional>
#include <future>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "osutil/unique_fd.h"

namespace vesk::clikit {

// The words of one fast-action line ("type 5 \"hello world\""), split at
// spaces and tabs with shell-like quoting: inside quotes \Q, \\ and \n are
// escapes; adjacent quoted and plain pieces form one word; "" is an empty
// word; an unclosed quote runs to the end of the line.
std::vector<std::string> SplitFastTokens(std::string_view line);

// The command of one fast-action line: trimmed, without a "- " or "* "
// bullet or a number of up to three digits ("12. "), and without the code
// ticks around it. Empty for a blank line, a code fence ("```") and a "#" or
// "//" comment line, none of which is a command.
std::string_view CleanFastActionLine(std::string_view line);

// Reads `stream` (typically one pipe carrying a login command's standard
// output and error) on two background threads and calls `onLine` with each
// non-empty line, in order, from one thread. A pending line without its line
// end (a prompt, a login address) is delivered after 100 ms of silence
// (scaled by `config::Tick`) and when the stream ends. The returned future is ready once the stream has
// ended and every line has been delivered; the descriptor is closed then.
// End the stream by ending its producer.
std::shared_future<void> StartLoginReader(osutil::UniqueFd stream,
                                          std::function<void(const std::string& line)> onLine);

// Copies `srcDir`/`name` to `dstDir`/`name` (owner-only, 0600, replacing it).
// An empty `srcDir` or a missing source file is no error; the destination
// folder must exist. The bytes read are wiped from memory afterwards.
[[nodiscard]] Status CopyLoginFile(const std::string& srcDir, const std::string& dstDir,
                                   const std::string& name);

}  // namespace vesk::clikit
