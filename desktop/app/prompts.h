// The tray menu and the prompts after a pairing copy or an update check,
// free of GTK: which items show and which box (if any) follows a result.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "core/commands.h"

namespace vesk::desktop::app {

enum class TrayCommand { kVersion = 2000, kShow = 2001, kCopyPairing = 2002, kCheckUpdate = 2003,
                         kOpenData = 2004, kQuit = 2005, kSeparator = 0 };
struct TrayItem {
  TrayCommand command;
  std::string label;
  bool enabled = true;
};
std::vector<TrayItem> TrayMenu(bool remote);

enum class BoxIcon { kInfo, kWarning };
struct Box {
  std::string caption;
  std::string text;
  BoxIcon icon = BoxIcon::kInfo;
  bool yesNo = false;
};

// After the pairing copy: the text on the clipboard worked or not.
Box PairingCopyBox(const PairResult& result, bool copied);

// After an update check: the page's own flow (no box), or a box.
struct UpdatePrompt {
  bool pageFlow = false;    // show the window and call the page 1.5 s later
  std::optional<Box> box;   // with yesNo: "是" installs `version`
  std::string version;
};
UpdatePrompt PromptForUpdate(const UpdateCheckResult& result, bool remote, bool hasPage);
Box UpdateFailureBox(const std::string& error);

}  // namespace vesk::desktop::app
