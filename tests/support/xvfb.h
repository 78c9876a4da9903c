// Debian's Xvfb on a display it picks itself, for the tests that need a
// windowed program. Tests that use it hold the browser tests' lock.
//
//   auto x = Xvfb::Start().value();
//   testkit::ScopedEnv env("DISPLAY", x->Display());
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace vesk::testsupport {

class Xvfb {
 public:
  // Starts the server and waits (up to 10 s) until it names its display;
  // `screen` is Xvfb's "<width>x<height>x<depth>".
  [[nodiscard]] static Result<std::unique_ptr<Xvfb>> Start(std::string_view screen = "1920x1200x24");
  // Ends the server's process group.
  ~Xvfb();
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  std::string Display() const;  // ":<n>"

  struct Impl;

 private:
  Xvfb();
  std::unique_ptr<Impl> impl_;
};

}  // namespace vesk::testsupport
