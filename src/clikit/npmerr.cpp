#include "clikit/npmerr.h"

#include <array>

#include <re2/re2.h>

#include "base/strings.h"
#include "clikit/npmenv.h"
#include "clikit/stream.h"

namespace vesk::clikit {
namespace {

std::vector<std::string> normalizedLines(std::string_view output, std::string* whole) {
  static const RE2 escape("\\x1b\\[[0-9;?]*[ -/]*[@-~]");
  std::string text(output);
  RE2::GlobalReplace(&text, escape, "");
  std::string norm;
  norm.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      norm.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      norm.push_back(text[i]);
    }
  }
  std::vector<std::string> lines;
  size_t start = 0;
  while (start <= norm.size()) {
    size_t end = norm.find('\n', start);
    if (end == std::string::npos) end = norm.size();
    std::string_view line = TrimSpace(std::string_view(norm).substr(start, end - start));
    if (!line.empty()) lines.emplace_back(line);
    start = end + 1;
  }
  if (whole) *whole = std::move(norm);
  return lines;
}

bool contains(std::string_view s, std::string_view sub) { return s.find(sub) != std::string_view::npos; }

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out)
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  return out;
}

bool isDeadline(const Status& err) { return !err && err.error().code == Code::kTimeout; }
bool isCanceled(const Status& err) { return !err && err.error().code == Code::kCanceled; }

bool isLocalAddr(std::string_view addr) {
  if (addr.empty()) return false;
  auto p = ParseProxyValue(addr);
  return p && p->loopback;
}

std::string registryWord(std::string_view method, bool leadingSpace) {
  if (method.empty() || method == "npm") return leadingSpace ? " npm 软件源" : "npm 软件源";
  return "软件源";
}

bool oneOf(std::string_view v, std::initializer_list<std::string_view> set) {
  for (auto s : set)
    if (v == s) return true;
  return false;
}

}  // namespace

bool IsNPMBoilerplateLine(std::string_view l) {
  if (oneOf(l, {"npm error", "npm err!", "npm error network", "npm err! network"})) return true;
  for (std::string_view p : {"npm notice", "npm warn", "npm error a complete log of this run",
                             "npm err! a complete log of this run", "npm error log files were not written",
                             "npm err! log files were not written"})
    if (l.starts_with(p)) return true;
  static const RE2 prefix("(?i)^npm\\s+(?:error|err!)\\s*");
  std::string rest(l);
  RE2::Replace(&rest, prefix, "");
  std::string_view r = TrimSpace(rest);
  if (r.starts_with("network ")) r = TrimSpace(r.substr(8));
  if (r.empty()) return true;
  static constexpr std::array<std::string_view, 12> phrases = {
      "in most cases you are behind a proxy or have bad network settings",
      "if you are behind a proxy, please make sure that the",
      "'proxy' config is set properly",
      "see: 'npm help config'",
      "this is a problem related to network connectivity",
      "the operation was rejected by your operating system",
      "it is likely you do not have the permissions to access this file",
      "if you believe this might be a permissions issue",
      "permissions of the file and its containing directories",
      "the command again as root/administrator",
      "please try running this command again as root/administrator",
      "you can rerun the command with",
  };
  for (auto p : phrases)
    if (contains(r, p)) return true;
  return false;
}

