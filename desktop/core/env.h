// The shell's toolbox: its version, the data folder and the service program,
// environment variables, the URL rules of the embedded view, the hand-over
// of work to the UI thread, whole-file reads and atomic writes, base64.
// Text is UTF-8 throughout.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

typedef struct _GMainContext GMainContext;

namespace vesk::desktop {

std::string AppVersion();

std::string AsciiLower(std::string_view s);
// Without leading and trailing ASCII white space (space, \t \n \v \f \r).
std::string TrimSpace(std::string_view s);
std::string Base64Encode(std::string_view bytes);
// The same, added to the end of `out`.
void Base64Append(std::string& out, std::string_view bytes);
// The variable's value, trimmed; empty when unset.
std::string GetEnv(std::string_view name);

// The service's data home (`config::Home()`): the two programs share it.
std::string DataDirectory();
std::string WebViewDataFolder();
// The folder of the running executable; empty on failure.
std::string ExeDirectory();
// The folder of an executable path ("/a/b/Vesk" gives "/a/b"); an update
// that replaced the binary leaves the link reading "<path> (deleted)".
std::string ExeDirectoryOf(std::string_view exePath);
// The service program beside the shell in `exeDir` (D): D/bin/vesk, D/vesk,
// then P/bin/vesk with P three folders above D; the first regular file
// (links followed) wins; empty when none.
std::string ServicePathIn(std::string_view exeDir);
std::string ServicePath();

bool EnsureDirectory(const std::string& path);
// The whole content; none when the file cannot be opened.
std::optional<std::string> ReadFileText(const std::string& path);
// Writes "<path>.tmp" (0600), syncs it and renames it over `path`, making
// missing parent folders; a reader sees the old or the whole new content.
bool SaveFileAtomic(const std::string& path, std::string_view bytes);

// The host name and "（Vesk 应用）"; "Linux" when the host name is empty.
std::string DeviceName();
std::string DeviceNameOf(std::string_view hostName);
// VESK_REMOTE_MODE is exactly "1" after trimming.
bool IsRemoteMode();

// Puts the text on the clipboard of the owner window (built with the window).
bool SetClipboardText(void* ownerWindow, std::string_view text);

// Runs `fn` once on the thread that runs `context` (null: the default main
// context, the UI's), after what was posted there before it; dropped unrun
// when `owner` has gone by then (or already now) or `fn` is empty. Any thread.
void PostToWindow(std::weak_ptr<void> owner, std::function<void()> fn,
                  GMainContext* context = nullptr);

// --- URLs (UTF-8, nothing percent-decoded) ----------------------------------

struct UrlOrigin {
  std::string scheme;  // ASCII-lowered
  std::string host;    // ASCII-lowered; an IPv6 literal keeps its brackets
  uint16_t port = 0;   // explicit, else 80 (http), 443 (https), 0 (other)
  bool operator==(const UrlOrigin&) const = default;
};

std::optional<UrlOrigin> ParseUrl(std::string_view url);
std::string OriginText(const UrlOrigin& origin);
bool IsLocalHost(std::string_view host);
bool IsSameOrigin(const UrlOrigin& origin, std::string_view url);
bool IsSameOriginOrLoopback(const UrlOrigin& origin, std::string_view url);
// about:, blob: and data: URLs stay inside the view.
bool IsInternalScheme(std::string_view url);
// http(s) URLs that parse and mailto: with an address go to the browser.
bool IsExternalLink(std::string_view url);

}  // namespace vesk::desktop
