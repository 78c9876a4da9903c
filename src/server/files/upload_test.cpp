// The upload action on a running service: over its admin socket (this
// computer) and, as a paired phone, over the TLS entry (through the relay
// as far as the service can tell); the multipart reader over a saved body;
// and the address, type and name tables the action decides by.
#include "server/files/upload.h"
#include "server/files/form.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>

#include <filesystem>
#include <fstream>

#include "files/guards.h"
#include "localipc/localipc.h"
#include "server/pairing_testing.h"

namespace vesk::server {
namespace {

using testing::Answer;
using testing::Wire;
namespace fs = std::filesystem;
constexpr int64_t kMiB = 1 << 20;
const std::string kPNG("\x89PNG\r\n\x1a\n\0\0\0\rIHDR", 16);

// A form with a "file" part (and "mime" and "original" after it).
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

TEST(UploadTables, DirectRemoteAddresses) {
  struct {
    std::string addr;
    bool direct;
  } cases[] = {
      {"192.168.1.20:51000", true}, {"10.0.0.5:1", true},       {"172.16.0.1:80", true},
      {"172.31.255.255:80", true},  {"172.32.0.1:80", false},   {"169.254.3.4:9", true},
      {"[fe80::1]:9", true},        {"[fd12::5]:443", true},    {"[fc00::1]:443", true},
      {"[::ffff:192.168.0.9]:7", true},                         {"127.0.0.1:8000", false},
      {"[::1]:8000", false},        {"8.8.8.8:53", false},      {"[2001:db8::1]:80", false},
      {"192.168.1.20", false},      {"[fe80::1%eth0]:9", false}, {"localhost:80", false},
      {" 10.0.0.5:1 ", true},       {"", false},                {"fe80::1:9", false},
  };
  for (const auto& c : cases) EXPECT_EQ(isDirectRemoteAddr(c.addr), c.direct) << c.addr;
}

TEST(UploadTables, MediaTypesAndRawNames) {
  auto m = ParseMediaType("Multipart/Form-Data; Boundary=\"a;b\\\"c\"; x=1");
  ASSERT_TRUE(m);
  EXPECT_EQ(m->type, "multipart/form-data");
  EXPECT_EQ(m->params["boundary"], "a;b\"c");
  EXPECT_EQ(parseMultipartContentType("multipart/form-data; boundary=q-1"), "q-1");
  EXPECT_FALSE(parseMultipartContentType("multipart/form-data"));
  EXPECT_FALSE(parseMultipartContentType("multipart/mixed; boundary=x"));
  EXPECT_FALSE(ParseMediaType("form-data; name=a; name=b")) << "a parameter said twice";
  auto d = ParseMediaType("attachment; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->params["filename"], "报告.pdf");
  struct {
    std::string type;
    bool binary;
  } raw[] = {{"application/octet-stream", true}, {"Image/PNG; q=1", true}, {"image/", true},
             {"text/plain", false},              {"", false},              {"image/png;;bad=\"", true}};
  for (const auto& r : raw) EXPECT_EQ(isRawBinaryUploadContentType(r.type), r.binary) << r.type;

  struct {
    std::vector<std::pair<std::string, std::string>> headers;
    std::optional<std::string> name;
  } names[] = {
      {{{"X-Vesk-Filename", " %E6%8A%A5%E5%91%8A.txt "}}, "报告.txt"},
      {{{"X-Vesk-Filename", "100%.txt"}}, "100%.txt"},  // a broken escape: the header as it is
      {{{"X-Vesk-Filename", "a+b.txt"}}, "a+b.txt"},
      {{{"Content-Disposition", "attachment; filename=\"x.bin\""}}, "x.bin"},
      {{{"Content-Disposition", "attachment"}}, std::nullopt},
      {{}, std::nullopt},
  };
  for (const auto& n : names) {
    Request r;
    for (const auto& [k, v] : n.headers) r.headers.emplace_back(k, v);
    EXPECT_EQ(extractRawUploadFilename(r), n.name);
  }
}

class UploadAPITest : public testing::PairingService {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PairingService::SetUp());
    p_ = AddProvider("claude", "Claude Code");
    p_->SetCaps(agent::Caps{.Attach = true});
    work_ = tmp_.Path("code/demo/work");
    fs::create_directories(work_);
    AddSession(std::string(kSid), {.title = "附件", .workspace = work_, .added = 1700000000000, .agent = "claude"});
    Start();
    ASSERT_TRUE(::testing::AssertionResult(testing::Eventually([&] {
      Invalidate(state());
      return RowOf(state(), kSid).has_value();
    })));
  }
  // An upload over the admin socket, this computer's own.
  Answer Local(std::string_view body, std::vector<localipc::Header> headers, std::string_view sid = kSid) {
    localipc::Request req{.method = "POST", .target = fmt::format("/api/sessions/{}/upload", sid),
                          .headers = std::move(headers), .body = std::string(body)};
    // A 50 MB body takes its time under the sanitizers.
    auto res = localipc::Call(home_, req, {.deadline = localipc::After(std::chrono::seconds(120))});
    if (!res) return {};
    return {res->status, res->body};
  }
  Answer LocalForm(std::string_view body, std::string_view boundary = "bnd") {
    return Local(body, {{"Content-Type", fmt::format("multipart/form-data; boundary={}", boundary)}});
  }
  // The head of an upload over the admin socket with no body after it: the
  // reply the service gives before reading any.
  Wire HeadOnly(std::string_view sid, uint64_t length) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{.sun_family = AF_UNIX};
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", localipc::Endpoint(home_).c_str());
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return {};
    timeval tv{.tv_sec = 10, .tv_usec = 0};
    setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    return testing::SendRawOn(fd, false, fmt::format("POST /api/sessions/{}/upload HTTP/1.1\r\nHost: vesk\r\n"
                                                     "Content-Type: application/octet-stream\r\n"
                                                     "Content-Length: {}\r\n\r\n", sid, length));
  }
  // A phone's signed upload over the TLS entry; `signedBody` is what it
  // signed (the body itself unless a test tampers with it), `chunked`
  // leaves out the length.
  Wire Phone(std::string_view body, std::vector<std::string> headers, std::optional<std::string> signedBody = {},
             bool chunked = false) {
    const std::string path = fmt::format("/api/sessions/{}/upload", kSid);
    std::string req = fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\nConnection: close\r\n{}\r\n{}\r\n", path,
                                  testing::kRelayName, CookieHeader(token_),
                                  dev_.SignHeader("POST", path, Boot(), signedBody.value_or(std::string(body))));
    for (const std::string& h : headers) req += h + "\r\n";
    if (chunked) {
      req += "Transfer-Encoding: chunked\r\n\r\n";
      for (size_t at = 0; at < body.size(); at += kMiB) {
        std::string_view piece = body.substr(at, kMiB);
        req += fmt::format("{:x}\r\n", piece.size());
        req += piece;
        req += "\r\n";
      }
      req += "0\r\n\r\n";
    } else {
      req += fmt::format("Content-Length: {}\r\n\r\n", body.size());
      req += body;
    }
    const int fd = testkit::ConnectLoopback(Port(true));
    return testing::SendRawOn(fd, true, req);
  }
  // A request's temporary file goes when the connection lets go of its body,
  // just after the reply has been sent.
  bool NoTemporaryFiles() {
    const fs::path tmp = fs::path(home_) / "uploads" / ".tmp";
    return testing::Eventually([&] {
      std::error_code ec;
      return !fs::exists(tmp, ec) || fs::is_empty(tmp, ec);
    }, std::chrono::seconds(2));
  }
  void PairPhone() {
    token_ = Pair(dev_, "phone");
    ASSERT_FALSE(token_.empty());
  }

  static constexpr std::string_view kSid = "sess-upload-1";
  std::shared_ptr<fakes::FakeProvider> p_;
  std::string work_, token_;
  // The keep period one test shortens, set before the service starts: a
  // variable added while its threads run reallocates the environment they
  // read. A week, as when unset.
  testkit::ScopedEnv keep_{"VESK_UPLOAD_KEEP", "604800"};
  testing::TestDevice dev_;
};

