/*
 * Pins the exact texts of the bridge, then runs its script for real. ScriptInAWindow writes a
 * harness and two generated scripts to temporary files; node loads them into contexts that imitate
 * a page's window and prints one JSON line, which the C++ side parses and compares. The order of
 * calls inside the harness decides the message ids, so adding a call there shifts the expected ids
 * and the ids of the simulated replies. A `node` program must be on the PATH.
 */
#include "view/bridge.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <limits>

#include "core/env.h"
#include "testkit/testkit.h"

namespace vesk::desktop::view {
namespace {

TEST(Bridge, ValuesOfBothModes) {
  JsonValue local = BridgeValues(false), remote = BridgeValues(true);
  EXPECT_TRUE(FindField(local, "autoPair")->Bool());
  // The other mode's member has to be absent, not merely false.
  EXPECT_FALSE(FindField(local, "remoteMode"));
  EXPECT_TRUE(FindField(remote, "remoteMode")->Bool());
  EXPECT_FALSE(FindField(remote, "autoPair"));
  EXPECT_EQ(StringField(remote, "kind"), "win");
  EXPECT_EQ(StringField(local, "version"), AppVersion());
  EXPECT_TRUE(StringField(local, "deviceName").ends_with("（Vesk 应用）"));
}

TEST(Bridge, MessagesNeedTheToken) {
  std::string token = NewBridgeToken();
  EXPECT_EQ(token.size(), 32u);
  // Two equal tokens in a row would mean that the random bytes are not being filled in; by chance
  // it is one in 2^128.
  EXPECT_NE(token, NewBridgeToken());
  // Each refused text breaks one rule: no token, an empty token, no colon, something before the
  // token, two JSON values, or no value. Spaces around the value are accepted.
  struct Case {
    std::string text;
    bool read;
  } cases[] = {
      {token + ":{\"act\":\"winClose\"}", true},
      {token + ": \"vesk-drop\" ", true},
      {"{\"act\":\"winClose\"}", false},
      {":{\"act\":\"winClose\"}", false},
      {token + "{\"act\":\"winClose\"}", false},
      {"x" + token + ":{}", false},
      {token + ":{} {}", false},
      {token + ":", false},
  };
  for (const Case& c : cases) EXPECT_EQ(ReadPageMessage(c.text, token).has_value(), c.read) << c.text;
  // The text does start with the empty token and a colon, and must still be refused.
  EXPECT_FALSE(ReadPageMessage(":{}", ""));
}

TEST(Bridge, PageCalls) {
  EXPECT_EQ(ReplyScript(7, false, "\"x\""), "window.__veskReply && window.__veskReply(7,false,\"x\");");
  EXPECT_EQ(FrontScript(std::nullopt), "window.__veskFront && window.__veskFront(undefined);");
  EXPECT_EQ(FrontScript(false), "window.__veskFront && window.__veskFront(false);");
  EXPECT_EQ(PopoutSessionsScript({"a", "b</script>"}),
            "window.__veskPopoutSessions && window.__veskPopoutSessions([\"a\",\"b\\u003c/script\\u003e\"]);");
  EXPECT_EQ(DropScript("[]", 1.5, 2), "window.__veskDrop && window.__veskDrop([],1.5,2);");
  EXPECT_EQ(DropScript("[]", 1.5, std::nullopt), "window.__veskDrop && window.__veskDrop([]);");
  // One infinite coordinate drops the pair, the valid 1.5 included.
  EXPECT_EQ(DropScript("[]", 1.5, std::numeric_limits<double>::infinity()),
            "window.__veskDrop && window.__veskDrop([]);");
  // An attachment piece as the page reads it: the object {data, eof, size}.
  for (const std::string& bytes : std::vector<std::string>{"", "h", "he", "hel", std::string("\0\xff\x80x", 4)})
    EXPECT_EQ(PieceReplyScript(3, bytes, 9, bytes.size() == 3),
              "window.__veskReply && window.__veskReply(3,true,{\"data\":\"" + Base64Encode(bytes) +
                  "\",\"eof\":" + (bytes.size() == 3 ? "true" : "false") + ",\"size\":9});")
        << bytes;
  EXPECT_EQ(MenuActionScript("newSession"), "window.__veskMenuAction && window.__veskMenuAction('newSession');");
  EXPECT_TRUE(IsLocalOnlyAct("readAttachFile"));
  EXPECT_FALSE(IsLocalOnlyAct("openWindow"));
}

// Picks the harness's JSON line from behind any warnings node prints first. In "a\n{}\n" `end` is
// 3 and the newline before it is at 1, so two characters from 2 give "{}". Text of newlines alone
// gives an empty string, which then fails to parse.
std::string LastLine(const std::string& text) {
  size_t end = text.find_last_not_of("\n");
  if (end == std::string::npos) return {};
  size_t start = text.find_last_of('\n', end);
  return text.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
}

// `file` is really the script and its arguments in one string, split by the shell, so the paths
// must not contain spaces. Error output is merged in, and the exit status is not looked at: a
// failed run shows as a last line that is not the expected JSON.
std::string RunNode(const std::string& file) {
  std::string out;
  FILE* p = ::popen(("node " + file + " 2>&1").c_str(), "r");
  if (!p) return "popen failed";
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

// The script in a bare window of node: members, freezing, guards, and the
// message channel with its token.
TEST(Bridge, ScriptInAWindow) {
  testkit::TempDir tmp;
  // Fixed rather than random, so the posted messages can be compared letter by letter.
  std::string token = "t0k";
  auto script = [&](bool remote, std::string_view origin) {
    return BridgeScript(remote, BridgeValues(remote), origin, token);
  };
  // Ids are handed out in call order: pickFolder 1, openWindow 2, readAttachFile 3, then pairCode
  // 4 and pickFiles 5, while winClose takes none. The replies come back in reverse order, with an
  // extra one for the unknown id 99, to show that they are matched by id and that strangers are
  // ignored. `top` false makes the window a frame.
  std::string harness = R"JS(
const vm = require('vm');
const fs = require('fs');
// `own`: the document's own origin (a CSP sandbox makes it "null" while
// the address keeps the page's; a blob: address keeps both).
function win(origin, top, own = origin, href = origin + '/') {
  const w = { posted: [], location: { origin, href }, origin: own, addEventListener() {} };
  w.window = w; w.self = w; w.top = top ? w : {}; w.document = { documentElement: { contains: () => true } };
  w.webkit = { messageHandlers: { vesk: { postMessage: (m) => w.posted.push(m) } } };
  w.chrome = { webview: { postMessage: (m) => w.posted.push(m) } };
  w.setTimeout = setTimeout; w.clearTimeout = clearTimeout; w.Promise = Promise;
  return vm.createContext(w);
}
const local = fs.readFileSync(process.argv[2], 'utf8');
const remote = fs.readFileSync(process.argv[3], 'utf8');
const stub = fs.readFileSync(process.argv[4], 'utf8');
const out = {};
const w = win('http://127.0.0.1:7720', true);
vm.runInContext(local, w);
out.keys = Object.keys(w.veskShell).sort().join(',');
out.frozen = Object.isFrozen(w.veskShell);
try { vm.runInContext('"use strict"; veskShell.kind = "x"', w); } catch (e) { out.assignThrows = true; }
try { vm.runInContext('Object.defineProperty(window, "veskShell", {value: 1})', w); } catch (e) { out.redefineThrows = true; }
vm.runInContext('veskShell.pickFolder(); veskShell.openWindow(); veskShell.readAttachFile("/a", "x", 5, null); veskShell.winClose();', w);
out.posted = w.posted.slice();
const p1 = vm.runInContext('veskShell.pairCode()', w), p2 = vm.runInContext('veskShell.pickFiles()', w);
vm.runInContext('__veskReply(5, true, "[1]"); __veskReply(4, false, ""); __veskReply(99, true, 1)', w);
Promise.allSettled([p1, p2]).then((r) => {
  out.settled = [r[0].reason && r[0].reason.message, r[1].value];
  const r1 = win('http://127.0.0.1:7720', true); vm.runInContext(remote, r1);
  out.remoteKeys = Object.keys(r1.veskShell).sort().join(',');
  const other = win('http://127.0.0.1:7721', true); vm.runInContext(local, other);
  const frame = win('http://127.0.0.1:7720', false); vm.runInContext(local, frame);
  const opaque = win('null', true); vm.runInContext(local, opaque);
  const sandboxed = win('http://127.0.0.1:7720', true, 'null'); vm.runInContext(local, sandboxed);
  const blob = win('http://127.0.0.1:7720', true, 'http://127.0.0.1:7720', 'blob:http://127.0.0.1:7720/1f2e');
  vm.runInContext(local, blob);
  out.guarded = [other, frame, opaque, sandboxed, blob].map((x) => typeof x.veskShell + '/' + typeof x.__veskReply).join(',');
  const s = win('http://127.0.0.1:7720', true); vm.runInContext(stub, s);
  out.stubKeys = Object.keys(s.veskShell).sort().join(',');
  console.log(JSON.stringify(out));
});
)JS";
  std::string h = tmp.Write("harness.js", harness);
  std::string local = tmp.Write("local.js", script(false, "http://127.0.0.1:7720"));
  std::string remote = tmp.Write("remote.js", script(true, "http://127.0.0.1:7720"));
  std::string stub = VESK_SOURCE_DIR "/tests/web/win_shell_stub.js";
  auto got = ParseJson(LastLine(RunNode(h + " " + local + " " + remote + " " + stub)));
  // The message runs node a second time, only on failure, to show its output.
  ASSERT_TRUE(got) << RunNode(h + " " + local + " " + remote + " " + stub);
  // The harness sorts the names, so the order of definition in bridge.js does not matter. A new
  // member has to be added here and in the stub, and to the remote list below if it exists there.
  EXPECT_EQ(StringField(*got, "keys"),
            "attachPicture,autoPair,clipboardFiles,copyPairInfo,deviceName,drag,focusPopout,kind,openWindow,"
            "pairCode,pairInfo,pickFiles,pickFolder,readAttachFile,setPopoutSessions,setTheme,setZoomable,"
            "version,winClose,winDblClick,winDrag,winMinimize,winToggleMaximize");
  EXPECT_EQ(StringField(*got, "stubKeys"), StringField(*got, "keys"));
  EXPECT_TRUE(FindField(*got, "frozen")->Bool());
  // The harness sets this key and the next only inside a catch, so their presence proves the
  // throw. The assignment runs in strict mode, because elsewhere writing to a frozen object fails
  // silently.
  EXPECT_TRUE(FindField(*got, "assignThrows"));
  EXPECT_TRUE(FindField(*got, "redefineThrows"));
  const JsonArray& posted = AsArray(*FindField(*got, "posted"));
  // The harness copies the list before it calls pairCode and pickFiles, so those two are not
  // counted.
  ASSERT_EQ(posted.size(), 4u);
  EXPECT_EQ(AsString(posted[0]), "t0k:{\"act\":\"pickFolder\",\"id\":1}");
  EXPECT_EQ(AsString(posted[1]), "t0k:{\"url\":\"\",\"act\":\"openWindow\",\"id\":2}");
  // The call passed "x" as offset and null as maxBytes; both arrive as 0, while the length 5 is
  // kept.
  EXPECT_EQ(AsString(posted[2]),
            "t0k:{\"path\":\"/a\",\"offset\":0,\"length\":5,\"maxBytes\":0,\"act\":\"readAttachFile\",\"id\":3}");
  // No id, since no reply is awaited.
  EXPECT_EQ(AsString(posted[3]), "t0k:{\"act\":\"winClose\"}");
  // pairCode comes first: its failed reply had an empty text, so it rejects with the fallback
  // message. pickFiles was answered with the string "[1]" and resolves to the parsed array.
  EXPECT_EQ(ToJsonText(*FindField(*got, "settled")), "[\"操作失败\",[1]]");
  // Lacks autoPair and the eight acts that IsLocalOnlyAct names, and gains remoteMode.
  EXPECT_EQ(StringField(*got, "remoteKeys"),
            "deviceName,drag,focusPopout,kind,openWindow,remoteMode,setPopoutSessions,setTheme,setZoomable,"
            "version,winClose,winDblClick,winDrag,winMinimize,winToggleMaximize");
  // In order: another port, a frame, an opaque origin, a sandboxed document whose address still
  // looks right, and a blob: address. Neither the shell object nor the reply function may exist in
  // them.
  EXPECT_EQ(StringField(*got, "guarded"),
            "undefined/undefined,undefined/undefined,undefined/undefined,undefined/undefined,undefined/undefined");
}

}  // namespace
}  // namespace vesk::desktop::view
