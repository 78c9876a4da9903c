/*
 * Pins down how raw install output becomes a failure analysis, a translated sentence, a network or
 * proxy verdict and finally the one-line summary. Three tests walk tables of outputs, and the last
 * one checks the summary's fallbacks, masking and length limit directly. The translation table
 * runs its outputs through the analysis first, so a failing row there can come from either step.
 * Sentences are compared whole, which means that rewording a covered one also means changing its
 * row.
 */
#include "clikit/npmerr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace vesk::clikit {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// Stands for a run that ended with a plain non-zero exit, neither deadline nor cancellation. The
// message matters only where the summary falls back to it.
Status failed(std::string msg = "exit status 1") { return Fail(Code::kUnknown, std::move(msg)); }

// The rows fix which evidence wins. An explicit code line beats codes found in free text, and
// among those a fixed table decides: ETIMEDOUT comes first in the text, yet ECONNREFUSED is
// expected. A 407 ahead of the code line gives E407, while one after it leaves ECONNRESET as the
// code; both set the proxy hint.
TEST(AnalyzeInstallErrorTest, Fields) {
  struct Case {
    const char* name;
    std::string output;
    std::string code, refused, protocol;
    // The flags are independent of the code: a failed tunnel sets all three with no code at all,
    // whereas npm's stock advice about being behind a proxy sets only the network hint.
    bool proxy, tunnel, network;
    // Expected without escape sequences or carriage returns. A descriptive line is preferred to
    // the code, stack and log-path lines; with nothing but detail lines, the path line is
    // expected; with only filler, the context is empty.
    std::string context;
  } cases[] = {
      {"code line wins over table", "npm error code E404\nnpm error 404 Not Found - GET https://r/x\n", "E404", "",
       "", false, false, false, "npm error 404 Not Found - GET https://r/x"},
      {"table order, not text order", "connect ETIMEDOUT then ECONNREFUSED\n", "ECONNREFUSED", "", "", false,
       false, false, "connect ETIMEDOUT then ECONNREFUSED"},
      {"407 before the code line", "got 407 Proxy Authentication Required\nnpm ERR! code ECONNRESET\n", "E407",
       "", "", true, false, false, "got 407 Proxy Authentication Required"},
      {"407 after the code line", "npm ERR! code ECONNRESET\n407 Proxy Authentication Required\n", "ECONNRESET",
       "", "", true, false, false, "407 Proxy Authentication Required"},
      {"refused address, escapes and CR",
       "\x1b[31mnpm error\x1b[0m code ECONNREFUSED\r\nnpm error errno ECONNREFUSED\rnpm error request to "
       "https://registry.npmjs.org/x failed, reason: connect ECONNREFUSED 127.0.0.1:7890\n",
       "ECONNREFUSED", "127.0.0.1:7890", "", false, false, false,
       "npm error request to https://registry.npmjs.org/x failed, reason: connect ECONNREFUSED 127.0.0.1:7890"},
      {"protocol and tunnel", "npm error Unsupported URL Type \"socks5:\": socks5://h\ntunneling socket could "
       "not be established\n", "", "", "socks5", true, true, true, "tunneling socket could not be established"},
      {"boilerplate and stack lines skipped",
       "npm error code E429\nnpm error Too Many Requests\nnpm error at fetch (x.js:1)\n"
       "npm error A complete log of this run can be found in: /x\n", "E429", "", "", false, false, false,
       "npm error Too Many Requests"},
      {"only detail lines", "npm error code EACCES\nnpm error syscall mkdir\nnpm error path /usr/lib/x\n",
       "EACCES", "", "", false, false, false, "npm error path /usr/lib/x"},
      {"proxy boilerplate is no hint", "npm error network If you are behind a proxy, please make sure that the\n"
       "npm error network 'proxy' config is set properly.  See: 'npm help config'\n", "", "", "", false, false,
       true, ""},
      {"unsupported engine", "npm warn Unsupported engine {\n", "EBADENGINE", "", "", false, false, false, ""},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since EXPECT failures don't stop the loop and the line
    // number is the same for every row.
    SCOPED_TRACE(c.name);
    auto a = AnalyzeInstallError(c.output);
    EXPECT_EQ(a.Code, c.code);
    EXPECT_EQ(a.RefusedAddr, c.refused);
    EXPECT_EQ(a.Protocol, c.protocol);
    EXPECT_EQ(a.ProxyHint, c.proxy);
    EXPECT_EQ(a.TunnelFailed, c.tunnel);
    EXPECT_EQ(a.NetworkHint, c.network);
    EXPECT_EQ(a.ContextLine, c.context);
  }
}

