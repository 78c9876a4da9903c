// The upload action on a running service over its admin socket: the stored
// file and its reply, the shared limits, refusals; and the multipart reader.
#include "server/files/upload.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "files/guards.h"
#include "server/testing.h"

namespace vesk::server {
namespace {

using testing::Answer;
namespace fs = std::filesystem;

std::string Form(std::string_view boundary, std::string_view filename, std::string_view data, std::string_view mime = "",
                 std::string_view original = "1") {
  std::string b = fmt::format("--{}\r\nContent-Disposition: form-data; name=\"file\"; filename=\"{}\"\r\n"
                              "Content-Type: application/octet-stream\r\n\r\n",
                              boundary, filename);
  b.append(data);
  b += "\r\n";
  if (!mime.empty()) b += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"mime\"\r\n\r\n{}\r\n", boundary, mime);
  b += fmt::format("--{}\r\nContent-Disposition: form-data; name=\"original\"\r\n\r\n{}\r\n--{}--\r\n", boundary, original, boundary);
  return b;
}

TEST(MultipartTest, PartsNamesAndBrokenFraming) {
  const std::string body = Form("----VeskUpload0011", "a \"b\".png", std::string("\x89PNG\r\n--x\0y", 11), "image/png", "0");
  auto parts = ParseMultipart(body, MultipartBoundary("multipart/form-data; boundary=----VeskUpload0011"));
  ASSERT_TRUE(parts);
  ASSERT_EQ(parts->size(), 3u);
  EXPECT_EQ((*parts)[0].name, "file");
  EXPECT_EQ((*parts)[0].data, std::string_view("\x89PNG\r\n--x\0y", 11)) << "CRLF and dashes inside the data stay";
  EXPECT_EQ((*parts)[1].data, "image/png");
  EXPECT_EQ((*parts)[2].data, "0");
  EXPECT_EQ(MultipartBoundary("multipart/form-data; boundary=\"q-1\"; charset=x"), "q-1");
  EXPECT_EQ(MultipartBoundary("text/plain"), "");
  for (std::string_view broken : {"", "--b\r\nno end of headers", "--b\r\nContent-Disposition: form-data; name=\"file\"\r\n\r\nno end",
                                  "--bX"}) {
    EXPECT_FALSE(ParseMultipart(broken, "b")) << broken;
  }
}

TEST(MultipartTest, CleanNames) {
  struct {
    std::string in, want;
  } cases[] = {
      {"shot.png", "shot.png"},           {"../../etc/passwd", ".._.._etc_passwd"},
      {"a\r\nb.txt", "a__b.txt"},         {"...", "file"},
      {"  x  ", "x"},                     {std::string(200, 'z'), std::string(120, 'z')},
      {"C:\\tmp\\x?.txt", "C__tmp_x_.txt"},
  };
  for (const auto& c : cases) EXPECT_EQ(CleanUploadName(c.in), c.want) << c.in;
  // A cut never splits a character.
  std::string han = "a";
  for (int i = 0; i < 50; ++i) han += "图";
  EXPECT_EQ(CleanUploadName(han), han.substr(0, 118));
}

TEST(UploadLimitsTest, TheSharedTableInMiB) {
  const UploadLimits& l = SharedUploadLimits();
  EXPECT_EQ(l.localMiB, 50);
  EXPECT_EQ(l.remoteMiB, 25);
  EXPECT_EQ(l.slackKiB, 64);
  UploadLimits odd = ParseUploadLimits(R"({"uploadLocalMiB": 0, "uploadRemoteMiB": true, "uploadSlackKiB": 8})");
  EXPECT_EQ(odd.localMiB, 50) << "out of range: the default";
  EXPECT_EQ(odd.remoteMiB, 25) << "not a number: the default";
  EXPECT_EQ(odd.slackKiB, 8);
}

class UploadAPITest : public testing::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    p_ = AddProvider("claude", "Claude Code");
    p_->SetCaps(agent::Caps{.Attach = true});
    Start();
    AddSession(std::string(kSid), {.workspace = tmp_.Path("work")});
  }
  Answer Upload(std::string_view sid, const std::string& body, std::string boundary = "bnd") {
    localipc::Request req{.method = "POST", .target = fmt::format("/api/sessions/{}/upload", sid), .body = body};
    req.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + boundary});
    // A 50 MB body takes its time under the sanitizers.
    auto res = localipc::Call(home_, req, {.deadline = localipc::After(std::chrono::seconds(60))});
    if (!res) return {};
    return {res->status, res->body};
  }
  static constexpr std::string_view kSid = "sess-upload-1";
  std::shared_ptr<fakes::FakeProvider> p_;
};

