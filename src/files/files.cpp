// What kind of picture a file holds, for the attachments of every agent.
#include "files/files.h"

#include "base/strings.h"

namespace vesk::files {

std::string DetectImageMIME(std::string_view b, std::string_view name) {
  if (b.starts_with("\x89PNG\r\n\x1a\n")) return "image/png";
  if (b.starts_with("\xFF\xD8\xFF")) return "image/jpeg";
  if (b.starts_with("GIF87a") || b.starts_with("GIF89a")) return "image/gif";
  if (b.size() >= 14 && b.starts_with("RIFF") && b.substr(8, 6) == "WEBPVP") return "image/webp";
  const std::string e = ext(name);
  if (e == ".gif") return "image/gif";
  if (e == ".jpg" || e == ".jpeg") return "image/jpeg";
  if (e == ".png") return "image/png";
  if (e == ".webp") return "image/webp";
  return {};
}

}  // namespace vesk::files
