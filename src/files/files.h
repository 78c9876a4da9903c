// The file service's checks that the agent providers share: what kind of
// picture a file holds, and which folders sessions may use.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace vesk::files {

// The picture type of `bytes`: by their signature (PNG, JPEG, GIF, WebP),
// else by the extension of `name` (".gif", ".jpg", ".jpeg", ".png", ".webp",
// any case); empty when neither fits.
std::string DetectImageMIME(std::string_view bytes, std::string_view name);

// Whether sessions may use `folder`: an absolute path whose real path lies
// under the user's home (or one of `roots`, the granted folders) at least
// three levels below the file system root, is not the home itself, and is
// neither a system folder nor a private folder of the user or an agent
// (~/Library, ~/.ssh, ~/.claude, ...).
bool eligible(std::string_view folder, const std::vector<std::string>& roots = {});

}  // namespace vesk::files