InstallErrorAnalysis AnalyzeInstallError(std::string_view output) {
  static const RE2 codeRE("(?i)^npm\\s+(?:error|err!)\\s+code\\s+([A-Z0-9_]+)\\b");
  static const RE2 refusedRE("(?i)\\bECONNREFUSED\\s+((?:\\[[0-9a-fA-F:]+\\]|[0-9A-Za-z.-]+):\\d+)");
  static const RE2 protoRE("(?i)(?:Unsupported URL Type|Protocol)\\s+\"([^\"]+)\"");
  static const RE2 stackRE("(?i)^npm\\s+(?:error|err!)\\s+at\\s+");
  static const RE2 detailRE("(?i)^npm\\s+(?:error|err!)\\s+(?:code|syscall|errno|path|dest|type)\\s+");
  InstallErrorAnalysis a;
  std::string whole;
  auto lines = normalizedLines(output, &whole);
  for (const auto& line : lines) {
    std::string l = AsciiLower(line);
    std::string cap;
    if (a.Code.empty() && RE2::PartialMatch(line, codeRE, &cap)) a.Code = upper(cap);
    if (a.RefusedAddr.empty() && RE2::PartialMatch(line, refusedRE, &cap)) a.RefusedAddr = cap;
    if (a.Protocol.empty() && RE2::PartialMatch(line, protoRE, &cap)) {
      a.Protocol = AsciiLower(cap);
      if (a.Protocol.ends_with(':')) a.Protocol.pop_back();
    }
    if (contains(l, "tunneling socket could not be established"))
      a.ProxyHint = a.TunnelFailed = a.NetworkHint = true;
    if (contains(l, "407 proxy authentication required")) {
      if (a.Code.empty()) a.Code = "E407";
      a.ProxyHint = true;
    }
    for (std::string_view p : {"fetcherror", "socket hang up", "client network socket disconnected",
                               "network timeout", "npm error network", "npm err! network"})
      if (contains(l, p)) a.NetworkHint = true;
    if (contains(l, "proxy") && !IsNPMBoilerplateLine(l)) a.ProxyHint = true;
  }
  if (a.Code.empty()) {
    static constexpr std::array<std::string_view, 26> codes = {
        "ERR_INVALID_PROTOCOL", "EUNSUPPORTEDPROTOCOL", "ECONNREFUSED", "ESOCKETTIMEDOUT",
        "ERR_SOCKET_TIMEOUT", "ETIMEDOUT", "ENOTFOUND", "EAI_AGAIN", "ECONNRESET", "EHOSTUNREACH",
        "ENETUNREACH", "EPIPE", "SELF_SIGNED_CERT_IN_CHAIN", "UNABLE_TO_VERIFY_LEAF_SIGNATURE",
        "UNABLE_TO_GET_ISSUER_CERT", "CERT_HAS_EXPIRED", "DEPTH_ZERO_SELF_SIGNED_CERT",
        "ERR_TLS_CERT_ALTNAME_INVALID", "EACCES", "EPERM", "ENOSPC", "EBADENGINE", "E407", "E404", "E401",
        "E403"};
    std::string up = upper(whole);
    for (auto c : codes)
      if (contains(up, c)) {
        a.Code = c;
        break;
      }
  }
  if (a.Code.empty() && contains(AsciiLower(whole), "unsupported engine")) a.Code = "EBADENGINE";

  const std::string* lastDetail = nullptr;
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string l = AsciiLower(*it);
    if (IsNPMBoilerplateLine(l) || RE2::PartialMatch(*it, stackRE)) continue;
    if (RE2::PartialMatch(*it, detailRE)) {
      if (!lastDetail) lastDetail = &*it;
      continue;
    }
    a.ContextLine = *it;
    break;
  }
  if (a.ContextLine.empty() && lastDetail) a.ContextLine = *lastDetail;
  return a;
}

std::string TranslateInstallError(std::string_view method, const std::vector<std::string>& dropped,
                                  const InstallErrorAnalysis& a) {
  const std::string& c = a.Code;
  const std::string r = registryWord(method, true);
  const std::string p = dropped.empty() ? std::string() : dropped.front();
  if (c == "ERR_INVALID_PROTOCOL" || c == "EUNSUPPORTEDPROTOCOL" || !a.Protocol.empty()) {
    std::string k = c.empty() ? "Unsupported URL Type" : c;
    if (a.Protocol.empty()) return "当前代理协议不被 npm 支持，请切换为 HTTP 代理或关闭代理后重试（" + k + "）";
    return "当前代理协议不被 npm 支持（" + a.Protocol + "），请切换为 HTTP 代理或关闭代理后重试（" + k + "）";
  }
  if (c == "E407") return "代理服务器需要身份验证，请检查代理账号配置或关闭代理后重试（E407）";
  if (c == "ECONNREFUSED") {
    if (isLocalAddr(a.RefusedAddr) || a.ProxyHint) {
      if (!a.RefusedAddr.empty())
        return "无法连接代理 " + a.RefusedAddr + "，请确认代理软件已启动或关闭失效代理后重试（ECONNREFUSED）";
      return "无法连接代理服务器，请确认代理软件已启动或关闭失效代理后重试（ECONNREFUSED）";
    }
    if (!p.empty()) return "无法连接代理 " + p + "，且直连" + r + "失败，请确认代理软件已启动或检查网络后重试（ECONNREFUSED）";
    if (a.RefusedAddr.empty()) return "无法连接" + r + "，请检查网络或代理设置后重试（ECONNREFUSED）";
    return "无法连接" + r + "（" + a.RefusedAddr + "），请检查网络或代理设置后重试（ECONNREFUSED）";
  }
  if (a.TunnelFailed) return "无法通过代理建立网络连接，请确认代理软件运行正常或关闭代理后重试";
  if (c == "E404") return "未在当前" + r + "找到安装包，请检查软件源配置后重试（E404）";
  if (c == "EPERM" || c == "EACCES") return "目录无写入权限，可点击「复制命令」在终端手动安装（" + c + "）";
  if (c == "ENOSPC") return "磁盘空间不足，请清理空间后重试（ENOSPC）";
  if (c == "EBADENGINE") return "当前 Node.js 版本过低，请升级 Node.js 后重试（EBADENGINE）";
  if (c == "EAI_AGAIN" || c == "ENOTFOUND") {
    if (p.empty()) return "无法解析" + r + "域名，请检查网络连接、DNS 或代理设置后重试（" + c + "）";
    return "无法连接代理 " + p + "，且直连" + r + "域名解析失败，请确认代理软件已启动或检查网络后重试（" + c + "）";
  }
  if (oneOf(c, {"EPIPE", "ECONNRESET", "ENETUNREACH", "EHOSTUNREACH"})) {
    if (p.empty()) return "连接" + r + "中断，请检查网络或代理设置后重试（" + c + "）";
    return "无法连接代理 " + p + "，且直连" + r + "中断，请确认代理软件已启动或检查网络后重试（" + c + "）";
  }
  if (oneOf(c, {"ETIMEDOUT", "ESOCKETTIMEDOUT", "ERR_SOCKET_TIMEOUT"})) {
    if (p.empty()) return "连接" + r + "超时，请检查网络或代理设置后重试（" + c + "）";
    return "无法连接代理 " + p + "，且直连" + r + "超时，请确认代理软件已启动或检查网络后重试（" + c + "）";
  }
  if (oneOf(c, {"CERT_HAS_EXPIRED", "SELF_SIGNED_CERT_IN_CHAIN", "UNABLE_TO_GET_ISSUER_CERT",
                "DEPTH_ZERO_SELF_SIGNED_CERT", "ERR_TLS_CERT_ALTNAME_INVALID", "UNABLE_TO_VERIFY_LEAF_SIGNATURE"}))
    return registryWord(method, false) + "证书校验失败，请检查代理或系统时间设置后重试（" + c + "）";
  if (c.empty() && a.NetworkHint) {
    if (p.empty()) return "无法连接" + r + "，请检查网络或代理设置后重试";
    return "无法连接代理 " + p + "，且直连" + r + "失败，请确认代理软件已启动或检查网络后重试";
  }
  return "";
}

