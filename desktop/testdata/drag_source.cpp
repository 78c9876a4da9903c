// A window that starts a drag of `text/uri-list` (the paths given) or of
// plain text (--text WORDS) when the pointer is pressed in it, for tests that
// drop onto a shell window over XDND.
#include <gtk/gtk.h>

#include <string>
#include <vector>

namespace {

std::vector<std::string> gUris;
std::string gText;

void OnGet(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint info, guint, gpointer) {
  if (info == 1) {
    std::vector<const gchar*> list;
    for (const std::string& u : gUris) list.push_back(u.c_str());
    list.push_back(nullptr);
    gtk_selection_data_set_uris(data, const_cast<gchar**>(list.data()));
  } else {
    gtk_selection_data_set_text(data, gText.c_str(), -1);
  }
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--text" && i + 1 < argc) {
      gText = argv[++i];
    } else {
      gchar* uri = g_filename_to_uri(argv[i], nullptr, nullptr);
      if (uri) gUris.emplace_back(uri);
      g_free(uri);
    }
  }
  GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_decorated(GTK_WINDOW(w), FALSE);
  gtk_window_set_default_size(GTK_WINDOW(w), 100, 100);
  gtk_window_move(GTK_WINDOW(w), 1000, 0);
  GtkWidget* area = gtk_event_box_new();
  gtk_container_add(GTK_CONTAINER(w), area);
  GtkTargetEntry uriTarget{const_cast<gchar*>("text/uri-list"), 0, 1};
  GtkTargetEntry textTarget{const_cast<gchar*>("text/plain;charset=utf-8"), 0, 2};
  GtkTargetEntry* target = gUris.empty() ? &textTarget : &uriTarget;
  gtk_drag_source_set(area, GDK_BUTTON1_MASK, target, 1, static_cast<GdkDragAction>(GDK_ACTION_COPY));
  g_signal_connect(area, "drag-data-get", G_CALLBACK(OnGet), nullptr);
  g_signal_connect(w, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
  gtk_widget_show_all(w);
  gtk_main();
  return 0;
}
