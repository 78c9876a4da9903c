#include "browser/focus.h"

#include <gtest/gtest.h>

namespace vesk::browser::focus {
namespace {

TEST(FocusClasses, ChromiumFamilyWindows) {
  struct Case {
    std::string_view wmClass;
    bool chromeLike;
  } cases[] = {
      {std::string_view("chromium\0Chromium\0", 18), true},
      {std::string_view("chromium (/tmp/p)\0Chromium (/tmp/p)\0", 36), true},
      {std::string_view("google-chrome\0Google-chrome\0", 28), true},
      {std::string_view("microsoft-edge\0Microsoft-edge\0", 30), true},
      {std::string_view("brave-browser\0Brave-browser\0", 28), true},
      {std::string_view("gedit\0Gedit\0", 12), false},
      {std::string_view("navigator\0firefox\0", 18), false},
      {"", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(IsChromeLikeClass(c.wmClass), c.chromeLike) << c.wmClass;
  }
}

}  // namespace
}  // namespace vesk::browser::focus
