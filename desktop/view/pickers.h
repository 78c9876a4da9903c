// The file dialogs and the clipboard's file list. Dialogs are modal to their
// window and answer from their `response`: no nested main loop runs. One
// dialog is open at a time: each call that would open another while one is
// open returns false and opens nothing. UI thread only.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

typedef struct _GtkWindow GtkWindow;

namespace vesk::desktop::view {

// Files to attach; "添加文件夹" hands over the selected items (folders
// included) or, with none selected, the shown folder. Empty when cancelled.
bool PickFilesDialog(GtkWindow* owner, std::function<void(std::vector<std::string>)> done);
// One folder, starting in `dir` ("~" is $HOME; $HOME when it is no folder).
bool PickFolderDialog(GtkWindow* owner, std::string dir,
                      std::function<void(std::optional<std::string>)> done);
// Where to save a download: opens in `folder` with `name` filled in and asks
// before an existing file is replaced. None when cancelled.
bool SaveFileDialog(GtkWindow* owner, std::string folder, std::string name,
                    std::function<void(std::optional<std::string>)> done);
// The local paths of the clipboard's file list (`x-special/gnome-copied-files`,
// else `text/uri-list`); `hadList` tells whether either was offered at all.
// A clipboard this process holds (the page's own copy) offers none, nor one
// that another program took over with the files this process put there.
void ClipboardFiles(std::function<void(std::vector<std::string> paths, bool hadList)> done);

// Starts remembering what this process puts on the clipboard; once.
void WatchOwnClipboard();
// A box with the text and "确定", modal to `owner`.
bool ShowRefusal(GtkWindow* owner, const std::string& text);

}  // namespace vesk::desktop::view
