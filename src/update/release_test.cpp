/*
 * Tests the release records themselves: building, signing, parsing and checking them, plus the
 * helpers for file names, changelogs, keys and version order. `sample` makes a record that passes
 * the checks, and tests sign it with `SignFor` and read it back with `ParseFor` or `ParseAny`.
 * Where the normal path would refuse to make a file, the tests assemble header and payload by hand
 * and sign them with the same key, so that the refusal comes from the step under test and not from
 * a bad signature. Fernhop manifests go through the same round with `SignFernhop` and
 * `ParseFernhop`.
 */
#include "update/release.h"

#include <gtest/gtest.h>

#include "jsx/jsx.h"

namespace vesk::update {
namespace {

const std::string kSeed(32, '\x07');
// Has the shape the check wants, 64 lower-case hex digits, without being the digest of a real
// file.
const std::string kSha(64, 'a');

// Builds a new key object from the fixed seed on each call. The key pair is the same each time, so
// files signed by one call verify against `testKeys` from another.
PrivateKey testKey() { return std::move(*PrivateKey::FromSeed(kSeed)); }
std::vector<std::string> testKeys() { return {*testKey().PublicKey()}; }

// `Target` is left empty on purpose: `SignFor` fills it in, and tests that bypass `SignFor` set it
// themselves. The target must be a known one, because the result of `FileNameFor` is used without
// a test.
Release sample(std::string_view target, std::string version = "1.2.3") {
  Release r;
  r.Version = version;
  r.Date = "2024-05-06";
  r.File = *FileNameFor(target, version);
  r.Size = 1234;
  r.SHA256 = kSha;
  // The angle brackets and the ampersand are there to show that the JSON writer leaves them as
  // they are.
  r.Notes = "修复 <b> & 改进";
  r.History = {{version, "修复 <b> & 改进"}, {"1.2.2", "旧的"}};
  return r;
}

// A release file with a header of our choosing, signed properly.
std::string signWithHeader(std::string_view header, const Release& r) {
  // Signs the encoded text "header.payload", not the raw JSON. `ReleaseJSON` is used directly, so
  // neither the record check nor the filling in of `Target` by `SignFor` takes place.
  std::string head = Base64URL(header) + "." + Base64URL(*ReleaseJSON(r));
  return head + "." + Base64URL(*testKey().Sign(head));
}

// Returns the decoded middle part. For "aa.bb.cc" the dots are at 2 and 5, so it takes two
// characters from position 3, "bb". The text must hold two dots and a valid encoding, since the
// result is used unchecked.
std::string payloadOf(const std::string& jws) {
  size_t a = jws.find('.'), b = jws.rfind('.');
  return *DecodeBase64URL(jws.substr(a + 1, b - a - 1));
}

TEST(ReleaseTest, SignsAndVerifiesEveryTarget) {
  for (std::string_view target : kTargets) {
    Release r = sample(target);
    auto text = SignFor(testKey(), target, r);
    ASSERT_TRUE(text) << target << ": " << text.error().message;
    auto back = ParseFor(*text, target, testKeys());
    ASSERT_TRUE(back) << target << ": " << back.error().message;
    Release want = r;
    // A darwin-arm64 file carries no target in its record; for the other platforms signing adds
    // it, so the record that comes back differs from the one passed in.
    if (target != "darwin-arm64") want.Target = target;
    EXPECT_EQ(*back, want) << target;
    // White space around the file is accepted, so a file saved with a final line break still
    // parses.
    auto any = ParseAny("  " + *text + "\n", testKeys());
    ASSERT_TRUE(any) << target;
    EXPECT_EQ(any->second, target);
    // Another platform's check refuses it.
    std::string_view other = target == "windows-amd64" ? "android-arm64" : "windows-amd64";
    EXPECT_FALSE(ParseFor(*text, other, testKeys())) << target;
  }
}

TEST(ReleaseTest, PayloadIsTheRecordAsWritten) {
  Release r = sample("windows-amd64");
  r.History.clear();
  auto text = SignFor(testKey(), "windows-amd64", r);
  ASSERT_TRUE(text);
  // Pins the exact payload text: the order of the fields, the `target` added by signing, an empty
  // history written as null, and the unset Android fields left out. A change in the writer that
  // alters these bytes fails here.
  EXPECT_EQ(payloadOf(*text),
            R"({"version":"1.2.3","target":"windows-amd64","date":"2024-05-06","file":"Vesk-1.2.3-win-amd64-setup.exe",)"
            R"("size":1234,"sha256":")" + kSha + R"(","notes":"修复 <b> & 改进","history":null})");
  EXPECT_EQ(text->substr(0, text->find('.')),
            Base64URL(R"({"alg":"EdDSA","typ":"vesk-release:windows-amd64"})"));
}

// Each file here has a good signature, so just the header decides. For darwin-arm64 the long form
// naming the platform is accepted besides the short one, but an added space, swapped keys or
// another type is refused even though the JSON may mean the same.
TEST(ReleaseTest, HeadersAreComparedAsBytes) {
  Release mac = sample("darwin-arm64");
  Release win = sample("windows-amd64");
  // `signWithHeader` does not fill in the target, so it is set here; otherwise the record could be
  // at fault as well as the header.
  win.Target = "windows-amd64";
  struct Case {
    std::string header;
    const Release* r;
    std::string target;
    bool ok;
  } cases[] = {
      {R"({"alg":"EdDSA","typ":"vesk-release:darwin-arm64"})", &mac, "darwin-arm64", true},
      {R"({"alg":"EdDSA","typ":"vesk-release"})", &win, "windows-amd64", false},
      {R"({"alg": "EdDSA","typ":"vesk-release"})", &mac, "darwin-arm64", false},
      {R"({"typ":"vesk-release","alg":"EdDSA"})", &mac, "darwin-arm64", false},
      {R"({"alg":"EdDSA","typ":"vesk-fernhop"})", &mac, "darwin-arm64", false},
  };
  for (const Case& c : cases) {
    auto got = ParseFor(signWithHeader(c.header, *c.r), c.target, testKeys());
    EXPECT_EQ(got.has_value(), c.ok) << c.header;
    // The second condition keeps a wrongly accepted file from having its absent error read; that
    // case has already failed on the line above.
    if (!c.ok && !got) {
      EXPECT_EQ(got.error().message, "版本文件的签名无效") << c.header;
    }
  }
}

TEST(ReleaseTest, RefusesForgedOrMalformedFiles) {
  // An empty target stands for darwin-arm64, which is how the cases below read the file back.
  std::string good = *SignFor(testKey(), "", sample("darwin-arm64"));
  std::string otherKey = *std::move(*PrivateKey::FromSeed(std::string(32, '\x09'))).PublicKey();
  std::string tampered = good;
  // Flips the lowest bit of the fifth payload character, so the signed text no longer matches its
  // signature.
  tampered[good.find('.') + 5] ^= 1;
  // Covers a foreign key, no key, a key of the wrong length, a changed payload, a fourth part, a
  // missing signature and a stray padding character. All of them give one message, which does not
  // tell which part failed.
  struct Case {
    std::string text;
    std::vector<std::string> keys;
  } cases[] = {
      {good, {otherKey}},
      {good, {}},
      {good, {std::string(31, 'x')}},
      {tampered, testKeys()},
      {good + ".x", testKeys()},
      {good.substr(0, good.rfind('.')), testKeys()},
      {good + "=", testKeys()},
  };
  for (const Case& c : cases) {
    auto got = ParseFor(c.text, "darwin-arm64", c.keys);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "版本文件的签名无效");
  }
  // One unusable key does not spoil the usable one after it.
  EXPECT_TRUE(ParseFor(good, "", {std::string(31, 'x'), testKeys()[0]}));
  auto none = ParseAny(Base64URL("{}") + ".e30.x", testKeys());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().message, "版本文件的签名无效");
  // An unknown platform gets its own message even though file and key are good, so a mistake by
  // the caller is not taken for a forged file.
  EXPECT_EQ(ParseFor(good, "linux-riscv64", testKeys()).error().message, "不支持的目标平台：linux-riscv64");
}

