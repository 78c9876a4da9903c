/*
 * Decides which applications desktop control must refuse, and keeps the user's own block list and
 * the sleep setting in a JSON file in the data directory. The constructor loads that file once;
 * afterwards questions are answered from data_ in memory. A change takes mu_ exclusively, edits
 * data_, saves, and puts the old value back if the save fails. The red-line tables are constants,
 * so reading them needs no lock, and no stored setting can remove an entry from them.
 */
#include "computer/policy.h"

#include <mutex>
#include <set>
#include <utility>

#include "base/strings.h"
#include "config/files.h"
#include "jsx/jsx.h"

namespace vesk::computer {
namespace {

using computerapi::BlockedApp;

constexpr std::string_view kFileName = "computer.json";

// The name is both shown in refusals and matched against application names by CheckBlocked, so
// rewording it also changes what is blocked.
struct RedLine {
  std::string_view bundleID, name, category;
};

constexpr RedLine kRedLine[] = {
    {"com.apple.keychainaccess", "钥匙串访问", "密码与密钥库"},
    {"com.apple.Passwords", "Apple 密码", "密码与密钥库"},
    {"com.1password.1password", "1Password", "密码与密钥库"},
    {"com.agilebits.onepassword7", "1Password 7", "密码与密钥库"},
    {"com.bitwarden.desktop", "Bitwarden", "密码与密钥库"},
    {"org.keepassxc.keepassxc", "KeePassXC", "密码与密钥库"},
    {"com.dashlane.dashlanephonefinal", "Dashlane", "密码与密钥库"},
    {"com.lastpass.LastPass", "LastPass", "密码与密钥库"},
    {"me.proton.pass.electron", "Proton Pass", "密码与密钥库"},
    {"com.enpass.Enpass", "Enpass", "密码与密钥库"},
    {"com.twilio.authy-macos", "Authy", "验证器与钱包"},
    {"com.yubico.yubioath", "Yubico Authenticator", "验证器与钱包"},
    {"com.ledger.live", "Ledger Live", "验证器与钱包"},
    {"io.trezor.suite", "Trezor Suite", "验证器与钱包"},
    {"com.apple.SecurityAgent", "系统安全认证弹窗", "系统授权与提权"},
    {"com.apple.coreservices.uiagent", "系统隐私授权弹窗", "系统授权与提权"},
    {"com.apple.universalaccessAuthWarn", "辅助功能授权确认框", "系统授权与提权"},
    {"com.apple.LocalAuthentication.UIAgent", "生物识别与管理员验证", "系统授权与提权"},
    {"com.apple.UserNotificationCenter", "系统级授权横幅", "系统授权与提权"},
};

// Lower-case application or process names and the name a refusal shows.
constexpr std::pair<std::string_view, std::string_view> kRedLineNames[] = {
    {"securityagent", "系统安全认证弹窗"},
    {"coreservicesuiagent", "系统隐私授权弹窗"},
    {"universalaccessauthwarn", "辅助功能授权确认框"},
    {"localauthenticationremoteui", "系统管理员认证弹窗"},
    {"usernotificationcenter", "系统级授权横幅"},
    {"keychain access", "钥匙串访问"},
    {"钥匙串访问", "钥匙串访问"},
    {"passwords", "Apple 密码"},
    {"apple 密码", "Apple 密码"},
    {"1password", "1Password"},
    {"bitwarden", "Bitwarden"},
    {"keepassxc", "KeePassXC"},
};

// Lower-cases ASCII letters only; Chinese names pass through apart from trimming, so they have to
// match character for character.
std::string norm(std::string_view s) { return AsciiLower(jsx::Trim(s)); }

std::string redLineRefusal(std::string_view name) {
  return "安全限制：「" + std::string(name) + "」属于系统隐私红线禁止范围，不允许读取或操控";
}

// `v` is `s` itself or, for ids long enough not to be a mere word, an id
// under it ("com.apple.SecurityAgent.x").
bool sameOrUnder(std::string_view v, std::string_view s) {
  if (v == s) return true;
  // The dot test keeps a longer word from matching: "com.ledger.live.helper" is under
  // "com.ledger.live", but "com.ledger.livestream" is not. The size comparison before it keeps the
  // index inside `v`.
  return s.size() > 5 && v.size() > s.size() && v.starts_with(s) && v[s.size()] == '.';
}

// Adds the normalised `s` once, skipping empty texts.
void addOnce(std::vector<std::string>& out, std::set<std::string, std::less<>>& seen, std::string_view s) {
  std::string n = norm(s);
  if (n.empty() || seen.contains(n)) return;
  // The set gets a copy first because the next step moves `n` away. The vector keeps the order of
  // first appearance; the set only answers the duplicate test.
  seen.insert(n);
  out.push_back(std::move(n));
}

}  // namespace

std::span<const BlockedApp> SystemBlockedApps() {
  // Built on the first call, which the language makes thread-safe, and kept as a static so that
  // the returned span stays valid after the call.
  static const std::vector<BlockedApp> apps = [] {
    std::vector<BlockedApp> v;
    for (const RedLine& r : kRedLine)
      v.push_back({.BundleID = std::string(r.bundleID), .Name = std::string(r.name),
                   .Category = std::string(r.category), .System = true});
    return v;
  }();
  return apps;
}

// Members are initialised in declaration order, so dir_ must be declared before file_, whose path
// is built from it.
PolicyStore::PolicyStore(std::string dataDir)
    : dir_(std::move(dataDir)), file_(dir_ + "/" + std::string(kFileName)) {
  load();
}

// Everything is read into a local Data that replaces data_ only at the end, so one malformed entry
// leaves the defaults in place and not a half-read list. No lock is taken, since the constructor
// is the caller and no other thread can hold the object yet.
void PolicyStore::load() {
  const std::string bytes = guard_.ReadStore(file_);
  if (bytes.empty()) return;
  // Taken from the raw bytes before decoding, because the failure paths below need the version
  // even when the document does not parse.
  const int64_t declared = config::InspectSchemaVersion(bytes);
  auto decoded = jsx::Decode(bytes);
  const jsx::Object* obj = decoded ? decoded->AsObject() : nullptr;
  if (!obj) {
    guard_.DecodeFailed(kFileName, declared);
    return;
  }
  // These are the keys read below and written by saveLocked, so a new setting has to be added in
  // all three places.
  guard_ = config::NewSchemaGuard(bytes, {"preventSleep", "blockedApps"});
  Data d;
  bool ok = true;
  const jsx::Value& sleep = obj->Get("preventSleep");
  // A missing key keeps its default, while a key of the wrong type rejects the whole file.
  if (!sleep.IsAbsent()) {
    if (const bool* b = sleep.AsBool()) {
      d.preventSleep = *b;
    } else {
      ok = false;
    }
  }
  const jsx::Value& apps = obj->Get("blockedApps");
  if (ok && !apps.IsAbsent()) {
    const jsx::List* list = apps.AsList();
    ok = list != nullptr;
    // `ok` is false when the value is not a list, and testing it first keeps the null pointer from
    // being used.
    for (size_t i = 0; ok && i < list->size(); ++i) {
      auto app = computerapi::FromJSON<BlockedApp>((*list)[i]);
      if (!app) {
        ok = false;
        break;
      }
      BlockedApp a{.BundleID = std::string(jsx::Trim(app->BundleID)),
                   .Name = std::string(jsx::Trim(app->Name)),
                   .Category = std::string(jsx::Trim(app->Category))};
      // An entry with neither id nor name could match nothing, so it is skipped without failing
      // the load. One with only an id takes the id as its name, which gives refusals something to
      // show.
      if (a.BundleID.empty() && a.Name.empty()) continue;
      if (a.Name.empty()) a.Name = a.BundleID;
      d.custom.push_back(std::move(a));
    }
  }
  if (!ok) {
    // The defaults stay; a newer file is never overwritten, an older one is
    // kept aside before the first save.
    guard_.DecodeFailed(kFileName, declared);
    return;
  }
  data_ = std::move(d);
}

// The caller must hold mu_ exclusively, since this reads data_ and uses guard_. Each TRY returns
// on the first error, so the file is written only after encoding and preparing the directory have
// succeeded.
vesk::Status PolicyStore::saveLocked() {
  jsx::List apps;
  for (const BlockedApp& a : data_.custom)
    apps.emplace_back(computerapi::ToJSON(BlockedApp{.BundleID = a.BundleID, .Name = a.Name, .Category = a.Category}));
  jsx::Object doc;
  doc.Set("preventSleep", data_.preventSleep);
  doc.Set("blockedApps", std::move(apps));
  std::string bytes = TRY(guard_.MarshalIndent(doc, kFileName));
  bytes.push_back('\n');
  TRY(config::MakeDirs(dir_));
  TRY(config::ProtectPath(dir_));
  return guard_.WriteFile(file_, bytes);
}

bool PolicyStore::PreventSleep() const {
  std::shared_lock lock(mu_);
  return data_.preventSleep;
}

vesk::Status PolicyStore::SetPreventSleep(bool on) {
  std::unique_lock lock(mu_);
  const bool before = data_.preventSleep;
  data_.preventSleep = on;
  // The lock is held through the save, so no reader can see a value that is then taken back.
  if (auto saved = saveLocked(); !saved) {
    data_.preventSleep = before;
    return saved;
  }
  return {};
}

std::vector<BlockedApp> PolicyStore::CustomBlocked() const {
  std::shared_lock lock(mu_);
  return data_.custom;
}

// Red-line ids come first, then the user's, all in lower case. An entry blocked by name only has
// an empty id and adds nothing.
std::vector<std::string> PolicyStore::AllBlockedBundleIDs() const {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const RedLine& r : kRedLine) addOnce(out, seen, r.bundleID);
  std::shared_lock lock(mu_);
  for (const BlockedApp& a : data_.custom) addOnce(out, seen, a.BundleID);
  return out;
}

