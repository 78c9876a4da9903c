// The shell's commands on the real `vesk`: set-up, a pairing code the page
// can pair with, the pairing QR code and the presence notice.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "core/commands.h"
#include "core/json.h"
#include "jsx/jsx.h"
#include "support/device_client.h"
#include "support/e2e_util.h"
#include "support/host_group.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk::e2e {
namespace {

namespace fs = std::filesystem;

// A pairing QR code read back as a phone would: the data URL's SVG rendered
// and decoded.
std::string ScanDataUrl(const testkit::TempDir& tmp, const std::string& url) {
  const std::string prefix = "data:image/svg+xml;base64,";
  if (!url.starts_with(prefix)) return "<not an svg data url>";
  testkit::WriteAll(tmp.Path("qr.b64"), url.substr(prefix.size()));
  std::string cmd = fmt::format(
      "base64 -d {0}/qr.b64 > {0}/qr.svg && rsvg-convert -b white -w 700 -h 700 {0}/qr.svg -o "
      "{0}/qr.png && "
      "zbarimg -q --nodbus --raw -Sbinary {0}/qr.png > {0}/qr.txt",
      tmp.path());
  if (std::system(cmd.c_str()) != 0) return "<no decode>";
  std::string out = testkit::ReadAll(tmp.Path("qr.txt"));
  if (out.ends_with('\n')) out.pop_back();
  return out;
}

TEST(DesktopShell, CommandsOnTheRealService) {
  VeskCli cli;
  cli.SetEnv("HOME", cli.Root() + "/home");
  // A seeded host behind the router that plays the relay, so pairing
  // information can be made.
  auto group = HostGroup::Make(cli.Root(), {&cli});
  ASSERT_TRUE(group) << group.error().message;
  auto seeds = (*group)->Seeds();
  (*group)->Seed(seeds);

  // The shell runs `vesk` with its own environment: the same home.
  testkit::ScopedEnv env[] = {
      {"VESK_HOME", cli.Home()},
      {"HOME", cli.Root() + "/home"},
      {"XDG_RUNTIME_DIR", cli.Root() + "/run"},
      {"VESK_NO_BROWSER", "1"},
      {"VESK_INDEX", cli.Root() + "/index/talk.sqlite"},
      {"VESK_RELAY_DIAL", (*group)->Router().Dial()},
  };
  const std::string app = cli.Root() + "/app";
  fs::create_directories(app + "/bin");
  fs::create_symlink(VeskBinary(), app + "/bin/vesk");

  desktop::SetupResult setup = desktop::RunAppSetup(true, app);
  ASSERT_TRUE(setup.ok) << setup.error;
  EXPECT_FALSE(setup.remote);
  ASSERT_TRUE(setup.url.starts_with("http://127.0.0.1:")) << setup.url;
  EXPECT_TRUE(fs::exists(cli.Home() + "/server.pid"));

  // The code pairs the shell's own window.
  desktop::CodeResult code = desktop::RunAppCode(app);
  ASSERT_TRUE(code.ok) << code.text;
  EXPECT_EQ(code.text.size(), 22u);
  DeviceClient window(cli.Root() + "/window.json");
  auto jwk = window.Op("jwk");
  ASSERT_TRUE(jwk) << jwk.error().message;
  auto body = jsx::Obj({{"key", *jwk}, {"code", code.text}, {"name", "桌面"}});
  testkit::WriteAll(cli.Root() + "/pair.json", body->MarshalJSON().value());
  std::string cmd = fmt::format(
      "curl -s -o {0}/paired.json -w '%{{http_code}}' -H 'Content-Type: application/json' -H "
      "'X-Vesk-App: 1' "
      "--data-binary @{0}/pair.json {1}pair > {0}/status.txt",
      cli.Root(), setup.url);
  ASSERT_EQ(std::system(cmd.c_str()), 0);
  EXPECT_EQ(testkit::ReadAll(cli.Root() + "/status.txt"), "200")
      << testkit::ReadAll(cli.Root() + "/paired.json");
  auto paired = desktop::ParseJson(testkit::ReadAll(cli.Root() + "/paired.json"));
  ASSERT_TRUE(paired);
  EXPECT_TRUE(desktop::FindField(*paired, "ok") && desktop::FindField(*paired, "ok")->Bool());

  // The pairing screen's code reads back as the pairing text.
  desktop::PairResult pair = desktop::RunAppPair(false, app);
  ASSERT_TRUE(pair.ok) << pair.error;
  EXPECT_TRUE(pair.info.starts_with("vesk-pair:"));
  EXPECT_GT(pair.expires, 0);
  testkit::TempDir scan;
  EXPECT_EQ(ScanDataUrl(scan, pair.qr), pair.info);
  desktop::PairResult copy = desktop::RunAppPair(true, app);
  EXPECT_TRUE(copy.ok) << copy.error;
  EXPECT_EQ(copy.qr, "");

  auto t0 = std::chrono::steady_clock::now();
  desktop::ReportPresenceOff(app);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));

  (void)cli.Run({"stop"});
}

}  // namespace
}  // namespace vesk::e2e
