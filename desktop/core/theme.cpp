/*
 * Settles light or dark from two sources: the "theme" member of a JSON settings file and a D-Bus
 * call to the desktop portal. A missing or unusable setting loads as kSystem, and for that choice
 * IsDarkTheme asks the portal, where any failure means light. SystemThemeWatch brings later
 * changes by subscribing to the portal's signal. The call and the signal decode their value
 * through the same IsDarkValue.
 */
#include "core/theme.h"

#include <gio/gio.h>

#include "core/env.h"
#include "core/json.h"

namespace vesk::desktop {

namespace {

constexpr char kPortalName[] = "org.freedesktop.portal.Desktop";
constexpr char kPortalPath[] = "/org/freedesktop/portal/desktop";
constexpr char kSettings[] = "org.freedesktop.portal.Settings";
constexpr char kAppearance[] = "org.freedesktop.appearance";
constexpr char kColorScheme[] = "color-scheme";
constexpr int kPortalTimeoutMs = 1000;

// Read answers the value wrapped in one variant more than ReadOne; unwrap
// whatever nesting comes.
bool IsDarkValue(GVariant* v) {
  // Takes its own reference, so the loop can drop `cur` at each level while the caller still owns
  // `v`. A value <<uint32 1>> needs two rounds to reach 1, a bare uint32 none.
  GVariant* cur = g_variant_ref(v);
  while (g_variant_is_of_type(cur, G_VARIANT_TYPE_VARIANT)) {
    GVariant* inner = g_variant_get_variant(cur);
    g_variant_unref(cur);
    cur = inner;
  }
  // The type test must come first, as g_variant_get_uint32 accepts nothing but a uint32. A string,
  // or the numbers 0 and 2, give false.
  bool dark = g_variant_is_of_type(cur, G_VARIANT_TYPE_UINT32) && g_variant_get_uint32(cur) == 1;
  g_variant_unref(cur);
  return dark;
}

}  // namespace

std::optional<ThemeChoice> ParseThemeChoice(std::string_view text) {
  std::string t = AsciiLower(TrimSpace(text));
  if (t == "system") return ThemeChoice::kSystem;
  if (t == "light") return ThemeChoice::kLight;
  if (t == "dark") return ThemeChoice::kDark;
  return std::nullopt;
}

std::string_view ThemeName(ThemeChoice choice) {
  switch (choice) {
    case ThemeChoice::kLight:
      return "light";
    case ThemeChoice::kDark:
      return "dark";
    default:
      return "system";
  }
}

bool SystemPrefersDark() {
  GError* err = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!bus) {
    g_clear_error(&err);
    return false;
  }
  // Blocks the calling thread for up to a second. NO_AUTO_START makes the call fail instead of
  // launching a portal, and the "(v)" reply type turns any other shape into an error, so child 0
  // below exists.
  GVariant* reply = g_dbus_connection_call_sync(
      bus, kPortalName, kPortalPath, kSettings, "Read",
      g_variant_new("(ss)", kAppearance, kColorScheme), G_VARIANT_TYPE("(v)"),
      G_DBUS_CALL_FLAGS_NO_AUTO_START, kPortalTimeoutMs, nullptr, &err);
  g_object_unref(bus);
  if (!reply) {
    g_clear_error(&err);
    return false;
  }
  GVariant* value = g_variant_get_child_value(reply, 0);
  bool dark = IsDarkValue(value);
  g_variant_unref(value);
  g_variant_unref(reply);
  return dark;
}

bool IsDarkTheme(ThemeChoice choice) {
  switch (choice) {
    case ThemeChoice::kDark:
      return true;
    case ThemeChoice::kLight:
      return false;
    default:
      return SystemPrefersDark();
  }
}

struct SystemThemeWatch::State {
  std::function<void(bool)> changed;
  GDBusConnection* bus = nullptr;
  guint id = 0;
};

namespace {
void OnSettingChanged(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*,
                      GVariant* params, gpointer data) {
  auto* st = static_cast<SystemThemeWatch::State*>(data);
  if (!g_variant_is_of_type(params, G_VARIANT_TYPE("(ssv)"))) return;
  const gchar* ns = nullptr;
  const gchar* key = nullptr;
  GVariant* value = nullptr;
  // The "&s" strings point into `params` and are not freed; `value` is a new reference, dropped
  // below, with its outer variant already removed.
  g_variant_get(params, "(&s&sv)", &ns, &key, &value);
  if (g_strcmp0(ns, kAppearance) == 0 && g_strcmp0(key, kColorScheme) == 0) {
    st->changed(IsDarkValue(value));
  }
  g_variant_unref(value);
}
}  // namespace

SystemThemeWatch::SystemThemeWatch(std::function<void(bool dark)> changed)
    : state_(std::make_unique<State>()) {
  // Stored before subscribing, so the handler can't meet an empty function.
  state_->changed = std::move(changed);
  GError* err = nullptr;
  state_->bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &err);
  if (!state_->bus) {
    g_clear_error(&err);
    return;
  }
  // The handler gets a bare pointer to the state, which therefore lives on the heap at a fixed
  // address until the destructor has unsubscribed.
  state_->id = g_dbus_connection_signal_subscribe(
      state_->bus, kPortalName, kSettings, "SettingChanged", kPortalPath, nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE, OnSettingChanged, state_.get(), nullptr);
}

SystemThemeWatch::~SystemThemeWatch() {
  if (state_->bus) {
    if (state_->id) g_dbus_connection_signal_unsubscribe(state_->bus, state_->id);
    g_object_unref(state_->bus);
  }
}

// Tells that a subscription was made, not that a portal is running.
bool SystemThemeWatch::Active() const { return state_->id != 0; }

Palette PaletteFor(bool dark) {
  if (dark) return {0x18181B, 0xF4F4F5, 0xA1A1AA};
  return {0xFCFCFC, 0x18181B, 0x71717A};
}

std::string_view PageColorScheme(ThemeChoice choice) {
  switch (choice) {
    case ThemeChoice::kLight:
      return "light";
    case ThemeChoice::kDark:
      return "dark";
    default:
      // Not a word to store: ParseThemeChoice rejects "auto", so it would load as kSystem.
      return "auto";
  }
}

std::string ShellSettingsPath() { return DataDirectory() + "/shell.json"; }

ThemeChoice LoadThemeChoice() {
  auto text = ReadFileText(ShellSettingsPath());
  if (!text) return ThemeChoice::kSystem;
  auto v = ParseJson(*text);
  if (!v || !v->IsObject()) return ThemeChoice::kSystem;
  return ParseThemeChoice(StringField(*v, "theme")).value_or(ThemeChoice::kSystem);
}

bool SaveThemeChoice(ThemeChoice choice) {
  // Stays an empty object when the file is missing, unparsable or not an object; otherwise
  // {"zoom":1.5} saved as dark becomes {"theme":"dark","zoom":1.5}.
  JsonValue settings{JsonObject{}};
  if (auto text = ReadFileText(ShellSettingsPath())) {
    if (auto v = ParseJson(*text); v && v->IsObject()) settings = std::move(*v);
  }
  settings["theme"] = std::string(ThemeName(choice));
  return SaveFileAtomic(ShellSettingsPath(), ToJsonText(settings));
}

}  // namespace vesk::desktop