// Both tables feed this list, and overlaps collapse: the key "1password" and the shown name
// "1Password" normalise to the same text and appear once.
std::vector<std::string> PolicyStore::AllBlockedNames() const {
  std::vector<std::string> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& [key, shown] : kRedLineNames) addOnce(out, seen, key);
  for (const RedLine& r : kRedLine) addOnce(out, seen, r.name);
  std::shared_lock lock(mu_);
  for (const BlockedApp& a : data_.custom) addOnce(out, seen, a.Name);
  return out;
}

Result<std::vector<BlockedApp>> PolicyStore::AddBlockedApp(std::string_view bundleIDIn, std::string_view nameIn) {
  const std::string bundleID(jsx::Trim(bundleIDIn));
  const std::string name(jsx::Trim(nameIn));
  if (bundleID.empty() && name.empty()) return Fail(Code::kInvalid, "请提供要禁止的应用包名或应用名称");
  std::unique_lock lock(mu_);
  if (!bundleID.empty()) {
    // An id from the red line counts as success: the custom list comes back unchanged and nothing
    // is saved.
    for (const RedLine& r : kRedLine)
      if (AsciiEqualFold(r.bundleID, bundleID)) return data_.custom;  // blocked already, for good
  }
  const std::string shown = name.empty() ? bundleID : name;
  std::vector<BlockedApp> before = data_.custom;
  BlockedApp* found = nullptr;
  for (BlockedApp& a : data_.custom) {
    // With an id given, only ids are compared; names decide only when there is none. Adding
    // "COM.FOO.BAR" after "com.foo.bar" therefore updates the one entry, which takes the new
    // spelling and name.
    if (bundleID.empty() ? AsciiEqualFold(a.Name, shown) : AsciiEqualFold(a.BundleID, bundleID)) {
      found = &a;
      break;
    }
  }
  if (found) {
    found->Name = shown;
    if (!bundleID.empty()) found->BundleID = bundleID;
  } else {
    data_.custom.push_back({.BundleID = bundleID, .Name = shown});
  }
  if (auto saved = saveLocked(); !saved) {
    data_.custom = std::move(before);
    return std::unexpected(saved.error());
  }
  return data_.custom;
}

