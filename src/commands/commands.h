// Slash commands for the composer and the records in which every provider
// reports commands and model choices.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace vesk::commands {

// One choice of a command or of a model list.
struct Option {
  std::string value;  // what is sent or stored
  std::string label;  // what is shown
  std::string provider;
  std::string quotaProvider;
  std::vector<std::string> efforts;
  bool fixed = false;
  bool hidden = false;
  bool fast = false;
  std::string cost;

  bool operator==(const Option&) const = default;
};

// One slash command, without its slash.
struct Command {
  std::string name;
  std::string hint;
  std::string arg;
  std::string title;
  bool scale = false;
  bool run = false;
  std::vector<Option> options;

  bool operator==(const Command&) const = default;
};

// JSON records with the members' omission rules.
[[nodiscard]] Result<std::string> MarshalOption(const Option& o);
[[nodiscard]] Result<std::string> MarshalCommand(const Command& c);
[[nodiscard]] Result<std::string> MarshalCommands(const std::vector<Command>& list);

// The five built-in commands: model, effort, compact, clear, rename.
const std::vector<Command>& BuiltIn();

// Claude Code's configuration folder of the user: `VESK_CLAUDE`, else
// `CLAUDE_CONFIG_DIR`, else `~/.claude`.
std::string ClaudeDir();

// The slash commands of a session in `workspace` (empty: built-in and user
// commands only), rebuilt at most once per 30 seconds per workspace.
std::vector<Command> For(std::string_view workspace);

// A copy in which the options of "model" take their labels from the model
// names recorded from status lines (oldest first).
std::vector<Command> WithModelNames(const std::vector<Command>& list,
                                    const std::vector<std::string>& names);

// The cache behind `For`, with its clock and folders injectable for tests.
// Thread-safe: the mutex is held only to look up and store an entry, never
// while the folders are scanned.
class Catalog {
 public:
  using Clock = std::function<std::chrono::steady_clock::time_point()>;
  using Dir = std::function<std::string()>;

  explicit Catalog(Clock clock = {}, Dir userDir = {});
  Catalog(const Catalog&) = delete;
  Catalog& operator=(const Catalog&) = delete;

  std::vector<Command> For(std::string_view workspace);

 private:
  struct Cached {
    std::chrono::steady_clock::time_point at;
    std::vector<Command> list;
  };

  const Clock clock_;
  const Dir userDir_;
  std::mutex mu_;
  std::map<std::string, Cached, std::less<>> cache_;  // guarded by mu_
};

// The front matter of a Markdown file: "name", "description" and "argument-hint" only.
struct FrontMatter {
  bool read = false;  // the file could be read
  std::map<std::string, std::string> fields;
};
FrontMatter ReadFrontMatter(const std::string& path);
FrontMatter ParseFrontMatter(std::string_view text);

// The first sentence of a description, cut to fewer than 48 UTF-16 units
// with "…" when longer.
std::string Brief(std::string_view description);

}  // namespace vesk::commands
