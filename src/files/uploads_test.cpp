// The upload store: the names files are stored under, their types, the caps
// with an injected free-space query, the sweep with set times, and which
// paths a send may attach.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "files/files.h"
#include "files/tree_testing.h"

namespace vesk::files {
namespace {

namespace fs = std::filesystem;
constexpr std::string_view kPNG = "\x89PNG\r\n\x1a\n\0\0\0\rIHDR";

// The length rows count code points. 150 letters plus ".txt" are cut to 96 + 4 = 100, and the row
// starting with two Chinese characters keeps 2 + 94 + 4 = 100 although those two take six bytes.
// The dot with sixteen letters y is seventeen long, one over the extension limit, yet the whole
// name has 34 characters and is stored unchanged.
TEST(UploadNames, GoldenTable) {
  const std::string png = ".png";
  // `want` has two roles: the stored name when status is 0, and otherwise the exact error text.
  struct {
    std::string name, sniffed;
    int status;  // 0: stored as `want`
    std::string want;
  } cases[] = {
      {"../x.png", "", 400, "文件名无效"},
      {"a/ .. /b.txt", "", 400, "文件名无效"},
      {"a/b/c.txt", "", 0, "c.txt"},
      {"C:\\Users\\me\\c.txt", "", 0, "c.txt"},
      {"C:c.txt", "", 0, "c.txt"},
      {"ab:c.txt", "", 415, "不支持上传该文件"},
      {"report<1>?.pdf", "", 0, "report_1__.pdf"},
      {"  ..hidden.txt..  ", "", 0, "hidden.txt"},
      {". . .", "", 0, "file"},
      {". . .", png, 0, "file.png"},
      {"photo.jpg", png, 0, "photo.png"},
      {"photo.jpeg", ".jpg", 0, "photo.jpeg"},
      {"notes.txt", png, 0, "notes.txt"},
      {"photo", png, 0, "photo.png"},
      {std::string(150, 'a') + ".txt", "", 0, std::string(96, 'a') + ".txt"},
      {"a" + std::string(16, 'x') + "." + std::string(16, 'y'), "", 0,
       "a" + std::string(16, 'x') + "." + std::string(16, 'y')},  // a 17-character extension is base
      {"报告" + std::string(148, 'z') + ".txt", "", 0, "报告" + std::string(94, 'z') + ".txt"},
      {"invoice\u202Etxt.exe", "", 0, "invoicetxt.exe"},
      {"a\u200Eb\u2066c\u061C.txt", "", 0, "abc.txt"},
      {"tab\there.txt", "", 0, "tabhere.txt"},
      {"\xFF\xFE.txt", "", 0, "\uFFFD\uFFFD.txt"},
      {"", "", 0, "file"},
      {"", png, 0, "file.png"},
      {".env", "", 415, "不支持上传该文件"},
      {".env.local", "", 415, "不支持上传该文件"},
      {"con.txt", "", 415, "不支持上传该文件"},
      {"id_rsa", "", 415, "不支持上传该文件"},
      {"server.pem", "", 415, "不支持上传该文件"},
      {"Cookies", "", 415, "不支持上传该文件"},
      {"..env", "", 0, "env"},  // judged as given, then stripped of its dots
      {"credentials.json", "", 415, "不支持上传该文件"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = ValidateAndSanitizeUploadName(c.name, c.sniffed);
    if (c.status == 0) {
      // ASSERT and not EXPECT, because reading the value of a failed result below would be
      // undefined. It also ends the whole table at that row.
      ASSERT_TRUE(got) << got.error().error;
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got) << *got;
      EXPECT_EQ(got.error().status, c.status);
      EXPECT_EQ(got.error().error, c.want);
    }
  }
}

// The "x.png" rows without a signature show that the three results are independent: the MIME type
// comes from the extension, isImage from the bytes, and the kind from whether a NUL byte is
// present. Rows with a NUL pass an explicit length, as the string would otherwise end there.
TEST(UploadTypes, SignatureExtensionClientAndSniffing) {
  struct {
    std::string path, head, client, mime;
    bool isImage;
    std::string kind;
  } cases[] = {
      {"/u/x.png", std::string(kPNG), "", "image/png", true, "image"},
      {"/u/x.jpg", std::string(kPNG), "", "image/png", true, "image"},  // the bytes decide
      {"/u/x.png", "just words", "image/png", "image/png", false, "text"},
      {"/u/x.png", std::string("bin\0ary", 7), "", "image/png", false, "other"},
      {"/u/x.svg", "<svg/>", "", "image/svg+xml", false, "image"},
      {"/u/x.weird", "plain", "Text/Plain; charset=utf-8", "text/plain", false, "text"},
      {"/u/x.weird", "plain", "image/png", "text/plain", false, "text"},  // a picture type needs its bytes
      {"/u/x.weird", "%PDF-1.4", "", "application/pdf", false, "text"},
      {"/u/x.weird", "<!DOCTYPE html><p>", "bad type", "text/html", false, "text"},
      {"/u/x.weird", std::string("\x1f\x8b\x08\0", 4), "", "application/x-gzip", false, "other"},
      {"/u/x.weird", "", "", "application/octet-stream", false, "text"},
      {"/u/report.pdf", "%PDF", "text/plain", "application/pdf", false, "document"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path + " " + c.client);
    UploadType t = DetectUploadMIME(c.path, c.head, c.client);
    EXPECT_EQ(t.mime, c.mime);
    EXPECT_EQ(t.isImage, c.isImage);
    EXPECT_EQ(t.kind, c.kind);
  }
  using namespace std::string_view_literals;
  // The sv suffix keeps the length of the literal, so the four NUL bytes and the WEBP mark after
  // them reach the check.
  EXPECT_EQ(DetectImageMIME("RIFF\0\0\0\0WEBPVP8 "sv, ""), "image/webp");
  // With no known signature the extension decides, whatever its case.
  EXPECT_EQ(DetectImageMIME("not a picture", "a.JPEG"), "image/jpeg");
  // The dot belongs to a folder's name, so the last element has no extension and the answer is
  // empty.
  EXPECT_EQ(DetectImageMIME("x", "dir.png/file"), "");
  EXPECT_EQ(sanitizeClientMIME(" Application/JSON ; q=1"), "application/json");
  EXPECT_EQ(sanitizeClientMIME("text/<b>"), "");
}

// "0" is a valid number but not a positive one, while "-5" already fails because the sign is not a
// digit. Both end in the week of 604800 seconds.
TEST(UploadKeepTest, PositiveWholeSecondsElseAWeek) {
  testkit::ScopedEnv env;
  struct {
    const char* v;
    long long want;
  } cases[] = {{nullptr, 604800}, {"3600", 3600}, {" 3600 ", 3600}, {"0", 604800}, {"-5", 604800}, {"soon", 604800}};
  for (const auto& c : cases) {
    env.Set("VESK_UPLOAD_KEEP", c.v);
    EXPECT_EQ(UploadKeep().count(), c.want) << (c.v ? c.v : "unset");
  }
}

// The store runs on a clock and a free-space query that the tests control, while the files are
// real ones in a temporary tree. Tests change now_ and freeBytes_ between calls to steer it.
class UploadStore : public ::testing::Test {
 protected:
  // The clock reads now_ through `this` on each call, so moving now_ later moves the store's time
  // as well.
  UploadStore() : f_(t_.data, [this] { return now_; }) {
    free_ = diskFreeBytes;
    // diskFreeBytes is shared by the whole program, so the original is saved first and put back in
    // the destructor; later tests would otherwise call into a destroyed fixture.
    diskFreeBytes = [this](const std::string&) { return freeBytes_; };
  }
  ~UploadStore() override { diskFreeBytes = free_; }

