// A clean environment for the package's tests: every variable that moves a
// home is unset, and HOME points into a temporary folder.
#pragma once

#include <string>

#include "testkit/testkit.h"

namespace vesk::agy::testing {

class CleanEnv {
 public:
  explicit CleanEnv(const std::string& home) {
    for (const char* name :
         {"VESK_HOME", "VESK_AGY_HOME", "VESK_AGY_IMPORTED_HOME", "VESK_AGY_DESKTOP_HOME",
          "VESK_T3_HOME", "T3CODE_HOME", "VESK_PROJECTS", "VESK_CODEBUDDY_HOME", "VESK_AGY",
          "XDG_DATA_HOME", "VESK_TEST_TICK", "VESK_AGY_LOGIN", "VESK_NO_LOGIN_ENV"})
      env_.Set(name, nullptr);
    env_.Set("HOME", home.c_str());
  }
  void Set(const std::string& name, const std::string& value) { env_.Set(name, value.c_str()); }
  void Unset(const std::string& name) { env_.Set(name, nullptr); }

 private:
  testkit::ScopedEnv env_;
};

}  // namespace vesk::agy::testing
