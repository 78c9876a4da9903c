/*
 * Validates profile ids and names, builds profile errors that can be recognised again, and writes
 * a profile's display name and colour into Chromium's own JSON settings. An error's kind travels
 * as its code plus the fixed text its message starts with, and the HTTP status is worked out from
 * those two. Branding turns the name into a brand string, then passes an edit callback for
 * Default/Preferences and another for Local State to a shared read, edit, sort and write helper.
 * Nothing here holds state between calls or takes a lock, so the caller must keep the browser off
 * the folder meanwhile.
 */
#include "browser/profile.h"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <algorithm>

#include "base/strings.h"
#include "config/files.h"

namespace vesk::browser {
namespace {

// Counted in code points after trimming; the refusal message prints this same constant.
constexpr size_t kMaxNameRunes = 24;
// Vesk's highlight colour, opaque ARGB FF 4E 5B D8 as a signed 32-bit number.
constexpr int64_t kHighlightColor = -11641896;

// These texts also identify the kind: IsProfileError compares them with the start of a message.
// Kinds that share a code therefore need texts that are not prefixes of one another, and an empty
// text would match every message of its code.
std::string_view sentinelText(ProfileErr which) {
  switch (which) {
    case ProfileErr::kNotFound:
      return "未找到指定的账号窗口";
    case ProfileErr::kNameExists:
      return "账号窗口名称已存在";
    case ProfileErr::kDefault:
      return "默认账号窗口不允许此操作";
    case ProfileErr::kInvalid:
      return "账号窗口名称或标识无效";
    case ProfileErr::kTooManyRunning:
      return "同时运行的独立环境已达上限，请先关闭部分环境后再试";
    case ProfileErr::kTooManyProfiles:
      return "独立环境数量已达上限（50 个），请先删除不再使用的环境";
  }
  return {};
}

Code sentinelCode(ProfileErr which) {
  switch (which) {
    case ProfileErr::kNotFound:
      return Code::kNotFound;
    case ProfileErr::kNameExists:
      return Code::kExists;
    case ProfileErr::kDefault:
    case ProfileErr::kInvalid:
      return Code::kInvalid;
    case ProfileErr::kTooManyRunning:
    case ProfileErr::kTooManyProfiles:
      return Code::kUnavailable;
  }
  return Code::kUnknown;
}

// Code points of UTF-8 text, each invalid byte counting as one.
size_t runeCount(std::string_view s) {
  size_t n = 0;
  // U8_NEXT advances i itself, so the loop header steps just the count: "默认" is 6 bytes and gives
  // 2.
  for (int32_t i = 0, len = static_cast<int32_t>(s.size()); i < len; ++n) {
    UChar32 c;
    U8_NEXT(reinterpret_cast<const uint8_t*>(s.data()), i, len, c);
  }
  return n;
}

// The object under `key`, made (or put in place of anything else) when missing.
jsx::Object& step(jsx::Object& parent, std::string_view key) {
  // An existing object is returned as it is, so its other keys survive the edit. The reference
  // stays good while the parent holds that object under the key.
  if (jsx::Object* o = parent.Get(key).AsObject()) return *o;
  jsx::ObjectPtr made = jsx::NewObject();
  jsx::Object& ref = *made;
  parent.Set(key, made);
  return ref;
}

// A copy with the keys of every object in byte order, as the browser's own
// writer leaves them.
jsx::Value sortedKeys(const jsx::Value& v) {
  if (const jsx::Object* o = v.AsObject()) {
    // Sorting works on a copy of the entries; lists below keep their order, since there position
    // carries meaning.
    auto entries = o->entries();
    std::sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    jsx::ObjectPtr out = jsx::NewObject();
    for (const auto& [k, child] : entries) out->Set(k, sortedKeys(child));
    return out;
  }
  if (const jsx::List* l = v.AsList()) {
    jsx::List out;
    out.reserve(l->size());
    for (const auto& child : *l) out.push_back(sortedKeys(child));
    return out;
  }
  return v;
}

}  // namespace

Error ProfileError(ProfileErr which) { return Error(sentinelCode(which), std::string(sentinelText(which))); }

Error WrapProfileError(ProfileErr which, std::string_view detail) {
  return Error(sentinelCode(which), fmt::format("{}：{}", sentinelText(which), detail));
}

// The code alone is not enough, as kDefault and kInvalid share one. An error such as "profile
// 目录为空" has that code too, but lacks both texts and so ends as status 500. Text put in front of a
// profile error's message would break the match.
bool IsProfileError(const Error& e, ProfileErr which) {
  return e.code == sentinelCode(which) && std::string_view(e.message).starts_with(sentinelText(which));
}

int ProfileErrorStatus(const Error& e) {
  if (IsProfileError(e, ProfileErr::kNotFound)) return 404;
  if (IsProfileError(e, ProfileErr::kNameExists)) return 409;
  if (IsProfileError(e, ProfileErr::kDefault) || IsProfileError(e, ProfileErr::kInvalid)) return 400;
  if (IsProfileError(e, ProfileErr::kTooManyRunning) || IsProfileError(e, ProfileErr::kTooManyProfiles)) return 429;
  return 500;
}

Status ValidateProfileID(std::string_view id) {
  const std::string_view t = TrimSpace(id);
  // A size changed by trimming means blanks at an end; blanks inside fall to the character check
  // further down.
  if (t.empty() || t.size() != id.size()) {
    return Fail(WrapProfileError(ProfileErr::kInvalid, "账号标识不能为空或包含空白"));
  }
  // The character rule below would refuse these as well; testing them first gives the more
  // specific message.
  if (id.find_first_of("/\\") != std::string_view::npos || id == "." || id == ".." ||
      id.find("..") != std::string_view::npos) {
    return Fail(WrapProfileError(ProfileErr::kInvalid, "账号标识包含无效字符"));
  }
  auto lowerDigit = [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); };
  // Reading id[0] relies on the empty check above. "a_1" passes, while "_a" and "Ab" fail on their
  // first character.
  bool ok = id.size() <= 32 && lowerDigit(id[0]);
  for (char c : id.substr(1)) ok = ok && (lowerDigit(c) || c == '_' || c == '-');
  if (!ok) {
    return Fail(WrapProfileError(ProfileErr::kInvalid, "账号标识仅允许小写字母、数字、连字符和下划线（1～32 字符）"));
  }
  return {};
}

