// Where the view's downloads go, as plain rules and file steps beside the
// GTK code: the file name a download gets and its move into place. An
// existing file is replaced only when the user chose it in the save dialog;
// otherwise a free numbered name is taken.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace vesk::desktop::view {

// The last component of the suggested name without control characters and
// surrounding blanks, shortened (its extension kept) to leave room for a
// number under the file system's limit; "download" when nothing usable is left.
std::string DownloadFileName(std::string_view suggested);
// "name (n).ext" (n from 1; the name itself for 0); a leading dot is no
// extension.
std::string NumberedName(std::string_view name, int n);
// The first of `name`, "name (1)", ... that does not exist in `folder`.
std::string FreeName(const std::string& folder, std::string_view name);
// The XDG download folder, else the home folder; made when missing.
std::string DownloadFolder();

// A new empty hidden file beside `target`, created exclusively, that the
// download is written into; none when it cannot be made.
std::optional<std::string> ReservePartFile(const std::string& target);
// Moves the finished part file to `target`. With `replace` (the user chose
// an existing file) it takes that file's place; otherwise it goes under the
// first free numbered name beside it and never over an existing file. The
// final path, or none (the part file is then removed).
std::optional<std::string> PlaceDownload(const std::string& part, const std::string& target, bool replace);

}  // namespace vesk::desktop::view