TEST(ReleaseTest, ChecksTheRecord) {
  // Applies one change to a fresh valid record and returns it. The rest of the record is known to
  // pass, so the message can be traced to that change or to the platform named in the row.
  auto with = [](auto change) {
    Release r = sample("windows-amd64");
    change(r);
    return r;
  };
  // The sizes test both sides of the upper limit: 314572800, which is 300 × 1024 × 1024, passes
  // and one byte more fails. An empty date passes while one without leading zeros does not, and
  // the digest must be lower case. The plain record tried as darwin-arm64 fails on its file name,
  // which is the Windows one.
  struct Case {
    Release r;
    std::string platform;
    std::string message;  // empty: passes
  } cases[] = {
      {with([](Release&) {}), "windows-amd64", ""},
      {with([](Release& r) { r.Size = 314572800; }), "windows-amd64", ""},
      {with([](Release& r) { r.Size = 314572801; }), "windows-amd64", "安装包的大小无效"},
      {with([](Release& r) { r.Size = 0; }), "windows-amd64", "安装包的大小无效"},
      {with([](Release& r) { r.Target = "windows-arm64"; }), "windows-amd64", "版本文件的目标平台与期望不符"},
      {with([](Release& r) { r.Version = "1.2"; }), "windows-amd64", "版本号无效"},
      {with([](Release& r) { r.Version = "12345.0.0"; }), "windows-amd64", "版本号无效"},
      {with([](Release& r) { r.Date = "2024-5-6"; }), "windows-amd64", "日期无效"},
      {with([](Release& r) { r.Date = ""; }), "windows-amd64", ""},
      {with([](Release&) {}), "darwin-arm64", "安装包的文件名和版本号或目标平台对不上"},
      {with([](Release& r) { r.SHA256 = std::string(64, 'A'); }), "windows-amd64", "安装包的摘要无效"},
      {with([](Release& r) { r.MinSdk = -1; }), "windows-amd64", "Android 版本扩展字段无效"},
      {with([](Release& r) { r.History.push_back({"v1", "x"}); }), "windows-amd64", "更新说明里的版本号无效"},
      {with([](Release&) {}), "solaris", "不支持的目标平台：solaris"},
  };
  for (const Case& c : cases) {
    Status st = c.r.Check(c.platform);
    EXPECT_EQ(st ? "" : st.error().message, c.message);
    // Signing applies the same check.
    auto s = SignFor(testKey(), c.platform, c.r);
    EXPECT_EQ(s.has_value(), c.message.empty()) << c.message;
  }
}