TEST(TranslateInstallErrorTest, Sentences) {
  struct Case {
    std::string method;
    // Proxies left out before the run. When one is given, the sentence blames it first and then
    // the failed direct connection, even though the output mentions only the latter.
    std::vector<std::string> dropped;
    std::string output;
    // Empty means that no translation exists, as for E429, and the summary has to find its text
    // elsewhere.
    std::string want;
  } cases[] = {
      {"npm", {}, "npm error code E404\n", "未在当前 npm 软件源找到安装包，请检查软件源配置后重试（E404）"},
      {"brew", {}, "npm error code E404\n", "未在当前软件源找到安装包，请检查软件源配置后重试（E404）"},
      {"npm", {}, "npm error code ECONNREFUSED\nconnect ECONNREFUSED 127.0.0.1:7890\n",
       "无法连接代理 127.0.0.1:7890，请确认代理软件已启动或关闭失效代理后重试（ECONNREFUSED）"},
      {"npm", {}, "npm error code ECONNREFUSED\nconnect ECONNREFUSED 104.16.1.34:443\n",
       "无法连接 npm 软件源（104.16.1.34:443），请检查网络或代理设置后重试（ECONNREFUSED）"},
      {"npm", {"127.0.0.1:7890"}, "npm error code ECONNREFUSED\nconnect ECONNREFUSED 104.16.1.34:443\n",
       "无法连接代理 127.0.0.1:7890，且直连 npm 软件源失败，请确认代理软件已启动或检查网络后重试（ECONNREFUSED）"},
      {"", {}, "npm error code ECONNREFUSED\n", "无法连接 npm 软件源，请检查网络或代理设置后重试（ECONNREFUSED）"},
      {"npm", {}, "npm error code ETIMEDOUT\n", "连接 npm 软件源超时，请检查网络或代理设置后重试（ETIMEDOUT）"},
      {"npm", {"[::1]:8080"}, "npm error code ENOTFOUND\n",
       "无法连接代理 [::1]:8080，且直连 npm 软件源域名解析失败，请确认代理软件已启动或检查网络后重试（ENOTFOUND）"},
      {"script", {}, "curl: ECONNRESET\n", "连接软件源中断，请检查网络或代理设置后重试（ECONNRESET）"},
      {"npm", {}, "npm error code CERT_HAS_EXPIRED\n",
       "npm 软件源证书校验失败，请检查代理或系统时间设置后重试（CERT_HAS_EXPIRED）"},
      {"npm", {}, "npm error code EACCES\n", "目录无写入权限，可点击「复制命令」在终端手动安装（EACCES）"},
      {"npm", {}, "npm error code ERR_INVALID_PROTOCOL\n",
       "当前代理协议不被 npm 支持，请切换为 HTTP 代理或关闭代理后重试（ERR_INVALID_PROTOCOL）"},
      {"npm", {}, "Protocol \"socks5:\" not supported\n",
       "当前代理协议不被 npm 支持（socks5），请切换为 HTTP 代理或关闭代理后重试（Unsupported URL Type）"},
      {"npm", {}, "tunneling socket could not be established, cause=x\n",
       "无法通过代理建立网络连接，请确认代理软件运行正常或关闭代理后重试"},
      {"npm", {}, "npm error network socket hang up\n", "无法连接 npm 软件源，请检查网络或代理设置后重试"},
      {"npm", {}, "npm error code E429\nnpm error 429 Too Many Requests\n", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(TranslateInstallError(c.method, c.dropped, AnalyzeInstallError(c.output)), c.want);
  }
}

// A known code outranks network wording, so E404 beside "network timeout" is no network failure. A
// refused loopback address and E407 count as both network and proxy failures, while an expired
// certificate counts as neither.
TEST(NPMErrorKindTest, NetworkAndProxy) {
  struct Case {
    std::string output;
    // The same ETIMEDOUT output appears with a deadline and with a cancellation; both must turn
    // the network verdict off whatever the text says.
    Status err;
    bool network, proxy;
  } cases[] = {
      {"npm error code E404\nnpm error network timeout at x\n", failed(), false, false},
      {"npm error code ECONNREFUSED\nconnect ECONNREFUSED 127.0.0.1:7890\n", failed(), true, true},
      {"npm error code ECONNREFUSED\nconnect ECONNREFUSED 104.16.1.34:443\n", failed(), true, false},
      {"npm error code E407\n", failed(), true, true},
      {"no code at all\n", failed(), false, false},
      {"socket hang up\n", failed(), true, false},
      {"npm error code CERT_HAS_EXPIRED\n", failed(), false, false},
      {"npm error code ETIMEDOUT\n", Fail(Code::kTimeout, "deadline"), false, false},
      {"npm error code ETIMEDOUT\n", Fail(Code::kCanceled, "canceled"), false, false},
      {"npm error code E429\n", failed(), false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.output);
    EXPECT_EQ(IsNPMNetworkError(c.output, c.err), c.network);
    EXPECT_EQ(HasNPMProxyError(c.output), c.proxy);
  }
}

TEST(SummarizeErrorTest, FallbacksMaskingAndCut) {
  // The run's own deadline takes precedence over the ETIMEDOUT in the output, which would
  // otherwise have a translation.
  EXPECT_EQ(SummarizeErrorWithContext("npm error code ETIMEDOUT", Fail(Code::kTimeout, "x"), "npm", "Codex CLI", {}),
            "安装超时，请检查网络后重试或手动安装 Codex CLI");
  EXPECT_EQ(SummarizeErrorWithContext("", Fail(Code::kTimeout, "x"), "npm", "", {}), "安装超时，请检查网络后重试");
  EXPECT_EQ(SummarizeErrorWithContext("", Fail(Code::kCanceled, "已取消"), "npm", "X", {}), "已取消");
  // Notice and warn lines are not accepted as context, so the error's message is what remains to
  // show.
  EXPECT_EQ(SummarizeErrorWithContext("npm notice a\nnpm warn b\n", failed("exit status 3"), "npm", "X", {}),
            "exit status 3");
  // A default Status carries no error and so no message, leaving only the generic sentence, which
  // names the method when there is one.
  EXPECT_EQ(SummarizeErrorWithContext("", {}, "", "X", {}), "安装失败，请重试或复制命令手动安装");
  EXPECT_EQ(SummarizeErrorWithContext("", {}, "brew", "X", {}), "通过 brew 安装失败，请重试或复制命令手动安装");

  std::string masked = SummarizeErrorWithContext("export NPM_TOKEN=npm_ABCDEFGHIJKLMNOPQRS failed\n", failed(),
                                                 "npm", "X", {});
  // Both checks are needed: a summary that dropped the line altogether would pass the first one
  // alone.
  EXPECT_THAT(masked, Not(HasSubstr("ABCDEFGHIJKLMNOP")));
  EXPECT_THAT(masked, HasSubstr("***"));

  std::string line180;
  // Each character takes three bytes in UTF-8, so the line is 540 bytes long but exactly 180 code
  // points. A limit counted in bytes would fail the next check.
  for (int i = 0; i < 180; ++i) line180 += "错";
  EXPECT_EQ(SummarizeErrorWithContext(line180, failed(), "npm", "X", {}), line180);
  EXPECT_EQ(SummarizeErrorWithContext(line180 + "x", failed(), "npm", "X", {}), line180 + "…");
}

}  // namespace
}  // namespace vesk::clikit