TEST_F(UploadAPITest, RawBodies) {
  struct {
    std::string name;
    std::vector<localipc::Header> headers;
    std::string body;
    int status;
    std::string stored;  // the name, or the error
  } cases[] = {
      {"a Chinese name", {{"X-Vesk-Filename", "%E6%8A%A5%E5%91%8A.txt"}, {"Content-Type", "text/plain"}}, "words", 200,
       "报告.txt"},
      {"a broken escape", {{"X-Vesk-Filename", "50%off.txt"}}, "words", 200, "50%off.txt"},
      {"no name, a picture", {{"Content-Type", "image/png"}}, kPNG, 200, "file.png"},
      {"no name, bytes", {{"Content-Type", "application/octet-stream"}}, "bytes", 200, "file"},
      {"no name, text", {{"Content-Type", "text/plain"}}, "words", 400, "上传内容无效，请重试"},
      {"empty", {{"X-Vesk-Filename", "a.txt"}}, "", 400, "不能发送空文件"},
      {"a secret name", {{"X-Vesk-Filename", "id_rsa"}}, "key", 415, "不支持上传该文件"},
      {"direction marks", {{"X-Vesk-Filename", "invoice%E2%80%AEtxt.exe"}}, "x", 200, "invoicetxt.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Answer a = Local(c.body, c.headers);
    EXPECT_EQ(a.status, c.status) << a.body;
    if (c.status == 200) {
      EXPECT_EQ(jsx::Str(jsx::Get(a.json(), "name")), c.stored);
      const std::string path = jsx::Str(jsx::Get(a.json(), "path"));
      EXPECT_EQ(fs::path(path).parent_path(), fs::path(home_) / "uploads" / kSid);
      std::ifstream in(path, std::ios::binary);
      EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), c.body);
    } else {
      EXPECT_EQ(a.error(), c.stored);
    }
  }
  EXPECT_TRUE(NoTemporaryFiles());
}

