// GET /file/ of a running service, asked with curl over the loopback port
// by a paired device: ranges, validators and preconditions, the content
// policies, download names, owners.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include "files/picture.h"
#include "server/files/tickets.h"
#include "server/pairing_testing.h"

namespace vesk::server {
namespace {

using testing::Wire;
namespace fs = std::filesystem;

constexpr std::string_view kPagePolicy =
    "sandbox allow-scripts allow-popups; default-src 'none'; script-src 'unsafe-inline' 'self'; style-src 'self' 'unsafe-inline'; "
    "img-src 'self' data:; font-src 'self' data:; connect-src 'none'; form-action 'none'; frame-ancestors 'self'";
constexpr std::string_view kFilePolicy =
    "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:; font-src data:; frame-ancestors 'self'";

std::string Quote(std::string_view s) {
  std::string out = "'";
  for (char ch : s) out += ch == '\'' ? std::string("'\\''") : std::string(1, ch);
  return out + "'";
}

class FileServeTest : public testing::PairingService {
 protected:
  void SetUp() override {
    relay_ = false;
    ASSERT_NO_FATAL_FAILURE(PairingService::SetUp());
    p_ = AddProvider("claude", "Claude Code");
    work_ = tmp_.Path("work");
    fs::create_directories(work_);
    sid_ = "serve0000001";
    AddSession(sid_, {.title = "文件", .workspace = work_, .added = 1700000000000, .agent = "claude"});
    Start();
    ASSERT_TRUE(testing::Eventually([&] {
      Invalidate(state());
      return !RowIn(Overview(), sid_).IsAbsent();
    }));
    token_ = Pair(dev_, "phone");
    ASSERT_FALSE(token_.empty());
  }

  std::string Write(const std::string& name, std::string_view bytes) {
    const std::string p = work_ + "/" + name;
    fs::create_directories(fs::path(p).parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
    return p;
  }
  // The device opens `path` in the session: its ticket.
  std::string Open(const std::string& path) {
    const std::string body = testing::Body({{"path", path}});
    Wire w = Signed(dev_, token_, fmt::format("/api/sessions/{}/file", sid_), body);
    EXPECT_EQ(w.status, 200) << w.body;
    return w.str("ticket");
  }
  // curl on the loopback port with the device's cookie; the reply as sent.
  Wire Curl(const std::string& target, const std::vector<std::string>& headers = {}, bool head = false,
            bool login = true) {
    std::string cmd = "curl -s -i --http1.1 --max-time 20";
    if (login) cmd += " -H " + Quote(CookieHeader(token_));
    for (const std::string& h : headers) cmd += " -H " + Quote(h);
    if (head) cmd += " -I";
    cmd += " " + Quote(fmt::format("http://127.0.0.1:{}{}", srv_->Port(), target));
    std::string raw;
    if (FILE* f = ::popen(cmd.c_str(), "r")) {
      char buf[65536];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) raw.append(buf, n);
      ::pclose(f);
    }
    return testing::ParseWire(raw);
  }
  static std::string ETagOf(const std::string& path) {
    struct stat st {};
    ::stat(path.c_str(), &st);
    const int64_t ns = int64_t{st.st_mtim.tv_sec} * 1'000'000'000 + st.st_mtim.tv_nsec;
    return fmt::format("\"{:x}-{:x}\"", ns, st.st_size);
  }