TEST(ReleaseTest, RefusesPayloadsThatDoNotDecode) {
  Release r = sample("darwin-arm64");
  // The size is a string where a number is expected. The signature is good, so the refusal comes
  // from decoding.
  std::string head = Base64URL(R"({"alg":"EdDSA","typ":"vesk-release"})") + "." +
                     Base64URL(R"({"version":"1.2.3","size":"12"})");
  std::string text = head + "." + Base64URL(*testKey().Sign(head));
  auto got = ParseFor(text, "", testKeys());
  ASSERT_FALSE(got);
  // Only the start is compared, because the decoder's own description follows it.
  EXPECT_TRUE(got.error().message.starts_with("版本文件无法解析：")) << got.error().message;

  // The unknown field `extra` does not stop the decoding. The record gets as far as the check,
  // which then finds that the digest is missing, hence the different opening of the message.
  std::string head2 = Base64URL(R"({"alg":"EdDSA","typ":"vesk-release"})") + "." +
                      Base64URL(R"({"version":"1.2.3","file":"Vesk-1.2.3.dmg","size":5,"extra":1})");
  auto bad = ParseFor(head2 + "." + Base64URL(*testKey().Sign(head2)), "", testKeys());
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, "版本文件无效：安装包的摘要无效");
}

TEST(ReleaseTest, FileNames) {
  // A null version marks a name that must not parse for that target. The names differ by platform,
  // so a good name fails under the wrong target. The last number may have four digits, as in
  // 10.0.1234, but not five, as in 1.2.34567.
  struct Case {
    const char* target;
    const char* name;
    const char* version;
  } cases[] = {
      {"", "Vesk-1.2.3.dmg", "1.2.3"},
      {"darwin-arm64", "Vesk-1.2.3-darwin-amd64.dmg", nullptr},
      {"darwin-amd64", "Vesk-1.2.3-darwin-amd64.dmg", "1.2.3"},
      {"windows-amd64", "Vesk-10.0.1234-win-amd64-setup.exe", "10.0.1234"},
      {"windows-amd64", "Vesk-1.2.3.dmg", nullptr},
      {"windows-arm64", "Vesk-1.2.3-win-arm64-setup.exe", "1.2.3"},
      {"android-arm64", "Vesk-1.2.3-android-arm64.apk", "1.2.3"},
      {"android-arm64", "Vesk-1.2.34567-android-arm64.apk", nullptr},
      {"linux", "Vesk-1.2.3.dmg", nullptr},
      {"linux-amd64", "Vesk-1.2.3-linux-amd64.tar.gz", "1.2.3"},
      {"linux-arm64", "Vesk-1.2.3-linux-arm64.tar.gz", "1.2.3"},
      {"linux-arm64", "Vesk-1.2.3-linux-amd64.tar.gz", nullptr},
  };
  for (const Case& c : cases) {
    auto [v, ok] = ParseFileName(c.target, c.name);
    EXPECT_EQ(ok, c.version != nullptr) << c.name;
    // A null pointer must not reach the comparison, so the version is compared only for names
    // expected to parse.
    if (c.version) {
      EXPECT_EQ(v, c.version);
    }
  }
}

