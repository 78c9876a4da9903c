/*
 * Runs the release-signing command line: it makes a signing key, signs an installer's record,
 * verifies a signed record, and signs the sibling app's disk image in the same manner. ReleaseMain
 * gathers streams, public keys and tool paths into one environment, and ReleaseMainWith dispatches
 * on the first argument and turns a failed Status into a message on the error stream and exit
 * status 1. Both signing paths check names and history and hash the installer before they read the
 * private key from standard input, so a bad argument fails before the seed is read.
 */
#include "update/release_cmd.h"

#include <dirent.h>
#include <fcntl.h>
#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <istream>
#include <memory>
#include <ostream>
#include <sstream>

#include <ext/stdio_sync_filebuf.h>

#include "base/error.h"
#include "base/strings.h"
#include "jsx/jsx.h"
#include "osutil/fileutil.h"
#include "osutil/process.h"
#include "osutil/unique_fd.h"
#include "update/release.h"

namespace vesk::update {
namespace {

// The certificate the sibling app must be signed with, named in the refusal.
constexpr std::string_view kFernhopCertName = "Fernhop Developer ID";

const char* const kUsage =
    "用法：vesk _release keygen | sign [--target <目标>] --dmg|--file <安装包> --history "
    "<CHANGELOG.md|history.json> [--date 日期] | verify [--target <目标>] <版本文件> [安装包]";

// Trailing slashes are dropped first, so "out/Vesk.dmg/" gives "Vesk.dmg". A name without a slash
// comes back whole, and "/" or an empty path gives an empty string.
std::string baseName(std::string_view p) {
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// OPENSSL_cleanse is used because the compiler may drop a plain memset of memory that is not read
// again. It has to come before clear(), which resets the size the call depends on.
void wipe(std::string& s) {
  if (!s.empty()) OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

Result<std::string> readFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  // Owns fd from here on, so the returns below close nothing by hand.
  osutil::UniqueFd f(fd);
  std::string data;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // A signal arrived before any byte was read; nothing is lost, so the read is simply tried
      // again.
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + path, errno));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  return data;
}

struct Digest {
  int64_t size = 0;
  std::string sha256;
};

// Streams the file through a 64 KiB buffer, so memory use does not grow with the installer. The
// size is counted from the very bytes that are hashed, not from a separate stat, so the two values
// describe the same content.
Result<Digest> digest(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(Error::FromErrno("open " + path, errno));
  osutil::UniqueFd f(fd);
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1) return Fail(Code::kUnknown, "SHA-256 不可用");
  Digest d;
  std::vector<char> buf(1 << 16);
  for (;;) {
    ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(Error::FromErrno("read " + path, errno));
    }
    if (n == 0) break;
    EVP_DigestUpdate(ctx.get(), buf.data(), static_cast<size_t>(n));
    d.size += n;
  }
  unsigned char md[32];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char hex[] = "0123456789abcdef";
  // High half of the byte first: 0xa7 becomes "a7", and 32 bytes give 64 lower-case characters.
  // verify compares this text exactly, so the case matters.
  for (unsigned i = 0; i < len; ++i) {
    d.sha256 += hex[md[i] >> 4];
    d.sha256 += hex[md[i] & 15];
  }
  return d;
}

// One line of standard input holds the seed; it never reaches a log.
Result<PrivateKey> readKey(std::istream& in) {
  std::string line;
  std::getline(in, line);
  // Only an end of input with nothing read gets this message. A blank line goes on and is refused
  // as a malformed key, while a last line without a newline is accepted.
  if (line.empty() && in.eof()) return Fail(Code::kInvalid, "从标准输入读不到发版私钥");
  auto seed = DecodeBase64Std(TrimSpace(line));
  // The encoded line is as secret as the seed, so it is wiped before the branch below can return.
  wipe(line);
  if (!seed || seed->size() != 32) {
    if (seed) wipe(*seed);
    return Fail(Code::kInvalid, "发版私钥格式不对");
  }
  auto key = PrivateKey::FromSeed(*seed);
  // The key is built by now, or has failed to build; either way this copy of the seed is
  // overwritten before returning.
  wipe(*seed);
  return key;
}

// Today in the fixed zone UTC+8 (北京时间).
std::string beijingDate(std::chrono::system_clock::time_point now) {
  // Shifts the clock by eight hours and then formats it as UTC, so the machine's own time zone
  // plays no part: 17:00 UTC on 1 May is 01:00 on 2 May here.
  std::time_t t = std::chrono::system_clock::to_time_t(now) + 8 * 3600;
  std::tm tm{};
  ::gmtime_r(&t, &tm);
  char buf[16];
  std::strftime(buf, sizeof buf, "%Y-%m-%d", &tm);
  return buf;
}

