// The shell's windows: the frameless main window with its start-up screen
// and page, the popouts the page opens, and the tray icon with its menu and
// prompts. UI thread only; workers hand results back through `PostToWindow`.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "core/commands.h"
#include "core/theme.h"

typedef struct _GtkApplication GtkApplication;

namespace vesk::desktop::app {

class MainWindow {
 public:
  MainWindow(GtkApplication* app, std::string exeDir);
  ~MainWindow();
  MainWindow(const MainWindow&) = delete;
  MainWindow& operator=(const MainWindow&) = delete;

  // Makes and shows the window, the tray icon, and starts the first setup.
  void Create();
  // Shows, restores and raises the window.
  void Activate();
  // The whole quit: popouts closed (their placement kept), presence off.
  void Quit();

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::desktop::app