  // A temporary file of `size` bytes (sparse), with `head` at its start.
  std::string Temp(int64_t size, std::string_view head = "hello") {
    auto t = f_.NewUploadTempFile("");
    EXPECT_TRUE(t) << t.error().error;
    // EXPECT_TRUE does not leave the function, and ASSERT cannot be used in one that returns a
    // value, so the failed case returns by hand.
    if (!t) return {};
    EXPECT_EQ(::pwrite(t->fd, head.data(), head.size(), 0), static_cast<ssize_t>(head.size()));
    // Grows the file without writing data, which makes uploads of hundreds of MiB cheap, and still
    // gives the full st_size that the caps add up. A size shorter than `head` cuts the file
    // instead.
    EXPECT_EQ(::ftruncate(t->fd, size), 0);
    ::close(t->fd);
    return t->path;
  }
  Got<UploadResult> Commit(const std::string& sid, int64_t size, std::string_view name = "a.txt",
                           std::string_view head = "hello") {
    const std::string tmp = Temp(size, head);
    // The limit of 0 switches the size limit off, so only the caps and the free space can refuse
    // these commits.
    return f_.CommitUpload(sid, name, tmp, size, 0, head, "", "1");
  }

  // Members are built in this order, and f_ needs the path from t_, so t_ has to stay above it.
  testing::Tree t_;
  // Starts at the real time because new files get their modification times from the system clock,
  // and the sweep compares the two.
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  Files f_;
  int64_t freeBytes_ = int64_t{10} << 30;
  std::function<int64_t(const std::string&)> free_;
};

TEST_F(UploadStore, CommitStoresUnderTheSessionWithItsRecord) {
  // The name says JPEG and the bytes say PNG; the bytes win, so the stored extension changes to
  // ".png".
  auto u = Commit("sess0001", 6, "pic.jpg", kPNG);
  ASSERT_TRUE(u) << u.error().error;
  EXPECT_EQ(u->name, "pic.png");
  EXPECT_TRUE(u->isImage);
  EXPECT_EQ(u->mime, "image/png");
  EXPECT_EQ(u->original, "1");
  EXPECT_EQ(fs::path(u->path).parent_path(), fs::path(t_.data + "/uploads/sess0001"));
  const std::string base = fs::path(u->path).filename().string();
  // Eight hexadecimal digits and a dash stand before the name, nine characters in all.
  EXPECT_EQ(base.size(), 9 + u->name.size());
  EXPECT_EQ(base.substr(8), "-pic.png");
  struct stat st {};
  ASSERT_EQ(::stat(u->path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat((t_.data + "/uploads/sess0001").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // Exact equality works because now_ stands still during the test. The week is the default
  // period, so the test expects VESK_UPLOAD_KEEP to be unset.
  EXPECT_EQ(u->expiresAt, std::chrono::duration_cast<std::chrono::milliseconds>(
                              (now_ + std::chrono::hours(24 * 7)).time_since_epoch()).count());
  EXPECT_TRUE(fs::is_empty(t_.data + "/uploads/.tmp")) << "the temporary file became the upload";
  auto j = ToJSON(*u);
  // The ticket is empty after a commit, and empty optional fields are left out of the JSON.
  EXPECT_FALSE(j->Has("ticket"));

  struct {
    std::string sid;
    int64_t size;
    int status;
    std::string error;
  } refused[] = {
      {"bad", 5, 400, "上传内容无效，请重试"},
      {"sess0001", 0, 400, "不能发送空文件"},
      {"sess0001", (50 << 20) + 1, 413, "文件超过 50 MB，无法上传"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.error);
    // At least one byte is on disk, so the row with size 0 is refused for its declared size and
    // not for an empty file.
    const std::string tmp = Temp(std::max<int64_t>(r.size, 1));
    auto got = f_.CommitUpload(r.sid, "a.txt", tmp, r.size, 50 << 20, "hello", "", "");
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().status, r.status);
    EXPECT_EQ(got.error().error, r.error);
    EXPECT_TRUE(fs::exists(tmp)) << "a failed commit leaves the temporary file to its caller";
  }
}

TEST_F(UploadStore, CapsAndFreeSpace) {
  constexpr int64_t kMiB = 1 << 20;
  ASSERT_TRUE(Commit("sess0001", 180 * kMiB));
  // 180 + 25 = 205 MiB is over the session's 200. The refused temporary file stays in `.tmp`,
  // which the usage scan skips, so the next commit can still reach the cap exactly.
  auto over = Commit("sess0001", 25 * kMiB);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().status, 507);
  EXPECT_EQ(over.error().error, "当前会话上传空间已达上限，请清理后重试");
  EXPECT_TRUE(Commit("sess0001", 20 * kMiB)) << "exactly 200 MiB fits";
  // Four more sessions fill the host's gigabyte.
  for (std::string sid : {"sess0002", "sess0003", "sess0004", "sess0005"}) ASSERT_TRUE(Commit(sid, 200 * kMiB));
  // Five sessions hold 200 MiB each, so 1000 + 24 = 1024 MiB fills the host cap, and the single
  // byte below is too much.
  EXPECT_TRUE(Commit("sess0006", 24 * kMiB)) << "exactly 1 GiB fits";
  auto host = Commit("sess0006", 1);
  ASSERT_FALSE(host);
  EXPECT_EQ(host.error().error, "主机上传空间不足，请清理后重试");
  // An expired upload makes room: the commit sweeps when a cap would refuse.
  for (const auto& e : fs::recursive_directory_iterator(t_.data + "/uploads/sess0002"))
    fs::last_write_time(e.path(), fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  now_ += std::chrono::minutes(1);  // within five minutes of the last sweep: only a cap makes it sweep
  // The sweep removes the 200 MiB of sess0002, aged eight days above, and the same commit then
  // goes through.
  auto room = Commit("sess0006", 1);
  EXPECT_TRUE(room) << room.error().error;
  // One byte under the floor. A commit has nothing pending, so this number is compared with the
  // floor as it is.
  freeBytes_ = 200 * kMiB - 1;
  auto low = Commit("sess0007", 1);
  ASSERT_FALSE(low);
  EXPECT_EQ(low.error().status, 507);
  EXPECT_EQ(low.error().error, "主机上传空间不足，请清理后重试");
  freeBytes_ = -1;
  EXPECT_TRUE(Commit("sess0007", 1)) << "a failed query does not block";
}

TEST_F(UploadStore, SweepByModificationTime) {
  constexpr int64_t kMiB = 1 << 20;
  auto old = Commit("sess0001", kMiB);
  auto fresh = Commit("sess0002", kMiB);
  ASSERT_TRUE(old && fresh);
  const std::string oldTmp = Temp(1), newTmp = Temp(1);
  const std::string loose = t_.Write("data/uploads/loose.bin", "x");
  // Ages are set through the file clock and not by moving now_, so each file can have its own age
  // in a single sweep.
  auto age = [](const std::string& p, std::chrono::seconds by) {
    fs::last_write_time(p, fs::file_time_type::clock::now() - by);
  };
  // One minute past the week, just beyond the cut. The two temporary files below lie one minute on
  // either side of their hour in the same way.
  age(old->path, std::chrono::hours(24 * 7) + std::chrono::minutes(1));
  age(loose, std::chrono::hours(24 * 8));
  age(oldTmp, std::chrono::minutes(61));
  age(newTmp, std::chrono::minutes(59));
  f_.CleanExpiredUploads();
  EXPECT_FALSE(fs::exists(old->path));
  EXPECT_FALSE(fs::exists(t_.data + "/uploads/sess0001")) << "a folder left empty goes";
  EXPECT_TRUE(fs::exists(fresh->path));
  EXPECT_FALSE(fs::exists(loose));
  EXPECT_FALSE(fs::exists(oldTmp)) << "a temporary file goes after an hour";
  EXPECT_TRUE(fs::exists(newTmp));
  EXPECT_TRUE(fs::exists(t_.data + "/uploads/.tmp"));
}

TEST_F(UploadStore, ALinkedStoreFolderIsRefused) {
  fs::create_directories(t_.data + "/uploads");
  fs::create_directories(t_.root + "/elsewhere");
  // The link takes the place of the session's folder before the store has made it, so the store
  // finds an existing path that is not a real folder.
  fs::create_directory_symlink(t_.root + "/elsewhere", t_.data + "/uploads/sess0001");
  auto got = Commit("sess0001", 5);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().status, 403);
  EXPECT_EQ(got.error().error, "上传目录状态异常");
  // Nothing was written through the link: the refusal comes before a file name is reserved.
  EXPECT_TRUE(fs::is_empty(t_.root + "/elsewhere"));
}

TEST_F(UploadStore, WhatASendMayAttach) {
  auto own = Commit("sess0001", 5);
  auto other = Commit("sess0002", 5);
  ASSERT_TRUE(own && other);
  const std::string inWs = t_.Write("~/code/app/notes.txt", "n");
  const std::string outside = t_.Write("~/docs/x.txt", "x");
  const std::string pasted = t_.Write("data/pasted/clip.txt", "p");
  const std::string twice = t_.Write("~/code/app/twice.txt", "t");
  // The second link raises the file's link count to two. That alone gets it refused, although both
  // names lie in the workspace.
  fs::create_hard_link(twice, t_.ws + "/twice-link.txt");
  // The target is the session's own upload, which is allowed by its direct path; reached through a
  // link it is not.
  t_.Link(own->path, "~/code/app/up-link.txt");
  const std::string env = t_.Write("~/code/app/.env", "A=1");
  struct {
    std::string path, workspace;
    bool ok;
  } cases[] = {
      {own->path, "", true},  // no workspace needed for its own upload
      {other->path, t_.ws, false},
      {inWs, t_.ws, true},
      {"~/code/app/notes.txt", t_.ws, true},
      {"code/app/notes.txt", t_.ws, false},  // relative
      {outside, t_.ws, false},
      {pasted, "", true},
      {twice, t_.ws, false},
      {t_.ws + "/up-link.txt", t_.ws, false},  // a link into the uploads
      {env, t_.ws, false},
      {t_.ws + "/missing.txt", t_.ws, false},
      {t_.ws, t_.ws, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    // sess0001 asks in every row, so the upload of sess0002 is refused although it is a valid
    // upload.
    auto got = f_.LocateUploadOrWorkspace("sess0001", c.workspace, c.path);
    EXPECT_EQ(got.has_value(), c.ok);
    if (!got) {
      EXPECT_EQ(got.error().error, "附件路径无效");
    }
  }
}

}  // namespace
}  // namespace vesk::files
