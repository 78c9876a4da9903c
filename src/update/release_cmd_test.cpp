/*
 * Drives the release tool through `ReleaseMainWith`, with string streams in place of the process
 * streams, and checks its exit status, output and error text. The fixture puts a small installer
 * and a changelog into a temporary directory; its `run` helper adds a fixed key on standard input,
 * the matching public key and a fixed clock. The signed output of one run is fed back to `verify`,
 * or to `ParseFor` and `ParseAny`, to see what was really signed. The Fernhop test also replaces
 * the macOS tools with small shell scripts, so it needs a POSIX shell but no Mac.
 */
#include "update/release_cmd.h"

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "testkit/testkit.h"
#include "update/release.h"

namespace vesk::update {
namespace {

namespace fs = std::filesystem;

// A fixed seed gives the same key pair in each run. `run` derives both the private key on standard
// input and the trusted public key from it, so what `sign` makes is accepted by `verify`.
const std::string kSeed(32, '\x05');

class ReleaseCmdTest : public testing::Test {
 protected:
  // The installer's text is 15 bytes long, which is the size the verify report must print. The
  // changelog writes one heading with a "v" and a date and the other bare, so both forms go
  // through the tool.
  void SetUp() override {
    write("Vesk-1.4.0-win-amd64-setup.exe", "installer bytes");
    write("CHANGELOG.md", "# 更新记录\n\n## v1.4.0（2024-05-06）\n\n- 新的\n\n## 1.3.0\n- 旧的\n");
  }

  std::string path(const std::string& name) const { return dir_ + "/" + name; }
  // The temporary stream is destroyed at the end of its statement, so the text is on disk before
  // the mode changes and before a run reads it. Writing a name again replaces its contents, which
  // the tests use to alter an installer or a tool halfway.
  void write(const std::string& name, const std::string& text, bool exec = false) const {
    std::ofstream(path(name)) << (exec ? "#!/bin/sh\n" : "") << text;
    if (exec) ::chmod(path(name).c_str(), 0755);
  }
  std::string read(const std::string& name) const { return testkit::ReadAll(path(name)); }

  struct Outcome {
    int rc;
    std::string out, err;
  };
  // The default input is the valid key in base64 with a line break, as a pipe would deliver it.
  // Tests of a missing or malformed key pass their own text.
  Outcome run(const std::vector<std::string>& args, const std::string& stdinText = Base64Std(kSeed) + "\n") {
    std::istringstream in(stdinText);
    std::ostringstream out, err;
    // Works on a copy: the tool paths a test sets in `env_` carry over to later runs, while the
    // pointers to this call's local streams do not outlive it.
    ReleaseEnv env = env_;
    env.in = &in;
    env.out = &out;
    env.err = &err;
    env.keys = {*std::move(*PrivateKey::FromSeed(kSeed)).PublicKey()};
    // The clock supplies the date when `--date` is absent, so it has to be fixed for the report's
    // 2024-05-31 to hold.
    env.now = [] { return std::chrono::system_clock::from_time_t(1717171200 - 3600); };  // 2024-05-31 15:00 UTC+8
    int rc = ReleaseMainWith(args, env);
    return {rc, out.str(), err.str()};
  }