Result<int64_t> nonNegative(std::string_view v, std::string_view name) {
  auto bad = [&] { return Fail(Code::kInvalid, std::string(name) + " 必须是非负整数"); };
  // At most 18 digits keeps the value below 10^18, which fits int64_t, so the loop needs no
  // overflow check. The limit counts characters, so leading zeros use it up too. A sign fails the
  // digit test.
  if (v.empty() || v.size() > 18) return bad();
  int64_t x = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return bad();
    x = x * 10 + (c - '0');
  }
  return x;
}

std::string targetList() {
  std::string s;
  for (std::string_view t : kTargets) {
    if (!s.empty()) s += " / ";
    s += t;
  }
  return s;
}

bool knownTarget(std::string_view t) { return std::find(std::begin(kTargets), std::end(kTargets), t) != std::end(kTargets); }

// Reads the history and checks that its newest entry is this version's.
Result<std::vector<Note>> historyFor(const std::string& path, const std::string& version) {
  auto data = readFile(path);
  if (!data) return Fail(Code::kInvalid, "读不了 " + path + "：" + data.error().message);
  // At most ten notes are asked for, which bounds the history that goes into the signed record.
  auto notes = ParseHistory(*data, baseName(path), 10);
  if (!notes) return Fail(Code::kInvalid, "读不了 " + path + "：" + notes.error().message);
  // The empty test must come first, as the other two read element 0. Both signing paths later use
  // notes[0].Notes as the release's own note without checking again, so they rely on this.
  // Versions are compared as exact text.
  if (notes->empty() || (*notes)[0].Version != version || TrimSpace((*notes)[0].Notes).empty())
    return Fail(Code::kInvalid, path + " 最上面一条要是这一版（" + version + "）的更新说明");
  return notes;
}

// The JSON item holding the seed goes to the output stream and the bare public key to the error
// stream, so the item can be piped elsewhere while the public key stays visible.
Status keygen(const ReleaseEnv& env) {
  PrivateKey key = TRY(PrivateKey::Generate());
  std::string pub = Base64Std(TRY(key.PublicKey()));
  std::string seed = Base64Std(key.Seed());
  std::string note = "Vesk 应用版本文件的 Ed25519 签名私钥（种子，base64）。公钥：" + pub +
                     "。公钥要加进 update 包的内置公钥列表（Keys，或构建设置 VESK_RELEASE_KEYS），发版步骤见 "
                     "README.md 的发版一节。";
  jsx::List fields;
  fields.emplace_back(jsx::Obj(
      {{"id", "password"}, {"label", "password"}, {"purpose", "PASSWORD"}, {"type", "CONCEALED"}, {"value", seed}}));
  fields.emplace_back(jsx::Obj(
      {{"id", "notesPlain"}, {"label", "notesPlain"}, {"purpose", "NOTES"}, {"type", "STRING"}, {"value", note}}));
  auto line = jsx::Obj({{"category", "PASSWORD"}, {"fields", std::move(fields)}, {"title", "Vesk 发版签名密钥"}})
                  ->MarshalJSON();
  // Placed before the check of line so that the failing return is covered as well.
  wipe(seed);
  if (!line) return Fail(line.error());
  *env.out << *line << "\n";
  env.out->flush();
  wipe(*line);
  *env.err << pub << "\n";
  return {};
}

