// The upload form read as it arrives: every case gives the same outcome
// whatever pieces the body comes in, a boundary split anywhere included.
#include "server/files/form.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace vesk::server {
namespace {

// What a run yields, whole, so that one comparison covers it: a case leaves out the members it
// expects empty, and a leftover value fails it as much as a missing one.
struct Outcome {
  int status = 0;  // 0: the form is good
  std::string error, filename, type, mime, original, written;
  bool operator==(const Outcome&) const = default;
};

// GoogleTest finds this by argument-dependent lookup and uses it in failure messages; the written
// bytes are given as a count, as they can run to 70,000.
void PrintTo(const Outcome& o, std::ostream* os) {
  *os << fmt::format("{{{} {} file={:?} type={:?} mime={:?} original={:?} written={} bytes}}", o.status, o.error,
                     o.filename, o.type, o.mime, o.original, o.written.size());
}

// Feeds the body in slices of `piece` bytes, the last one possibly shorter. `piece` must not be
// zero, or the loop would never advance. The boundary is "bnd", the same as in Part.
Outcome Read(std::string_view body, size_t piece, int64_t limit = 1 << 20, bool writable = true) {
  Outcome o;
  FormReader form("bnd", limit, [&](std::string_view b) {
    // The bytes are recorded even when the write is to be reported as failed, so `written` may be
    // non-empty after a refusal.
    o.written.append(b);
    return writable;
  });
  for (size_t at = 0; at < body.size(); at += piece) form.Feed(body.substr(at, piece));
  if (auto refused = form.End()) {
    o.status = refused->status;
    o.error = refused->error;
  } else {
    // size and head are checked here because Outcome does not carry them, and only for an accepted
    // form, where both must agree with the bytes written.
    EXPECT_EQ(form.size, static_cast<int64_t>(o.written.size()));
    EXPECT_EQ(form.head, o.written.substr(0, 512));
  }
  // Copied after a refusal as well, which is why the case without a file part still expects its
  // mime "x".
  o.filename = form.filename, o.type = form.type, o.mime = form.mime, o.original = form.original;
  return o;
}

// Gives one part from its opening boundary on. The last CRLF belongs to the next delimiter, so
// another Part or "--bnd--" must follow to close the content. `extra` holds whole header lines
// with their CRLF; empty, it leaves just the blank line that ends the headers.
std::string Part(std::string_view disposition, std::string_view content, std::string_view extra = "") {
  return fmt::format("--bnd\r\nContent-Disposition: {}\r\n{}\r\n{}\r\n", disposition, extra, content);
}

TEST(FormReader, TheSameOutcomeInPiecesOfAnySize) {
  const std::string file = "form-data; name=\"file\"; filename=\"a/b.txt\"";
  // Content that looks like the start of a boundary without being one.
  const std::string tricky = "x\r\n--bn\r\n-\r\n--b\n--bnd\r--bn\r";
  // Longer than the largest fixed piece, 65,536, so that the content spans pieces even then.
  const std::string big(70'000, 'q');
  struct Case {
    std::string name, body;
    Outcome want;
    int64_t limit = 1 << 20;
    bool writable = true;
    // Where the pieces decide how much of the file was written before the
    // refusal, only the refusal is compared.
    bool refusalOnly = false;
  };
  const Case cases[] = {
      {"a file and its fields",
       "preamble\r\n" + Part(file, "hello", "Content-Type: text/plain \r\n") +
           Part("form-data; name=\"mime\"", " Text/CSV ") + Part("form-data; name=\"original\"", "0") +
           "--bnd--\r\nepilogue --bnd",
       {.filename = "a/b.txt", .type = "text/plain", .mime = "Text/CSV", .original = "0", .written = "hello"}},
      {"bytes like a boundary inside the file",
       Part(file, tricky) + "--bnd--",
       {.filename = "a/b.txt", .written = tricky}},
      // A line that begins with the boundary and goes on is content.
      {"a line of the file that begins with the boundary",
       Part(file, "a\r\n--bndX\r\n--bnd-x\r\n--bnd \tz\r\n--bnd\rq\r\nb") + "--bnd--",
       {.filename = "a/b.txt", .written = "a\r\n--bndX\r\n--bnd-x\r\n--bnd \tz\r\n--bnd\rq\r\nb"}},
      {"transport padding after a boundary",
       "--bnd\r\nContent-Disposition: " + file + "\r\n\r\nok\r\n--bnd \t\r\n" +
           "Content-Disposition: form-data; name=\"mime\"\r\n\r\ntext/x\r\n--bnd--",
       {.filename = "a/b.txt", .mime = "text/x", .written = "ok"}},
      {"a large file", Part(file, big) + "--bnd--", {.filename = "a/b.txt", .written = big}},
      {"only the first file part, and a field after it",
       Part(file, "first") + Part("form-data; name=\"file\"; filename=\"two\"", "second") +
           Part("form-data; name=\"mime\"", "image/png") + "--bnd--\r\n",
       {.filename = "a/b.txt", .mime = "image/png", .written = "first"}},
      {"a part that is not form-data is skipped",
       Part("attachment; name=\"file\"", "skipped") + Part(file, "kept") + "--bnd--",
       {.filename = "a/b.txt", .written = "kept"}},
      {"fields past their caps are cut",
       Part(file, "f") + Part("form-data; name=\"original\"", std::string(40, '1')) + "--bnd--",
       {.filename = "a/b.txt", .original = std::string(16, '1'), .written = "f"}},
      {"no file part",
       Part("form-data; name=\"mime\"", "x") + "--bnd--",
       {.status = 400, .error = "上传内容无效，请重试", .mime = "x"}},
      {"no part at all", "--bnd--\r\n", {.status = 400, .error = "上传内容无效，请重试"}},
      {"an empty file", Part(file, "") + "--bnd--", {.status = 400, .error = "不能发送空文件", .filename = "a/b.txt"}},
      {"no final boundary", Part(file, "xx"), {.status = 400, .error = "上传内容无效，请重试"}},
      {"cut inside the file",
       "--bnd\r\nContent-Disposition: " + file + "\r\n\r\n" + big,
       {.status = 400, .error = "上传内容无效，请重试"},
       1 << 20,
       true,
       true},
      {"a header line without a colon",
       "--bnd\r\nnonsense\r\n\r\nx\r\n--bnd--",
       {.status = 400, .error = "上传内容无效，请重试"}},
      // Text after a boundary makes it content: the body then has none to end it.
      {"text after a boundary",
       Part(file, "x") + "--bnd junk\r\n",
       {.status = 400, .error = "上传内容无效，请重试"},
       1 << 20,
       true,
       true},
      {"garbage", "garbage", {.status = 400, .error = "上传内容无效，请重试"}},
      {"a file over the limit",
       Part(file, "123456") + "--bnd--",
       {.status = 413, .error = "文件超过 1 MB，无法上传"},
       5,
       true,
       true},
      {"a file that cannot be written",
       Part(file, "abc") + "--bnd--",
       {.status = 500, .error = "无法保存文件，请重试"},
       1 << 20,
       false,
       true},
  };
  for (const Case& c : cases) {
    // One byte at a time splits every boundary at every place, 7 is the length of "\r\n--bnd", and
    // the last size feeds the body at once.
    for (size_t piece : {size_t{1}, size_t{2}, size_t{7}, size_t{64}, size_t{65'536}, c.body.size()}) {
      SCOPED_TRACE(fmt::format("{}, pieces of {}", c.name, piece));
      Outcome got = Read(c.body, piece, c.limit, c.writable);
      // With a limit of 5, "123456" writes five bytes in pieces of one and none when fed whole, so
      // `written` has no single expected value.
      if (c.refusalOnly) {
        EXPECT_EQ(got.status, c.want.status);
        EXPECT_EQ(got.error, c.want.error);
        continue;
      }
      EXPECT_EQ(got, c.want);
    }
  }
}

// A header block or a preamble line without end is refused once it runs
// past its bound, without holding the body.
TEST(FormReader, EndlessLinesAreRefused) {
  // The first body passes the 65,536 byte bound of a preamble line in its 17th piece of 4,096, the
  // second the 16,384 byte bound of a header line in its fifth.
  for (const std::string& body : {std::string(70'000, 'p'), "--bnd\r\nX-Long: " + std::string(20'000, 'h')}) {
    FormReader form("bnd", 1 << 20, [](std::string_view) { return true; });
    for (size_t at = 0; at < body.size(); at += 4096) form.Feed(std::string_view(body).substr(at, 4096));
    // By now the reader has failed, and Feed ignores these bytes.
    form.Feed("\r\n\r\nx\r\n--bnd--");
    auto refused = form.End();
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
  }
}

}  // namespace
}  // namespace vesk::server
