// Pictures a transcript names: the 64 MiB bound to the byte (sparse
// files), what is no picture, and the guards every opened file passes.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>

#include "files/files.h"
#include "testkit/testkit.h"

namespace vesk::files {
namespace {

namespace fs = std::filesystem;
// The length is given because the literal holds zero bytes, at which a plain C string would end.
// The IHDR fields are big-endian: 00 00 00 10 is width 16 and 00 00 00 20 is height 32.
const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR\0\0\0\x10\0\0\0\x20\x08\x06\0\0\0", 29);

class RecordImageTest : public ::testing::Test {
 protected:
  // Members are built in the order they are declared, so `tmp_` must stay above `work_` and
  // `files_`, which take their paths from it.
  RecordImageTest() : work_(tmp_.Path("work")), files_(tmp_.Path("home")) { fs::create_directories(work_); }
  std::string Sparse(const std::string& name, std::string_view head, uintmax_t size) {
    const std::string p = tmp_.Write("work/" + name, head);
    // Growing the file leaves a hole that reads as zeros, so a 64 MiB picture costs little more
    // than its head on file systems with sparse files.
    fs::resize_file(p, size);
    return p;
  }
  Got<RecordProbe> Probe(const std::string& path, std::string transcript = "") {
    return files_.ProbeRecordImage(path, work_, [transcript] { return transcript; }, "", "sess-1");
  }
  testkit::TempDir tmp_;
  std::string work_;
  Files files_;
};

TEST_F(RecordImageTest, ProbeAndReadUpTo64MiB) {
  const std::string exact = Sparse("exact.png", kPNG, 64u << 20);
  auto p = Probe(exact);
  ASSERT_TRUE(p) << p.error().error;
  EXPECT_EQ(p->mime, "image/png");
  EXPECT_EQ(p->width, 16);
  EXPECT_EQ(p->height, 32);
  EXPECT_EQ(p->path, fs::canonical(exact).string());
  // An empty loader is enough here because the picture lies inside the workspace.
  auto whole = files_.ReadRecordImage(exact, work_, {}, "", "sess-1");
  ASSERT_TRUE(whole) << whole.error().error;
  EXPECT_EQ(whole->first.size(), 64u << 20);
  EXPECT_EQ(whole->second, "image/png");

  // A JPEG whose size comes after the first 64 KiB: no size, no failure.
  std::string jpeg("\xff\xd8\xff\xe1\xff\xf0", 6);
  // A JPEG segment length counts its own two bytes, hence the minus 2. The first segment ends at 2
  // + 2 + 0xfff0 = 65524, and the second runs from there past 65536, so the probed head holds no
  // frame header.
  jpeg += std::string(0xfff0 - 2, 'x');
  jpeg += std::string("\xff\xe1\xff\xf0", 4) + std::string(0xfff0 - 2, 'y');
  auto late = Probe(tmp_.Write("work/late.jpg", jpeg));
  ASSERT_TRUE(late) << late.error().error;
  EXPECT_EQ(late->mime, "image/jpeg");
  EXPECT_EQ(late->width, 0);
}

TEST_F(RecordImageTest, Refusals) {
  const std::string outside = tmp_.Write("elsewhere/shot.png", kPNG);
  fs::create_directories(work_ + "/folder.png");
  const std::string linked = tmp_.Write("work/linked.png", kPNG);
  // The second name raises the link count of linked.png to 2, which is what its row relies on.
  ASSERT_EQ(::link(linked.c_str(), (work_ + "/second.png").c_str()), 0);
  struct {
    std::string name, path;
    int status;
    std::string error;
  } cases[] = {
      {"one byte over", Sparse("over.png", kPNG, (64u << 20) + 1), 413, "图片超过 64 MB，无法查看"},
      {"text named .png", tmp_.Write("work/notes.png", "just words"), 415, "不是支持的图片格式"},
      {"empty", tmp_.Write("work/empty.png", ""), 404, "图片不存在或已损坏"},
      {"a folder", work_ + "/folder.png", 400, "这不是一个文件"},
      {"hard-linked", linked, 403, "这个文件有多个硬链接，不能远程查看"},
      {"outside and never mentioned", outside, 403, "此会话无权访问该文件"},
      {"missing", work_ + "/gone.png", 404, "文件不存在"},
  };
  // Both entry points must refuse with the same status. The missing file's message differs from
  // the one OpenRecord uses, which shows that it is turned away earlier, while being located.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = Probe(c.path);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().status, c.status);
    EXPECT_EQ(p.error().error, c.error);
    auto r = files_.ReadRecordImage(c.path, work_, {}, "", "sess-1");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().status, c.status);
  }
  // Once the transcript names it, the picture outside the workspace opens.
  EXPECT_TRUE(Probe(outside, "看这张图 " + outside));
}

}  // namespace
}  // namespace vesk::files