Status sign(const std::vector<std::string>& args, const ReleaseEnv& env) {
  // darwin-arm64 is also the platform a record without a target stands for, which is why it is the
  // default here.
  std::string target = "darwin-arm64", date, installer, history;
  int64_t minSdk = 0, versionCode = 0;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("--") && i + 1 < args.size()) {
      const std::string& v = args[++i];
      if (a == "--target") target = v;
      else if (a == "--date") date = v;
      else if (a == "--dmg" || a == "--file") installer = v;
      else if (a == "--history" || a == "--changelog") history = v;
      else if (a == "--min-sdk") minSdk = TRY(nonNegative(v, "--min-sdk"));
      else if (a == "--version-code") versionCode = TRY(nonNegative(v, "--version-code"));
      else return Fail(Code::kInvalid, "不支持的参数：" + a);
      continue;
    }
    // A bare word names the installer only while none is set; a later --dmg or --file still
    // replaces it.
    if (installer.empty() && !a.starts_with("-")) installer = a;
  }
  if (!knownTarget(target))
    return Fail(Code::kInvalid, "不支持的目标平台：" + target + "（可选：" + targetList() + "）");
  // The version has no option of its own: it is read from the installer's file name, which must
  // fit the target. historyFor then holds the changelog to that same version.
  auto [version, ok] = ParseFileName(target, baseName(installer));
  if (!ok || history.empty())
    return Fail(Code::kInvalid, "用法：vesk _release sign [--target " + target +
                                    "] --dmg|--file <安装包> --history <CHANGELOG.md|history.json> [--date 日期]");
  std::vector<Note> notes = TRY(historyFor(history, version));
  if (date.empty()) date = beijingDate(env.now());
  Digest d = TRY(digest(installer));
  PrivateKey key = TRY(readKey(*env.in));
  // Target stays empty for darwin-arm64, which leaves it out of the JSON; the record check reads
  // an empty target as that platform. The platform itself is still passed to SignFor.
  Release r{.Version = version,
            .Target = target == "darwin-arm64" ? "" : target,
            .VersionCode = versionCode,
            .MinSdk = minSdk,
            .Date = date,
            .File = baseName(installer),
            .Size = d.size,
            .SHA256 = d.sha256,
            .Notes = notes[0].Notes,
            .History = notes};
  std::string signedFile = TRY(SignFor(key, target, r));
  *env.out << signedFile << "\n";
  return {};
}

Status verify(const std::vector<std::string>& args, const ReleaseEnv& env) {
  std::string target;
  std::vector<std::string> pos;
  for (size_t i = 0; i < args.size(); ++i) {
    if (args[i] == "--target" && i + 1 < args.size()) {
      target = args[++i];
      continue;
    }
    pos.push_back(args[i]);
  }
  if (pos.empty()) return Fail(Code::kInvalid, "用法：vesk _release verify [--target <目标>] <版本文件> [安装包]");
  std::string text = TRY(readFile(pos[0]));
  Release r;
  // With --target the file must verify for that platform. Without it the platform named in the
  // file's header is used, and it is stored in target for the summary line.
  if (!target.empty()) {
    r = TRY(ParseFor(text, target, env.keys));
  } else {
    auto any = TRY(ParseAny(text, env.keys));
    r = std::move(any.first);
    target = std::move(any.second);
  }
  if (pos.size() >= 2) {
    Digest d = TRY(digest(pos[1]));
    // The base name must match as well as size and hash, so a renamed copy of the right installer
    // is refused. Without a second path only the release file itself is verified.
    if (d.size != r.Size || d.sha256 != r.SHA256 || baseName(pos[1]) != r.File)
      return Fail(Code::kInvalid, "安装包和版本文件对不上");
  }
  *env.out << "版本 " << r.Version << "（" << r.Date << "，" << target << "），" << r.File << "，" << r.Size
           << " 字节\n";
  return {};
}

// Runs a tool and gives its exit status and its output (both streams).
struct ToolRun {
  bool ok = false;
  std::string output;
};

// A tool that ran and failed is still a value, with ok false and its text in output; an Error
// means the run itself failed. TRY therefore catches only the latter, and callers must look at ok.
// Standard output comes first in the text, then standard error.
Result<ToolRun> runTool(const std::string& program, std::vector<std::string> args) {
  auto ran = osutil::Run(osutil::Command{.program = program, .args = std::move(args)},
                         {.timeout = std::chrono::minutes(2)});
  if (!ran) return Fail(ran.error());
  return ToolRun{ran->status.Success(), ran->out + ran->err};
}

// mkdtemp writes the chosen name over the six X's, so it needs a writable string. An empty TMPDIR
// counts as unset. The caller must remove the folder.
Result<std::string> makeTemp(const char* prefix) {
  const char* tmp = std::getenv("TMPDIR");
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/" + prefix + "XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) return Fail(Error::FromErrno("mkdtemp", errno));
  return tmpl;
}

// Runs fn on every way out of a scope, including the early returns inside TRY. The lambdas used
// here capture by reference, so what they name must be declared before the Cleanup and thus
// outlive it.
struct Cleanup {
  std::function<void()> fn;
  ~Cleanup() {
    if (fn) fn();
  }
};

