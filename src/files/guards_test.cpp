// The guards over one made-up computer: each path form judged by
// `Eligible`, `Sealed`, the private test and `Open`, with the status and
// text the caller gets.
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "files/files.h"
#include "files/tree_testing.h"

namespace vesk::files {
namespace {

namespace fs = std::filesystem;
// Also the name of a folder under data/uploads: the table opens the sealed picture in
// uploads/session-one with this id and is refused the one in uploads/session-two.
constexpr std::string_view kSid = "session-one";

class Guards : public ::testing::Test {
 protected:
  Guards() {
    t_.Write("~/code/app/src/main.cpp", "int main() {}\n");
    t_.Write("~/code/app/.env", "KEY=1\n");
    t_.Write("~/code/app/one.md", "one");
    fs::create_hard_link(t_.ws + "/one.md", t_.ws + "/twin.md");
    t_.Write("~/code/app/.git/config", "[core]\n");
    t_.Write("~/other/b.jpg", "\xFF\xD8\xFFzz");
    t_.Write("~/other/.env", "KEY=2\n");
    t_.Write("~/.ssh/id_ed25519", "key");
    t_.Write("~/.ssh/config", "Host x\n");
    // These links lie in the workspace but lead out of it, and their rows show that the target
    // decides: the picture in ~/other opens, while the secret folder and the agent's sessions stay
    // closed.
    t_.Link(t_.home + "/.ssh/config", "~/code/app/ssh-config.txt");
    t_.Link(t_.home + "/other/b.jpg", "~/code/app/linked.jpg");
    t_.Link(t_.home + "/.codex/sessions", "~/code/app/agent-link");
    // A worktree whose git folder lies elsewhere under another name, and a
    // bare repository.
    t_.Write("~/code/wt/.git", "gitdir: " + t_.root + "/gitstore/wt-admin\n");
    t_.Write("~/code/wt/file.txt", "work");
    t_.Write("gitstore/wt-admin/HEAD", "ref: refs/heads/x\n");
    // Relative to the folder holding this file: from gitstore/wt-admin, ../main.git leads to
    // gitstore/main.git. The table expects both folders to be private.
    t_.Write("gitstore/wt-admin/commondir", "../main.git\n");
    t_.Write("gitstore/wt-admin/index", "i");
    t_.Write("gitstore/main.git/HEAD", "ref: refs/heads/main\n");
    t_.Dir("gitstore/main.git/objects");
    t_.Write("gitstore/main.git/config", "[core]\n");
    t_.Write("~/.codex/sessions/rollout.jsonl", "{}");
    t_.Write("~/.codex/skills/mine/SKILL.md", "# skill");
    t_.Write("~/.codex/plugins/data/x.json", "{}");
    t_.Write("~/.claude/projects/p/s.jsonl", "{}");
    t_.Write("~/.claude/skills/a.md", "a");
    t_.Write("~/.local/share/keyrings/login.keyring", "k");
    t_.Write("~/.config/app/settings.json", "{}");
    t_.Write("data/state.json", "{}");
    t_.Write("data/pasted/p.png", "\x89PNG\r\n\x1a\nxx");
    t_.Write("data/uploads/session-one/u.png", "\x89PNG\r\n\x1a\nxx");
    t_.Write("data/uploads/session-two/u.png", "\x89PNG\r\n\x1a\nxx");
    t_.Write("nfs/share/doc.txt", "remote");
    t_.Write("nfs/local-link-target.txt", "x");
    // Paths inside nfs report one type number and the others a second, so a network share is
    // tested without a mount. The lambda holds its own copy of the folder name and does not reach
    // into t_.
    fsTypeOf = [nfs = t_.root + "/nfs"](const std::string& p) -> int64_t {
      return inside(nfs, p) ? 0x6969 : 0xEF53;
    };
  }
  // The body runs before the members are destroyed, so saved_ is still alive. It was filled before
  // the constructor body replaced fsTypeOf; without this step later tests in the process would
  // keep calling this test's lambda.
  ~Guards() override { fsTypeOf = saved_; }