TEST_F(UploadAPITest, MultipartFormsAndPictures) {
  Answer pic = LocalForm(Form("bnd", "my shot.jpg", kPNG, "", "0"));
  ASSERT_EQ(pic.status, 200) << pic.body;
  jsx::Value v = pic.json();
  EXPECT_EQ(jsx::Str(jsx::Get(v, "name")), "my shot.png") << "the bytes name the type";
  EXPECT_EQ(jsx::Str(jsx::Get(v, "mime")), "image/png");
  EXPECT_TRUE(jsx::Truthy(jsx::Get(v, "isImage")));
  EXPECT_EQ(jsx::Str(jsx::Get(v, "original")), "0");
  const std::string ticket = jsx::Str(jsx::Get(v, "ticket"));
  ASSERT_FALSE(ticket.empty());
  EXPECT_EQ(jsx::Str(jsx::Get(v, "thumb")), "/file/" + ticket + "?thumb=1");
  Answer thumb = Call("GET", "/file/" + ticket + "?thumb=1");
  EXPECT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.body, kPNG);
  Answer pdf = LocalForm(Form("bnd", "paper.pdf", "%PDF-1.4\n"));
  ASSERT_EQ(pdf.status, 200);
  EXPECT_EQ(jsx::Str(jsx::Get(pdf.json(), "mime")), "application/pdf");
  EXPECT_TRUE(jsx::Get(pdf.json(), "ticket").IsAbsent());
  EXPECT_TRUE(jsx::Get(pdf.json(), "thumb").IsAbsent());

  // Two file parts: the first is stored; "mime" after the file still counts.
  std::string two = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"one.weird\"\r\n\r\nfirst\r\n"
                    "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"two.txt\"\r\n\r\nsecond\r\n"
                    "--b\r\nContent-Disposition: form-data; name=\"mime\"\r\n\r\n Text/CSV \r\n--b--\r\n";
  Answer first = LocalForm(two, "b");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(jsx::Str(jsx::Get(first.json(), "name")), "one.weird");
  EXPECT_EQ(jsx::Str(jsx::Get(first.json(), "mime")), "text/csv");
  EXPECT_EQ(jsx::Num(jsx::Get(first.json(), "size")), 5);

  struct {
    std::string name, body;
    int status;
    std::string error;
  } refused[] = {
      {"no file part", "--b\r\nContent-Disposition: form-data; name=\"mime\"\r\n\r\nx\r\n--b--\r\n", 400,
       "上传内容无效，请重试"},
      {"an empty file", Form("b", "a.txt", ""), 400, "不能发送空文件"},
      {"no final boundary", "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"a\"\r\n\r\nxx", 400,
       "上传内容无效，请重试"},
      {"garbage", "garbage", 400, "上传内容无效，请重试"},
      {"a name with ..", Form("b", "../x.png", "x"), 400, "文件名无效"},
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.name);
    Answer a = LocalForm(r.body, "b");
    EXPECT_EQ(a.status, r.status) << a.body;
    EXPECT_EQ(a.error(), r.error);
  }
  EXPECT_TRUE(NoTemporaryFiles());
}

