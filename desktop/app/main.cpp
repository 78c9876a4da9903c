// `Vesk`: the desktop shell. One runs per session; a second start activates
// the first and exits 0. Without a session bus it cannot tell and exits 1.
#include <glib-unix.h>
#include <gtk/gtk.h>

#include <csignal>
#include <cstdio>
#include <memory>

#include "app/main_window.h"
#include "core/env.h"

namespace {

// Whether a session manager that programs register with is there; asking one
// that is not prints a warning at every start.
bool SessionManagerPresent() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(bus, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                            "org.freedesktop.DBus", "NameHasOwner",
                                            g_variant_new("(s)", "org.gnome.SessionManager"), G_VARIANT_TYPE("(b)"),
                                            G_DBUS_CALL_FLAGS_NONE, 2000, nullptr, nullptr);
  gboolean has = FALSE;
  if (r) {
    g_variant_get(r, "(b)", &has);
    g_variant_unref(r);
  }
  g_object_unref(bus);
  return has;
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  GtkApplication* app = gtk_application_new("app.vesk.Desktop", G_APPLICATION_DEFAULT_FLAGS);
  // The end of the session then stops the program through the session manager.
  if (SessionManagerPresent()) g_object_set(app, "register-session", TRUE, nullptr);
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
  // A stop from the session manager ends the loop by itself: the rest of the
  // quit (the presence notice above all) still runs.
  if (main) main->Quit();
  main.reset();
  g_object_unref(app);
  return rc;
}
