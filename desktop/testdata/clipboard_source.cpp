// Holds the clipboard with the given targets (`clipboard_source TARGET VALUE
// ...`) until it is killed, as another program would; prints "ready" once
// it owns it.
#include <gtk/gtk.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

std::vector<std::pair<std::string, std::string>> gTargets;

void OnGet(GtkClipboard*, GtkSelectionData* data, guint info, gpointer) {
  const std::string& v = gTargets[info].second;
  gtk_selection_data_set(data, gtk_selection_data_get_target(data), 8, reinterpret_cast<const guchar*>(v.data()),
                         static_cast<gint>(v.size()));
}

}  // namespace

int main(int argc, char** argv) {
  gtk_init(&argc, &argv);
  for (int i = 1; i + 1 < argc; i += 2) gTargets.emplace_back(argv[i], argv[i + 1]);
  std::vector<GtkTargetEntry> entries;
  for (size_t i = 0; i < gTargets.size(); ++i)
    entries.push_back({const_cast<gchar*>(gTargets[i].first.c_str()), 0, static_cast<guint>(i)});
  if (!gtk_clipboard_set_with_data(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), entries.data(),
                                   static_cast<guint>(entries.size()), OnGet, nullptr, nullptr))
    return 1;
  std::printf("ready\n");
  std::fflush(stdout);
  gtk_main();
  return 0;
}
