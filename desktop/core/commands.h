// What the shell asks of the local service, each one run of `vesk` with
// fixed `_app` words (or the plain `update`), its time-out, and the reading
// of the JSON object it prints as its last non-empty line.
#pragma once

#include <string>
#include <string_view>

namespace vesk::desktop {

struct SetupResult {
  bool ok = false;
  bool remote = false;
  std::string url;
  std::string error;
};

struct CodeResult {
  bool ok = false;
  std::string text;  // the pairing code when ok, else the error text
};

struct PairResult {
  bool ok = false;
  std::string info;
  std::string qr;  // an image URL
  std::string name;
  double expires = 0;  // Unix time in ms as the service sent it
  std::string error;
};

struct InstallResult {
  bool ok = false;
  std::string error;
};

struct UpdateCheckResult {
  bool hasUpdate = false;
  bool ok = false;
  bool canInstall = false;
  std::string latest;
  std::string message;
};

// Every command finds `vesk` beside the shell (`ServicePathIn` of the
// shell's folder) and reads `vesk.json` there; the forms without a folder
// use `ExeDirectory()`. Each blocks for up to its time-out plus about 3 s.
SetupResult RunAppSetup(bool takeOver, std::string_view exeDir);
SetupResult RunAppSetup(bool takeOver);
CodeResult RunAppCode(std::string_view exeDir);
CodeResult RunAppCode();
PairResult RunAppPair(bool copy, std::string_view exeDir);
PairResult RunAppPair(bool copy);
void ReportPresenceOff(std::string_view exeDir);
void ReportPresenceOff();
UpdateCheckResult CheckForUpdate(bool remoteMode, std::string_view exeDir);
UpdateCheckResult CheckForUpdate(bool remoteMode);
UpdateCheckResult RunAppUpdateCheck(const std::string& program, std::string_view exeDir);
InstallResult RunAppUpdateInstall(std::string_view version, std::string_view exeDir);
InstallResult RunAppUpdateInstall(std::string_view version);

// The update site: `vesk.json`'s "domain" in the folder (trimmed), else the
// default site domain; "https://" is put in front unless it begins with
// "http://" or "https://". Read anew at every call.
std::string ServiceDomain(std::string_view exeDir);
std::string ServiceDomain();

// The last line that is not empty after trimming, trimmed.
std::string LastNonEmptyLine(std::string_view text);

}  // namespace vesk::desktop
