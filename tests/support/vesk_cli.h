// Running the real `vesk` binary from end-to-end tests, each test with a data
// home of its own.
//
//   #include "support/vesk_cli.h"
//   e2e::VeskCli cli;                       // a fresh VESK_HOME
//   auto r = cli.Run({"help"});             // argv after the program
//   ASSERT_TRUE(r) << r.error().message;    // start failure or deadline
//   EXPECT_EQ(r->code, 0);
//   EXPECT_EQ(r->out, "...");
#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "testkit/testkit.h"

namespace vesk::e2e {

// The path of the `vesk` binary under test (set by the build).
const std::string& VeskBinary();

// What one run printed and how it ended.
struct CliResult {
  std::string out;  // standard output
  std::string err;  // standard error
  int code = -1;    // exit status; -1 when a signal ended it
  int signal = 0;   // that signal, else 0
};

struct CliRun {
  std::string input;  // bytes on standard input (then closed)
  std::vector<std::pair<std::string, std::string>> env;  // added for this run only
  std::string dir;    // working folder; empty: the temporary root
  std::chrono::milliseconds timeout{30000};
};

// A temporary folder holding the data home (`VESK_HOME`, created empty) and
// room for fake user files; removed with everything in it on destruction.
// Runs get this process's environment without any VESK_* variable, plus
// `VESK_HOME`, `VESK_NO_BROWSER=1`, `VESK_INDEX` in the temporary folder and
// what `SetEnv` and `CliRun::env` add.
class VeskCli {
 public:
  VeskCli();
  ~VeskCli();
  VeskCli(const VeskCli&) = delete;
  VeskCli& operator=(const VeskCli&) = delete;

  const std::string& Root() const { return root_.path(); }  // the temporary folder
  const std::string& Home() const { return home_; }  // VESK_HOME, inside Root()

  // Adds or replaces a variable for every later run.
  void SetEnv(std::string key, std::string value);

  // Runs `vesk` with `args`; fails only when it cannot start or passes the
  // deadline (the group is then killed), never for a non-zero exit.
  [[nodiscard]] Result<CliResult> Run(const std::vector<std::string>& args, const CliRun& opts = {}) const;

 private:
  testkit::TempDir root_;
  std::string home_;
  std::vector<std::pair<std::string, std::string>> env_;
};

}  // namespace vesk::e2e
