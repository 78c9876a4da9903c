// Opening links in the user's default browser. Agents print login links that
// the user must open; the text is checked to be a plain web link first, so
// that agent output can never start another program or open a local file.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "osutil/procgroup.h"

namespace vesk::osutil {

// The text of the one refusal of `ValidateBrowserURL`.
inline constexpr std::string_view kErrInvalidBrowserURL = "仅允许打开合法的 http/https 链接";
// The error value of that refusal (`Code::kInvalid`).
Error ErrInvalidBrowserURL();

// Returns the trimmed link when it is an absolute http or https URL with a
// host, made only of visible characters other than " ' < > ` \ and DEL
// (characters beyond ASCII are allowed); otherwise `ErrInvalidBrowserURL`.
[[nodiscard]] Result<std::string> ValidateBrowserURL(std::string_view text);

// The command that opens an already validated link: `xdg-open <link>`, with
// its streams on /dev/null, detached from us when the handle goes.
Command buildOpenBrowserCmd(const std::string& link);

// Validates `text` and opens it with `xdg-open`, returning once the opener has
// started (its exit is collected in the background). With `VESK_NO_BROWSER`
// exactly "1" a valid link is accepted and nothing starts.
[[nodiscard]] Status OpenBrowser(std::string_view text);

}  // namespace vesk::osutil
