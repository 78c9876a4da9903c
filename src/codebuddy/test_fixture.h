// The environment every CodeBuddy test starts from: a fresh home folder, no
// CodeBuddy, projects or sign-in variable of the machine, no cached answers.
#pragma once

#include <sys/stat.h>

#include <gtest/gtest.h>

#include "codebuddy/auth.h"
#include "codebuddy/models.h"
#include "testkit/testkit.h"

namespace vesk::codebuddy {

class CodeBuddyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* v :
         {"VESK_HOME", "VESK_CODEBUDDY_HOME", "CODEBUDDY_HOME", "VESK_CODEBUDDY_BIN", "VESK_CODEBUDDY_ARGS",
          "VESK_PROJECTS", "VESK_AGY_HOME", "VESK_CODEBUDDY_AUTH", "CODEBUDDY_API_KEY", "CODEBUDDY_AUTH_TOKEN",
          "TENCENT_API_KEY", "VESK_CODEBUDDY_AUTH_FILE", "VESK_CODEBUDDY_API_BASE", "XDG_DATA_HOME", "VESK_TEST_TICK",
          "VESK_NO_BROWSER", "PYTHONUTF8", "BROWSER"})
      env_.Set(v, nullptr);
    env_.Set("HOME", home_.path().c_str());
    env_.Set("VESK_NO_LOGIN_ENV", "1");
    ForgetAuth();
    InvalidateModels();
  }
  void TearDown() override {
    ForgetAuth();
    InvalidateModels();
  }

  // An executable script at `rel` in the home folder.
  std::string exe(const std::string& rel, const std::string& body = "#!/bin/sh\nexit 0\n") {
    std::string p = home_.Write(rel, body);
    ::chmod(p.c_str(), 0755);
    return p;
  }
  // The CodeBuddy program is "installed" as `path`.
  void install(const std::string& path) { env_.Set("VESK_CODEBUDDY_BIN", path.c_str()); }

  testkit::TempDir home_;
  testkit::ScopedEnv env_;
};

}  // namespace vesk::codebuddy