TEST(ReleaseTest, Changelogs) {
  // Mixes what real changelogs contain: a byte order mark, both kinds of line ending, spaces at
  // line ends, a heading without a version and versions with no notes under them.
  std::string md =
      "\xEF\xBB\xBF# Changelog\r\n"
      "## Unreleased\r\n"
      "- not yet\r\n"
      "## v1.4.0 （2024-05-06）\r\n"
      "\r\n"
      "### 新功能  \r\n"
      "- one\r\n"
      "\r\n"
      "- two\r\n"
      "\r\n"
      "## 1.3.0 (old)\n"
      "- three\n"
      "## 1.2.0\n"
      "## 1.1.0\n"
      "x\n";
  // A limit of 0 means no limit. Of the five second-level headings "Unreleased" is skipped along
  // with its text, which leaves four entries.
  auto all = ParseChangelog(md, 0);
  ASSERT_TRUE(all);
  ASSERT_EQ(all->size(), 4u);
  // Spaces at the end of a line and blank lines around the body are dropped, but the blank line
  // between the two items stays, since it is part of the Markdown.
  EXPECT_EQ((*all)[0], (Note{"1.4.0", "### 新功能\n- one\n\n- two"}));
  EXPECT_EQ((*all)[1], (Note{"1.3.0", "- three"}));
  // A version with nothing under it is kept with empty notes; leaving it out is up to the reader
  // of the list.
  EXPECT_EQ((*all)[2], (Note{"1.2.0", ""}));
  auto two = ParseChangelog(md, 2);
  ASSERT_TRUE(two);
  EXPECT_EQ(two->size(), 2u);
  // A changelog in which no heading is a version is an error, not an empty list.
  EXPECT_EQ(ParseChangelog("# nothing\n## later\n", 0).error().message, "CHANGELOG 中没有找到版本记录");
  EXPECT_FALSE(ParseChangelog("## 1.2.3-beta\n", 0));

  // JSON is accepted with white space around it and an upper-case extension, and the limit applies
  // to it too: two entries go in and one comes out.
  auto json = ParseHistory(R"( [{"version":"1.2.3","notes":"a"},{"version":"1.2.2","notes":"b"}] )", "H.JSON", 1);
  ASSERT_TRUE(json);
  EXPECT_EQ(*json, (std::vector<Note>{{"1.2.3", "a"}}));
  // Text that begins with a bracket is read as JSON even when the file is named .md, so the name
  // alone does not decide.
  auto bracket = ParseHistory(R"([{"version":"1.0.0","notes":"z"}])", "CHANGELOG.md", 10);
  ASSERT_TRUE(bracket);
  EXPECT_EQ(bracket->size(), 1u);
  EXPECT_FALSE(ParseHistory("{}", "h.json", 10));
  auto mdHistory = ParseHistory(md, "CHANGELOG.md", 10);
  ASSERT_TRUE(mdHistory);
  EXPECT_EQ(mdHistory->size(), 4u);
}

TEST(ReleaseTest, KeysSkipUnusableEntries) {
  std::string good = Base64Std(std::string(32, 'k'));
  // The list is separated by commas and spaces around an entry are ignored. Entries that do not
  // give a 32-byte key are skipped without an error, so one bad entry does not disable the others.
  EXPECT_EQ(KeysFrom(" " + good + " ,bm90IGEga2V5," + Base64Std(std::string(31, 'k'))).size(), 1u);
  EXPECT_TRUE(KeysFrom(Base64Std(std::string(31, 'k'))).empty());
  // Expects exactly one built-in key, so building with a second one means changing this number.
  EXPECT_EQ(Keys().size(), 1u);
}