// The id decides when it is given, otherwise the name. If both are empty after trimming, nothing
// matches and the list is saved as it was.
Result<std::vector<BlockedApp>> PolicyStore::RemoveBlockedApp(std::string_view bundleIDIn, std::string_view nameIn) {
  const std::string bundleID(jsx::Trim(bundleIDIn));
  const std::string name(jsx::Trim(nameIn));
  for (const RedLine& r : kRedLine) {
    const bool hit = !bundleID.empty() ? AsciiEqualFold(r.bundleID, bundleID)
                                       : !name.empty() && AsciiEqualFold(r.name, name);
    if (hit) return Fail(Code::kPermission, "系统安全红线应用不支持移出禁止名单");
  }
  std::unique_lock lock(mu_);
  // This has to be a full copy: the loop below moves the kept entries out of data_.custom, so a
  // failed save could not be undone from there.
  std::vector<BlockedApp> before = data_.custom;
  std::vector<BlockedApp> kept;
  for (BlockedApp& a : data_.custom) {
    const bool gone = !bundleID.empty() ? AsciiEqualFold(a.BundleID, bundleID)
                                        : !name.empty() && AsciiEqualFold(a.Name, name);
    if (!gone) kept.push_back(std::move(a));
  }
  data_.custom = std::move(kept);
  if (auto saved = saveLocked(); !saved) {
    data_.custom = std::move(before);
    return std::unexpected(saved.error());
  }
  return data_.custom;
}

// The red line is tested before the user's list, so an application on both is refused with the
// system reason. A name may also be an id: with no bundle id and the name
// "com.ledger.live.helper", sameOrUnder finds "com.ledger.live" and the refusal shows Ledger Live.
BlockCheck PolicyStore::CheckBlocked(std::string_view bundleID, std::string_view appName) const {
  const std::string b = norm(bundleID);
  const std::string n = norm(appName);
  for (const RedLine& r : kRedLine) {
    const std::string s = AsciiLower(r.bundleID);
    const bool byID = !b.empty() && sameOrUnder(b, s);
    const bool byName = !n.empty() && (n == AsciiLower(r.name) || sameOrUnder(n, s));
    if (byID || byName) return {true, redLineRefusal(r.name)};
  }
  if (!n.empty()) {
    for (const auto& [key, shown] : kRedLineNames)
      if (n == key) return {true, redLineRefusal(shown)};
  }
  std::shared_lock lock(mu_);
  for (const BlockedApp& a : data_.custom) {
    const std::string c = AsciiLower(a.BundleID);
    // User entries match whole ids only: blocking "com.foo" leaves "com.foo.bar" usable. The empty
    // tests matter because an entry added by name has an empty id, which would otherwise equal the
    // missing id of an unrelated application.
    const bool byID = !b.empty() && b == c;
    const bool byName = !n.empty() && (n == AsciiLower(a.Name) || (!c.empty() && n == c));
    if (byID || byName)
      return {true, "安全限制：「" + a.Name + "」已被加入远程电脑禁止名单，如需操作请在设置中移除"};
  }
  return {};
}

}  // namespace vesk::computer