  std::function<int64_t(const std::string&)> saved_ = fsTypeOf;
  testing::Tree t_;
};

TEST_F(Guards, OneTableOfPathForms) {
  Files f(t_.data);
  // The answers stand apart because none follows from another: ~/.config/app/settings.json is
  // neither eligible nor sealed and yet opens, and both .env files are eligible and sealed but
  // only the workspace's opens.
  struct Case {
    std::string path;
    bool eligible, sealed, priv;
    int open;  // 200, or the status of the refusal
    std::string why;
  };
  const std::string& h = t_.home;
  const std::string& ws = t_.ws;
  const std::string& r = t_.root;
  // One text covers secrets, git folders, agents' data and other sessions' uploads, so the caller
  // cannot tell which rule refused. /proc/self/status is sealed as well but must get its own text
  // about device paths.
  const std::string kProt = "文件受保护，无法查看";
  const Case cases[] = {
      {ws + "/src/main.cpp", true, false, false, 200, ""},
      {"~/code/app/src/main.cpp", true, false, false, 200, ""},
      {ws + "/src/not-yet.cpp", true, false, false, 404, "文件不存在"},
      {ws + "/twin.md", true, false, false, 403, "这个文件有多个硬链接，不能远程查看"},
      {ws + "/src", true, false, false, 400, "这不是一个文件"},
      {ws + "/linked.jpg", true, false, false, 200, ""},  // a link out, shown where it leads
      {ws + "/ssh-config.txt", false, true, false, 403, kProt},  // a link into a secret folder
      {ws + "/agent-link/rollout.jsonl", false, true, true, 403, kProt},  // into an agent's own data
      {h + "/.ssh/id_ed25519", false, true, false, 403, kProt},
      {ws + "/.git/config", false, true, false, 403, kProt},
      {h + "/code/wt/file.txt", true, false, false, 200, ""},  // a worktree's own files
      {r + "/gitstore/wt-admin/index", false, true, true, 403, kProt},
      {r + "/gitstore/main.git/config", false, true, true, 403, kProt},
      {h + "/.codex/sessions/rollout.jsonl", false, true, true, 403, kProt},
      {h + "/.codex/skills/mine/SKILL.md", true, false, false, 200, ""},  // the part users edit by hand
      {h + "/.codex/plugins/data/x.json", false, true, true, 403, kProt},
      {h + "/.claude/projects/p/s.jsonl", false, true, true, 403, kProt},
      {h + "/.claude/skills/a.md", true, false, false, 200, ""},
      {h + "/.local/share/keyrings/login.keyring", false, true, true, 403, kProt},
      {h + "/.config/app/settings.json", false, false, false, 200, ""},  // blocked for folders, not private
      {ws + "/.env", true, true, false, 200, ""},  // the workspace's own settings: text only
      {h + "/other/.env", true, true, false, 403, kProt},
      {t_.data + "/state.json", false, true, true, 403, kProt},
      {t_.data + "/pasted/p.png", false, false, true, 403, "此会话无权访问该文件"},
      {t_.data + "/uploads/session-one/u.png", false, true, true, 200, ""},
      {t_.data + "/uploads/session-two/u.png", false, true, true, 403, kProt},
      {"/proc/self/status", false, true, false, 403, "不允许访问设备路径"},
      {r + "/nfs/share/doc.txt", false, true, false, 403, "不允许访问网络共享路径"},
      {"/etc/hostname", false, true, true, 403, kProt},
      {h, false, false, false, 400, "这不是一个文件"},
      {r + "/home", false, false, false, 400, "这不是一个文件"},
      {"/", false, false, false, 400, "这不是一个文件"},
      {"src/main.cpp", false, true, false, 200, ""},  // relative: the workspace places it for an open
      {"", false, true, false, 400, "没有指定文件"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Eligible(c.path), c.eligible);
    EXPECT_EQ(f.Sealed(c.path), c.sealed);
    // Only absolute paths are put to isPrivate; in rows with ~, a relative path or an empty one,
    // the `priv` value is not checked.
    if (c.path.starts_with("/")) { EXPECT_EQ(isPrivate(c.path), c.priv); }
    auto o = f.Open(jsx::Value(c.path), ws, "admin", true, MentionSource{.sid = std::string(kSid)});
    if (c.open == 200) {
      // ASSERT leaves the whole test here, since the next line reads a value that a refusal does
      // not have. Later rows then go unchecked, and the trace names the row that stopped it.
      ASSERT_TRUE(o) << o.error().error;
      // The caller gets the resolved path, so linked.jpg must come back as the file under ~/other.
      // A path starting with neither / nor ~ is joined to the workspace first: src/main.cpp is
      // compared with ws/src/main.cpp.
      EXPECT_EQ(o->path, real(expandTildePath(c.path.starts_with("/") || c.path.starts_with("~") ? c.path
                                                                                                   : ws + "/" + c.path)));
    } else {
      ASSERT_FALSE(o);
      EXPECT_EQ(o.error().status, c.open);
      EXPECT_EQ(o.error().error, c.why);
    }
  }
}

// Near pairs mark where a rule turns: /tmp/a is refused and /tmp/a/b allowed, yet the deeper
// /tmp/claude/a/b is refused. ~/.codex is refused while its child skills is allowed, so the check
// cannot simply stop at a blocked parent.
TEST_F(Guards, EligibleFoldersForSessions) {
  t_.Dir("~/code/Proj");
  struct Case {
    std::string path;
    bool want;
  } cases[] = {
      {"~", false},                     // the home itself
      {"~/code/new-project", true},     // need not exist yet
      {t_.root, false},                 // a parent of the home
      {"/", false},
      {"/usr/lib", false},
      {"/lib64/x", false},
      {"/var/tmp/x/y", false},
      {"/tmp/a", false},                // shallow temporary folders are blocked
      {"/tmp/a/b", true},               // deep ones are work folders
      {"/tmp/claude/a/b", false},       // but not the agents' own
      {"~/.cache/x", false},
      {"~/.local/share/app", false},
      {"/srv/data/work", true},         // another local folder
      {"/proc/1", false},
      {"~/.codex/skills", true},
      {"~/.codex", false},
      {"relative/path", false},
  };
  for (const Case& c : cases) EXPECT_EQ(Eligible(c.path), c.want) << c.path;
}

// Grants compare exactly: a folder of another case is another folder.
TEST(Inside, ComparesComponentsExactly) {
  // The rows cover the edges: a root is inside itself, a slash at its end changes nothing, projx
  // shares the letters of proj but not the component, and an empty root or path gives false.
  struct Case {
    std::string root, path;
    bool want;
  } cases[] = {
      {"/home/u/proj", "/home/u/proj/a", true}, {"/home/u/proj", "/home/u/Proj/a", false},
      {"/home/u/proj/", "/home/u/proj", true},  {"/home/u/proj", "/home/u/projx", false},
      {"/", "/x", true},                        {"", "/x", false},
      {"/a", "", false},
  };
  for (const Case& c : cases) EXPECT_EQ(inside(c.root, c.path), c.want) << c.root << " " << c.path;
  EXPECT_FALSE(equalPath("/home/u/Proj", "/home/u/proj"));
  EXPECT_TRUE(equalPath("/home/u/proj/", "/home/u/proj"));
}

TEST(Names, KindsTypesAndProtectedNames) {
  // The extension settles .mkv with an empty head, while notes, which has none, is judged by its
  // first bytes. In .env.png the environment name wins over the picture extension. The explicit
  // length 3 keeps the zero byte, where a plain literal would be cut off.
  struct Case {
    std::string name, head, kind, mime;
  } kinds[] = {
      {"movie.mkv", "", "document", "video/x-matroska"},
      {"notes", std::string("a\0b", 3), "other", "application/octet-stream"},
      {"notes", "plain", "text", "text/plain; charset=utf-8"},
      {".env.png", "", "text", "text/plain; charset=utf-8"},
      {"a.HTML", "", "html", "text/html; charset=utf-8"},
      {"x/README.md", "", "markdown", "text/markdown; charset=utf-8"},
  };
  for (const Case& c : kinds) {
    EXPECT_EQ(kindOf(c.name, c.head), c.kind) << c.name;
    EXPECT_EQ(mimeOf(c.name, kindOf(c.name, c.head)), c.mime) << c.name;
  }
  // Only the last dot counts, and only behind the last slash; the result comes back in lower case.
  EXPECT_EQ(ext("archive.tar.gz"), ".gz");
  EXPECT_EQ(ext("a.b/c"), "");
  EXPECT_EQ(ext("a\\b.TXT"), ".txt");  // a backslash is part of a Linux name
  // Case does not matter, and .git counts only as a whole component, so .github and .gitignore
  // stay unprotected. In .config/gh, hosts.yml is protected and config.yml beside it is not.
  struct Prot {
    std::string path;
    bool want;
  } prot[] = {
      {"/w/id_ed25519.pub", true}, {"/w/server.PEM", true},     {"/w/.key", true},
      {"/w/credentials.json", true}, {"/w/.Credentials-x", true}, {"/w/login.keychain-db", true},
      {"/w/repo/.git/config", true}, {"/w/.github/ci.yml", false}, {"/w/.gitignore", false},
      {"/p/Default/Cookies", true}, {"/u/.config/gh/hosts.yml", true}, {"/u/.config/gh/config.yml", false},
      {"/w/notes.txt", false},      {"", false},
  };
  for (const Prot& p : prot) EXPECT_EQ(protectedName(p.path), p.want) << p.path;
  EXPECT_TRUE(environmentFile("/w/.ENV.production"));
  EXPECT_FALSE(environmentFile("/w/prod.env"));
  // The DOS names stay for upload names and tree segments only.
  EXPECT_TRUE(isDOSReservedSegment("aux. "));
  EXPECT_TRUE(hasDOSReservedName("x/NUL.tar.gz/y"));
  EXPECT_FALSE(isDOSReservedSegment("COM10"));
}

TEST_F(Guards, AgentHomesOfVariablesAndBrains) {
  const std::string agy = t_.Dir("agy-home");
  t_.Write("agy-home/builtin/skills/s.md", "s");
  t_.Write("agy-home/state.db", "s");
  const std::string brain = t_.home + "/.gemini/antigravity/brain";
  t_.Write("~/.gemini/antigravity/brain/c1/notes.md", "n");
  t_.Write("~/.gemini/antigravity/brain/c1/.system_generated/x.md", "n");
  t_.Write("~/.gemini/antigravity/brain/c2/notes.md", "n");
  const std::string record = brain + "/c1/transcript.jsonl";
  t_.Write("~/.gemini/antigravity/brain/c1/transcript.jsonl", "{}");
  testkit::ScopedEnv env;
  // With either word the variable names no folder, so state.db is not private; it becomes so once
  // the variable holds agy-home. The answers change within one process, so the value must not be
  // cached at the first question.
  for (const char* none : {"none", "-"}) {
    env.Set("VESK_AGY_HOME", none);
    EXPECT_FALSE(isPrivate(agy + "/state.db")) << none;
  }
  env.Set("VESK_AGY_HOME", agy.c_str());
  EXPECT_TRUE(isPrivate(agy + "/state.db"));
  EXPECT_FALSE(isPrivate(agy + "/builtin/skills/s.md"));
  auto brains = agyBrainRoots();
  EXPECT_NE(std::find(brains.begin(), brains.end(), agy + "/brain"), brains.end());
  EXPECT_NE(std::find(brains.begin(), brains.end(), t_.data + "/antigravity-vesk/brain"), brains.end());

  // The record tells which conversation is asking. With c1's transcript its own notes stop being
  // private; without a record they stay private, and so do c2's notes. .system_generated stays
  // private even for c1 itself.
  EXPECT_FALSE(privateFor(brain + "/c1/notes.md", record, nullptr));
  EXPECT_TRUE(privateFor(brain + "/c1/notes.md", "", nullptr));
  EXPECT_TRUE(privateFor(brain + "/c2/notes.md", record, nullptr));
  EXPECT_TRUE(privateFor(brain + "/c1/.system_generated/x.md", record, nullptr));

  env.Set("CODEX_HOME", t_.Dir("codex-elsewhere").c_str());
  t_.Write("codex-elsewhere/sessions/a.jsonl", "{}");
  t_.Write("codex-elsewhere/skills/a.md", "a");
  EXPECT_TRUE(isPrivate(t_.root + "/codex-elsewhere/sessions/a.jsonl"));
  EXPECT_FALSE(isPrivate(t_.root + "/codex-elsewhere/skills/a.md"));
}

TEST_F(Guards, GitPointersThatAreIgnored) {
  t_.Write("gitstore/other-admin/HEAD", "ref\n");
  t_.Write("gitstore/other-admin/gitdir", "x\n");
  // The pointer in front is valid and the spaces only lengthen the file past 9000 bytes, so the
  // empty result shows that an oversized file is ignored as a whole, not cut and then read.
  const std::string big = "gitdir: " + t_.root + "/gitstore/other-admin" + std::string(9000, ' ') + "\n";
  EXPECT_EQ(gitPointer(t_.Write("~/code/big/.git", big), "gitdir:"), "");
  t_.Write("~/code/two/.git", "gitdir: " + t_.root + "/gitstore/other-admin\n");
  EXPECT_EQ(gitPointer(t_.home + "/code/two/.git", "gitdir:"), t_.root + "/gitstore/other-admin");
  // The file's text stays the same; only its link count rises from one to two, and that alone
  // turns the answer into an empty string.
  fs::create_hard_link(t_.home + "/code/two/.git", t_.root + "/second-link");
  EXPECT_EQ(gitPointer(t_.home + "/code/two/.git", "gitdir:"), "");
  // Opening for a session walks up from its folder: a worktree's git folder
  // is refused wherever it lies.
  Files f(t_.data);
  auto o = f.Open(jsx::Value(t_.root + "/gitstore/wt-admin/index"), t_.home + "/code/wt", "admin", true, {});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().status, 403);
}

// A file directly in the pasted folder is never sealed for lying in the data
// home; a link placed there is.
TEST_F(Guards, PastedFilesAndLinksPlacedThere) {
  Files f(t_.data);
  EXPECT_FALSE(f.Sealed(t_.data + "/pasted/p.png"));
  // The target is the workspace file that the table opens with 200, so the link's place in the
  // data home seals this path, not where it leads.
  t_.Link(t_.ws + "/src/main.cpp", "data/pasted/link.cpp");
  EXPECT_TRUE(f.Sealed(t_.data + "/pasted/link.cpp"));
  // Load returns the link's own path as the whole transcript, so the file is mentioned in full.
  // The refusal must still come, with the protected text and not the one about the session's
  // rights.
  auto o = f.Open(jsx::Value(t_.data + "/pasted/link.cpp"), t_.ws, "admin", true,
                  MentionSource{.Load = [&] { return t_.data + "/pasted/link.cpp"; }});
  ASSERT_FALSE(o);
  EXPECT_EQ(o.error().error, "文件受保护，无法查看");
}

}  // namespace
}  // namespace vesk::files