Result<std::string> ValidateProfileName(std::string_view name) {
  const std::string_view t = TrimSpace(name);
  if (t.empty()) return Fail(WrapProfileError(ProfileErr::kInvalid, "账号窗口名称不能为空"));
  // The explicit length 4 keeps the NUL in the search set; without it the literal would end there
  // and a NUL inside a name would pass.
  if (t.find_first_of(std::string_view("\r\n\t\0", 4)) != std::string_view::npos) {
    return Fail(WrapProfileError(ProfileErr::kInvalid, "账号窗口名称不能包含换行或控制字符"));
  }
  if (runeCount(t) > kMaxNameRunes) {
    return Fail(WrapProfileError(ProfileErr::kInvalid, fmt::format("账号窗口名称不能超过 {} 个字", kMaxNameRunes)));
  }
  // profileBrandName gives such names the plain brand, so a profile called "Default" could not be
  // told from the built-in one.
  if (isDefaultName(t)) {
    return Fail(WrapProfileError(ProfileErr::kDefault, fmt::format("「{}」为系统内置默认账号名称，请换一个名称", t)));
  }
  return std::string(t);
}

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  const auto* p = reinterpret_cast<const uint8_t*>(s.data());
  for (int32_t i = 0, len = static_cast<int32_t>(s.size()); i < len;) {
    const int32_t start = i;
    UChar32 c;
    U8_NEXT(p, i, len, c);
    // A negative value marks an ill-formed sequence; its bytes are copied unchanged, so bad input
    // is neither lost nor altered.
    if (c < 0) {
      out.append(s.substr(start, i - start));
      continue;
    }
    // Simple folding maps one code point to one, so four bytes are enough for the result; "ß"
    // stays "ß" and does not become "ss".
    c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    char buf[4];
    int32_t n = 0;
    UBool bad = false;
    U8_APPEND(reinterpret_cast<uint8_t*>(buf), n, 4, c, bad);
    (void)bad;
    out.append(buf, n);
  }
  return out;
}