Result<std::string> appIcon(const std::string& app, const ReleaseEnv& env) {
  auto name = TRY(runTool(env.plutil, {"-extract", "CFBundleIconFile", "raw", "-o", "-", app + "/Contents/Info.plist"}));
  // When plutil fails its output is an error text, not a name, so it is taken as empty and refused
  // below.
  std::string icon(name.ok ? TrimSpace(name.output) : std::string_view{});
  if (icon.empty()) return Fail(Code::kInvalid, "安装包里的应用没有图标（CFBundleIconFile）");
  // The bundle key may leave out the extension: "AppIcon" becomes "AppIcon.icns". Only the last
  // path part is searched, so a dot in a folder name does not count.
  if (baseName(icon).find('.') == std::string::npos) icon += ".icns";
  std::string dir = TRY(makeTemp("vesk-icon-"));
  Cleanup rm{[&] {
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
  }};
  auto conv = TRY(runTool(env.sips, {"-s", "format", "png", "-Z", "64", app + "/Contents/Resources/" + icon, "--out",
                                     dir + "/icon.png"}));
  if (!conv.ok) return Fail(Code::kInvalid, "应用图标转不成 PNG：" + std::string(TrimSpace(conv.output)));
  auto png = readFile(dir + "/icon.png");
  if (!png) return Fail(Code::kInvalid, "应用图标转不成 PNG：" + png.error().message);
  std::string url = "data:image/png;base64," + Base64Std(*png);
  // The limit covers the whole URL, prefix included. A PNG of 73710 bytes gives 98280 base64
  // characters plus 22 of prefix, 98302 in all, and passes; one byte more gives 98306 and is
  // refused.
  if (url.size() >= 98305) return Fail(Code::kTooLarge, "应用图标太大");
  return url;
}

// "^Fernhop-(\d+\.\d+\.\d+)\.dmg$"
std::string fernhopVersion(std::string_view name) {
  if (!name.starts_with("Fernhop-") || !name.ends_with(".dmg")) return {};
  // 8 and 4 are the lengths of "Fernhop-" and ".dmg". The two cannot overlap in a name that passed
  // the test above, so the subtraction does not wrap; "Fernhop-.dmg" leaves an empty part, which
  // ends with no dots and is refused.
  std::string_view v = name.substr(8, name.size() - 8 - 4);
  int dots = 0;
  bool digit = false;
  for (char c : v) {
    if (c >= '0' && c <= '9') {
      digit = true;
    } else if (c == '.' && digit && dots < 2) {
      ++dots;
      digit = false;
    } else {
      return {};
    }
  }
  return dots == 2 && digit ? std::string(v) : std::string();
}

