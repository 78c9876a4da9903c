// Debian's chromium (/usr/bin/chromium), headless on a fresh profile with
// its DevTools port on loopback, for the tests that drive a real browser.
// Tests that use it hold the CTest resource lock of the browser tests.
//
//   auto chrome = HeadlessChromium::Start().value();
//   auto client = cdp::Client::Dial(ctx, chrome->WSURL(), {}, {});
#pragma once

#include <memory>
#include <string>

#include "base/error.h"

namespace vesk::testsupport {

class HeadlessChromium {
 public:
  // Starts the browser and waits (up to 30 s) until it has written its
  // DevTools port into the profile.
  [[nodiscard]] static Result<std::unique_ptr<HeadlessChromium>> Start();
  // Ends the browser's process group and removes the profile.
  ~HeadlessChromium();
  HeadlessChromium(const HeadlessChromium&) = delete;
  HeadlessChromium& operator=(const HeadlessChromium&) = delete;

  int Port() const;
  std::string ProfileDir() const;
  // The browser-level DevTools address ("ws://127.0.0.1:<port>/devtools/browser/<id>").
  std::string WSURL() const;
  // Waits up to `seconds` for the browser's process to end by itself.
  bool WaitExit(int seconds);

  struct Impl;

 private:
  HeadlessChromium();
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::testsupport
