// The shell's theme: the user's choice kept in `shell.json`, the system's
// preference read from the desktop portal, and the palette that follows.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace vesk::desktop {

enum class ThemeChoice { kSystem = 0, kLight = 1, kDark = 2 };

// The text trimmed and ASCII-lowered: "system", "light" or "dark"; none
// otherwise.
std::optional<ThemeChoice> ParseThemeChoice(std::string_view text);
std::string_view ThemeName(ThemeChoice choice);

// The desktop's preference through the XDG portal (color-scheme 1 is dark);
// light on any failure. Read anew at every call.
bool SystemPrefersDark();
bool IsDarkTheme(ThemeChoice choice);

// Calls `changed` with the new preference whenever the portal announces a
// change of the colour scheme, on the thread that runs the main context
// current when it was made, until the watch is destroyed.
class SystemThemeWatch {
 public:
  explicit SystemThemeWatch(std::function<void(bool dark)> changed);
  ~SystemThemeWatch();
  SystemThemeWatch(const SystemThemeWatch&) = delete;
  SystemThemeWatch& operator=(const SystemThemeWatch&) = delete;
  bool Active() const;

  struct State;

 private:
  std::unique_ptr<State> state_;
};

// Colours as 0xRRGGBB.
struct Palette {
  uint32_t windowBackground;  // also the web view's opaque background
  uint32_t titleText;         // start-up screen title
  uint32_t detailText;        // start-up screen detail
};
Palette PaletteFor(bool dark);
inline constexpr uint32_t kRetryButton = 0x4E5BD8;  // white text, both themes
// The page's preferred colour scheme: "auto" for system, else the choice.
std::string_view PageColorScheme(ThemeChoice choice);

std::string ShellSettingsPath();
ThemeChoice LoadThemeChoice();
// Keeps the file's other members; true when the file was written.
bool SaveThemeChoice(ThemeChoice choice);

}  // namespace vesk::desktop