TEST(ReleaseTest, FernhopRecords) {
  auto with = [](auto change) {
    FernhopRelease r{.Version = "1.2.4",
                     .Date = "2024-05-06",
                     .File = "Fernhop-1.2.4.dmg",
                     .Size = 99,
                     .SHA256 = kSha,
                     .Requirement = "identifier \"app.fernhop.desktop\" and certificate leaf = H\"ab\"",
                     .Notes = "n"};
    change(r);
    return r;
  };
  // The icon limit counts the whole data URL. The prefix has 22 characters, so 98282 more reach
  // 98304 and pass, and one further is refused.
  std::string prefix = "data:image/png;base64,";
  // The requirement is refused for a single leading space, so it must be stored trimmed. The icon
  // is optional, as the first row shows, but when present it has to be a PNG data URL.
  struct Case {
    FernhopRelease r;
    std::string message;
  } cases[] = {
      {with([](auto&) {}), ""},
      {with([](auto& r) { r.File = "Fernhop-1.2.3.dmg"; }), "安装包的文件名和版本号对不上"},
      {with([](auto& r) { r.Size = 0; }), "安装包的大小无效"},
      {with([](auto& r) { r.Requirement = " " + r.Requirement; }), "代码签名的指定要求无效"},
      {with([&](auto& r) { r.Icon = prefix + std::string(98304 - prefix.size(), 'A'); }), ""},
      {with([&](auto& r) { r.Icon = prefix + std::string(98305 - prefix.size(), 'A'); }), "应用图标无效"},
      {with([](auto& r) { r.Icon = "data:image/jpeg;base64,AAAA"; }), "应用图标无效"},
  };
  for (const Case& c : cases) {
    auto s = SignFernhop(testKey(), c.r);
    EXPECT_EQ(s ? "" : s.error().message, c.message);
  }
  auto s = SignFernhop(testKey(), with([](auto&) {}));
  ASSERT_TRUE(s);
  EXPECT_EQ(s->substr(0, s->find('.')), Base64URL(R"({"alg":"EdDSA","typ":"vesk-fernhop"})"));
}

TEST(ReleaseTest, ParsesFernhopManifests) {
  FernhopRelease r{.Version = "1.2.4",
                   .Date = "2024-05-06",
                   .File = "Fernhop-1.2.4.dmg",
                   .Size = 99,
                   .SHA256 = kSha,
                   .Requirement = "identifier \"app.fernhop.desktop\"",
                   .Notes = "n",
                   .History = {{"1.2.4", "n"}}};
  std::string text = *SignFernhop(testKey(), r);
  auto back = ParseFernhop("\n" + text + " ", testKeys());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(*back, r);
  // `HeaderOf` gives the decoded header, which lets a caller tell the kinds of file apart before
  // choosing a parser.
  EXPECT_EQ(HeaderOf(text), kFernhopHeader);

  // A Vesk release file is not a manifest, and a manifest is no release.
  std::string release = *SignFor(testKey(), "linux-amd64", sample("linux-amd64"));
  // Both files are signed with the trusted key. The type in the header is what keeps one from
  // passing as the other, and the refusal reads like a bad signature.
  EXPECT_EQ(ParseFernhop(release, testKeys()).error().message, "版本文件的签名无效");
  EXPECT_EQ(ParseAny(text, testKeys()).error().message, "版本文件的签名无效");
  EXPECT_EQ(ParseFernhop(text, {std::string(32, 'x')}).error().message, "版本文件的签名无效");

  // Signed but not a valid record: the check's text behind the manifest's own.
  std::string head = Base64URL(kFernhopHeader) + "." + Base64URL(R"({"version":"1.2.4","file":"x.dmg","size":1,"sha256":")" + kSha + R"("})");
  // Signed with the trusted key, so the file gets past the signature and must be stopped by the
  // record check: x.dmg does not fit version 1.2.4.
  std::string forged = head + "." + Base64URL(*testKey().Sign(head));
  EXPECT_EQ(ParseFernhop(forged, testKeys()).error().message, "版本清单无效：安装包的文件名和版本号对不上");
  head = Base64URL(kFernhopHeader) + "." + Base64URL(R"({"version":7})");
  // Finding the text at position 0 means that the message starts with it; the decoder's details
  // after it are left open.
  EXPECT_EQ(ParseFernhop(head + "." + Base64URL(*testKey().Sign(head)), testKeys()).error().message.rfind("版本清单无法解析：", 0),
            0u);
}

