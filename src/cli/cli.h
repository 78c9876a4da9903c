// The command-line client: the client words of `vesk` as thin front ends
// that ask the local service over the admin socket and print its answers.
// Results go to standard output; errors and change confirmations to standard
// error; exit code 0 is success and 1 failure unless a word defines more.
#pragma once

#include <span>
#include <string>
#include <string_view>

namespace vesk::cli {

// Runs one client word with the words after it; returns the exit code. An
// error's text is printed on standard error with a line break (code 1).
int Run(std::string_view word, std::span<const std::string> args);

// `vesk hook`: passes Claude Code's hook event on standard input to the
// service; always 0, prints nothing.
int Hook();

// The relay lines of `vesk status` (without the administrator's lines); a
// failure's text goes to standard output.
void RelayStatus();

// The models hint after the help text (`detailed`: the table of `new --help`).
// Asks the local service for at most 0.25 s.
void PrintModelHelp(bool detailed);

}  // namespace vesk::cli
