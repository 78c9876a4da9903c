// Opening files for a session and the tickets issued for them, under a clock
// of the test's own.
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "files/files.h"
#include "files/tree_testing.h"
#include "jsx/jsx.h"
#include "osutil/unique_fd.h"

namespace vesk::files {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Runs a Files object over the folders of testing::Tree, with a clock that moves only when a test
// moves it, so expiry and the one-second recheck are met exactly and without waiting. Most cases
// open a file for "dev-1", change the file, its path, the transcript or the clock, and look at
// what Claim then says. One case instead races a second thread that keeps swapping folders. The
// clock reads now_ at each call, and f_ is declared last because it is built from t_ and uses
// now_.
class Tickets : public ::testing::Test {
 protected:
  Tickets() : f_(t_.data, [this] { return now_; }) {}
  // The default source has no transcript, which is enough for files that need no mention.
  Got<Opened> Open(const std::string& path, bool local = true, const MentionSource& m = {}) {
    return f_.Open(jsx::Value(path), t_.ws, "dev-1", local, m);
  }

  testing::Tree t_;
  std::chrono::system_clock::time_point now_ = std::chrono::system_clock::now();
  Files f_;
};

TEST_F(Tickets, ClaimedByItsOwnerUntilItExpires) {
  const std::string file = t_.Write("~/code/app/a.png", "\x89PNG\r\n\x1a\nxx");
  auto o = Open(file);
  ASSERT_TRUE(o) << o.error().error;
  EXPECT_EQ(o->ticket.size(), 24u);
  EXPECT_EQ(o->ticket.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos);
  EXPECT_EQ(o->mime, "image/png");
  EXPECT_FALSE(o->text);
  // Opening the same file twice issues two tickets, each with its own life.
  auto again = Open(file);
  EXPECT_NE(again->ticket, o->ticket);

  auto c = f_.Claim(o->ticket, "dev-1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->File, file);
  EXPECT_EQ(c->Type, "image/png");
  EXPECT_TRUE(f_.Claim(o->ticket, "dev-1")) << "claimed any number of times";
  for (std::string other : {"dev-2", "admin", ""}) EXPECT_FALSE(f_.Claim(o->ticket, other)) << other;
  EXPECT_FALSE(f_.Claim("nope", "dev-1"));
  // Lands exactly on the expiry, which still counts; one second more does not.
  now_ += Files::kTicketLife;
  EXPECT_TRUE(f_.Claim(o->ticket, "dev-1")) << "valid until its expiry";
  now_ += seconds(1);
  EXPECT_FALSE(f_.Claim(o->ticket, "dev-1"));
  // The next issue sweeps it away.
  ASSERT_TRUE(Open(file));
  // By the clock the ticket would be valid again, so a refusal here shows that it was erased and
  // not merely expired.
  now_ -= seconds(10);
  EXPECT_FALSE(f_.Claim(o->ticket, "dev-1"));
}

TEST_F(Tickets, AReplacedFileIsNotClaimedAGrownOneNotRead) {
  const std::string file = t_.Write("~/code/app/notes.txt", "hello");
  // Not local, so the ticket carries the 15 MiB limit that the growth below has to pass.
  auto o = Open(file, false);
  ASSERT_TRUE(o);
  auto c = f_.Claim(o->ticket, "dev-1");
  ASSERT_TRUE(c);
  EXPECT_EQ(c->limit, 15 << 20);
  auto g = Open(t_.Write("~/code/app/small.txt", "s"), false);
  // One byte past the limit. The clock has not moved, so the claim takes the quick check, which
  // lets the grown file through without a descriptor.
  fs::resize_file(t_.ws + "/small.txt", (15 << 20) + 1);
  auto grown = f_.Claim(g->ticket, "dev-1");
  ASSERT_TRUE(grown) << "still the same file";
  EXPECT_LT(openTicketFile(grown->File, grown->identity, grown->limit), 0) << "but past its limit";
  t_.Write("~/code/app/other.txt", "other");
  // Both files exist at the time of the rename, so the one now at the path has another inode, and
  // the claim fails on identity.
  fs::rename(t_.ws + "/other.txt", file);
  EXPECT_FALSE(f_.Claim(o->ticket, "dev-1"));
}

// The reply reads the file the claim checked: a file moved over its path
// after the claim changes nothing in what goes out, and one grown past the
// ticket's limit since it was opened is claimed but gives no descriptor.
TEST_F(Tickets, AClaimHandsOutTheFileItChecked) {
  const std::string file = t_.Write("~/code/app/notes.txt", "hello");
  auto o = Open(file, false);
  ASSERT_TRUE(o);
  auto read = [](osutil::UniqueFd fd) {
    std::string out(64, '\0');
    const ssize_t n = fd ? ::pread(fd.Get(), out.data(), out.size(), 0) : -1;
    out.resize(n > 0 ? static_cast<size_t>(n) : 0);
    return out;
  };
  // The first round moves the clock, so Claim runs the full check and OpenClaimed opens by path.
  // The second stays within that second, so the claim carries a descriptor.
  for (bool again : {false, true}) {
    SCOPED_TRACE(again ? "between the full checks" : "after the full check");
    if (!again) now_ += seconds(1);
    auto c = f_.Claim(o->ticket, "dev-1");
    ASSERT_TRUE(c);
    if (again) {
      t_.Write("~/code/app/other.txt", "other");
      // Replaces the file after the claim and before the read: "hello" can then come only from the
      // descriptor taken by the claim.
      fs::rename(t_.ws + "/other.txt", file);
    }
    int64_t size = 0, mtimeNs = 0;
    EXPECT_EQ(read(OpenClaimed(*c, &size, &mtimeNs)), "hello");
    EXPECT_EQ(size, 5);
    EXPECT_GT(mtimeNs, 0);
    if (again) { EXPECT_FALSE(f_.Claim(o->ticket, "dev-1")) << "the file now at the path is another"; }
  }

  auto g = Open(t_.Write("~/code/app/small.txt", "s"), false);
  ASSERT_TRUE(g);
  fs::resize_file(t_.ws + "/small.txt", (15 << 20) + 1);
  auto grown = f_.Claim(g->ticket, "dev-1");
  ASSERT_TRUE(grown);
  int64_t size = 0, mtimeNs = 0;
  // The claim holds no descriptor, and the attempt by path fails on the limit.
  EXPECT_FALSE(OpenClaimed(*grown, &size, &mtimeNs));
}

// Between the full checks, at most a second apart per ticket, a claim holds
// on the file's identity alone: a file that turned private is refused
// within the second, and never a file other than the one opened.
TEST_F(Tickets, ClaimsCheckAgainEverySecond) {
  const std::string file = t_.Write("~/code/app/notes.txt", "hello");
  auto o = Open(file);
  ASSERT_TRUE(o);
  EXPECT_TRUE(f_.StreamsInPlace(o->ticket));
  t_.env.Set("VESK_PROJECTS", t_.ws.c_str());  // the folder turns private
  EXPECT_TRUE(f_.Claim(o->ticket, "dev-1")) << "checked when it was opened";
  now_ += seconds(1);
  // The second is over, so the path is judged anew and now counts as private.
  EXPECT_FALSE(f_.Claim(o->ticket, "dev-1"));
  t_.env.Set("VESK_PROJECTS", nullptr);
  // The refusal did not remove the ticket; once the folder is no longer private the same ticket
  // works again.
  EXPECT_TRUE(f_.Claim(o->ticket, "dev-1"));

  // Only files whose bytes go out as they are stream on the connection's
  // own thread.
  auto page = Open(t_.Write("~/code/app/index.html", "<p>x</p>"));
  ASSERT_TRUE(page);
  EXPECT_FALSE(f_.StreamsInPlace(page->ticket));
  const std::string pasted = t_.Write("data/pasted/shot-2.png", "\x89PNG\r\n\x1a\nxx");
  // The transcript has to name the file, or the pasted picture would not open at all.
  auto shot = Open(pasted, true, {.Load = [&] { return "{\"text\":\"" + pasted + "\"}"; }, .sid = "session-one"});
  ASSERT_TRUE(shot) << shot.error().error;
  EXPECT_FALSE(f_.StreamsInPlace(shot->ticket));
  EXPECT_FALSE(f_.StreamsInPlace(f_.Hold([]() -> Result<std::string> { return std::string("GIF89a"); }, "image/gif",
                                         "dev-1").ticket));
  EXPECT_FALSE(f_.StreamsInPlace("nope"));
  now_ += Files::kTicketLife + seconds(1);
  EXPECT_FALSE(f_.StreamsInPlace(o->ticket)) << "expired";
}

TEST_F(Tickets, SizeLimitsAndTheTextCut) {
  constexpr int64_t kMiB = 1 << 20;
  // The rows sit on the limits or one byte past them, and two show a larger allowance: video when
  // remote, a document when local.
  struct Case {
    std::string name;
    int64_t size;
    bool local;
    int status;
    std::string error;
  } cases[] = {
      {"a.bin", 15 * kMiB, false, 200, ""},
      {"b.bin", 15 * kMiB + 1, false, 413, "文件超过 15 MB，无法远程查看"},
      {"c.pdf", 50 * kMiB + 1, false, 413, "文件超过 50 MB，无法远程查看"},
      {"d.mp4", 100 * kMiB, false, 200, ""},
      {"e.pdf", 60 * kMiB, true, 200, ""},
      {"f.bin", 200 * kMiB + 1, true, 413, "文件超过 200 MB，无法在 Vesk 里查看"},
  };
  for (const Case& c : cases) {
    const std::string p = t_.Write("~/code/app/" + c.name, "");
    // Sets the size without writing the bytes, so even the 200 MiB row costs little.
    fs::resize_file(p, static_cast<uintmax_t>(c.size));
    auto o = Open(p, c.local);
    if (c.status == 200) {
      EXPECT_TRUE(o) << c.name << ": " << o.error().error;
    } else {
      ASSERT_FALSE(o) << c.name;
      EXPECT_EQ(o.error().status, c.status) << c.name;
      EXPECT_EQ(o.error().error, c.error) << c.name;
    }
    fs::remove(p);
  }
  // One byte below the cut, exactly on it and one above: only the last is shortened and marked as
  // cut.
  for (int64_t size : {512 * 1024 - 1, 512 * 1024, 512 * 1024 + 1}) {
    auto o = Open(t_.Write("~/code/app/t.txt", std::string(static_cast<size_t>(size), 'a')));
    ASSERT_TRUE(o);
    ASSERT_TRUE(o->text);
    EXPECT_EQ(o->text->size(), static_cast<size_t>(std::min<int64_t>(size, 512 * 1024))) << size;
    EXPECT_EQ(o->cut, size > 512 * 1024) << size;
    EXPECT_EQ(o->kind, "text");
    EXPECT_EQ(o->mime, "text/plain");
  }
  // Invalid bytes become one replacement character per run.
  auto bad = Open(t_.Write("~/code/app/bad.md", "a\xff\xfe" "b\xc3"));
  ASSERT_TRUE(bad);
  EXPECT_EQ(*bad->text, "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
  auto empty = Open(t_.Write("~/code/app/empty.txt", ""));
  ASSERT_TRUE(empty && empty->text);
  EXPECT_EQ(*empty->text, "");
  // Compared as a whole, which pins the order of the keys, the empty "text" that stays, and the
  // absence of "page", "navigation" and "environment".
  EXPECT_EQ(jsx::Marshal(jsx::Value(files::ToJSON(*empty))).value_or(""),
            R"({"name":"empty.txt","path":")" + t_.ws + R"(/empty.txt","kind":"text","size":0,"mtime":)" +
                std::to_string(empty->mtime) + R"(,"text":"","cut":false,"ticket":")" + empty->ticket +
                R"(","mime":"text/plain"})");
}

TEST_F(Tickets, TheWorkspacesOwnSettingsFileHasNoTicket) {
  t_.Write("~/code/app/.env", "KEY=1\n");
  // A relative name is joined to the workspace, and lying inside it is what lets the settings file
  // open.
  auto o = Open(".env");
  ASSERT_TRUE(o) << o.error().error;
  EXPECT_TRUE(o->environment);
  EXPECT_EQ(o->mime, "text/plain");
  EXPECT_EQ(*o->text, "KEY=1\n");
  EXPECT_TRUE(o->ticket.empty());
  // Without a workspace there is nothing to join a relative path to.
  auto rel = f_.Open(jsx::Value("src/x"), "", "dev-1", true, {});
  ASSERT_FALSE(rel);
  EXPECT_EQ(rel.error().error, "请提供包含盘符的完整路径");
}

// A pasted file needs the session's transcript to name it.
TEST_F(Tickets, APastedFileOpensOnceTheTranscriptNamesIt) {
  const std::string pasted = t_.Write("data/pasted/shot-1.png", "\x89PNG\r\n\x1a\nxx");
  std::string transcript = "{\"text\":\"nothing yet\"}\n";
  // Captures the transcript by reference, so the copy of this source kept in the ticket sees the
  // later changes.
  MentionSource m{.Load = [&] { return transcript; }, .sid = "session-one"};
  auto o = Open(pasted, true, m);
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().status, 403);
  EXPECT_EQ(o.error().error, "此会话无权访问该文件");
  transcript += "{\"text\":\"看图 " + pasted + "\"}\n";
  o = Open(pasted, true, m);
  ASSERT_TRUE(o) << o.error().error;
  // The claim asks again, with the same source.
  EXPECT_TRUE(f_.Claim(o->ticket, "dev-1"));
  transcript = "{}";
  // The clock has stood still since the last claim, yet the mention is asked for again: pasted
  // tickets skip the quick check.
  EXPECT_FALSE(f_.Claim(o->ticket, "dev-1"));
}