TEST(ReleaseTest, VersionOrder) {
  // Numbers are compared as numbers, so beta.2 comes before beta.10 and leading zeros do not
  // count. Letters compare without regard to case, a number sorts below a word, a shorter suffix
  // below a longer one that continues it, and any suffix below the plain release. The row with the
  // long digit runs needs a comparison that does not go through a 64-bit integer.
  struct Case {
    std::string a, b;
    int want;
  } cases[] = {
      {"1.10.0", "1.9.9", 1},
      {" 1.2.3 ", "1.2.3", 0},
      {"1.2.3-beta.2", "1.2.3-beta.10", -1},
      {"1.2.3-alpha", "1.2.3-Beta", -1},
      {"1.2.3-1", "1.2.3-a", -1},
      {"1.2.3-rc", "1.2.3-rc.1", -1},
      {"1.2.3-01", "1.2.3-1", 0},
      {"1.2.0", "1.2.0-rc1", 1},
      {"1.2.3-RC", "1.2.3-rc", 0},
      {"1.2.3-99999999999999999999999", "1.2.3-99999999999999999999998", 1},
      {"2.0.0", "10.0.0", -1},
      // Unparsable texts: below any version, equal to each other.
      {"1.2.3-", "0.0.0", -1},
      {"1.2.12345", "0.0.0", -1},
      {"1.2.3-", "1.2.12345", 0},
      {"v1.2.3", "1.2.3", -1},
      {"1.2", "", 0},
      {"1.2.3-.a", "0.0.1", -1},
      {"1.2.3-a_b", "0.0.1", -1},
  };
  // Tests each pair both ways round, because a comparison that is right in one direction only
  // would make sorting unreliable.
  for (const Case& c : cases) {
    EXPECT_EQ(CompareVersion(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(CompareVersion(c.b, c.a), -c.want) << c.b << " vs " << c.a;
  }
}

TEST(ReleaseTest, NotesSinceAVersion) {
  Release r = sample("linux-amd64", "1.3.0");
  r.Notes = "本版";
  // Each entry tests one rule: 1.2.0 has blank notes, 0.9.0 is older than the starting version,
  // and 1.4.0 is newer than the release itself. That leaves 1.3.0 and 1.1.0.
  r.History = {{"1.3.0", "三"}, {"1.2.0", "  \n"}, {"1.1.0", "一"}, {"0.9.0", "旧"}, {"1.4.0", "未来"}};
  EXPECT_EQ(r.Since("1.0.0"), (std::vector<Note>{{"1.3.0", "三"}, {"1.1.0", "一"}}));
  // No entry is newer than 1.3.0, so the result falls back to the release's own version and
  // `Notes` and does not come from the history entry.
  EXPECT_EQ(r.Since("1.3.0"), (std::vector<Note>{{"1.3.0", "本版"}}));
  // Newest first, entries of one version in their history order.
  r.History = {{"1.1.0", "一"}, {"1.3.0", "三甲"}, {"1.2.0", "二"}, {"1.3.0", "三乙"}};
  // The two 1.3.0 entries keep their order while versions are sorted, so the sort has to be
  // stable.
  EXPECT_EQ(r.Since("1.0.9"),
            (std::vector<Note>{{"1.3.0", "三甲"}, {"1.3.0", "三乙"}, {"1.2.0", "二"}, {"1.1.0", "一"}}));
  // With neither history nor notes there is still one entry, with empty text, so the caller has a
  // version to show.
  r.History.clear();
  r.Notes = "";
  EXPECT_EQ(r.Since("0.1.0"), (std::vector<Note>{{"1.3.0", ""}}));
}

// The platform this build runs as is one the release tool signs and the
// checks verify, so a Linux build can read its own release files.
TEST(ReleaseTest, RunningTargetIsSignable) {
  // Holds only for Linux builds on these two processors; a build for another platform needs its
  // name added here.
  const std::string target = RunningTarget();
  EXPECT_TRUE(target == "linux-amd64" || target == "linux-arm64") << target;
  Release r = sample(target);
  EXPECT_EQ(r.File, "Vesk-1.2.3-" + target + ".tar.gz");
  EXPECT_EQ(ParseFileName(target, r.File), (std::pair<std::string, bool>{"1.2.3", true}));
  auto back = ParseFor(*SignFor(testKey(), target, r), target, testKeys());
  ASSERT_TRUE(back) << back.error().message;
  EXPECT_EQ(back->Target, target);
}

// A build whose VESK_RELEASE_KEYS holds nothing usable would refuse every
// release without a word.
TEST(ReleaseTest, TheBuiltKeysAreUsable) {
  std::vector<std::string> keys = Keys();
  ASSERT_FALSE(keys.empty());
  for (const std::string& k : keys) EXPECT_EQ(k.size(), 32u);
}

}  // namespace
}  // namespace vesk::update
