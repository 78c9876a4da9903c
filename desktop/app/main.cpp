// `Vesk`: the desktop shell. One runs per session; a second start activates
// the first and exits 0. Without a session bus it cannot tell and exits 1.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "app/main_window.h"
#include "core/env.h"

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkApplication* app = gtk_application_new("app.vesk.Desktop", G_APPLICATION_DEFAULT_FLAGS);
  GError* err = nullptr;
  if (!g_application_register(G_APPLICATION(app), nullptr, &err) ||
      !g_application_get_dbus_connection(G_APPLICATION(app))) {
    std::fprintf(stderr, "Vesk：无法连接会话总线：%s\n", err ? err->message : "没有会话总线");
    if (err) g_error_free(err);
    g_object_unref(app);
    return 1;
  }
  if (g_application_get_is_remote(G_APPLICATION(app))) {
    // Running a remote instance only activates the first one.
    int rc = g_application_run(G_APPLICATION(app), 0, nullptr);
    g_object_unref(app);
    return rc;
  }
  std::unique_ptr<vesk::desktop::app::MainWindow> main;
  g_signal_connect(app, "activate", G_CALLBACK(+[](GtkApplication* a, gpointer p) {
                     auto& w = *static_cast<std::unique_ptr<vesk::desktop::app::MainWindow>*>(p);
                     if (w) return w->Activate();
                     w = std::make_unique<vesk::desktop::app::MainWindow>(a, vesk::desktop::ExeDirectory());
                     w->Create();
                   }),
                   &main);
  // The end of the session runs the whole quit.
  g_unix_signal_add(SIGTERM, +[](gpointer p) -> gboolean {
    auto& w = *static_cast<std::unique_ptr<vesk::desktop::app::MainWindow>*>(p);
    if (w) w->Quit();
    return G_SOURCE_REMOVE;
  }, &main);
  g_application_hold(G_APPLICATION(app));
  int rc = g_application_run(G_APPLICATION(app), 0, nullptr);
  main.reset();
  g_object_unref(app);
  return rc;
}