bool IsNPMNetworkError(std::string_view output, const Status& err) {
  if (isDeadline(err) || isCanceled(err)) return false;
  auto a = AnalyzeInstallError(output);
  if (oneOf(a.Code, {"E401", "E403", "E404", "E429", "EBUSY", "EPERM", "EACCES", "EEXIST", "ENOSPC", "ERESOLVE",
                     "ENOTEMPTY", "EBADENGINE"}))
    return false;
  if (oneOf(a.Code, {"E407", "EPIPE", "ENOTFOUND", "EAI_AGAIN", "ETIMEDOUT", "ECONNRESET", "ENETUNREACH",
                     "FETCH_ERROR", "ECONNREFUSED", "EHOSTUNREACH", "ESOCKETTIMEDOUT", "ERR_SOCKET_TIMEOUT",
                     "ERR_INVALID_PROTOCOL", "EUNSUPPORTEDPROTOCOL"}))
    return true;
  if (!a.Protocol.empty() || a.TunnelFailed) return true;
  return a.NetworkHint;
}

bool HasNPMProxyError(std::string_view output) {
  auto a = AnalyzeInstallError(output);
  if (oneOf(a.Code, {"E407", "ERR_INVALID_PROTOCOL", "EUNSUPPORTEDPROTOCOL"}) || !a.Protocol.empty() ||
      a.TunnelFailed)
    return true;
  if (a.Code != "ECONNREFUSED") return false;
  if (isLocalAddr(a.RefusedAddr)) return true;
  return a.ProxyHint;
}

std::string CutRunes(std::string_view s, size_t limit) {
  size_t runes = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) continue;
    if (runes == limit) return std::string(s.substr(0, i)) + "…";
    ++runes;
  }
  return std::string(s);
}

std::string SummarizeErrorWithContext(std::string_view output, const Status& err, std::string_view method,
                                      std::string_view displayName, const std::vector<std::string>& dropped) {
  if (isDeadline(err)) {
    if (displayName.empty()) return "安装超时，请检查网络后重试";
    return "安装超时，请检查网络后重试或手动安装 " + std::string(displayName);
  }
  auto a = AnalyzeInstallError(output);
  std::string text = TranslateInstallError(method, dropped, a);
  if (text.empty()) text = a.ContextLine;
  if (text.empty() && !err) text = err.error().message;
  if (text.empty())
    text = method.empty() ? "安装失败，请重试或复制命令手动安装"
                          : "通过 " + std::string(method) + " 安装失败，请重试或复制命令手动安装";
  return CutRunes(SanitizeLine(text), 180);
}

}  // namespace vesk::clikit
