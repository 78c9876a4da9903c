/*
 * Exercises the attachment functions on real files in a temporary folder: PNGs drawn with
 * gdk-pixbuf, a hand-built PNG header, FIFOs, symbolic and hard links. FileEntryJson does double
 * duty, since besides returning entries it records the files handed over as readable; a test
 * therefore calls it before ReadAttachFile or AttachPicture, and leaves it out to see a refusal.
 * Files in VESK_HOME's pasted folder take the other way in, without being handed over. The helpers
 * turn JSON and data URLs back into sizes, colours and refusal texts that can be compared.
 */
#include "attach/attach.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include "core/env.h"
#include "testkit/testkit.h"

namespace vesk::desktop::attach {
namespace {

namespace fs = std::filesystem;

// A w x h RGBA picture of one colour saved as PNG.
std::string WritePng(const std::string& path, int w, int h, uint32_t rgba) {
  GdkPixbuf* pb = gdk_pixbuf_new(GDK_COLORSPACE_RGB, TRUE, 8, w, h);
  gdk_pixbuf_fill(pb, rgba);
  EXPECT_TRUE(gdk_pixbuf_save(pb, path.c_str(), "png", nullptr, nullptr));
  g_object_unref(pb);
  return path;
}

struct Decoded {
  int w = 0, h = 0;
  int r = -1, g = -1, b = -1;  // the first pixel
};
// Undoes MakeJpegThumbnail. The loader is fixed to JPEG, so bytes of another format under the JPEG
// prefix fail too, and a nullopt passes straight through, which lets a test wrap the producing
// call directly.
std::optional<Decoded> DecodeDataUrl(const std::optional<std::string>& url) {
  constexpr std::string_view kPrefix = "data:image/jpeg;base64,";
  if (!url || !url->starts_with(kPrefix)) return std::nullopt;
  gsize len = 0;
  guchar* bytes = g_base64_decode(url->c_str() + kPrefix.size(), &len);
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new_with_type("jpeg", nullptr);
  bool ok = gdk_pixbuf_loader_write(loader, bytes, len, nullptr) && gdk_pixbuf_loader_close(loader, nullptr);
  g_free(bytes);
  std::optional<Decoded> d;
  // The pixbuf belongs to the loader, so the size and first pixel are copied out before the loader
  // is released.
  if (GdkPixbuf* pb = ok ? gdk_pixbuf_loader_get_pixbuf(loader) : nullptr) {
    const guchar* p = gdk_pixbuf_read_pixels(pb);
    d = Decoded{gdk_pixbuf_get_width(pb), gdk_pixbuf_get_height(pb), p[0], p[1], p[2]};
  }
  g_object_unref(loader);
  return d;
}

uint32_t Crc32(std::string_view bytes) {
  uint32_t c = 0xFFFFFFFFu;
  for (unsigned char b : bytes) {
    c ^= b;
    // `0u - (c & 1)` is all ones when the low bit is set and zero when it is not, so the
    // polynomial is mixed in without a branch.
    for (int k = 0; k < 8; ++k) c = (c >> 1) ^ (0xEDB88320u & (0u - (c & 1)));
  }
  return ~c;
}
std::string Be32(uint32_t v) {
  return {static_cast<char>(v >> 24), static_cast<char>(v >> 16), static_cast<char>(v >> 8), static_cast<char>(v)};
}
// A PNG whose header claims w x h (its pixel data is never reached).
void WritePngHeader(const std::string& path, uint32_t w, uint32_t h) {
  // The length 5 is spelled out because the literal holds zero bytes and would otherwise be cut
  // short. With the two 4-byte sides it makes the 13 bytes announced below; the checksum covers
  // the type name but not the length.
  std::string ihdr = "IHDR" + Be32(w) + Be32(h) + std::string("\x08\x06\x00\x00\x00", 5);
  std::string png = "\x89PNG\r\n\x1a\n" + Be32(13) + ihdr + Be32(Crc32(ihdr));
  std::string idat = "IDAT" + std::string("\x78\x9c\x03\x00\x00\x00\x00\x01", 8);
  png += Be32(8) + idat + Be32(Crc32(idat));
  std::ofstream(path, std::ios::binary) << png;
}

class Attach : public ::testing::Test {
 protected:
  testkit::TempDir tmp;
  // Uses tmp while being built, so it has to stay declared after it.
  testkit::ScopedEnv env{"VESK_HOME", tmp.path() + "/home"};
  std::string Write(const std::string& rel, std::string_view bytes) {
    return tmp.Write(rel, std::string(bytes));
  }
};

TEST_F(Attach, EntriesOfMissingFoldersAndPictures) {
  fs::create_directories(tmp.path() + "/dir");
  std::string photo = WritePng(tmp.path() + "/photo.PNG", 8, 8, 0xFF0000FF);
  std::string bare = WritePng(tmp.path() + "/.png", 8, 8, 0xFF0000FF);
  // Five paths give three entries in the order given: the missing and the empty one drop out.
  // `.png` holds a real picture, but a leading dot starts no extension, so it gets no thumb.
  auto parsed = ParseJson(FileEntryJson({tmp.path() + "/missing", "", tmp.path() + "/dir", photo, bare}));
  ASSERT_TRUE(parsed);
  const JsonArray& a = AsArray(*parsed);
  ASSERT_EQ(a.size(), 3u);
  EXPECT_EQ(StringField(a[0], "name"), "dir");
  EXPECT_TRUE(FindField(a[0], "dir")->Bool());
  EXPECT_FALSE(FindField(a[0], "thumb"));
  EXPECT_EQ(StringField(a[1], "path"), photo);
  EXPECT_EQ(StringField(a[1], "name"), "photo.PNG");
  EXPECT_FALSE(FindField(a[1], "dir")->Bool());
  EXPECT_TRUE(DecodeDataUrl(StringField(a[1], "thumb")));
  EXPECT_EQ(StringField(a[2], "name"), ".png");
  EXPECT_FALSE(FindField(a[2], "thumb"));
  EXPECT_EQ(FileEntryJson({tmp.path() + "/missing"}), "[]");
  EXPECT_EQ(EntryName("/a/b/"), "/a/b/");
  EXPECT_EQ(EntryName("/a/b.txt"), "b.txt");
}

TEST_F(Attach, ThumbnailSizesAndWhiteLayering) {
  struct Case {
    int w, h, tw, th;
  } cases[] = {{320, 100, 320, 100}, {1000, 10, 320, 3}, {1000, 1, 320, 1}, {10, 1000, 3, 320}, {640, 480, 320, 240}};
  // The short side follows in proportion: 1000 x 10 gives 3.2 and so 3, while 1000 x 1 gives 0.32
  // and is held at 1, as a picture without rows could not be encoded.
  for (const Case& c : cases) {
    std::string p = WritePng(tmp.path() + "/s.png", c.w, c.h, 0x336699FF);
    auto d = DecodeDataUrl(MakeJpegThumbnail(p, 320, 0.8f));
    ASSERT_TRUE(d) << c.w << "x" << c.h;
    EXPECT_EQ(d->w, c.tw) << c.w << "x" << c.h;
    EXPECT_EQ(d->h, c.th) << c.w << "x" << c.h;
  }
  EXPECT_EQ(OnWhite(0, 0), 255);
  // (0 * 128 + 255 * 127 + 127) / 255 is 32512 / 255, cut to 127.
  EXPECT_EQ(OnWhite(0, 128), 127);
  EXPECT_EQ(OnWhite(200, 255), 200);
  // Through the encoder: a flat picture comes back within JPEG's rounding.
  auto clear = DecodeDataUrl(MakeJpegThumbnail(WritePng(tmp.path() + "/t.png", 16, 16, 0x00000000), 320, 0.8f));
  ASSERT_TRUE(clear);
  EXPECT_GE(clear->r, 253);
  EXPECT_GE(clear->b, 253);
  auto half = DecodeDataUrl(MakeJpegThumbnail(WritePng(tmp.path() + "/h.png", 16, 16, 0x00000080), 320, 0.8f));
  ASSERT_TRUE(half);
  EXPECT_NEAR(half->g, 127, 2);
  // Not a picture at all.
  EXPECT_FALSE(MakeJpegThumbnail(Write("fake.png", "not a picture"), 320, 0.8f));
}

TEST_F(Attach, HugePicturesAreNeverDecoded) {
  std::string p = tmp.path() + "/huge.png";
  WritePngHeader(p, 20000, 20000);
  // Handed over first, so that AttachPicture's refusal below comes from the size, 400 million
  // pixels against a limit of 100 million, and not from a missing permission.
  FileEntryJson({p});
  EXPECT_FALSE(MakeJpegThumbnail(p, 320, 0.8f));
  EXPECT_FALSE(AttachPicture(p));
  auto e = ParseJson(FileEntryJson({p}));
  EXPECT_FALSE(FindField(AsArray(*e)[0], "thumb"));
}

// A FIFO named like a picture, handed over or lying in the pasted folder:
// no thumbnail, no picture, and no wait for a writer.
TEST_F(Attach, PicturesThatAreNoFilesAreNeverOpened) {
  fs::create_directories(tmp.path() + "/home/pasted");
  std::string handed = tmp.path() + "/pipe.png", pasted = tmp.path() + "/home/pasted/pipe.png";
  for (const std::string& fifo : {handed, pasted}) ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  std::atomic<bool> done = false;
  std::string entries;
  std::optional<std::string> picture = "unset";
  // Opening a FIFO for reading can wait for a writer, so the calls run beside the test while it
  // polls `done`. The plain strings are read only after the join, which orders them after the
  // worker's writes.
  std::thread worker([&] {
    entries = FileEntryJson({handed});
    picture = AttachPicture(pasted);
    done = true;
  });
  // A worker still stuck in open() after a long while is let go by a writer,
  // so that the test can end.
  bool returned = true;
  auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done) {
    if (std::chrono::steady_clock::now() > giveUp) {
      returned = false;
      // A non-blocking open for writing fails at once when no reader is there. It is repeated each
      // round because the worker, freed from one FIFO, may get stuck on the next.
      for (const std::string& fifo : {handed, pasted})
        if (int w = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK); w >= 0) ::close(w);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  worker.join();
  EXPECT_TRUE(returned) << "a picture open waited for a writer";
  EXPECT_EQ(entries, "[{\"dir\":false,\"name\":\"pipe.png\",\"path\":\"" + handed + "\"}]");
  EXPECT_EQ(picture, std::nullopt);
  EXPECT_FALSE(MakeJpegThumbnail("/dev/zero", 320, 0.8f));
}

std::string ReadText(const ActResult& r) {
  if (r.ok) return "ok";
  auto v = ParseJson(r.json);
  return v ? AsString(*v) : "?";
}

TEST_F(Attach, ReadsOnlyWhatWasHandedOver) {
  std::string picked = Write("picked.txt", "hello");
  std::string never = Write("never.txt", "hello");
  std::string empty = Write("empty.txt", "");
  std::string sub = Write("sub/inner.txt", "x");
  // Handing over a folder gives it an entry but opens nothing inside it, which is why
  // sub/inner.txt is refused below.
  FileEntryJson({picked, empty, tmp.path() + "/sub"});
  std::string link = tmp.path() + "/link.txt";
  fs::create_symlink(picked, link);
  std::string fifo = tmp.path() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  FileEntryJson({link, fifo});  // neither becomes readable

  std::string pasted = tmp.path() + "/home/pasted";
  std::string one = Write("home/pasted/one.txt", "pasted");
  std::string two = Write("home/pasted/two.txt", "pasted");
  // Raises the link count of two.txt to 2; that alone sets it apart from one.txt, which is
  // readable in the same folder.
  fs::create_hard_link(two, tmp.path() + "/two-again.txt");
  std::string deeper = Write("home/pasted/deeper/x.txt", "pasted");

  struct Case {
    std::string path;
    std::string want;
  } cases[] = {
      {picked, "ok"},
      {never, "未授权的附件路径"},
      {link, "未授权的附件路径"},
      {fifo, "未授权的附件路径"},
      {tmp.path() + "/sub", "未授权的附件路径"},
      {sub, "未授权的附件路径"},
      {std::string("a\0b", 3), "未授权的附件路径"},
      {"", "未授权的附件路径"},
      {empty, "不能发送空文件"},
      {one, "ok"},
      {two, "未授权的附件路径"},
      {deeper, "未授权的附件路径"},
      {tmp.path() + "/missing", "未授权的附件路径"},
  };
  // Length 0 asks for the default piece and maxBytes 0 sets no limit, so the outcome depends on
  // the file alone.
  for (const Case& c : cases) EXPECT_EQ(ReadText(ReadAttachFile(c.path, 0, 0, 0)), c.want) << c.path;

  auto r = ReadAttachFile(picked, 1, 0, 0);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.json, "{\"data\":\"ZWxsbw==\",\"eof\":true,\"size\":5}");
  EXPECT_EQ(ReadAttachFile(picked, 0, 2, 0).json, "{\"data\":\"aGU=\",\"eof\":false,\"size\":5}");
  // An offset equal to the size is refused rather than answered with an empty last piece.
  EXPECT_EQ(ReadText(ReadAttachFile(picked, 5, 0, 0)), "附件读取失败");
  EXPECT_EQ(ReadText(ReadAttachFile(picked, -1, 0, 0)), "附件读取失败");
}

TEST_F(Attach, NamesThatAreNoUtf8GetNoEntry) {
  std::string latin1 = Write("caf\xE9.txt", "named in Latin-1"), plain = Write("ok.txt", "plain");
  EXPECT_FALSE(NamablePath(latin1));
  EXPECT_EQ(FileEntryJson({latin1, plain}), "[{\"dir\":false,\"name\":\"ok.txt\",\"path\":\"" + plain + "\"}]");
  EXPECT_EQ(ReadText(ReadAttachFile(latin1, 0, 0, 0)), "未授权的附件路径");
}

TEST_F(Attach, PictureThroughALinkIsTheTargets) {
  std::string pic = WritePng(tmp.path() + "/p.png", 40, 20, 0x112233FF);
  std::string link = tmp.path() + "/l.png";
  fs::create_symlink(pic, link);
  // Refused before the hand-over. Afterwards the link works here, because a picture is judged by
  // its resolved target, while ReadAttachFile still refuses the link itself.
  EXPECT_FALSE(AttachPicture(pic));
  FileEntryJson({pic});
  auto d = DecodeDataUrl(AttachPicture(link));
  ASSERT_TRUE(d);
  EXPECT_EQ(d->w, 40);
  EXPECT_EQ(ReadText(ReadAttachFile(link, 0, 0, 0)), "未授权的附件路径");
  // Not a picture by name: refused even though handed over.
  std::string txt = Write("p.txt", "x");
  FileEntryJson({txt});
  EXPECT_FALSE(AttachPicture(txt));
}

TEST_F(Attach, PieceSizesAndTheSizeLimit) {
  std::string big = tmp.path() + "/big.bin";
  {
    std::ofstream out(big, std::ios::binary);
    std::string chunk(1 << 20, 'x');
    for (int i = 0; i < 30; ++i) out << chunk;
  }
  FileEntryJson({big});
  auto dataLen = [](const ActResult& r) {
    auto v = ParseJson(r.json);
    gsize n = 0;
    g_free(g_base64_decode(StringField(*v, "data").c_str(), &n));
    return static_cast<int64_t>(n);
  };
  // 26'214'400 is 25 x 1024 x 1024. The limit of 1'000'000 is just under 1 x 1024 x 1024 and must
  // still be shown as 1, not cut down to 0.
  EXPECT_EQ(ReadText(ReadAttachFile(big, 0, 0, 26'214'400)), "文件超过 25 MB，无法上传");
  EXPECT_EQ(ReadText(ReadAttachFile(big, 0, 0, 1'000'000)), "文件超过 1 MB，无法上传");
  EXPECT_EQ(dataLen(ReadAttachFile(big, 0, 0, 0)), kDefaultPiece);
  EXPECT_EQ(dataLen(ReadAttachFile(big, 0, 100 << 20, 0)), kLargestPiece);
  // Starts 10 bytes before the end and asks for 100, so 10 come back with eof set; the limit of 31
  // MB lets the 30 MB file pass.
  auto last = ReadAttachFile(big, (30 << 20) - 10, 100, 31 << 20);
  EXPECT_EQ(dataLen(last), 10);
  EXPECT_TRUE(FindField(*ParseJson(last.json), "eof")->Bool());
}

TEST(AttachPaths, ExpandHomeAndExtensions) {
  testkit::ScopedEnv env("HOME", "/home/u");
  EXPECT_EQ(ExpandHomePath("~"), "/home/u");
  EXPECT_EQ(ExpandHomePath("~/work"), "/home/u/work");
  EXPECT_EQ(ExpandHomePath("~/"), "/home/u/");
  EXPECT_EQ(ExpandHomePath("~x/y"), "~x/y");
  EXPECT_EQ(ExpandHomePath("/abs"), "/abs");
  EXPECT_EQ(ExpandHomePath(""), "");
  struct Case {
    const char* path;
    bool image;
  } cases[] = {{"a.PNG", true}, {"/x/b.jpeg", true}, {"c.webp", true}, {"d.gif", true}, {".png", false},
               {"/x.png/y", false}, {"e.png.txt", false}, {"f", false}, {"..", false}};
  // A dot counts only in the last component and not as its first character; case does not matter.
  for (const Case& c : cases) EXPECT_EQ(IsImageExtension(c.path), c.image) << c.path;
}

}  // namespace
}  // namespace vesk::desktop::attach
