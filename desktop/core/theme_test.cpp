/*
 * Runs the theme code against real files in a temporary folder and a real session bus, where a
 * Python process plays the portal. PortalPresent is the gauge for both starting and stopping that
 * process, so the bus must have no portal of its own. Each round waits for the name to vanish
 * before the next begins, or the old mode could answer for the new one.
 */
#include "core/theme.h"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "core/env.h"
#include "osutil/procgroup.h"
#include "testkit/testkit.h"

namespace vesk::desktop {
namespace {

TEST(Theme, ParseThemeChoice) {
  EXPECT_EQ(ParseThemeChoice(" DARK\n"), ThemeChoice::kDark);
  EXPECT_EQ(ParseThemeChoice("Light"), ThemeChoice::kLight);
  EXPECT_EQ(ParseThemeChoice("system"), ThemeChoice::kSystem);
  EXPECT_EQ(ParseThemeChoice("auto"), std::nullopt);
  EXPECT_EQ(ParseThemeChoice(""), std::nullopt);
  EXPECT_TRUE(IsDarkTheme(ThemeChoice::kDark));
  EXPECT_FALSE(IsDarkTheme(ThemeChoice::kLight));
  EXPECT_EQ(PaletteFor(true).windowBackground, 0x18181Bu);
  EXPECT_EQ(PaletteFor(false).windowBackground, 0xFCFCFCu);
  EXPECT_EQ(PageColorScheme(ThemeChoice::kSystem), "auto");
  EXPECT_EQ(PageColorScheme(ThemeChoice::kDark), "dark");
}

TEST(Theme, ShellJson) {
  testkit::TempDir tmp;
  // Moves the data folder into the temporary one, so the test neither reads nor changes the user's
  // own settings.
  testkit::ScopedEnv home("VESK_HOME", tmp.Path("home"));
  EXPECT_EQ(ShellSettingsPath(), tmp.Path("home/shell.json"));
  // One row is the file's text, the choice it loads as, the choice then saved and the exact text
  // expected afterwards. Members come out compact and in sorted order. An empty `file` means that
  // no file exists, not an empty one.
  struct Case {
    std::string file;
    ThemeChoice loads;
    ThemeChoice save;
    std::string saved;
  } cases[] = {
      {"", ThemeChoice::kSystem, ThemeChoice::kDark, "{\"theme\":\"dark\"}"},
      {"{\"theme\":\" DARK \"}", ThemeChoice::kDark, ThemeChoice::kLight, "{\"theme\":\"light\"}"},
      {"{\"theme\":\"auto\"}", ThemeChoice::kSystem, ThemeChoice::kDark, "{\"theme\":\"dark\"}"},
      {"{\"theme\":2}", ThemeChoice::kSystem, ThemeChoice::kSystem, "{\"theme\":\"system\"}"},
      {"{\"zoom\":1.5}", ThemeChoice::kSystem, ThemeChoice::kDark,
       "{\"theme\":\"dark\",\"zoom\":1.5}"},
      {"{\n  \"z\": [1, 2],\n  \"theme\": \"light\",\n  \"a\": null\n}\n", ThemeChoice::kLight,
       ThemeChoice::kDark, "{\"a\":null,\"theme\":\"dark\",\"z\":[1,2]}"},
      {"[\"dark\"]", ThemeChoice::kSystem, ThemeChoice::kDark, "{\"theme\":\"dark\"}"},
      {"theme=dark", ThemeChoice::kSystem, ThemeChoice::kLight, "{\"theme\":\"light\"}"},
      {"\xEF\xBB\xBF{\"theme\":\"dark\"}", ThemeChoice::kSystem, ThemeChoice::kDark,
       "{\"theme\":\"dark\"}"},
  };
  for (const auto& c : cases) {
    // Removes the whole folder, so in the first row the save has to succeed with no folder there.
    std::filesystem::remove_all(tmp.Path("home"));
    if (!c.file.empty()) tmp.Write("home/shell.json", c.file);
    EXPECT_EQ(LoadThemeChoice(), c.loads) << c.file;
    ASSERT_TRUE(SaveThemeChoice(c.save)) << c.file;
    EXPECT_EQ(testkit::ReadAll(ShellSettingsPath()), c.saved) << c.file;
    EXPECT_EQ(LoadThemeChoice(), c.save) << c.file;
  }
}

// Asks the bus itself who owns the name, which does not start a portal. Any failure counts as
// absent.
bool PortalPresent() {
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!bus) return false;
  GVariant* r = g_dbus_connection_call_sync(
      bus, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "NameHasOwner",
      g_variant_new("(s)", "org.freedesktop.portal.Desktop"), G_VARIANT_TYPE("(b)"),
      G_DBUS_CALL_FLAGS_NONE, 1000, nullptr, nullptr);
  g_object_unref(bus);
  if (!r) return false;
  // The "b" format writes a gboolean, which is an int; a C++ bool would be too small for it.
  gboolean owned = FALSE;
  g_variant_get(r, "(b)", &owned);
  g_variant_unref(r);
  return owned;
}

// A fake portal owning the name on the test's own session bus.
std::unique_ptr<osutil::ProcGroup> StartPortal(std::vector<std::string> args) {
  osutil::Command cmd;
  cmd.program = "/usr/bin/python3";  // Debian's, with python3-dbus
  cmd.args = {VESK_DESKTOP_TESTDATA "/fake-portal.py"};
  cmd.args.insert(cmd.args.end(), args.begin(), args.end());
  cmd.err = osutil::Stdio::kInherit;
  auto p = osutil::StartProcGroup(std::move(cmd));
  if (!p) return nullptr;
  // A started process does not own the name yet, so this polls up to 100 times with 50 ms between,
  // about 5 seconds. The process is returned even if the name never appears, which is why the loop
  // over modes checks PortalPresent again.
  for (int i = 0; i < 100 && !PortalPresent(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  return std::move(*p);
}

void StopPortal(std::unique_ptr<osutil::ProcGroup>& p) {
  (void)p->Kill();
  // The process is gone after this, but the bus may drop its name a little later, hence the
  // polling below.
  p->Wait();
  p.reset();
  for (int i = 0; i < 100 && PortalPresent(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
}

TEST(Theme, SystemPreferenceFromThePortal) {
  ASSERT_NE(std::getenv("DBUS_SESSION_BUS_ADDRESS"), nullptr) << "run under dbus-run-session";
  ASSERT_FALSE(PortalPresent());
  EXPECT_FALSE(SystemPrefersDark());  // nobody answers: light

  for (auto [mode, dark] : {std::pair{"dark", true}, {"light", false}, {"broken", false}}) {
    auto portal = StartPortal({mode});
    ASSERT_TRUE(portal && PortalPresent()) << mode;
    EXPECT_EQ(SystemPrefersDark(), dark) << mode;
    EXPECT_EQ(IsDarkTheme(ThemeChoice::kSystem), dark) << mode;
    // An explicit choice wins even while the portal says dark.
    EXPECT_FALSE(IsDarkTheme(ThemeChoice::kLight)) << mode;
    StopPortal(portal);
  }

  // The windows follow announced changes.
  GMainContext* ctx = g_main_context_new();
  // Must precede the watch, which delivers its signals to the context that is the thread's default
  // when it subscribes. The inner block destroys the watch before the context is popped.
  g_main_context_push_thread_default(ctx);
  // Empty until the first call, so "never called" differs from "called with light".
  std::optional<bool> seen;
  {
    SystemThemeWatch watch([&](bool dark) { seen = dark; });
    EXPECT_TRUE(watch.Active());
    auto portal = StartPortal({"dark", "signal"});
    ASSERT_TRUE(portal);
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    // FALSE keeps each iteration from blocking, so the 10 second limit holds even if no signal
    // arrives.
    while (!seen && std::chrono::steady_clock::now() < until)
      g_main_context_iteration(ctx, FALSE),
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(seen, true);
    StopPortal(portal);
  }
  g_main_context_pop_thread_default(ctx);
  g_main_context_unref(ctx);
}

}  // namespace
}  // namespace vesk::desktop
