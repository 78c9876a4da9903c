#include "clikit/login.h"

#include <fcntl.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "osutil/process.h"
#include "testkit/testkit.h"

namespace vesk::clikit {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

TEST(SplitFastTokensTest, Words) {
  struct Case {
    std::string line;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"click 12", {"click", "12"}},
      {"type 5 \"hello world\"", {"type", "5", "hello world"}},
      {"a\"b c\"d", {"ab cd"}},
      {"\"\"", {""}},
      {"  \t  ", {}},
      {"", {}},
      {"type 1 \"unclosed rest", {"type", "1", "unclosed rest"}},
      {R"(x "a\"b" "c\\d" "e\nf" "g\th")", {"x", "a\"b", "c\\d", "e\nf", "g\\th"}},
      {R"('a\"b' 'it\'s')", {"a\\\"b", "it's"}},
      {"path C:\\dir\\x a\nb", {"path", "C:\\dir\\x", "a\nb"}},
      {"'mixed \"quotes\"' 中文 \"end\\", {"mixed \"quotes\"", "中文", "end\\"}},
  };
  for (const auto& c : cases) EXPECT_EQ(SplitFastTokens(c.line), c.want) << c.line;
}

struct Collector {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> lines;

  std::function<void(const std::string&)> sink() {
    return [this](const std::string& l) {
      std::lock_guard lock(mu);
      lines.push_back(l);
      cv.notify_all();
    };
  }
  bool waitFor(size_t n) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, std::chrono::seconds(10), [&] { return lines.size() >= n; });
  }
  std::vector<std::string> get() {
    std::lock_guard lock(mu);
    return lines;
  }
};

struct Pipe {
  osutil::UniqueFd read, write;
  Pipe() {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    read.Reset(fds[0]);
    write.Reset(fds[1]);
  }
  void put(std::string_view s) { ASSERT_TRUE(osutil::WriteAll(write.Get(), s)); }
};

TEST(StartLoginReaderTest, LinesInOrderAndTheLastPartialOne) {
  Pipe p;
  Collector c;
  auto done = StartLoginReader(std::move(p.read), c.sink());
  p.put("one\r\ntwo\n\nthree\r\rfour");
  p.write.Reset();
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THAT(c.get(), ElementsAre("one", "two", "three", "four"));
}

// A prompt without its line end is delivered after a quiet time while the
// login command still runs; what follows is the next line.
TEST(StartLoginReaderTest, QuietPromptIsDeliveredBeforeTheStreamEnds) {
  testkit::TempDir home;
  testkit::ScopedEnv env("VESK_HOME", home.path());
  env.Set("VESK_TEST_TICK", "100");  // a tenth of the quiet time
  osutil::Command cmd{.program = "/bin/sh",
                      .args = {"-c", "printf 'Open https://example.com/device?code=1 and paste: '; read x; "
                                     "echo \"got $x\"; printf 'tail'"},
                      .in = osutil::Stdio::kPipe,
                      .out = osutil::Stdio::kPipe};
  auto child = osutil::StartProcGroup(std::move(cmd));
  ASSERT_TRUE(child) << child.error().message;
  osutil::UniqueFd in = (*child)->TakeStdin();
  Collector c;
  auto done = StartLoginReader((*child)->TakeStdout(), c.sink());
  ASSERT_TRUE(c.waitFor(1));
  EXPECT_THAT(c.get(), ElementsAre("Open https://example.com/device?code=1 and paste: "));
  ASSERT_TRUE(osutil::WriteAll(in.Get(), "1234\n"));
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_THAT(c.get(), ElementsAre("Open https://example.com/device?code=1 and paste: ", "got 1234", "tail"));
}

TEST(StartLoginReaderTest, KeepsOnlyTheLastPendingBytes) {
  Pipe p;
  Collector c;
  auto done = StartLoginReader(std::move(p.read), c.sink());
  std::string big = std::string(70000, 'a') + "END";
  std::thread writer([&] {
    p.put(big);
    p.put("\n");
    p.write.Reset();
  });
  ASSERT_EQ(done.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  writer.join();
  auto lines = c.get();
  // A line arriving in one burst stays whole up to 65536 bytes; a writer
  // that pauses may see it cut into pieces, never more than that in one.
  ASSERT_FALSE(lines.empty());
  for (const auto& l : lines) EXPECT_LE(l.size(), 65536u);
  EXPECT_THAT(lines.back(), ::testing::EndsWith("aEND"));
}

TEST(CopyLoginFileTest, CopiesOwnerOnlyAndSkipsWhatIsMissing) {
  testkit::TempDir src, dst;
  EXPECT_TRUE(CopyLoginFile(src.path(), dst.path(), "auth.json"));
  EXPECT_THAT(testkit::Names(dst.path()), IsEmpty());
  EXPECT_TRUE(CopyLoginFile("", dst.path(), "auth.json"));

  src.Write("auth.json", "{\"token\":\"new\"}");
  dst.Write("auth.json", "{\"token\":\"old, and longer than the new one\"}");
  ::chmod(dst.Path("auth.json").c_str(), 0644);
  ASSERT_TRUE(CopyLoginFile(src.path(), dst.path(), "auth.json"));
  EXPECT_EQ(testkit::ReadAll(dst.Path("auth.json")), "{\"token\":\"new\"}");
  EXPECT_EQ(testkit::ModeOf(dst.Path("auth.json")), 0600u);

  auto r = CopyLoginFile(src.path(), dst.path() + "/missing-folder", "auth.json");
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message, ::testing::HasSubstr("open"));
  src.Write("dir/x", "");
  EXPECT_FALSE(CopyLoginFile(src.path(), dst.path(), "dir"));  // a folder cannot be read as a file
}

}  // namespace
}  // namespace vesk::clikit