TEST_F(UploadAPITest, TheLocalLimitAndItsFramingAllowance) {
  const int64_t limit = 50 * kMiB;
  // A form of exactly L + 64 KiB: its file part of L bytes is stored.
  const std::string head = "--b\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.bin\"\r\n\r\n";
  const std::string tail = "\r\n--b--\r\n";
  std::string pad = "--b\r\nContent-Disposition: form-data; name=\"pad\"\r\n\r\n";
  const size_t fill = limit + 65536 - head.size() - tail.size() - limit - pad.size() - 2;
  pad += std::string(fill, 'p') + "\r\n";
  std::string body = head + std::string(limit, 'x') + "\r\n" + pad;
  body.resize(body.size() - 2);  // the pad part ends at the final boundary
  body += tail;
  ASSERT_EQ(body.size(), static_cast<size_t>(limit + 65536));
  Answer whole = LocalForm(body, "b");
  ASSERT_EQ(whole.status, 200) << whole.body;
  EXPECT_EQ(jsx::Num(jsx::Get(whole.json(), "size")), static_cast<double>(limit));
  // One byte more in the file part is over the limit.
  std::string over = head + std::string(limit + 1, 'x') + tail;
  Answer big = LocalForm(over, "b");
  EXPECT_EQ(big.status, 413);
  EXPECT_EQ(big.error(), "文件超过 50 MB，无法上传");
  // A declared length over the limit is refused before the body.
  Wire early = HeadOnly(kSid, limit + 1);
  EXPECT_EQ(early.status, 413);
  EXPECT_EQ(early.error(), "文件超过 50 MB，无法上传");
  EXPECT_TRUE(NoTemporaryFiles());
}

TEST_F(UploadAPITest, SessionsThatTakeNoAttachmentsReadNoByte) {
  p_->SetCaps(agent::Caps{});
  Invalidate(state());
  ASSERT_TRUE(testing::Eventually([&] { return RowOf(state(), kSid) && !RowOf(state(), kSid)->caps.Attach; }));
  Wire w = HeadOnly(kSid, 10 * kMiB);  // no byte of it is sent
  EXPECT_EQ(w.status, 403);
  EXPECT_EQ(w.error(), "当前会话不支持发送附件");
  EXPECT_EQ(HeadOnly("sess-none-99", 10 * kMiB).error(), "会话不存在");
  EXPECT_EQ(HeadOnly("bad%2Fid", 10 * kMiB).status, 404) << "an id no session can have";
}

TEST_F(UploadAPITest, APhoneThroughTheRelayHasTwentyFiveMiB) {
  ASSERT_NO_FATAL_FAILURE(PairPhone());
  const std::string png = kPNG + std::string(100, 'p');
  Wire ok = Phone(Form("b", "shot.png", png), {"Content-Type: multipart/form-data; boundary=b"});
  ASSERT_EQ(ok.status, 200) << ok.body;
  EXPECT_FALSE(ok.str("ticket").empty());
  // The loopback address a test connects from is no peer of the network:
  // relayed as far as the limit goes.
  const std::string big(30 * kMiB, 'z');
  Wire declared = Phone(big, {"X-Vesk-Filename: big.bin"});
  EXPECT_EQ(declared.status, 413);
  EXPECT_EQ(declared.error(), "文件超过 25 MB，无法上传");
  Wire streamed = Phone(big, {"X-Vesk-Filename: big.bin"}, {}, true);
  EXPECT_EQ(streamed.status, 413);
  EXPECT_EQ(streamed.error(), "文件超过 25 MB，无法上传");
  Wire fits = Phone(std::string(25 * kMiB, 'z'), {"X-Vesk-Filename: fits.bin"}, {}, true);
  EXPECT_EQ(fits.status, 200) << fits.body;
  // A body changed after signing is read, refused, and leaves nothing.
  Wire tampered = Phone("changed", {"X-Vesk-Filename: a.txt"}, std::string("signed"));
  EXPECT_EQ(tampered.status, 403) << tampered.head << tampered.body;
  EXPECT_FALSE(tampered.error().empty());
  EXPECT_TRUE(NoTemporaryFiles());
  // Through the tunnel the relay's limit holds too.
  const std::string path = fmt::format("/api/sessions/{}/upload", kSid), body(26 * kMiB, 't');
  Wire tunnelled = Tunnelled("POST", path, {CookieHeader(token_), dev_.SignHeader("POST", path, Boot(), body),
                                            "X-Vesk-Filename: t.bin"}, body);
  EXPECT_EQ(tunnelled.status, 413);
  EXPECT_EQ(tunnelled.error(), "文件超过 25 MB，无法上传");
}