TEST_F(Tickets, StatsHeldBytesAndClearing) {
  jsx::List paths;
  // One file more than Stats looks at. The settings file and the number after it lie beyond the
  // cap and are not reached.
  for (int i = 0; i < 61; ++i) paths.emplace_back(t_.Write("~/code/app/f" + std::to_string(i) + ".txt", "x"));
  paths.emplace_back(t_.Write("~/code/app/.env.local", "x"));
  paths.emplace_back(42);
  auto rows = f_.Stats(jsx::Value(paths), t_.ws, {});
  EXPECT_EQ(rows.size(), 60u);
  EXPECT_EQ(rows[0].asked, t_.ws + "/f0.txt");
  // Milliseconds since the epoch; a value in seconds would be about a thousand times too small to
  // pass.
  EXPECT_GT(rows[0].modified, 1e12);
  EXPECT_EQ(rows[0].size, 1);
  EXPECT_TRUE(f_.Stats(jsx::Value("not a list"), t_.ws, {}).empty());
  // Three refusals or passes in one list: a plain file, a settings file and a missing name leave
  // one row.
  jsx::List few{jsx::Value("f1.txt"), jsx::Value(".env.local"), jsx::Value("missing")};
  EXPECT_EQ(f_.Stats(jsx::Value(few), t_.ws, {}).size(), 1u) << "settings files and refusals are left out";

  Opened held = f_.Hold([]() -> Result<std::string> { return std::string("GIF89a"); }, "image/gif", "admin");
  EXPECT_EQ(held.name, "图片");
  EXPECT_EQ(held.kind, "image");
  auto c = f_.Claim(held.ticket, "admin");
  ASSERT_TRUE(c && c->Load);
  // The ticket hands back the loader itself, and the bytes appear when the test calls it.
  EXPECT_EQ(*c->Load(), "GIF89a");
  EXPECT_EQ(c->Type, "image/gif");
  f_.ClearTickets();
  EXPECT_FALSE(f_.Claim(held.ticket, "admin"));
}