bool isDefaultName(std::string_view s) {
  const std::string_view t = TrimSpace(s);
  return t == "默认" || AsciiEqualFold(t, "default") || foldCase(t) == "default";
}

// "Work" becomes "Vesk · Work"; an empty or default name gives just "Vesk".
std::string profileBrandName(std::string_view name) {
  const std::string_view t = TrimSpace(name);
  if (t.empty() || isDefaultName(t)) return "Vesk";
  return fmt::format("Vesk · {}", t);
}

// ensureManagedChrome runs this after ending leftover browsers and before the launch, because a
// running Chromium writes both files itself. The files are updated one after the other: if Local
// State fails, Preferences keeps its new content. That caller logs a failure and launches anyway.
Status ensureVeskProfileBrandingNamed(const std::string& dir, std::string_view name) {
  if (TrimSpace(dir).empty()) return Fail(Code::kInvalid, "profile 目录为空");
  const std::string brand = profileBrandName(name);
  auto prefs = mergeJSONObjectFile(config::CleanPath(dir + "/Default/Preferences"), [&](jsx::Object& doc) {
    jsx::Object& profile = step(doc, "profile");
    profile.Set("name", brand);
    // Chromium takes "Crashed" as a reason to offer restoring the last session; other exit types
    // are left as found.
    if (const std::string* exit = profile.Get("exit_type").AsString(); exit && *exit == "Crashed") {
      profile.Set("exit_type", "Normal");
      profile.Set("exited_cleanly", true);
    }
    jsx::Object& theme = step(step(doc, "browser"), "theme");
    theme.Set("user_color2", kHighlightColor);
    theme.Set("color_variant2", 1);
    step(step(doc, "autogenerated"), "theme").Set("color", kHighlightColor);
  });
  if (!prefs) return Fail(prefs.error().code, "更新 Default/Preferences 失败：" + prefs.error().message);
  auto local = mergeJSONObjectFile(config::CleanPath(dir + "/Local State"), [&](jsx::Object& doc) {
    jsx::Object& entry = step(step(step(doc, "profile"), "info_cache"), "Default");
    entry.Set("name", brand);
    entry.Set("is_using_default_name", false);
    entry.Set("profile_highlight_color", kHighlightColor);
  });
  if (!local) return Fail(local.error().code, "更新 Local State 失败：" + local.error().message);
  return {};
}

Status mergeJSONObjectFile(const std::string& path, const std::function<void(jsx::Object&)>& edit) {
  jsx::ObjectPtr doc = jsx::NewObject();
  auto bytes = config::ReadFile(path);
  // A missing file starts from an empty object, but another read failure stops here, before the
  // write could replace settings that were not read.
  if (!bytes && bytes.error().code != Code::kNotFound) return Fail(bytes.error());
  if (bytes && !TrimSpace(*bytes).empty()) {
    // Only the first value counts, as the browser's own reader takes it.
    jsx::Reader r(*bytes);
    const std::string_view raw = r.Raw();
    if (raw.empty()) {
      Status st = r.Finish();
      return Fail(st ? Error(Code::kInvalid, "JSON 解析失败") : st.error());
    }
    auto v = jsx::Decode(raw);
    if (!v) return Fail(v.error());
    if (!v->IsAbsent()) {
      // Valid JSON of another type, such as a list, is refused and the file stays untouched.
      if (!v->AsObject()) return Fail(Code::kInvalid, "不是 JSON 对象");
      doc = v->ObjectRef();
    }
  }
  edit(*doc);
  // On a profile's first launch the "Default" folder may not exist yet.
  TRY(config::MakeDirs(config::DirOf(path)));
  auto out = jsx::Marshal(sortedKeys(doc));
  if (!out) return Fail(out.error());
  return config::WriteFile(path, *out);
}

}  // namespace vesk::browser
