// The whole X screen as a PNG (argv[1]), for tests that look at a shell
// window they cannot reach from inside.
#include <gtk/gtk.h>

int main(int argc, char** argv) {
  if (argc < 2 || !gtk_init_check(&argc, &argv)) return 2;
  GdkWindow* root = gdk_get_default_root_window();
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(root, 0, 0, gdk_window_get_width(root), gdk_window_get_height(root));
  if (!pb) return 1;
  bool ok = gdk_pixbuf_save(pb, argv[1], "png", nullptr, nullptr);
  g_object_unref(pb);
  return ok ? 0 : 1;
}