TEST_F(UploadAPITest, StoresTheFileOwnerOnlyAndAnswersItsPath) {
  const std::string png("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);
  Answer a = Upload(kSid, Form("bnd", "my shot.png", png, "image/png", "0"));
  ASSERT_EQ(a.status, 200) << a.body;
  jsx::Value v = a.json();
  const std::string path = jsx::Str(jsx::Get(v, "path"));
  EXPECT_EQ(fs::path(path).parent_path(), fs::path(home_) / "uploads" / kSid);
  EXPECT_TRUE(fs::path(path).filename().string().ends_with("-my shot.png"));
  EXPECT_EQ(jsx::Str(jsx::Get(v, "name")), "my shot.png");
  EXPECT_EQ(jsx::Str(jsx::Get(v, "mime")), "image/png");
  EXPECT_TRUE(jsx::Truthy(jsx::Get(v, "isImage")));
  EXPECT_EQ(jsx::Str(jsx::Get(v, "original")), "0");
  EXPECT_EQ(jsx::Str(jsx::Get(v, "kind")), "image");
  EXPECT_GT(jsx::Num(jsx::Get(v, "expiresAt")), 0);
  // A picture comes with a ticket and a thumbnail link served under it.
  const std::string ticket = jsx::Str(jsx::Get(v, "ticket"));
  ASSERT_FALSE(ticket.empty());
  EXPECT_EQ(jsx::Str(jsx::Get(v, "thumb")), "/file/" + ticket + "?thumb=1");
  auto thumb = localipc::Call(home_, {.method = "GET", .target = "/file/" + ticket + "?thumb=1"},
                              {.deadline = localipc::After(std::chrono::seconds(10))});
  ASSERT_TRUE(thumb);
  EXPECT_EQ(thumb->status, 200);
  EXPECT_EQ(thumb->body, png);
  std::ifstream in(path, std::ios::binary);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), png);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_TRUE(files::isOwnUpload(home_, fs::canonical(path).string(), kSid));
  EXPECT_FALSE(files::isOwnUpload(home_, fs::canonical(path).string(), "sess-other-2"));

  Answer same = Upload(kSid, Form("bnd", "my shot.png", png));
  ASSERT_EQ(same.status, 200);
  EXPECT_NE(jsx::Str(jsx::Get(same.json(), "path")), path) << "a second file of that name never replaces the first";
  Answer text = Upload(kSid, Form("bnd", "notes.txt", "plain words", "text/plain"));
  ASSERT_EQ(text.status, 200);
  EXPECT_FALSE(jsx::Truthy(jsx::Get(text.json(), "isImage")));
  EXPECT_EQ(jsx::Str(jsx::Get(text.json(), "mime")), "text/plain");
  EXPECT_EQ(jsx::Str(jsx::Get(text.json(), "kind")), "text");
  EXPECT_TRUE(jsx::Get(text.json(), "ticket").IsAbsent()) << "tickets only for pictures";
  // A name that claims a picture does not make one.
  Answer fake = Upload(kSid, Form("bnd", "fake.png", "not a picture", "image/png"));
  ASSERT_EQ(fake.status, 200);
  EXPECT_FALSE(jsx::Truthy(jsx::Get(fake.json(), "isImage")));
  EXPECT_NE(jsx::Str(jsx::Get(fake.json(), "mime")), "image/png");
}

