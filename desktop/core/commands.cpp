/*
 * Turns each request of the shell into a run of `vesk` and folds the outcome into a result struct;
 * nothing is kept between calls. The usual course is to find the program, run it under a limit,
 * rule out a failed start and a time-out, read the JSON reply, and show the raw output as the
 * error when there is none. RunAppCode differs in reading bare text, and CheckForUpdate in reading
 * a message meant for people, with RunAppUpdateCheck as its second try.
 */
#include "core/commands.h"

#include <chrono>
#include <optional>
#include <vector>

#include "config/config.h"
#include "core/env.h"
#include "core/json.h"
#include "core/qr.h"
#include "core/runner.h"

namespace vesk::desktop {

using std::chrono::seconds;

namespace {

// The service's own default (`SiteDomain` in the server).
constexpr std::string_view kDefaultSiteDomain = "vesk.app";
constexpr std::string_view kDefaultPage = "http://127.0.0.1:7720/";

// The reply: the last non-empty line of standard output when it is a JSON object.
std::optional<JsonValue> Reply(const CommandResult& r) {
  // Earlier lines may hold anything, but a line of text after the JSON spoils the reply, and so
  // does an array such as `[1]`.
  auto v = ParseJson(LastNonEmptyLine(r.stdout));
  if (!v || !v->IsObject()) return std::nullopt;
  return v;
}

// The fixed time-outs, scaled like every user-visible delay in a test home.
std::chrono::milliseconds Limit(std::chrono::seconds s) {
  // Milliseconds keep the fraction a scaled limit can have: 15 s at a twentieth is 0.75 s.
  return std::chrono::duration_cast<std::chrono::milliseconds>(config::Tick(s));
}

std::string OutputText(const CommandResult& r) { return TrimSpace(CombinedOutput(r)); }

std::string Or(std::string text, std::string_view fallback) {
  return text.empty() ? std::string(fallback) : text;
}

// The written-out ranges do not depend on the locale, as isalnum would. RunAppCode relies on this
// check to keep other text on standard output from passing as a code.
bool IsPairingCode(std::string_view s) {
  if (s.size() != 22) return false;
  for (char c : s) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '_';
    if (!ok) return false;
  }
  return true;
}

}  // namespace

std::string LastNonEmptyLine(std::string_view text) {
  std::string last;
  size_t pos = 0;
  while (pos <= text.size()) {
    size_t nl = text.find('\n', pos);
    // The end of the text counts as a newline: in "a\nb" the second search finds none, nl becomes
    // 3, "b" is kept, and pos moves to 4, which ends the loop.
    if (nl == std::string_view::npos) nl = text.size();
    std::string line = TrimSpace(text.substr(pos, nl - pos));
    if (!line.empty()) last = std::move(line);
    pos = nl + 1;
  }
  return last;
}

std::string ServiceDomain(std::string_view exeDir) {
  std::string domain;
  if (!exeDir.empty()) {
    if (auto text = ReadFileText(std::string(exeDir) + "/vesk.json")) {
      if (auto v = ParseJson(*text); v && v->IsObject())
        domain = TrimSpace(StringField(*v, "domain"));
    }
  }
  // No folder, no file, broken JSON, a value that is no object and a blank domain all arrive here
  // alike and get the default.
  if (domain.empty()) domain = kDefaultSiteDomain;
  if (domain.starts_with("http://") || domain.starts_with("https://")) return domain;
  return "https://" + domain;
}

std::string ServiceDomain() { return ServiceDomain(ExeDirectory()); }

