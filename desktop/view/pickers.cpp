/*
 * Runs the file dialogs and message boxes one at a time and reads file lists from the clipboard. A
 * dialog call claims one process-wide flag, shows its dialog and returns at once; the response
 * handler later reads the choice, destroys the dialog, runs any callback and releases the flag.
 * Clipboard reads pass one heap request along a chain of GTK callbacks until Finish deletes it and
 * answers. ClipboardFiles compares the result with this process's own last copy, which is recorded
 * only once WatchOwnClipboard has connected its handler.
 */
#include "view/pickers.h"

#include <gtk/gtk.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>

#include "attach/attach.h"
#include "core/env.h"
#include "view/policy.h"

namespace vesk::desktop::view {
namespace {

// GTK's predefined response ids are negative, so a positive value cannot be mistaken for one of
// them.
constexpr int kAddFolderResponse = 1;

// One dialog at a time: a request made while one is open is refused, so a
// page cannot stack dialogs that keep the window from being closed.
bool& DialogOpen() {
  static bool open = false;
  return open;
}
// The flag is cleared only by the response handlers through DialogDone, so a new dialog's handler
// must call it too. `show` runs before this returns, which is why the callers' lambdas may capture
// arguments by reference. On refusal the caller's callback is dropped uncalled, and false is the
// sole answer.
bool TryShow(const std::function<void()>& show) {
  if (DialogOpen()) return false;
  DialogOpen() = true;
  show();
  return true;
}
void DialogDone() { DialogOpen() = false; }

std::vector<std::string> Filenames(GtkFileChooser* chooser) {
  std::vector<std::string> out;
  GSList* list = gtk_file_chooser_get_filenames(chooser);
  for (GSList* l = list; l; l = l->next) {
    if (l->data && *static_cast<char*>(l->data)) out.emplace_back(static_cast<char*>(l->data));
  }
  g_slist_free_full(list, g_free);
  return out;
}

// Local-only keeps the chooser to files that have a path, since the handlers read filenames and
// not URIs.
GtkWidget* NewDialog(GtkWindow* owner, const char* title, GtkFileChooserAction action) {
  GtkWidget* d = gtk_file_chooser_dialog_new(title, owner, action, nullptr, nullptr);
  gtk_window_set_modal(GTK_WINDOW(d), TRUE);
  gtk_file_chooser_set_local_only(GTK_FILE_CHOOSER(d), TRUE);
  gtk_dialog_add_button(GTK_DIALOG(d), "取消", GTK_RESPONSE_CANCEL);
  return d;
}

struct FilesRequest {
  std::function<void(std::vector<std::string>)> done;
};

// Cancelling or closing the dialog matches neither branch, so `done` gets an empty list. For the
// folder button a selection wins: with /a shown and /a/x selected the answer is /a/x, and if
// Filenames gives nothing it is /a.
void OnFilesResponse(GtkDialog* dialog, int response, gpointer data) {
  auto* req = static_cast<FilesRequest*>(data);
  auto* chooser = GTK_FILE_CHOOSER(dialog);
  std::vector<std::string> paths;
  if (response == kAddFolderResponse) {
    paths = Filenames(chooser);
    if (paths.empty()) {
      if (gchar* folder = gtk_file_chooser_get_current_folder(chooser)) {
        if (*folder) paths.emplace_back(folder);
        g_free(folder);
      }
    }
    if (paths.empty()) return;  // nothing to hand over: the dialog stays
  } else if (response == GTK_RESPONSE_ACCEPT) {
    paths = Filenames(chooser);
  }
  // The request is deleted along with the signal closure, which destroying the dialog lets go of,
  // so the callback is moved out first. The flag is released after `done` returns, so a dialog
  // requested inside `done` is refused.
  auto done = std::move(req->done);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (done) done(std::move(paths));
  DialogDone();
}

struct FolderRequest {
  std::function<void(std::optional<std::string>)> done;
};

// The one file or folder an accepted dialog names.
std::optional<std::string> Chosen(GtkFileChooser* chooser, int response) {
  std::optional<std::string> chosen;
  if (response != GTK_RESPONSE_ACCEPT) return chosen;
  if (gchar* f = gtk_file_chooser_get_filename(chooser)) {
    if (*f) chosen = f;
    g_free(f);
  }
  return chosen;
}

void OnFolderResponse(GtkDialog* dialog, int response, gpointer data) {
  auto* req = static_cast<FolderRequest*>(data);
  std::optional<std::string> chosen = Chosen(GTK_FILE_CHOOSER(dialog), response);
  auto done = std::move(req->done);
  gtk_widget_destroy(GTK_WIDGET(dialog));
  if (done) done(std::move(chosen));
  DialogDone();
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// Lives on the heap across the asynchronous reads. Each callback either passes it on to the next
// request or ends it with Finish, never both. `uriList` records that the fallback type was
// offered.
struct ClipboardRequest {
  std::function<void(std::vector<std::string>, bool)> done;
  bool uriList = false;
};

void Finish(ClipboardRequest* req, std::vector<std::string> paths, bool hadList) {
  auto done = std::move(req->done);
  delete req;
  if (done) done(std::move(paths), hadList);
}

// Reports a list as offered even when the read fails or names no local file, because OnTargets saw
// the type.
void OnUriList(GtkClipboard*, GtkSelectionData* data, gpointer p) {
  auto* req = static_cast<ClipboardRequest*>(p);
  std::vector<std::string> uris;
  if (gchar** list = data ? gtk_selection_data_get_uris(data) : nullptr) {
    for (gchar** u = list; *u; ++u) uris.emplace_back(*u);
    g_strfreev(list);
  }
  Finish(req, FilePathsOfUris(uris), true);
}

void OnGnomeCopied(GtkClipboard* clipboard, GtkSelectionData* data, gpointer p) {
  auto* req = static_cast<ClipboardRequest*>(p);
  std::vector<std::string> paths;
  if (data && gtk_selection_data_get_length(data) > 0) {
    std::string text(reinterpret_cast<const char*>(gtk_selection_data_get_data(data)),
                     static_cast<size_t>(gtk_selection_data_get_length(data)));
    paths = FilePathsOfUris(GnomeCopiedUris(text));
  }
  // A list that is unreadable or names no local file falls back to text/uri-list if that was
  // offered too. The return is needed: `req` now belongs to OnUriList, and Finish would free it
  // while that read is pending.
  if (paths.empty() && req->uriList) {
    gtk_clipboard_request_contents(clipboard, gdk_atom_intern_static_string("text/uri-list"), OnUriList, req);
    return;
  }
  Finish(req, std::move(paths), true);
}

// The GNOME type is preferred when both are offered. A count of zero or less skips the loop and
// ends the request with no list.
void OnTargets(GtkClipboard* clipboard, GdkAtom* atoms, gint n, gpointer p) {
  auto* req = static_cast<ClipboardRequest*>(p);
  GdkAtom gnome = gdk_atom_intern_static_string("x-special/gnome-copied-files");
  GdkAtom uriList = gdk_atom_intern_static_string("text/uri-list");
  bool hasGnome = false;
  for (gint i = 0; i < n; ++i) {
    if (atoms[i] == gnome) hasGnome = true;
    if (atoms[i] == uriList) req->uriList = true;
  }
  if (hasGnome) {
    gtk_clipboard_request_contents(clipboard, gnome, OnGnomeCopied, req);
  } else if (req->uriList) {
    gtk_clipboard_request_contents(clipboard, uriList, OnUriList, req);
  } else {
    Finish(req, {}, false);
  }
}

// Whether this process holds the clipboard: then the page (or the shell
// itself) wrote it, and no other program handed files over.
bool OwnsClipboard(GtkClipboard* clipboard) {
  // Content set without an owner object gives null here even when this process holds it, so the
  // window owning the selection is checked next.
  if (gtk_clipboard_get_owner(clipboard)) return true;
  GdkWindow* owner = gdk_selection_owner_get_for_display(gtk_clipboard_get_display(clipboard),
                                                         GDK_SELECTION_CLIPBOARD);
  return owner && gdk_window_get_window_type(owner) != GDK_WINDOW_FOREIGN;
}

// The files this process last put on the clipboard (the page's own copy),
// sorted. A clipboard manager, or GTK's store when the shell exits, takes
// the clipboard with the very same content: that is still the page's.
std::vector<std::string>& OwnCopy() {
  // Allocated once and never destroyed, so a callback that runs during shutdown still finds it.
  static auto* paths = new std::vector<std::string>;
  return *paths;
}
// Dropping repeats as well as ordering lets two lists be compared as sets: b, a, b becomes a, b.
std::vector<std::string> Sorted(std::vector<std::string> paths) {
  std::sort(paths.begin(), paths.end());
  paths.erase(std::unique(paths.begin(), paths.end()), paths.end());
  return paths;
}

void ReadFileList(GtkClipboard* clipboard, std::function<void(std::vector<std::string>, bool)> done) {
  gtk_clipboard_request_targets(clipboard, OnTargets, new ClipboardRequest{std::move(done)});
}

// When another program takes the clipboard OwnCopy stays as it was, since ClipboardFiles needs it
// to recognise the same files under a new owner. A copy without files made by this process reads
// as an empty list and empties OwnCopy.
void OnOwnerChange(GtkClipboard* clipboard, GdkEvent*, gpointer) {
  if (!OwnsClipboard(clipboard)) return;
  ReadFileList(clipboard, [](std::vector<std::string> paths, bool) { OwnCopy() = Sorted(std::move(paths)); });
}

void OnRefusalResponse(GtkDialog* dialog, int, gpointer) {
  gtk_widget_destroy(GTK_WIDGET(dialog));
  DialogDone();
}

}  // namespace

void WatchOwnClipboard() {
  static const gulong watch [[maybe_unused]] =
      g_signal_connect(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), "owner-change", G_CALLBACK(OnOwnerChange), nullptr);
}

bool ShowRefusal(GtkWindow* owner, const std::string& text) {
  return TryShow([owner, &text] {
    GtkWidget* d = gtk_message_dialog_new(owner, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_NONE, "%s",
                                          text.c_str());
    gtk_window_set_title(GTK_WINDOW(d), "Vesk");
    gtk_dialog_add_button(GTK_DIALOG(d), "确定", GTK_RESPONSE_OK);
    g_signal_connect(d, "response", G_CALLBACK(OnRefusalResponse), nullptr);
    gtk_widget_show(d);
  });
}

bool PickFilesDialog(GtkWindow* owner, std::function<void(std::vector<std::string>)> done) {
  return TryShow([owner, &done] {
    GtkWidget* d = NewDialog(owner, "添加文件或文件夹", GTK_FILE_CHOOSER_ACTION_OPEN);
    gtk_dialog_add_button(GTK_DIALOG(d), "添加文件夹", kAddFolderResponse);
    gtk_dialog_add_button(GTK_DIALOG(d), "添加", GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
    gtk_file_chooser_set_select_multiple(GTK_FILE_CHOOSER(d), TRUE);
    g_signal_connect_data(d, "response", G_CALLBACK(OnFilesResponse), new FilesRequest{std::move(done)},
                          [](gpointer p, GClosure*) { delete static_cast<FilesRequest*>(p); },
                          GConnectFlags(0));
    gtk_widget_show(d);
  });
}

bool PickFolderDialog(GtkWindow* owner, std::string dir, std::function<void(std::optional<std::string>)> done) {
  return TryShow([owner, &dir, &done] {
    GtkWidget* d = NewDialog(owner, "选择文件夹", GTK_FILE_CHOOSER_ACTION_SELECT_FOLDER);
    gtk_dialog_add_button(GTK_DIALOG(d), "选择", GTK_RESPONSE_ACCEPT);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_ACCEPT);
    std::string start = attach::ExpandHomePath(TrimSpace(dir));
    if (!IsFolder(start)) {
      const char* home = std::getenv("HOME");
      if (home && *home) start = home;
    }
    if (!start.empty()) gtk_file_chooser_set_current_folder(GTK_FILE_CHOOSER(d), start.c_str());
    g_signal_connect_data(d, "response", G_CALLBACK(OnFolderResponse), new FolderRequest{std::move(done)},
                          [](gpointer p, GClosure*) { delete static_cast<FolderRequest*>(p); },
                          GConnectFlags(0));
    gtk_widget_show(d);
  });
}

bool SaveFileDialog(GtkWindow* owner, std::string folder, std::string name,
                    std::function<void(std::optional<std::string>)> done) {
  return TryShow([owner, &folder, &name, &done] {
    // The desktop's own dialog where a portal serves one (a sandbox).
    GtkFileChooserNative* d =
        gtk_file_chooser_native_new("保存文件", owner, GTK_FILE_CHOOSER_ACTION_SAVE, "保存", "取消");
    auto* chooser = GTK_FILE_CHOOSER(d);
    gtk_native_dialog_set_modal(GTK_NATIVE_DIALOG(d), TRUE);
    gtk_file_chooser_set_local_only(chooser, TRUE);
    gtk_file_chooser_set_do_overwrite_confirmation(chooser, TRUE);
    if (!folder.empty()) gtk_file_chooser_set_current_folder(chooser, folder.c_str());
    gtk_file_chooser_set_current_name(chooser, name.c_str());
    g_signal_connect_data(
        d, "response", G_CALLBACK(+[](GtkNativeDialog* dialog, int response, gpointer data) {
          auto* req = static_cast<FolderRequest*>(data);
          std::optional<std::string> chosen = Chosen(GTK_FILE_CHOOSER(dialog), response);
          // Moved out before the dialog goes, as the request is freed with the handler. The native
          // dialog is no widget: it has its own destroy call, and the reference its constructor
          // returned is dropped separately.
          auto answer = std::move(req->done);
          gtk_native_dialog_destroy(dialog);
          g_object_unref(dialog);
          if (answer) answer(std::move(chosen));
          DialogDone();
        }),
        new FolderRequest{std::move(done)}, [](gpointer p, GClosure*) { delete static_cast<FolderRequest*>(p); },
        GConnectFlags(0));
    gtk_native_dialog_show(GTK_NATIVE_DIALOG(d));
  });
}

// `done` runs before this returns when this process holds the clipboard, and otherwise later from
// a GTK callback, so callers must cope with both.
void ClipboardFiles(std::function<void(std::vector<std::string>, bool)> done) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (OwnsClipboard(clipboard)) {
    if (done) done({}, false);
    return;
  }
  ReadFileList(clipboard, [done = std::move(done)](std::vector<std::string> paths, bool hadList) {
    // An empty result skips the comparison, because it would equal an empty OwnCopy and turn
    // `hadList` off. With OwnCopy at /a, /b, another owner's list of /b, /a is answered as no
    // list.
    if (!paths.empty() && Sorted(paths) == OwnCopy()) {
      paths.clear();
      hadList = false;
    }
    if (done) done(std::move(paths), hadList);
  });
}

}  // namespace vesk::desktop::view

namespace vesk::desktop {

bool SetClipboardText(void*, std::string_view text) {
  GtkClipboard* clipboard = gtk_clipboard_get(GDK_SELECTION_CLIPBOARD);
  if (!clipboard) return false;
  // The length is passed because a string_view need not end in a zero byte.
  gtk_clipboard_set_text(clipboard, text.data(), static_cast<gint>(text.size()));
  // Keeps the text with a clipboard manager after the shell exits.
  gtk_clipboard_store(clipboard);
  return true;
}

}  // namespace vesk::desktop
