// GET /api/dirs through the running service: the home's folders in the
// picker's order, the refusals as JSON errors, and the local mount points
// among the quick roots.
#include "server/files/dirs.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "files/files.h"
#include "server/testing.h"

namespace vesk::server {
namespace {

class DirsRouteTest : public testing::ServiceTest {};

TEST_F(DirsRouteTest, HomeFoldersRefusalsAndMountPoints) {
  const std::string home = std::filesystem::canonical(tmp_.path()).string() + "/user";
  testkit::ScopedEnv env("HOME", home);
  for (std::string d : {"zeta", "Downloads", "code", "Music", ".dot", "Tool.app"})
    std::filesystem::create_directories(home + "/" + d);
  Start();
  testing::Answer a = Call("GET", "/api/dirs?path=~");
  ASSERT_EQ(a.status, 200) << a.body;
  const jsx::Value v = a.json();
  std::vector<std::string> names, roots;
  ASSERT_TRUE(jsx::Get(v, "dirs").AsList() && jsx::Get(v, "roots").AsList()) << a.body;
  for (const jsx::Value& d : *jsx::Get(v, "dirs").AsList()) names.push_back(jsx::Str(jsx::Get(d, "name")));
  for (const jsx::Value& r : *jsx::Get(v, "roots").AsList()) roots.push_back(jsx::Str(jsx::Get(r, "path")));
  EXPECT_EQ(names, (std::vector<std::string>{"code", "Downloads", "zeta"}));
  EXPECT_EQ(jsx::Str(jsx::Get(v, "home")), home);
  EXPECT_FALSE(jsx::Truthy(jsx::Get(v, "eligible")));
  // The quick roots: the home, its work folders, then the local mounts the
  // picker may enter.
  std::vector<std::string> want = {home, home + "/code", home + "/Downloads"};
  for (const std::string& m : files::localMountPoints("/proc/self/mountinfo"))
    if (std::find(want.begin(), want.end(), m) == want.end() && !state().fileService->dirBlocked(m) &&
        std::filesystem::is_directory(m))
      want.push_back(m);
  EXPECT_EQ(roots, want);

  testing::Answer refused = Call("GET", "/api/dirs?path=/etc");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "这类目录不能远程浏览");
  EXPECT_EQ(Call("GET", "/api/dirs?path=" + home_).error(), "这类目录不能远程浏览") << "the data home";
  EXPECT_EQ(Call("GET", "/api/dirs?path=code").error(), "请输入完整目录路径");
}

}  // namespace
}  // namespace vesk::server