SetupResult RunAppSetup(bool takeOver, std::string_view exeDir) {
  SetupResult res;
  std::string program = ServicePathIn(exeDir);
  if (program.empty()) {
    res.error = "找不到应用自带的 bin/vesk，请重新安装 Vesk";
    return res;
  }
  std::vector<std::string> words{"_app", "setup"};
  if (takeOver) words.push_back("--take-over");
  CommandResult r = RunVeskCommand(program, words, Limit(seconds(60)));
  if (!r.started) {
    res.error = "无法启动 vesk，请确认 bin/vesk 完整并重试";
    return res;
  }
  // Tested before the reply, so a JSON line printed before the limit ran out does not count as
  // success.
  if (r.timedOut) {
    res.error = "启动本机服务超时，请查看日志后重试";
    return res;
  }
  auto reply = Reply(r);
  if (!reply) {
    res.error = Or(OutputText(r), "vesk 没有回应");
    return res;
  }
  // The exit code is not consulted: the reply decides, and an error in it outweighs the mode. For
  // "remote" the url stays empty, so a caller has to look at `remote` before using `url`.
  if (std::string e = TrimSpace(StringField(*reply, "error")); !e.empty()) {
    res.error = e;
  } else if (StringField(*reply, "mode") == "remote") {
    res.ok = res.remote = true;
  } else {
    res.url = Or(TrimSpace(StringField(*reply, "url")), kDefaultPage);
    res.ok = true;
  }
  return res;
}

SetupResult RunAppSetup(bool takeOver) { return RunAppSetup(takeOver, ExeDirectory()); }

CodeResult RunAppCode(std::string_view exeDir) {
  CodeResult res;
  std::string program = ServicePathIn(exeDir);
  if (program.empty()) {
    res.text = "找不到 vesk";
    return res;
  }
  CommandResult r = RunVeskCommand(program, {"_app", "code"}, Limit(seconds(15)));
  std::string code = TrimSpace(r.stdout);
  // A well-formed code from a run that exits with 1 is not accepted, yet it still comes back in
  // `text` as the output, so callers must test `ok` first.
  if (r.started && !r.timedOut && r.exitCode == 0 && IsPairingCode(code)) {
    res.ok = true;
    res.text = code;
  } else {
    res.text = Or(OutputText(r), "服务未运行");
  }
  return res;
}

CodeResult RunAppCode() { return RunAppCode(ExeDirectory()); }

PairResult RunAppPair(bool copy, std::string_view exeDir) {
  PairResult res;
  std::string program = ServicePathIn(exeDir);
  if (program.empty()) {
    res.error = "找不到 vesk";
    return res;
  }
  CommandResult r =
      RunVeskCommand(program, {"_app", "pair", copy ? "copy" : "screen"}, Limit(seconds(90)));
  auto reply = Reply(r);
  if (!reply) {
    res.error = Or(OutputText(r), "服务未运行");
    return res;
  }
  std::string info = StringField(*reply, "info");
  // Tested untrimmed, so a leading blank makes the reply a failure.
  if (!info.starts_with("vesk-pair:")) {
    res.error = Or(TrimSpace(StringField(*reply, "error")), "服务未运行");
    return res;
  }
  res.ok = true;
  res.info = info;
  res.name = StringField(*reply, "name");
  if (const JsonValue* e = FindField(*reply, "expires"); e && e->IsNumber())
    res.expires = e->Number();
  if (copy) return res;
  if (std::string qr = StringField(*reply, "qr"); !qr.empty()) {
    res.qr = qr;
    return res;
  }
  auto m = QrCode(info);
  if (!m) {
    // `ok` was set above and has to be taken back; info, name and expires stay filled.
    res.ok = false;
    res.error = "二维码生成失败";
    return res;
  }
  res.qr = "data:image/svg+xml;base64," + Base64Encode(RenderQrSvg(*m, 4));
  return res;
}

PairResult RunAppPair(bool copy) { return RunAppPair(copy, ExeDirectory()); }

void ReportPresenceOff(std::string_view exeDir) {
  std::string program = ServicePathIn(exeDir);
  if (program.empty()) return;
  (void)RunVeskCommand(program, {"_app", "presence", "off"}, Limit(seconds(3)));
}

void ReportPresenceOff() { ReportPresenceOff(ExeDirectory()); }