// A file of `size` bytes that takes no room on disk, modified `age` ago.
void Sparse(const fs::path& p, uint64_t size, std::chrono::seconds age = {}) {
  fs::create_directories(p.parent_path());
  std::ofstream(p).close();
  fs::resize_file(p, size);
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

TEST_F(UploadAPITest, CapsOfTheSessionAndTheHost) {
  constexpr uint64_t MiB = 1 << 20;
  const fs::path root = fs::path(home_) / "uploads";
  const std::string file(MiB, 'x');
  // 199.5 MiB of this session's own: one more MiB is over the 200 MiB cap.
  Sparse(root / kSid / "00000000-held.bin", 199 * MiB + MiB / 2);
  Answer full = Upload(kSid, Form("bnd", "one.bin", file));
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.error(), "当前会话上传空间已达上限，请清理后重试");
  // When the held file is past the keep period, the sweep the upload runs makes room.
  fs::last_write_time(root / kSid / "00000000-held.bin", fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  EXPECT_EQ(Upload(kSid, Form("bnd", "one.bin", file)).status, 200);
  EXPECT_FALSE(fs::exists(root / kSid / "00000000-held.bin"));
  // Everything in the folder counts for the host, other sessions' files too.
  Sparse(root / "sess-other-2" / "00000000-big.bin", 1024 * MiB);
  Answer host = Upload(kSid, Form("bnd", "two.bin", file));
  EXPECT_EQ(host.status, 507);
  EXPECT_EQ(host.error(), "主机上传空间不足，请清理后重试");
  UploadUsage u = ScanUploadUsage(root, kSid);
  EXPECT_EQ(u.session, MiB);
  EXPECT_EQ(u.host, 1025 * MiB);
}

TEST_F(UploadAPITest, TheSweepKeepsWhatIsYoungAndEmptiesOldFolders) {
  const fs::path root = fs::path(home_) / "uploads";
  using std::chrono::hours;
  Sparse(root / "sess-old-1" / "00000000-a.txt", 10, hours(24 * 8));
  Sparse(root / "sess-new-1" / "00000000-b.txt", 10, hours(24 * 6));
  Sparse(root / "sess-new-1" / "00000000-c.txt", 10, hours(24 * 9));
  Sparse(root / "loose.txt", 10, hours(24 * 8));
  Sparse(root / ".tmp" / "0123456789abcdef.part", 10, hours(2));
  Sparse(root / ".tmp" / "fedcba9876543210.part", 10, std::chrono::minutes(10));
  CleanExpiredUploads();
  EXPECT_FALSE(fs::exists(root / "sess-old-1")) << "a folder left empty goes";
  EXPECT_TRUE(fs::exists(root / "sess-new-1" / "00000000-b.txt"));
  EXPECT_FALSE(fs::exists(root / "sess-new-1" / "00000000-c.txt"));
  EXPECT_FALSE(fs::exists(root / "loose.txt"));
  EXPECT_FALSE(fs::exists(root / ".tmp" / "0123456789abcdef.part"));
  EXPECT_TRUE(fs::exists(root / ".tmp" / "fedcba9876543210.part"));
  // A shorter keep period from the environment; words and zero keep the week.
  struct {
    const char* value;
    long long want;
  } keeps[] = {{"3600", 3600}, {" 60 ", 60}, {"0", 604800}, {"-5", 604800}, {"hour", 604800}, {"", 604800}};
  for (const auto& k : keeps) {
    ::setenv("VESK_UPLOAD_KEEP", k.value, 1);
    EXPECT_EQ(UploadKeep().count(), k.want) << k.value;
  }
  ::setenv("VESK_UPLOAD_KEEP", "3600", 1);
  CleanExpiredUploads();
  ::unsetenv("VESK_UPLOAD_KEEP");
  EXPECT_FALSE(fs::exists(root / "sess-new-1")) << "six days is past an hour";
}

TEST_F(UploadAPITest, Refusals) {
  const std::string big(50u * 1024 * 1024 + 1, 'x');
  struct Case {
    std::string name, sid, body;
    int status;
    std::string error;
  } cases[] = {
      {"unknown session", "sess-none-99", Form("bnd", "a.txt", "a"), 404, "会话不存在"},
      {"empty file", std::string(kSid), Form("bnd", "a.txt", ""), 400, "不能发送空文件"},
      {"no file part", std::string(kSid), "--bnd\r\nContent-Disposition: form-data; name=\"mime\"\r\n\r\nx\r\n--bnd--\r\n", 400,
       "上传内容无效，请重试"},
      {"broken body", std::string(kSid), "garbage", 400, "上传内容无效，请重试"},
      {"over the local limit", std::string(kSid), Form("bnd", "big.bin", big), 413, "文件超过 50 MB，无法上传"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Upload(c.sid, c.body);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.error(), c.error);
  }
  p_->SetCaps(agent::Caps{});
  Answer a = Upload(kSid, Form("bnd", "a.txt", "a"));
  EXPECT_EQ(a.status, 403);
  EXPECT_EQ(a.error(), "当前会话不支持发送附件");
}

}  // namespace
}  // namespace vesk::server
