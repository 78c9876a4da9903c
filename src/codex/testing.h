// The scripted app-server in a home of its own, for the codex tests.
#pragma once

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "codex/client.h"
#include "testkit/testkit.h"

namespace vesk::codex::scripted {

namespace fs = std::filesystem;

inline const std::string kFake = VESK_FAKE_CODEX;

// A home with the scripted Codex as the program and its argv log.
struct FakeCodex {
  testkit::TempDir tmp;
  std::string bin = (fs::path(tmp.path()) / "codex").string();
  std::string log = (fs::path(tmp.path()) / "argv.log").string();
  testkit::ScopedEnv env;
  // The child's environment is built once per service, so the fake's
  // settings travel as extra variables.
  std::map<std::string, std::string> extra;

  explicit FakeCodex(const std::string& mode) {
    fs::copy_file(kFake, bin);
    fs::permissions(bin, fs::perms::owner_all);
    env.Set("VESK_CODEX_BIN", bin.c_str());
    env.Set("VESK_CODEX_ARGS", nullptr);
    extra = {{"BROWSER_USE_ACCESS_PIPE_PATH", ""},
             {"CODEX_HOME", tmp.path()},
             {"FAKE_CODEX_LOG", log},
             {"FAKE_CODEX_MODE", mode}};
    ResetBinCache();
  }
  CommandPlan Plan() const { return ResolveCommandPlan(extra).value(); }
  // The argument lists of the runs so far, each as one line of words.
  std::vector<std::string> Runs() const {
    std::vector<std::string> out;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
      auto v = jsx::Decode(line).value();
      std::string words;
      for (const auto& w : *v.AsList()) words += (words.empty() ? "" : " ") + jsx::Str(w);
      out.push_back(words);
    }
    return out;
  }
  CResult<std::unique_ptr<Client>> Start(std::chrono::milliseconds limit = std::chrono::seconds(10)) {
    return Client::Start(agent::Ctx::Background().WithTimeout(limit), "", extra, nullptr, nullptr);
  }
};

}  // namespace vesk::codex::scripted