Status signFernhop(const std::vector<std::string>& args, const ReleaseEnv& env) {
  std::string dmg, date, history;
  for (size_t i = 0; i + 1 < args.size(); i += 2) {
    if (args[i] == "--dmg") dmg = args[i + 1];
    else if (args[i] == "--date") date = args[i + 1];
    else if (args[i] == "--history") history = args[i + 1];
  }
  std::string version = fernhopVersion(baseName(dmg));
  if (version.empty() || history.empty())
    return Fail(Code::kInvalid,
                "用法：vesk _release sign-fernhop --dmg Fernhop-<版本>.dmg --history <fernhop-history.json> [--date 日期]");
  std::string mount = TRY(makeTemp("vesk-fernhop-"));
  bool attached = false;
  // Detach before the folder goes; the folder is only removed when empty, so
  // a still-mounted image is never deleted through it.
  Cleanup done{[&] {
    if (attached) (void)runTool(env.hdiutil, {"detach", mount, "-force"});
    ::rmdir(mount.c_str());
  }};
  auto at = TRY(runTool(env.hdiutil, {"attach", "-nobrowse", "-readonly", "-noautoopen", "-mountpoint", mount, dmg}));
  if (!at.ok) return Fail(Code::kInvalid, "安装包打不开：" + std::string(TrimSpace(at.output)));
  // Set only after a successful attach, so the cleanup does not try to detach an image that was
  // not mounted.
  attached = true;

  std::vector<std::string> apps;
  if (DIR* d = ::opendir(mount.c_str())) {
    while (dirent* e = ::readdir(d)) {
      std::string n = e->d_name;
      if (n.size() > 4 && n.ends_with(".app")) apps.push_back(n);
    }
    ::closedir(d);
  }
  // readdir promises no order, so the names are sorted to make the choice of apps[0] repeatable.
  std::sort(apps.begin(), apps.end());
  if (apps.empty()) return Fail(Code::kNotFound, "安装包里没有应用");
  std::string app = mount + "/" + apps[0];

  auto ver = TRY(runTool(env.plutil,
                         {"-extract", "CFBundleShortVersionString", "raw", "-o", "-", app + "/Contents/Info.plist"}));
  std::string appVersion(ver.ok ? TrimSpace(ver.output) : std::string_view{});
  // A failed plutil leaves appVersion empty, and version is known not to be empty here, so that
  // case is refused too.
  if (appVersion != version)
    return Fail(Code::kInvalid, "安装包里的版本是 " + appVersion + "，文件名写的是 " + version);

  auto cs = TRY(runTool(env.codesign, {"-d", "-r-", app}));
  std::string requirement;
  std::istringstream lines(cs.output);
  // 14 is the length of "designated => ". If no line starts that way, requirement stays empty and
  // fails the next check.
  for (std::string line; std::getline(lines, line);)
    if (line.starts_with("designated => ")) requirement = std::string(TrimSpace(line.substr(14)));
  // The closing quote is part of the prefix, so a longer identifier such as
  // "app.fernhop.desktop.beta" does not match. Requiring "certificate" turns away an ad hoc
  // signature, whose requirement names only a code hash.
  if (!requirement.starts_with("identifier \"" + std::string(kFernhopBundleID) + "\"") ||
      requirement.find("certificate") == std::string::npos)
    return Fail(Code::kInvalid,
                "安装包里的应用不是用 " + std::string(kFernhopCertName) + " 证书签的（" + requirement + "）");

  // Reads from the mounted image, so it must run before done detaches it.
  std::string icon = TRY(appIcon(app, env));
  std::vector<Note> notes = TRY(historyFor(history, version));
  if (date.empty()) date = beijingDate(env.now());
  Digest d = TRY(digest(dmg));
  PrivateKey key = TRY(readKey(*env.in));
  FernhopRelease r{.Version = version,
                   .Date = date,
                   .File = baseName(dmg),
                   .Size = d.size,
                   .SHA256 = d.sha256,
                   .Requirement = requirement,
                   .Notes = notes[0].Notes,
                   .History = notes,
                   .Icon = icon};
  std::string signedFile = TRY(SignFernhop(key, r));
  *env.out << signedFile << "\n";
  return {};
}

Status release(const std::vector<std::string>& args, const ReleaseEnv& env) {
  // Must come first: args[0] and begin() + 1 below need at least one argument.
  if (args.empty()) return Fail(Code::kInvalid, kUsage);
  std::vector<std::string> rest(args.begin() + 1, args.end());
  const std::string& sub = args[0];
  if (sub == "keygen") return keygen(env);
  if (sub == "sign") return sign(rest, env);
  if (sub == "verify") return verify(rest, env);
  if (sub == "sign-fernhop") return signFernhop(rest, env);
  return Fail(Code::kInvalid, "没有「" + sub + "」这个子命令");
}

// A variable set to an empty string counts as unset, so the fallback applies.
std::string envOr(const char* name, std::string fallback) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::string(v) : fallback;
}

}  // namespace

int ReleaseMainWith(const std::vector<std::string>& args, const ReleaseEnv& env) {
  Status st = release(args, env);
  if (st) return 0;
  *env.err << st.error().message << "\n";
  return 1;
}

int ReleaseMain(const std::vector<std::string>& args) {
  // Streams of our own over the C ones rather than std::cin and the rest:
  // a program that includes <iostream> anywhere builds the standard streams
  // and their locales at the start of every word, a tenth of a millisecond
  // that every other word pays for this one.
  __gnu_cxx::stdio_sync_filebuf<char> inBuf(stdin), outBuf(stdout), errBuf(stderr);
  std::istream in(&inBuf);
  std::ostream out(&outBuf), err(&errBuf);
  // Holds plain pointers to the three streams above, so it must not be kept beyond this call.
  ReleaseEnv env;
  env.in = &in;
  env.out = &out;
  env.err = &err;
  env.keys = Keys();
  // Each tool path keeps the default from ReleaseEnv unless its variable is set.
  env.hdiutil = envOr("VESK_HDIUTIL", env.hdiutil);
  env.plutil = envOr("VESK_PLUTIL", env.plutil);
  env.codesign = envOr("VESK_CODESIGN", env.codesign);
  env.sips = envOr("VESK_SIPS", env.sips);
  int rc = ReleaseMainWith(args, env);
  out.flush();
  return rc;
}

}  // namespace vesk::update