TEST_F(UploadAPITest, SpoolingStopsAtTheFreeSpaceFloor) {
  auto saved = files::diskFreeBytes;
  // Room when the upload starts; the volume fills while it is written.
  int spoolChecks = 0;
  files::diskFreeBytes = [&](const std::string& path) -> int64_t {
    if (path.find("/.tmp/") == std::string::npos) return 300 * kMiB;
    ++spoolChecks;
    return 150 * kMiB;
  };
  Answer a = Local(std::string(3 * kMiB, 'x'), {{"X-Vesk-Filename", "a.bin"}});
  files::diskFreeBytes = saved;
  EXPECT_EQ(a.status, 507);
  EXPECT_EQ(a.error(), "主机上传空间不足，请清理后重试");
  EXPECT_GE(spoolChecks, 1) << "refused while spooling, not after";
  EXPECT_TRUE(NoTemporaryFiles());
}

// A file of `size` bytes that takes no room on disk, modified `age` ago.
void Sparse(const fs::path& p, uint64_t size, std::chrono::seconds age = {}) {
  fs::create_directories(p.parent_path());
  std::ofstream(p).close();
  fs::resize_file(p, size);
  fs::last_write_time(p, fs::file_time_type::clock::now() - age);
}

TEST_F(UploadAPITest, CapsOfTheSessionAndTheHost) {
  const fs::path root = fs::path(home_) / "uploads";
  const std::string file(kMiB, 'x');
  // 199.5 MiB of this session's own: one more MiB is over the 200 MiB cap.
  Sparse(root / kSid / "00000000-held.bin", 199 * kMiB + kMiB / 2);
  Answer full = LocalForm(Form("bnd", "one.bin", file));
  EXPECT_EQ(full.status, 507);
  EXPECT_EQ(full.error(), "当前会话上传空间已达上限，请清理后重试");
  // When the held file is past the keep period, the sweep the upload runs makes room.
  fs::last_write_time(root / kSid / "00000000-held.bin", fs::file_time_type::clock::now() - std::chrono::hours(24 * 8));
  EXPECT_EQ(LocalForm(Form("bnd", "one.bin", file)).status, 200);
  EXPECT_FALSE(fs::exists(root / kSid / "00000000-held.bin"));
  // Everything in the folder counts for the host, other sessions' files too.
  Sparse(root / "sess-other-2" / "00000000-big.bin", 1024 * kMiB);
  Answer host = LocalForm(Form("bnd", "two.bin", file));
  EXPECT_EQ(host.status, 507);
  EXPECT_EQ(host.error(), "主机上传空间不足，请清理后重试");
  files::UploadUsage u = files::scanUploadUsage(fs::canonical(root).string(), kSid);
  EXPECT_EQ(u.session, kMiB);
  EXPECT_EQ(u.host, 1025 * kMiB);
}

