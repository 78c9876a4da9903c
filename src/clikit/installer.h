// Installing one agent's command-line program from its check card: npm,
// Homebrew or the vendor's install script, run in the background with the
// agent environment, with a small progress record for the web app.
//
//   clikit::Installer inst(spec, {.OnChange = poke, .Log = log});
//   inst.Start();        // returns at once; the run goes on in the background
//   inst.State().ToJSON();
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "clikit/find.h"
#include "clikit/npmenv.h"
#include "jsx/jsx.h"

namespace vesk::clikit {

struct InstallSpec {
  std::string DisplayName;  // "Codex CLI"
  std::string BinName;      // "codex"
  std::string NPMPackage;   // empty: npm is not offered
  std::string BrewCask;     // empty: Homebrew is not offered
  std::string ScriptURL;    // empty: no vendor script
  // The one host the vendor script may come from; empty: the host of
  // `ScriptURL` as the provider set it.
  std::string ScriptHost;
  std::function<std::vector<std::string>(const std::string& home)> ScriptExtraBinDirs;
  std::string NoManagerError;  // empty: the default message
  BinSpec Spec;
  BinCache* Cache = nullptr;  // may be null
};

struct InstallResultOutput {
  std::string Output;
  Status Err;
};

struct InstallOptions {
  std::function<std::string()> FindBin;
  std::function<std::string(std::string_view tool)> LookTool;
  // Replaces running a command (no output lines are streamed then).
  std::function<InstallResultOutput(const RunContext&, const std::vector<std::string>& argv,
                                    const std::vector<std::string>& env)>
      RunCommand;
  std::function<void()> OnChange;
  std::function<void()> OnInstalled;
  std::function<void(std::string_view line)> Log;
  std::chrono::milliseconds Timeout{0};  // 0 or less: 300 s
  std::string GOOS;                      // empty: kHostOS
  std::function<int64_t()> Now;          // Unix ms; empty: the system clock
  DetectSystemProxyFunc DetectSystemProxy;
  CanDialProxyFunc CanDialProxy;
  // Retry a failed npm install once on the mirror registry (a user setting).
  bool MirrorFallback = false;
  // When set, asked at each install instead of `MirrorFallback`, so that a
  // changed setting counts from the next install on.
  std::function<bool()> MirrorFallbackNow;
  std::string MirrorRegistry;
  // Where the vendor script is saved before it runs; empty: the system's
  // temporary folder.
  std::string ScriptDir;
};

struct InstallState {
  std::string Phase = "idle";  // "idle", "working", "done", "failed"
  std::string Method, Step, Detail;
  double Progress = 0;
  int64_t StartedAt = 0;
  std::string Error;
  int64_t UpdatedAt = 0;

  jsx::ObjectPtr ToJSON() const;
};

class Installer {
 public:
  Installer(InstallSpec spec, InstallOptions opts);
  ~Installer();
  Installer(const Installer&) = delete;
  Installer& operator=(const Installer&) = delete;

  InstallState State() const;
  std::string FindBin() const;
  InstallState Start();
  void ResetInstalled();

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

std::unique_ptr<Installer> NewInstaller(InstallSpec spec, InstallOptions opts);

[[nodiscard]] Status ValidateNPMPackage(std::string_view name);
[[nodiscard]] Status ValidateBrewFormula(std::string_view name);
// An https address without user, query or fragment, on `allowedHost`
// exactly (ASCII case ignored) when that is not empty.
[[nodiscard]] Status ValidateScriptURL(std::string_view url, std::string_view allowedHost = {});

}  // namespace vesk::clikit
