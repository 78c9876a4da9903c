// A made-up computer for the file service's tests: a temporary tree with the
// user's home and the data home inside it, and the variables that move an
// agent's or the service's files cleared, so the real user's folders play no
// part.
#pragma once

#include <filesystem>
#include <string>

#include "files/files.h"
#include "testkit/testkit.h"

namespace vesk::files::testing {

class Tree {
 public:
  Tree()
      : root(std::filesystem::canonical(tmp.path()).string()), home(root + "/home/u"), data(root + "/data"),
        ws(home + "/code/app") {
    env.Set("HOME", home.c_str());
    env.Set("VESK_HOME", data.c_str());
    for (const char* v : {"VESK_CODEBUDDY_AUTH_FILE", "VESK_PROJECTS", "VESK_SESSIONS", "VESK_STORE", "VESK_INDEX",
                          "VESK_CLAUDE_JSON", "CLAUDE_CONFIG_DIR", "VESK_AGY_HOME", "VESK_AGY_IMPORTED_HOME",
                          "VESK_AGY_DESKTOP_HOME", "CODEX_HOME", "CODEBUDDY_HOME", "VESK_CODEBUDDY_HOME",
                          "WORKBUDDY_HOME", "VESK_WORKBUDDY_HOME", "XDG_DATA_HOME", "XDG_CONFIG_HOME", "TMPDIR"})
      env.Set(v, nullptr);
    std::filesystem::create_directories(ws);
    std::filesystem::create_directories(data);
  }

  // Writes a file below the tree's root; its path.
  std::string Write(const std::string& rel, std::string_view content) const { return tmp.Write(Rel(rel), content); }
  std::string Dir(const std::string& rel) const {
    std::filesystem::create_directories(root + "/" + Rel(rel));
    return root + "/" + Rel(rel);
  }
  void Link(const std::string& target, const std::string& rel) const {
    std::filesystem::create_directories(std::filesystem::path(root + "/" + Rel(rel)).parent_path());
    std::filesystem::create_symlink(target, root + "/" + Rel(rel));
  }

  testkit::TempDir tmp;
  testkit::ScopedEnv env;
  const std::string root, home, data, ws;

 private:
  // "~/" stands for the home below the root.
  static std::string Rel(const std::string& rel) { return rel.starts_with("~/") ? "home/u/" + rel.substr(2) : rel; }
};

}  // namespace vesk::files::testing