  std::shared_ptr<fakes::FakeProvider> p_;
  testing::TestDevice dev_;
  std::string work_, token_, sid_;
};

std::string Pattern(size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += static_cast<char>('a' + i % 26);
  return s;
}

TEST_F(FileServeTest, RangesSingleMultipleAndUnsatisfiable) {
  const std::string data = Pattern(1000);  // letters: served as text
  const std::string path = Write("data.bin", data);
  const std::string t = Open(path);
  ASSERT_FALSE(t.empty());
  const std::string empty = Open(Write("empty.bin", ""));
  ASSERT_FALSE(empty.empty());
  struct {
    std::string range;
    int status;
    std::string contentRange, body;
    bool emptyFile = false;
  } cases[] = {
      {"bytes=0-9", 206, "bytes 0-9/1000", data.substr(0, 10)},
      {"bytes=-10", 206, "bytes 990-999/1000", data.substr(990)},
      {"bytes=990-", 206, "bytes 990-999/1000", data.substr(990)},
      {"bytes=995-2000", 206, "bytes 995-999/1000", data.substr(995)},
      {"bytes=-5000", 206, "bytes 0-999/1000", data},
      {"bytes=1000-", 416, "bytes */1000", ""},
      {"bytes=5-1", 416, "bytes */1000", ""},
      {"items=0-1", 416, "bytes */1000", ""},
      {"bytes=0-999,0-999", 200, "", data},  // more than the file: the whole
      // Nothing of an empty file can be asked for, not even its last bytes.
      {"bytes=-5", 416, "bytes */0", "", true},
      {"bytes=0-", 416, "bytes */0", "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.range + (c.emptyFile ? " (empty file)" : ""));
    Wire w = c.emptyFile ? Curl("/file/" + empty + "/empty.bin", {"Range: " + c.range})
                         : Curl("/file/" + t + "/data.bin", {"Range: " + c.range});
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.Header("Content-Range"), c.contentRange);
    if (c.status != 416) {
      EXPECT_EQ(w.body, c.body);
      EXPECT_EQ(w.Header("Content-Length"), std::to_string(c.body.size()));
      EXPECT_EQ(w.Header("ETag"), ETagOf(path));
      EXPECT_EQ(w.Header("Accept-Ranges"), "bytes");
    } else {
      EXPECT_FALSE(w.error().empty()) << w.body;
    }
  }
  // Two ranges: one multipart body, each part with its own range.
  Wire m = Curl("/file/" + t + "/data.bin", {"Range: bytes=0-1,10-11"});
  EXPECT_EQ(m.status, 206);
  const std::string type = m.Header("Content-Type");
  ASSERT_TRUE(type.starts_with("multipart/byteranges; boundary=")) << type;
  const std::string boundary = type.substr(type.find('=') + 1);
  const std::string want = fmt::format(
      "--{0}\r\nContent-Range: bytes 0-1/1000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nab\r\n"
      "--{0}\r\nContent-Range: bytes 10-11/1000\r\nContent-Type: text/plain; charset=utf-8\r\n\r\nkl\r\n--{0}--\r\n",
      boundary);
  EXPECT_EQ(m.body, want);
  EXPECT_EQ(m.Header("Content-Length"), std::to_string(want.size()));
  // Files are fetched with GET alone.
  EXPECT_EQ(Curl("/file/" + t + "/data.bin", {}, true).status, 405);
}

// Video and audio, downloads, ranges and large originals stream from disk
// with an entity tag; every other reply is the file read whole, without one.
TEST_F(FileServeTest, WhichRepliesStreamFromDisk) {
  const std::string png = Write("pic.png", "\x89PNG\r\n\x1a\nxx");
  const std::string bin = Write("notes.bin", Pattern(100));
  const std::string mp4 = Write("clip.mp4", Pattern(100));
  const std::string bigBin = Write("big.bin", Pattern(3 << 20));
  const std::string bigPng = Write("big.png", "\x89PNG\r\n\x1a\n" + Pattern(3 << 20));
  const std::string bigPage = Write("big.html", "<!doctype html><p>" + Pattern(3 << 20));
  struct {
    std::string name, path, query;
    std::vector<std::string> headers;
    int status;
    bool streamed;
  } cases[] = {
      {"a picture", png, "", {}, 200, false},
      {"a picture's range", png, "", {"Range: bytes=0-3"}, 206, true},
      {"a picture's thumbnail, ranged", png, "?thumb=1", {"Range: bytes=0-3"}, 200, false},
      {"a picture downloaded", png, "?download=1", {}, 200, true},
      {"another file", bin, "", {}, 200, false},
      {"another file's range", bin, "", {"Range: bytes=0-3"}, 206, true},
      {"another file downloaded", bin, "?download=1", {}, 200, true},
      {"a video", mp4, "", {}, 200, true},
      {"a large file", bigBin, "", {}, 200, true},
      {"a large picture", bigPng, "", {}, 200, true},
      {"a large picture's preview", bigPng, "?preview=1", {}, 200, false},
      {"a large page, given its script", bigPage, "", {}, 200, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fs::path(c.path).filename().string();
    Wire w = Curl("/file/" + Open(c.path) + "/" + name + c.query, c.headers);
    EXPECT_EQ(w.status, c.status) << w.body;
    EXPECT_EQ(w.Header("ETag"), c.streamed ? ETagOf(c.path) : "");
    EXPECT_EQ(w.Header("Accept-Ranges"), c.streamed ? "bytes" : "");
    EXPECT_EQ(w.Header("Cache-Control"), "private, max-age=300");
    if (c.path == png || c.path == bigPng) { EXPECT_EQ(w.Header("X-Vesk-Image-Variant"), "original"); }
    if (c.status == 200 && c.query.empty() && c.path != bigPage) { EXPECT_EQ(w.body, testkit::ReadAll(c.path)); }
    if (c.path == bigPage) { EXPECT_TRUE(w.body.starts_with("<!doctype html><script>")) << w.body.substr(0, 40); }
  }
}

// A small original read whole, with and without gzip asked: text goes
// compressed when asked, other bytes as they are, whole, with their length.
TEST_F(FileServeTest, SmallOriginalsWholeAndCompressedWhenAsked) {
  const std::string text = Write("notes.txt", Pattern(5000));
  std::string bytes(10240, '\0');
  for (size_t i = 0; i < bytes.size(); ++i) bytes[i] = static_cast<char>(i * 7 % 256);
  const std::string bin = Write("blob.bin", bytes);
  const std::string png = Write("tiny.png", "\x89PNG\r\n\x1a\n" + Pattern(3000));
  struct {
    std::string name, path;
    bool gzip;
    std::string encoding, vary;
  } cases[] = {
      {"text", text, false, "", "Accept-Encoding"},
      {"text, gzip asked", text, true, "gzip", "Accept-Encoding"},
      {"bytes", bin, false, "", ""},
      {"bytes, gzip asked", bin, true, "", ""},
      {"a picture, gzip asked", png, true, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string name = fs::path(c.path).filename().string();
    std::vector<std::string> headers;
    if (c.gzip) headers.emplace_back("Accept-Encoding: gzip");
    Wire w = Curl("/file/" + Open(c.path) + "/" + name, headers);
    const std::string want = testkit::ReadAll(c.path);
    EXPECT_EQ(w.status, 200) << w.body;
    EXPECT_EQ(w.Header("Content-Encoding"), c.encoding);
    EXPECT_EQ(w.Header("Vary"), c.vary);
    EXPECT_EQ(w.Header("ETag"), "");
    EXPECT_EQ(w.Header("Cache-Control"), "private, max-age=300");
    EXPECT_EQ(w.Header("Content-Security-Policy"), kFilePolicy);
    if (c.path == png) { EXPECT_EQ(w.Header("X-Vesk-Original-Size"), std::to_string(want.size())); }
    EXPECT_EQ(c.encoding.empty() ? w.body : testing::Gunzip(w.body), want);
    EXPECT_EQ(w.Header("Content-Length"), std::to_string(w.body.size()));
  }
}

TEST_F(FileServeTest, ValidatorsAndPreconditions) {
  const std::string data = Pattern(300);
  // A video streams from disk, where the validators apply, also without a range.
  const std::string path = Write("notes.mp4", data);
  fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(2));
  const std::string t = Open(path);
  const std::string etag = ETagOf(path);
  Wire plain = Curl("/file/" + t + "/notes.mp4");
  ASSERT_EQ(plain.status, 200);
  EXPECT_EQ(plain.Header("ETag"), etag);
  const std::string modified = plain.Header("Last-Modified");
  ASSERT_FALSE(modified.empty());
  EXPECT_EQ(plain.Header("Cache-Control"), "private, max-age=300");
  const std::string future = "Sun, 06 Nov 2050 08:49:37 GMT", past = "Sun, 06 Nov 1994 08:49:37 GMT";
  struct {
    std::string name;
    std::vector<std::string> headers;
    int status;
    std::string body;
  } cases[] = {
      {"If-None-Match hit", {"If-None-Match: " + etag}, 304, ""},
      {"If-None-Match weak form", {"If-None-Match: \"x\", W/" + etag}, 304, ""},
      {"If-None-Match star", {"If-None-Match: *"}, 304, ""},
      {"If-None-Match miss", {"If-None-Match: \"other\""}, 200, data},
      {"If-Modified-Since later", {"If-Modified-Since: " + future}, 304, ""},
      {"If-Modified-Since equal", {"If-Modified-Since: " + modified}, 304, ""},
      {"If-Modified-Since earlier", {"If-Modified-Since: " + past}, 200, data},
      {"If-None-Match wins over a date", {"If-None-Match: \"other\"", "If-Modified-Since: " + future}, 200, data},
      {"If-Match miss", {"If-Match: \"other\""}, 412, ""},
      {"If-Match weak never matches", {"If-Match: W/" + etag}, 412, ""},
      {"If-Match hit", {"If-Match: " + etag}, 200, data},
      {"If-Unmodified-Since earlier", {"If-Unmodified-Since: " + past}, 412, ""},
      {"If-Unmodified-Since later", {"If-Unmodified-Since: " + future}, 200, data},
      {"If-Range same tag", {"Range: bytes=0-2", "If-Range: " + etag}, 206, data.substr(0, 3)},
      {"If-Range other tag", {"Range: bytes=0-2", "If-Range: \"other\""}, 200, data},
      {"If-Range same date", {"Range: bytes=0-2", "If-Range: " + modified}, 206, data.substr(0, 3)},
      {"If-Range other date", {"Range: bytes=0-2", "If-Range: " + past}, 200, data},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Wire w = Curl("/file/" + t + "/notes.mp4", c.headers);
    EXPECT_EQ(w.status, c.status);
    EXPECT_EQ(w.body, c.body);
    if (c.status == 304) {
      EXPECT_EQ(w.Header("ETag"), etag);
      EXPECT_EQ(w.Header("Last-Modified"), "") << "the tag is the validator";
      EXPECT_EQ(w.Header("Content-Type"), "");
    }
  }
  EXPECT_EQ(ParseHTTPTime("Sunday, 06-Nov-94 08:49:37 GMT"), ParseHTTPTime(past));
  EXPECT_EQ(ParseHTTPTime("Sun Nov  6 08:49:37 1994"), ParseHTTPTime(past));
  EXPECT_EQ(FormatHTTPTime(*ParseHTTPTime(past)), past);
  EXPECT_FALSE(ParseHTTPTime("yesterday"));
}

TEST_F(FileServeTest, PoliciesDownloadNamesAndOwners) {
  const std::string page = Write("site/index.html", "<!doctype html><p>hi</p>");
  const std::string text = Write("notes.txt", "plain words");
  // A page is fetched under its path below its root (the workspace), so
  // that the frame resolves its relative links below the ticket.
  Wire p = Curl("/file/" + Open(page) + "/site/index.html");
  EXPECT_EQ(p.status, 200);
  EXPECT_EQ(p.Header("Content-Security-Policy"), kPagePolicy);
  EXPECT_EQ(p.Header("X-Frame-Options"), "SAMEORIGIN");
  EXPECT_EQ(p.Header("X-Content-Type-Options"), "nosniff");
  EXPECT_EQ(p.Header("Referrer-Policy"), "no-referrer");
  EXPECT_TRUE(p.body.starts_with("<!doctype html><script>")) << p.body;
  EXPECT_TRUE(p.body.ends_with("</script><p>hi</p>"));
  Wire raw = Curl("/file/" + Open(page) + "/site/index.html?download=1");
  EXPECT_EQ(raw.status, 200);
  EXPECT_EQ(raw.body, "<!doctype html><p>hi</p>") << "a download is the page as stored";
  EXPECT_EQ(raw.Header("Content-Disposition"), "attachment; filename=\"index.html\"; filename*=UTF-8''index.html");
  EXPECT_EQ(raw.Header("ETag"), ETagOf(page));
  Wire f = Curl("/file/" + Open(text) + "/notes.txt");
  EXPECT_EQ(f.status, 200);
  EXPECT_EQ(f.Header("Content-Security-Policy"), kFilePolicy);
  EXPECT_EQ(f.body, "plain words");

  struct {
    std::string name, disposition;
  } names[] = {
      {"报告.pdf", "attachment; filename=\"______.pdf\"; filename*=UTF-8''%E6%8A%A5%E5%91%8A.pdf"},
      {"中文", "attachment; filename=\"download\"; filename*=UTF-8''%E4%B8%AD%E6%96%87"},
      {"a\"b;c.txt", "attachment; filename=\"a_b_c.txt\"; filename*=UTF-8''a%22b%3Bc.txt"},
      {"my file (1).txt", "attachment; filename=\"my file (1).txt\"; filename*=UTF-8''my%20file%20%281%29.txt"},
  };
  for (const auto& n : names) {
    SCOPED_TRACE(n.name);
    const std::string t = Open(Write(n.name, "x"));
    Wire d = Curl("/file/" + t + "/x?download=1");
    EXPECT_EQ(d.status, 200);
    EXPECT_EQ(d.Header("Content-Disposition"), n.disposition);
  }

  // A ticket is its opener's: the admin socket's is not the device's, nor
  // the device's the admin socket's.
  testing::Answer admin = Call("POST", fmt::format("/api/sessions/{}/file", sid_), testing::Body({{"path", text}}));
  ASSERT_EQ(admin.status, 200) << admin.body;
  const std::string adminTicket = jsx::Str(jsx::Get(admin.json(), "ticket"));
  Wire other = Curl("/file/" + adminTicket + "/notes.txt");
  EXPECT_EQ(other.status, 404);
  EXPECT_EQ(other.error(), "文件不存在或链接已过期");
  EXPECT_EQ(Call("GET", "/file/" + Open(text) + "/notes.txt").status, 404);
  EXPECT_EQ(Call("GET", "/file/" + adminTicket + "/notes.txt").body, "plain words");
  Wire never = Curl("/file/AAAAAAAAAAAAAAAAAAAAAAAA/x");
  EXPECT_EQ(never.status, 404);
  EXPECT_EQ(never.Header("X-Frame-Options"), "DENY") << "an error keeps the service's own headers";
}

// A previewed page's frame carries no login: its sub-resources come through
// the asset route, its own name only through the logged-in one; a clicked
// link is asked for with the "file" action.
TEST_F(FileServeTest, PageAssetsAndFollowedLinks) {
  const std::string page = Write("site/index.html", "<!doctype html><link rel=stylesheet href=style.css>");
  Write("site/style.css", "body{color:red}");
  Write("site/logo.png", "\x89PNG\r\n\x1a\nxx");
  Write("site/next.html", "<p>next</p>");
  Write("site/data.json", "{}");
  const std::string t = Open(page);
  ASSERT_FALSE(t.empty());
  Wire css = Curl("/file/" + t + "/site/style.css", {}, false, false);
  EXPECT_EQ(css.status, 200);
  EXPECT_EQ(css.body, "body{color:red}");
  EXPECT_EQ(css.Header("Content-Type"), "text/css; charset=utf-8");
  EXPECT_EQ(css.Header("Cache-Control"), "private, max-age=300");
  EXPECT_EQ(css.Header("Content-Security-Policy"), "sandbox; default-src 'none'; style-src 'unsafe-inline'; img-src data:");
  EXPECT_EQ(css.Header("X-Frame-Options"), "DENY") << "an asset replaces only the policy";
  Wire png = Curl("/file/" + t + "/site/%6Cogo.png", {}, false, false);
  EXPECT_EQ(png.status, 200);
  EXPECT_EQ(png.Header("X-Vesk-Image-Variant"), "original");
  EXPECT_EQ(png.Header("X-Vesk-Original-Size"), "10");
  struct {
    std::string rest;
    int status;
    std::string error;
  } refused[] = {
      {"site/data.json", 403, "网页不能加载此资源"},
      {"site/%2e%2e/%2e%2e/x.css", 403, "网页不能加载此资源"},
      {"site/bad%zz.css", 400, "路径无效"},
      {"site/gone.css", 404, "文件不存在"},
      {"site/index.html", 401, "尚未配对"},  // the page itself wants the login
  };
  for (const auto& r : refused) {
    SCOPED_TRACE(r.rest);
    Wire w = Curl("/file/" + t + "/" + r.rest, {}, false, false);
    EXPECT_EQ(w.status, r.status);
    EXPECT_EQ(w.error(), r.error);
  }
  Wire self = Curl("/file/" + t + "/site/index.html");
  EXPECT_EQ(self.status, 200);
  EXPECT_TRUE(self.body.starts_with("<!doctype html><script>")) << self.body;
  // Any other ticket is the logged-in route's, where names only name downloads.
  EXPECT_EQ(Curl("/file/AAAAAAAAAAAAAAAAAAAAAAAA/style.css", {}, false, false).status, 401);
  const std::string sheet = Open(work_ + "/site/style.css");
  EXPECT_EQ(Curl("/file/" + sheet + "/site/style.css", {}, false, false).status, 401);
  EXPECT_EQ(Curl("/file/" + sheet + "/site/style.css").body, "body{color:red}");

  auto follow = [&](const std::string& href) {
    return Signed(dev_, token_, fmt::format("/api/sessions/{}/file", sid_),
                  testing::Body({{"link", t}, {"href", href}}));
  };
  Wire next = follow("next.html#top");
  ASSERT_EQ(next.status, 200) << next.body;
  EXPECT_EQ(next.str("name"), "next.html");
  EXPECT_EQ(next.str("kind"), "html");
  EXPECT_EQ(next.str("page"), "site/next.html");
  EXPECT_EQ(Curl("/file/" + next.str("ticket") + "/" + next.str("page")).status, 200);
  Wire same = follow("index.html?x=1");
  EXPECT_EQ(same.status, 200);
  EXPECT_EQ(same.body.find("\"same\":true") != std::string::npos, true) << same.body;
  Wire out = follow("https://example.com/");
  EXPECT_EQ(out.status, 400);
  EXPECT_EQ(out.error(), "请使用本地相对路径");
  // The admin socket is another caller than the device that opened it.
  testing::Answer admin = Call("POST", fmt::format("/api/sessions/{}/file", sid_),
                               testing::Body({{"link", t}, {"href", "next.html"}}));
  EXPECT_EQ(admin.status, 404);
  EXPECT_EQ(jsx::Str(jsx::Get(admin.json(), "error")), "链接已过期，请重新打开文件");
}

TEST(PreviewHTMLTest, TheScriptGoesAfterTheDeclaration) {
  struct {
    std::string page, before, after;
  } cases[] = {
      {"\xEF\xBB\xBF  <!DOCTYPE  html PUBLIC \"x\">\n<p>a</p>", "  <!DOCTYPE  html PUBLIC \"x\">", "\n<p>a</p>"},
      {"<p>no declaration</p>", "", "<p>no declaration</p>"},
      {"<!doctype svg><p>", "", "<!doctype svg><p>"},
      {"<!doctypehtml>", "", "<!doctypehtml>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.page);
    const std::string out = previewHTML(c.page, "tok-123");
    EXPECT_TRUE(out.starts_with(c.before + "<script>")) << out;
    EXPECT_TRUE(out.ends_with("</script>" + c.after)) << out;
    EXPECT_NE(out.find("navigation:\"tok-123\""), std::string::npos);
  }
}

TEST_F(FileServeTest, PictureVariants) {
  files::Picture grain{.w = 1200, .h = 900, .px = std::vector<uint8_t>(1200u * 900 * 4)};
  for (size_t i = 0; i < grain.px.size(); ++i) grain.px[i] = i % 4 == 3 ? 255 : static_cast<uint8_t>(i * 7919 % 251);
  const std::string big = *files::EncodePNG(grain);
  const std::string path = Write("shot.png", big);
  const std::string t = Open(path);
  Wire thumb = Curl("/file/" + t + "/shot.png?thumb=1");
  EXPECT_EQ(thumb.status, 200);
  EXPECT_EQ(thumb.Header("X-Vesk-Image-Variant"), "thumb");
  EXPECT_EQ(thumb.Header("Content-Type"), "image/jpeg");
  EXPECT_EQ(thumb.Header("X-Vesk-Original-Size"), std::to_string(big.size()));
  EXPECT_EQ(files::PictureSize(thumb.body), std::pair(960, 720));
  EXPECT_EQ(thumb.Header("ETag"), "") << "a made variant has no tag";
  // The original is read whole without a tag; a range of it streams with one.
  Wire whole = Curl("/file/" + t + "/shot.png");
  EXPECT_EQ(whole.Header("X-Vesk-Image-Variant"), "original");
  EXPECT_EQ(whole.Header("ETag"), "");
  EXPECT_EQ(whole.body, big);
  Wire part = Curl("/file/" + t + "/shot.png", {"Range: bytes=0-7"});
  EXPECT_EQ(part.status, 206);
  EXPECT_EQ(part.Header("ETag"), ETagOf(path));
  EXPECT_EQ(part.Header("X-Vesk-Image-Variant"), "original");
  EXPECT_EQ(part.body, big.substr(0, 8));
  EXPECT_EQ(Curl("/file/" + t + "/shot.png?thumb=1", {"Range: bytes=0-7"}).status, 200) << "a variant ignores ranges";
  // A small picture has no smaller form; a PDF has no variants at all.
  files::Picture dot{.w = 4, .h = 4, .px = std::vector<uint8_t>(64, 255)};
  const std::string small = Write("dot.png", *files::EncodePNG(dot));
  Wire same = Curl("/file/" + Open(small) + "/dot.png?thumb=1");
  EXPECT_EQ(same.Header("X-Vesk-Image-Variant"), "original");
  const std::string pdf = Write("paper.pdf", "%PDF-1.4\n%%EOF\n");
  Wire doc = Curl("/file/" + Open(pdf) + "/paper.pdf?thumb=1");
  EXPECT_EQ(doc.status, 200);
  EXPECT_EQ(doc.body, "%PDF-1.4\n%%EOF\n");
  EXPECT_EQ(doc.Header("X-Vesk-Image-Variant"), "");
}

}  // namespace
}  // namespace vesk::server