// Every refusal the declared length, the caps, the free space or the
// signature header decide comes before the body: these requests send none.
TEST_F(UploadAPITest, RefusalsBeforeAnyByteOfTheBody) {
  const fs::path root = fs::path(home_) / "uploads";
  Sparse(root / kSid / "00000000-held.bin", 195 * kMiB);
  auto saved = files::diskFreeBytes;
  int64_t free = 1024 * kMiB;
  files::diskFreeBytes = [&](const std::string&) { return free; };
  struct {
    std::string name;
    int64_t length, free;
    int status;
    std::string error;
  } cases[] = {
      {"past the session's cap", 6 * kMiB, 1024 * kMiB, 507, "当前会话上传空间已达上限，请清理后重试"},
      {"under the volume's floor once written", 4 * kMiB, 203 * kMiB, 507, "主机上传空间不足，请清理后重试"},
      {"the volume already under it", 1, 150 * kMiB, 507, "主机上传空间不足，请清理后重试"},
      {"past the local limit", 50 * kMiB + 1, 1024 * kMiB, 413, "文件超过 50 MB，无法上传"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    free = c.free;
    Wire w = HeadOnly(kSid, static_cast<uint64_t>(c.length));
    EXPECT_EQ(w.status, c.status) << w.head;
    EXPECT_EQ(w.error(), c.error);
  }
  files::diskFreeBytes = saved;

  // A phone's signature header is checked before its body too.
  ASSERT_NO_FATAL_FAILURE(PairPhone());
  const std::string path = fmt::format("/api/sessions/{}/upload", kSid);
  const std::string head = fmt::format("POST {} HTTP/1.1\r\nHost: {}\r\n{}\r\nX-Vesk-Sign: 1.bm9uY2U.c2ln\r\n"
                                       "X-Vesk-Filename: a.bin\r\nContent-Length: {}\r\n\r\n",
                                       path, testing::kRelayName, CookieHeader(token_), kMiB);
  Wire bad = testing::SendRawOn(testkit::ConnectLoopback(Port(true)), true, head);
  EXPECT_EQ(bad.status, 403) << bad.head << bad.body;
  EXPECT_FALSE(bad.error().empty());
  EXPECT_TRUE(NoTemporaryFiles());
}

TEST_F(UploadAPITest, TheSweepKeepsWhatIsYoungAndEmptiesOldFolders) {
  const fs::path root = fs::path(home_) / "uploads";
  // Made aside and moved in whole: the service's own sweep at its start
  // would take a folder made here while it is still empty.
  const fs::path staged = fs::path(home_) / "uploads-staged";
  using std::chrono::hours;
  Sparse(staged / "sess-old-1" / "00000000-a.txt", 10, hours(24 * 8));
  Sparse(staged / "sess-new-1" / "00000000-b.txt", 10, hours(24 * 6));
  Sparse(staged / "sess-new-1" / "00000000-c.txt", 10, hours(24 * 9));
  Sparse(staged / "loose.txt", 10, hours(24 * 8));
  Sparse(staged / ".tmp" / "0123456789abcdef.part", 10, hours(2));
  Sparse(staged / ".tmp" / "fedcba9876543210.part", 10, std::chrono::minutes(10));
  fs::rename(staged, root);
  CleanExpiredUploads(state());
  EXPECT_FALSE(fs::exists(root / "sess-old-1")) << "a folder left empty goes";
  EXPECT_TRUE(fs::exists(root / "sess-new-1" / "00000000-b.txt"));
  EXPECT_FALSE(fs::exists(root / "sess-new-1" / "00000000-c.txt"));
  EXPECT_FALSE(fs::exists(root / "loose.txt"));
  EXPECT_FALSE(fs::exists(root / ".tmp" / "0123456789abcdef.part"));
  EXPECT_TRUE(fs::exists(root / ".tmp" / "fedcba9876543210.part"));
  ::setenv("VESK_UPLOAD_KEEP", "3600", 1);
  CleanExpiredUploads(state());
  ::setenv("VESK_UPLOAD_KEEP", "604800", 1);
  EXPECT_FALSE(fs::exists(root / "sess-new-1")) << "six days is past an hour";
}

TEST_F(UploadAPITest, WhatASendFromOutsideMayAttach) {
  Answer own = Local("mine", {{"X-Vesk-Filename", "mine.txt"}});
  ASSERT_EQ(own.status, 200);
  AddSession("sess-other-2", {.workspace = tmp_.Path("elsewhere")});
  Answer other = Local("theirs", {{"X-Vesk-Filename", "theirs.txt"}}, "sess-other-2");
  const std::string inWork = work_ + "/notes.txt";
  std::ofstream(inWork) << "n";
  const std::string outside = tmp_.Write("code/demo/outside.txt", "o");
  auto part = [](std::string_view key, const std::string& path) {
    return jsx::Value(jsx::List{jsx::Value(jsx::Obj({{key, path}}))});
  };
  struct {
    std::string name;
    jsx::Value parts;
    std::string refusal;
  } cases[] = {
      {"its own upload", part("file", jsx::Str(jsx::Get(own.json(), "path"))), ""},
      {"a file of its folder as a picture", part("image", inWork), ""},
      {"another session's upload", part("file", jsx::Str(jsx::Get(other.json(), "path"))), "附件路径无效"},
      {"outside its folder", part("file", outside), "附件路径无效"},
      {"text parts only", jsx::Value(jsx::List{jsx::Value(jsx::Obj({{"text", "hi"}})), jsx::Value("x")}), ""},
      {"no list", jsx::Value("nope"), ""},
  };
  for (const auto& c : cases) EXPECT_EQ(validateRemoteSendParts(state(), kSid, c.parts), c.refusal) << c.name;
}

}  // namespace
}  // namespace vesk::server
