/*
 * Builds the tray menu and turns pairing, update-check and install results into a message box, or
 * into a request for the page's own update flow. The functions keep no state and show nothing
 * themselves.
 */
#include "app/prompts.h"

#include "core/env.h"

namespace vesk::desktop::app {

std::vector<TrayItem> TrayMenu(bool remote) {
  std::vector<TrayItem> items = {
      {TrayCommand::kVersion, "Vesk v" + AppVersion(), false},
      {TrayCommand::kSeparator, ""},
      {TrayCommand::kShow, "显示 Vesk"},
      {TrayCommand::kSeparator, ""},
  };
  if (!remote) items.push_back({TrayCommand::kCopyPairing, "复制配对信息"});
  items.push_back({TrayCommand::kCheckUpdate, "检查更新…"});
  items.push_back({TrayCommand::kOpenData, "打开数据目录"});
  items.push_back({TrayCommand::kSeparator, ""});
  items.push_back({TrayCommand::kQuit, "退出 Vesk"});
  return items;
}

Box PairingCopyBox(const PairResult& r, bool copied) {
  if (r.ok && copied) return {"Vesk", "已复制配对信息到剪贴板，10 分钟内有效。", BoxIcon::kInfo};
  // A result that was fetched but not copied has its error ignored, so it gets the same default
  // text as a failure without a message.
  std::string text = r.ok ? "" : r.error;
  if (text.empty()) text = "无法获取配对信息，请先在设置中开通远程服务";
  return {"无法复制配对信息", text, BoxIcon::kWarning};
}

UpdatePrompt PromptForUpdate(const UpdateCheckResult& r, bool remote, bool hasPage) {
  UpdatePrompt p;
  if (r.hasUpdate) {
    // `box` stays empty on this path. Remote mode, an installable update or a missing page each
    // lead to the yes/no box instead.
    if (!remote && !r.canInstall && hasPage) {
      p.pageFlow = true;
      return p;
    }
    p.box = Box{"发现新版本", r.message, BoxIcon::kInfo, true};
    p.version = r.latest;
    return p;
  }
  p.box = r.ok ? Box{"已是最新版本", r.message, BoxIcon::kInfo} : Box{"无法检查更新", r.message, BoxIcon::kWarning};
  return p;
}

Box UpdateFailureBox(const std::string& error) {
  return {"更新失败", error.empty() ? "更新安装失败，请稍后重试" : error, BoxIcon::kWarning};
}

}  // namespace vesk::desktop::app