UpdateCheckResult RunAppUpdateCheck(const std::string& program, std::string_view exeDir) {
  UpdateCheckResult res;
  // Set before the run, so it holds even when the check fails: it tells which way the check went,
  // not what it found.
  res.canInstall = true;
  CommandResult r = RunVeskCommand(
      program, {"_app", "update", "check", "--from", ServiceDomain(exeDir)}, Limit(seconds(60)));
  if (!r.started) {
    res.message = "无法运行 vesk";
    return res;
  }
  if (r.timedOut) {
    res.message = "检查更新超时，请检查网络连接后重试";
    return res;
  }
  auto reply = Reply(r);
  if (!reply) {
    res.message = Or(OutputText(r), "无法连接更新服务，请稍后重试");
    return res;
  }
  if (std::string e = TrimSpace(StringField(*reply, "error")); !e.empty()) {
    res.message = e;
    return res;
  }
  res.ok = true;
  std::string version = TrimSpace(StringField(*reply, "version"));
  std::string latest = TrimSpace(StringField(*reply, "latest"));
  // Versions are not compared here: a "latest" that is not empty is itself the news of an update,
  // and "version" only fills out the message.
  if (!latest.empty()) {
    res.hasUpdate = true;
    res.latest = latest;
    res.message = "发现新版本 " + latest;
    if (!version.empty()) res.message += "（当前 " + version + "）";
    res.message += "，是否立即下载并安装更新？";
  } else {
    res.message =
        version.empty() ? std::string("已是最新版本") : "当前已是最新版本（" + version + "）";
  }
  return res;
}

UpdateCheckResult CheckForUpdate(bool remoteMode, std::string_view exeDir) {
  UpdateCheckResult res;
  std::string program = ServicePathIn(exeDir);
  if (program.empty()) {
    res.message = "找不到 vesk";
    return res;
  }
  if (remoteMode) return RunAppUpdateCheck(program, exeDir);
  CommandResult r = RunVeskCommand(program, {"update"}, Limit(seconds(60)));
  if (!r.started) {
    res.message = "无法运行 vesk";
    return res;
  }
  res.ok = !r.timedOut && r.exitCode == 0;
  // Ties this to the wording `vesk update` prints; a changed phrase there would leave hasUpdate
  // false while ok is true.
  res.hasUpdate = res.ok && r.stdout.find("有新版本") != std::string::npos;
  std::string text = OutputText(r);
  // A time-out does not lead to the second try, which could take another 60 s. Other failure
  // texts, such as a network error, are shown as they stand.
  if (!res.ok && !r.timedOut &&
      (text.empty() || text.find("服务未运行") != std::string::npos ||
       text.find("没有运行") != std::string::npos)) {
    // No local service: ask the download site directly.
    return RunAppUpdateCheck(program, exeDir);
  }
  res.message = Or(text, res.ok ? "已是最新版本" : "服务未运行");
  return res;
}

UpdateCheckResult CheckForUpdate(bool remoteMode) {
  return CheckForUpdate(remoteMode, ExeDirectory());
}

InstallResult RunAppUpdateInstall(std::string_view version, std::string_view exeDir) {
  InstallResult res;
  std::string program = ServicePathIn(exeDir);
  if (program.empty()) {
    res.error = "找不到 vesk";
    return res;
  }
  std::vector<std::string> words{"_app", "update", "install", "--from", ServiceDomain(exeDir)};
  if (!version.empty()) {
    words.emplace_back("--version");
    words.emplace_back(version);
  }
  CommandResult r = RunVeskCommand(program, words, Limit(seconds(300)));
  if (!r.started) {
    res.error = "无法运行 vesk";
    return res;
  }
  if (r.timedOut) {
    res.error = "下载更新超时，请稍后重试";
    return res;
  }
  if (auto reply = Reply(r)) {
    if (std::string e = TrimSpace(StringField(*reply, "error")); !e.empty()) {
      res.error = e;
      return res;
    }
    // Only the boolean true counts: with "ok":"yes" the raw output becomes the error. The error
    // field comes first, so a reply with both fails.
    if (const JsonValue* ok = FindField(*reply, "ok"); ok && ok->IsBool() && ok->Bool()) {
      res.ok = true;
      return res;
    }
    if (FindField(*reply, "conflict")) {
      res.error = "检测到更新的版本已发布，请重新检查更新";
      return res;
    }
  }
  res.error = Or(OutputText(r), "更新安装失败，请稍后重试");
  return res;
}

InstallResult RunAppUpdateInstall(std::string_view version) {
  return RunAppUpdateInstall(version, ExeDirectory());
}

}  // namespace vesk::desktop
