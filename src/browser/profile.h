// Browser profiles beside the default one: their ids and names, the errors
// the profile operations answer with, and the branding the browser shows
// (the profile's name and Vesk's colour in its own files).
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "jsx/jsx.h"

namespace vesk::browser {

// The refusals of the profile operations. Each is one fixed text; an error
// that wraps it starts with that text, so `IsProfileError` finds it through
// any wrapping.
enum class ProfileErr {
  kNotFound,        // 404
  kNameExists,      // 409
  kDefault,         // 400: the default profile cannot do that
  kInvalid,         // 400: a bad id or name
  kTooManyRunning,  // 429
  kTooManyProfiles, // 429
};
inline constexpr int kMaxProfiles = 50;
inline constexpr int kMaxRunningBrowsers = 8;

Error ProfileError(ProfileErr which);
// The sentinel wrapped: "<sentinel>：<detail>".
Error WrapProfileError(ProfileErr which, std::string_view detail);
bool IsProfileError(const Error& e, ProfileErr which);
// The HTTP status of a profile operation's error: 404, 409, 400 or 429 for
// the sentinels, 500 for anything else.
int ProfileErrorStatus(const Error& e);

// "default" passes; the operations treat it apart.
[[nodiscard]] Status ValidateProfileID(std::string_view id);
// The trimmed name, or why it is refused.
[[nodiscard]] Result<std::string> ValidateProfileName(std::string_view name);

// Unicode simple case folding of UTF-8 text (invalid bytes kept as they
// are): the one form every comparison of names and ids goes through.
std::string foldCase(std::string_view s);
// Whether the trimmed text is "default" in any letter case or exactly "默认".
bool isDefaultName(std::string_view s);

// What the browser calls a profile: "Vesk", or "Vesk · <name>".
std::string profileBrandName(std::string_view name);
// Writes the brand name and the highlight colour into <dir>/Default/
// Preferences and <dir>/Local State (and turns a crash mark into a normal
// exit), keeping every other member as it was.
[[nodiscard]] Status ensureVeskProfileBrandingNamed(const std::string& dir, std::string_view name);
// Reads a JSON object file (missing, blank or null: an empty object), lets
// `edit` change it and writes it back compact with sorted keys, atomically
// and owner-only. A file that is not one JSON object is left as it is and
// the error returned. Numbers keep their text.
[[nodiscard]] Status mergeJSONObjectFile(const std::string& path, const std::function<void(jsx::Object&)>& edit);

}  // namespace vesk::browser