// Something that may write in a folder on the path swaps that folder for a
// link to a private folder between the checks and the open, over and over:
// no way of reading a file ever hands out the private folder's bytes.
TEST_F(Tickets, AFolderSwappedForALinkNeverLeaksWhatItLeadsTo) {
  constexpr std::string_view kSecret = "kube-secret";
  t_.Write("~/.kube/config", kSecret);
  t_.Write("~/.kube/style.css", kSecret);
  t_.Write("~/code/app/a/config", "public");
  t_.Write("~/code/app/a/style.css", "public");
  t_.Write("~/code/app/index.html", "<link rel=stylesheet href=a/style.css>");
  // The link that the swapper exchanges with the real folder a; both hold the names config and
  // style.css, so either one can answer.
  t_.Link(t_.home + "/.kube", "~/code/app/b");
  const std::string a = t_.ws + "/a", b = t_.ws + "/b";
  // Opened before the swapping begins, so the asset reads below have a ticket to go by.
  auto page = Open(t_.ws + "/index.html");
  ASSERT_TRUE(page && !page->ticket.empty()) << page.error().error;

  auto readAll = [](int fd) {
    // Takes over the descriptor and closes it on return; a -1 from a refused open reads as an
    // empty string.
    osutil::UniqueFd held(fd);
    std::string out;
    char buf[256];
    for (ssize_t n; held && (n = ::read(held.Get(), buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
    return out;
  };
  struct Way {
    std::string name;
    std::function<std::string()> read;  // the bytes handed out, "" when refused
  } ways[] = {
      {"open", [&] {
         auto o = Open(a + "/config");
         return o && o->text ? *o->text : std::string();
       }},
      {"claim", [&] {
         auto o = Open(a + "/config");
         if (!o) return std::string();
         auto c = f_.Claim(o->ticket, "dev-1");
         return c ? readAll(openTicketFile(c->File, c->identity, c->limit)) : std::string();
       }},
      {"asset", [&] {
         auto got = f_.Asset(page->ticket, "a/style.css");
         return got ? got->bytes : std::string();
       }},
      {"root", [&] {
         auto o = f_.OpenInRoot(t_.ws, "a/config", "dev-1", true, 0);
         return o && o->text ? *o->text : std::string();
       }},
  };
  std::atomic<bool> stop = false;
  // RENAME_EXCHANGE swaps the two names in one step, so a is at each moment either the folder or
  // the link and does not go missing.
  std::thread swapper([&] {
    while (!stop) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  for (const Way& w : ways) {
    int leaked = 0;
    // A refusal gives an empty string and counts as no leak; only the private text does.
    for (int i = 0; i < 1500; ++i)
      if (w.read().find(kSecret) != std::string::npos) ++leaked;
    // An EXPECT and not an ASSERT: returning here would destroy a thread not yet joined, which
    // ends the process.
    EXPECT_EQ(leaked, 0) << w.name << " handed out the private file";
  }
  // Has to come before the join, or the swapper would loop forever.
  stop = true;
  swapper.join();
  // Each way does serve the file itself once the folder stays put.
  if (fs::is_symlink(a)) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  // Shows that the zero counts above do not come from ways that refuse everything.
  for (const Way& w : ways) EXPECT_EQ(w.read(), "public") << w.name;
}

TEST_F(Tickets, Opener) {
  EXPECT_EQ(Opener(t_.Write("~/code/app/x.svg", "<svg/>")), "reveal");
  // The content is no PNG header, so the name is enough to make it an image.
  EXPECT_EQ(Opener(t_.Write("~/code/app/x.png", "png")), "open");
  EXPECT_EQ(Opener(t_.Write("~/code/app/x.txt", "text")), "text");
  // The length is given because the string holds a NUL, which would otherwise end it after 'a'.
  EXPECT_EQ(Opener(t_.Write("~/code/app/x.bin", std::string("a\0b", 3))), "reveal");
  EXPECT_EQ(Opener(t_.ws + "/missing.pdf"), "reveal");
}

}  // namespace
}  // namespace vesk::files