  testkit::TempDir tmp_;
  // Initialized from `tmp_`, so it must stay declared after it: members are initialized in
  // declaration order.
  std::string dir_ = tmp_.path();
  ReleaseEnv env_;
};

TEST_F(ReleaseCmdTest, SignThenVerifyRoundTrips) {
  auto signedRun = run({"sign", "--target", "windows-amd64", "--file", path("Vesk-1.4.0-win-amd64-setup.exe"),
                        "--history", path("CHANGELOG.md")});
  ASSERT_EQ(signedRun.rc, 0) << signedRun.err;
  EXPECT_EQ(signedRun.err, "");
  write("release.jws", signedRun.out);

  // No `--target` here, so the platform in the report has to come from the signed file itself.
  auto ok = run({"verify", path("release.jws"), path("Vesk-1.4.0-win-amd64-setup.exe")});
  EXPECT_EQ(ok.rc, 0) << ok.err;
  EXPECT_EQ(ok.out, "版本 1.4.0（2024-05-31，windows-amd64），Vesk-1.4.0-win-amd64-setup.exe，15 字节\n");

  auto parsed = ParseFor(read("release.jws"), "windows-amd64", {*std::move(*PrivateKey::FromSeed(kSeed)).PublicKey()});
  ASSERT_TRUE(parsed);
  // Notes are the body of the top changelog entry without its heading and surrounding blank lines,
  // while the history keeps both entries.
  EXPECT_EQ(parsed->Notes, "- 新的");
  EXPECT_EQ(parsed->History.size(), 2u);

  // The new text has the same length, 15 bytes, so a size comparison alone would pass and the
  // digest has to catch the change.
  write("Vesk-1.4.0-win-amd64-setup.exe", "installer bytez");
  auto tampered = run({"verify", "--target", "windows-amd64", path("release.jws"), path("Vesk-1.4.0-win-amd64-setup.exe")});
  EXPECT_EQ(tampered.rc, 1);
  EXPECT_EQ(tampered.out, "");
  EXPECT_EQ(tampered.err, "安装包和版本文件对不上\n");

  // The signature itself is good, but the file was signed for Windows. A mismatch of platform is
  // reported in the same words as a bad signature.
  auto wrongTarget = run({"verify", "--target", "darwin-arm64", path("release.jws")});
  EXPECT_EQ(wrongTarget.err, "版本文件的签名无效\n");
}

TEST_F(ReleaseCmdTest, SignTakesFirstPlainWordAsInstaller) {
  write("Vesk-2.0.1.dmg", "dmg");
  write("h.json", R"([{"version":"2.0.1","notes":"好"}])");
  auto r = run({"sign", path("Vesk-2.0.1.dmg"), "--history", path("h.json"), "--date", "2024-01-02"}, "");
  // Without a key on standard input the run fails only at the very end.
  EXPECT_EQ(r.err, "从标准输入读不到发版私钥\n");
  // Here `--min-sdk` is the last word with no value after it, and the run still succeeds.
  r = run({"sign", path("Vesk-2.0.1.dmg"), "--history", path("h.json"), "--date", "2024-01-02", "--min-sdk"});
  ASSERT_EQ(r.rc, 0) << r.err;
  auto parsed = ParseAny(r.out, {*std::move(*PrivateKey::FromSeed(kSeed)).PublicKey()});
  ASSERT_TRUE(parsed);
  // With no `--target` the file is signed for darwin-arm64. That platform shows in what `ParseAny`
  // returns beside the record, while the record's own `Target` stays empty.
  EXPECT_EQ(parsed->second, "darwin-arm64");
  EXPECT_EQ(parsed->first.Target, "");
  EXPECT_EQ(parsed->first.Date, "2024-01-02");
}

TEST_F(ReleaseCmdTest, ReportsErrors) {
  // In blank.md the top entry is the right version but its notes are only white space; in old.md
  // the top entry is another version. Both get the same message.
  write("blank.md", "## 1.4.0\n\n   \n## 1.3.0\n- x\n");
  write("old.md", "## 1.3.0\n- x\n");
  const std::string exe = path("Vesk-1.4.0-win-amd64-setup.exe");
  const std::string signUsage =
      "用法：vesk _release sign [--target windows-amd64] --dmg|--file <安装包> --history <CHANGELOG.md|history.json> "
      "[--date 日期]\n";
  // Most rows give an empty standard input, which shows that errors in the arguments and the
  // history are found before the key is asked for. The keys of 31 and 33 bytes lie just on either
  // side of the 32-byte seed length. The option rows name no installer, so their message also
  // shows that a bad option is reported ahead of the usage text.
  struct Case {
    std::vector<std::string> args;
    std::string stdinText;
    std::string err;
  } cases[] = {
      {{}, "", "用法：vesk _release keygen | sign [--target <目标>] --dmg|--file <安装包> --history "
               "<CHANGELOG.md|history.json> [--date 日期] | verify [--target <目标>] <版本文件> [安装包]\n"},
      {{"publish"}, "", "没有「publish」这个子命令\n"},
      {{"sign", "--target", "linux"}, "",
       "不支持的目标平台：linux（可选：darwin-arm64 / darwin-amd64 / windows-amd64 / windows-arm64 / android-arm64 / "
       "linux-amd64 / linux-arm64）\n"},
      {{"sign", "--target", "windows-amd64", "--dmg", path("Vesk-1.4.0.dmg"), "--history", path("CHANGELOG.md")}, "",
       signUsage},
      {{"sign", "--target", "windows-amd64", exe}, "", signUsage},
      {{"sign", "--target", "windows-amd64", exe, "--history", path("blank.md")}, "",
       path("blank.md") + " 最上面一条要是这一版（1.4.0）的更新说明\n"},
      {{"sign", "--target", "windows-amd64", exe, "--history", path("old.md")}, "",
       path("old.md") + " 最上面一条要是这一版（1.4.0）的更新说明\n"},
      {{"sign", "--target", "windows-amd64", exe, "--history", path("none.md")}, "",
       "读不了 " + path("none.md") + "：open " + path("none.md") + ": No such file or directory\n"},
      {{"sign", "--min-sdk", "-1"}, "", "--min-sdk 必须是非负整数\n"},
      {{"sign", "--version-code", "x"}, "", "--version-code 必须是非负整数\n"},
      {{"sign", "--output", "x"}, "", "不支持的参数：--output\n"},
      {{"sign", "--target", "windows-amd64", exe, "--history", path("CHANGELOG.md")}, Base64Std(std::string(31, 'a')),
       "发版私钥格式不对\n"},
      {{"sign", "--target", "windows-amd64", exe, "--history", path("CHANGELOG.md")},
       Base64Std(std::string(33, 'a')) + "\n", "发版私钥格式不对\n"},
      {{"sign", "--target", "windows-amd64", exe, "--history", path("CHANGELOG.md")}, "", "从标准输入读不到发版私钥\n"},
      {{"verify", "--target", "windows-amd64"}, "", "用法：vesk _release verify [--target <目标>] <版本文件> [安装包]\n"},
      {{"sign-fernhop", "--dmg", "Fernhop-1.2.dmg", "--history", "h.json"}, "",
       "用法：vesk _release sign-fernhop --dmg Fernhop-<版本>.dmg --history <fernhop-history.json> [--date 日期]\n"},
  };
  for (const Case& c : cases) {
    auto r = run(c.args, c.stdinText);
    EXPECT_EQ(r.rc, 1);
    EXPECT_EQ(r.out, "") << "a failed run prints nothing on standard output";
    EXPECT_EQ(r.err, c.err);
  }
}

// The secret goes to standard output inside a JSON record, and standard error carries nothing but
// the public key, so the two can be sent to different places.
TEST_F(ReleaseCmdTest, KeygenPrintsSeedOnceAndPublicKeyOnStderr) {
  auto r = run({"keygen"});
  ASSERT_EQ(r.rc, 0);
  auto v = jsx::Decode(r.out);
  ASSERT_TRUE(v);
  // The keys are compared as a list, so their order counts as well as their names.
  EXPECT_EQ(v->AsObject()->Keys(), (std::vector<std::string>{"category", "fields", "title"}));
  EXPECT_EQ(jsx::Str(jsx::Get(*v, "title")), "Vesk 发版签名密钥");
  const jsx::List& fields = *jsx::Get(*v, "fields").AsList();
  ASSERT_EQ(fields.size(), 2u);
  EXPECT_EQ(fields[0].AsObject()->Keys(), (std::vector<std::string>{"id", "label", "purpose", "type", "value"}));
  EXPECT_EQ(jsx::Str(jsx::Get(fields[0], "type")), "CONCEALED");
  auto seed = DecodeBase64Std(jsx::Str(jsx::Get(fields[0], "value")));
  ASSERT_TRUE(seed);
  // Derives the public key again from the printed seed, which proves that the two outputs belong
  // to one pair.
  std::string pub = Base64Std(*std::move(*PrivateKey::FromSeed(*seed)).PublicKey());
  EXPECT_EQ(r.err, pub + "\n");
  std::string note = jsx::Str(jsx::Get(fields[1], "value"));
  EXPECT_TRUE(note.starts_with("Vesk 应用版本文件的 Ed25519 签名私钥（种子，base64）。公钥：" + pub)) << note;
  EXPECT_EQ(r.err.find(jsx::Str(jsx::Get(fields[0], "value"))), std::string::npos);
}

TEST_F(ReleaseCmdTest, SignFernhopWithMacTools) {
  // Stand-ins for the macOS tools, behaving as the real ones do for a good image.
  write("hdiutil",
        "echo \"$*\" >> " + path("hdiutil.log") +
            "\n"
            "if [ \"$1\" = attach ]; then m=\"$6\"; mkdir -p \"$m/Fernhop.app/Contents/Resources\"; "
            "touch \"$m/Fernhop.app/Contents/Info.plist\"; exit 0; fi\n"
            "if [ \"$1\" = detach ]; then rm -rf \"$2\"/*; exit 0; fi\nexit 1\n",
        true);
  // Answers by its second argument, the name of the property asked for; another name gives an
  // empty answer.
  write("plutil",
        "case \"$2\" in CFBundleShortVersionString) echo 1.5.0;; CFBundleIconFile) echo AppIcon;; esac\n", true);
  // Prints to standard error, with an unrelated line first. The tool has to read that stream and
  // keep just the text after "designated => ", which the payload check below relies on.
  write("codesign",
        "echo 'Executable=/x' >&2\necho 'designated => identifier \"app.fernhop.desktop\" and anchor apple generic "
        "and certificate leaf[subject.OU] = ABC' >&2\n",
        true);
  // Writes to its last argument, so the output path has to come last in the call.
  write("sips", "for a; do last=\"$a\"; done\nprintf 'PNGDATA' > \"$last\"\n", true);
  write("Fernhop-1.5.0.dmg", "disk image");
  write("fh.json", R"([{"version":"1.5.0","notes":"Fernhop 新版"}])");
  env_.hdiutil = path("hdiutil");
  env_.plutil = path("plutil");
  env_.codesign = path("codesign");
  env_.sips = path("sips");

  auto r = run({"sign-fernhop", "--dmg", path("Fernhop-1.5.0.dmg"), "--history", path("fh.json"), "--date",
                "2024-06-01"});
  ASSERT_EQ(r.rc, 0) << r.err;
  std::string text(jsx::Trim(r.out));
  // The first and last dots split the file into header, payload and signature. The signature
  // covers everything before the last dot.
  size_t a = text.find('.'), b = text.rfind('.');
  EXPECT_EQ(*DecodeBase64URL(text.substr(0, a)), R"({"alg":"EdDSA","typ":"vesk-fernhop"})");
  auto payload = jsx::Decode(*DecodeBase64URL(text.substr(a + 1, b - a - 1)));
  ASSERT_TRUE(payload);
  EXPECT_EQ(jsx::Str(jsx::Get(*payload, "requirement")),
            "identifier \"app.fernhop.desktop\" and anchor apple generic and certificate leaf[subject.OU] = ABC");
  EXPECT_EQ(jsx::Str(jsx::Get(*payload, "icon")), "data:image/png;base64," + Base64Std("PNGDATA"));
  // The record holds the bare file name, although the tool was given a full path.
  EXPECT_EQ(jsx::Str(jsx::Get(*payload, "file")), "Fernhop-1.5.0.dmg");
  // Ed25519 is deterministic: the same key gives the same signature.
  EXPECT_EQ(text.substr(b + 1), Base64URL(*std::move(*PrivateKey::FromSeed(kSeed)).Sign(text.substr(0, b))));

  std::string log = read("hdiutil.log");
  EXPECT_NE(log.find("attach -nobrowse -readonly -noautoopen -mountpoint"), std::string::npos) << log;
  EXPECT_NE(log.find("detach"), std::string::npos) << log;

  // A wrong version inside the image: refused, and the image is still detached.
  write("plutil", "echo 1.4.9\n", true);
  fs::remove(path("hdiutil.log"));
  auto bad = run({"sign-fernhop", "--dmg", path("Fernhop-1.5.0.dmg"), "--history", path("fh.json")});
  EXPECT_EQ(bad.err, "安装包里的版本是 1.4.9，文件名写的是 1.5.0\n");
  EXPECT_NE(read("hdiutil.log").find("detach"), std::string::npos);
}

}  // namespace
}  // namespace vesk::update
