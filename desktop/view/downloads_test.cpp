/*
 * Checks the download naming rules and the move into place against real files in a temporary
 * folder. The name tests cover cleaning, numbering and shortening by bytes, and the last test
 * plays a download through from reserved part file to final name, once beside a taken name and
 * once over a file the user chose.
 */
#include "view/downloads.h"

#include <gtest/gtest.h>

#include <glib.h>

#include <filesystem>

#include "testkit/testkit.h"

namespace vesk::desktop::view {
namespace {

namespace fs = std::filesystem;

// The table covers path components, control characters and blanks, and names that leave nothing
// usable. The numbering checks show that only the last extension counts and that 0 adds nothing.
TEST(Downloads, Names) {
  struct Case {
    std::string suggested, name;
  } cases[] = {
      {"report.pdf", "report.pdf"},    {"../../.bashrc", ".bashrc"}, {"a/b/c.txt", "c.txt"},
      {" x\ty\n.txt ", "xy.txt"},      {"", "download"},             {"..", "download"},
      {"dir/", "download"},            {"报告.docx", "报告.docx"},
  };
  for (const Case& c : cases) EXPECT_EQ(DownloadFileName(c.suggested), c.name) << c.suggested;
  EXPECT_EQ(NumberedName("keep.txt", 0), "keep.txt");
  EXPECT_EQ(NumberedName("keep.txt", 2), "keep (2).txt");
  EXPECT_EQ(NumberedName("archive.tar.gz", 1), "archive.tar (1).gz");
  EXPECT_EQ(NumberedName(".bashrc", 1), ".bashrc (1)");
  EXPECT_EQ(NumberedName("README", 3), "README (3)");
}

// A name past the file system's limit is shortened, its extension kept and
// no character cut in two, so the free name is one a file can have.
TEST(Downloads, LongNamesAreShortened) {
  testkit::TempDir tmp;
  // Each round adds two characters of three bytes, so the loop ends at exactly 300 bytes.
  std::string chinese;
  while (chinese.size() < 300) chinese += "报告";
  struct Case {
    std::string suggested, ends;
  } cases[] = {
      {std::string(300, 'k') + ".txt", ".txt"},
      {chinese + ".docx", ".docx"},
      {std::string(300, 'k'), "k"},
      {"x." + std::string(300, 'e'), "e"},
  };
  for (const Case& c : cases) {
    // The first case keeps 236 letters plus ".txt", 240 bytes in all. The Chinese one has 235
    // bytes for its stem, which end inside a character, so it becomes 234 plus ".docx", 239 bytes.
    std::string name = DownloadFileName(c.suggested);
    EXPECT_LE(name.size(), 240u) << c.suggested.size();
    EXPECT_TRUE(name.ends_with(c.ends)) << name;
    EXPECT_TRUE(g_utf8_validate(name.data(), static_cast<gssize>(name.size()), nullptr)) << name;
    // Free with every number it may take.
    tmp.Write(name, "old");
    std::string free = FreeName(tmp.path(), name);
    EXPECT_EQ(free, NumberedName(name, 1));
    // The widest number the search tries adds seven bytes, so even a 240-byte name stays at 247.
    // Writing and reading it back shows that the file system takes it.
    std::string last = tmp.path() + "/" + NumberedName(name, 9999);
    testkit::WriteAll(last, "new");
    EXPECT_EQ(testkit::ReadAll(last), "new") << free;
  }
}

TEST(Downloads, NeverOverAnExistingFile) {
  testkit::TempDir tmp;
  std::string dir = tmp.path();
  tmp.Write("keep.txt", "old");
  tmp.Write("keep (1).txt", "older");
  EXPECT_EQ(FreeName(dir, "keep.txt"), "keep (2).txt");
  EXPECT_EQ(FreeName(dir, "new.txt"), "new.txt");

  // A name free when asked but taken before the download ends.
  auto part = ReservePartFile(dir + "/keep (2).txt");
  ASSERT_TRUE(part);
  EXPECT_EQ(fs::file_size(*part), 0u);
  EXPECT_EQ(fs::path(*part).parent_path(), fs::path(dir));
  testkit::WriteAll(*part, "new");
  tmp.Write("keep (2).txt", "sneaked in");
  EXPECT_EQ(PlaceDownload(*part, dir + "/keep (2).txt", false), dir + "/keep (2) (1).txt");
  EXPECT_EQ(testkit::ReadAll(dir + "/keep (2) (1).txt"), "new");
  EXPECT_EQ(testkit::ReadAll(dir + "/keep (2).txt"), "sneaked in");
  EXPECT_EQ(testkit::ReadAll(dir + "/keep.txt"), "old");

  // The user chose to replace it in the dialog.
  part = ReservePartFile(dir + "/keep.txt");
  ASSERT_TRUE(part);
  testkit::WriteAll(*part, "chosen");
  EXPECT_EQ(PlaceDownload(*part, dir + "/keep.txt", true), dir + "/keep.txt");
  EXPECT_EQ(testkit::ReadAll(dir + "/keep.txt"), "chosen");

  // Counting what is left shows that both part files were moved rather than copied, and that
  // replacing added no extra file.
  int files = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".vesk-download-")) << "part file left";
    ++files;
  }
  EXPECT_EQ(files, 4);  // keep, (1), (2) and (2) (1)
}

}  // namespace
}  // namespace vesk::desktop::view
