/*
 * Builds the script texts the shell hands to its page and checks the texts the page sends back.
 * BridgeScript writes a token into the embedded bridge.js, and ReadPageMessage accepts only texts
 * that begin with the token it is given, so both must get the same one. Replies and events travel
 * the other way as calls on window globals, where the `&&` guard makes them do nothing on a page
 * that lacks the global.
 */
#include "view/bridge.h"

#include <sys/random.h>

#include <cmath>

#include "core/env.h"

namespace vesk::desktop::view {
namespace {

// Replaces the one placeholder `marker` (a comment followed by its default
// value `def`) with `value`.
void Fill(std::string& script, std::string_view marker, std::string_view def, std::string_view value) {
  std::string needle = std::string(marker) + std::string(def);
  size_t at = script.find(needle);
  if (at != std::string::npos) script.replace(at, needle.size(), value);
}

std::string_view ScriptText(std::string_view name) {
  for (const auto& [path, bytes] : Scripts())
    if (path == name) return bytes;
  return {};
}

}  // namespace

JsonValue BridgeValues(bool remote) {
  // The mode shows in which member exists; the other one is left out rather than set to false.
  JsonObject o;
  if (remote) {
    o["remoteMode"] = JsonValue(true);
  } else {
    o["autoPair"] = JsonValue(true);
  }
  o["deviceName"] = JsonValue(DeviceName());
  o["kind"] = JsonValue("win");
  o["version"] = JsonValue(AppVersion());
  return JsonValue(std::move(o));
}

std::string BridgeScript(bool remote, const JsonValue& values, std::string_view origin,
                         std::string_view token) {
  std::string script(ScriptText("bridge.js"));
  Fill(script, "/*REMOTE*/", "false", remote ? "true" : "false");
  Fill(script, "/*VALUES*/", "{}", ToJsonText(values));
  // ToJsonText brings its own quotes, which is why the default '' is replaced together with the
  // marker.
  Fill(script, "/*ORIGIN*/", "''", ToJsonText(JsonValue(origin)));
  Fill(script, "/*TOKEN*/", "''", ToJsonText(JsonValue(token)));
  return script;
}

std::string NewBridgeToken() {
  unsigned char bytes[16] = {};
  size_t got = 0;
  while (got < sizeof bytes) {
    // May return fewer bytes than asked, or -1 when interrupted; only a positive count moves
    // `got`, and the next round asks for the rest.
    ssize_t n = ::getrandom(bytes + got, sizeof bytes - got, 0);
    if (n > 0) got += static_cast<size_t>(n);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char b : bytes) {
    out += kHex[b >> 4];
    out += kHex[b & 15];
  }
  return out;
}

std::optional<JsonValue> ReadPageMessage(std::string_view text, std::string_view token) {
  // An empty token is refused first, since ":{}" would otherwise match it. The size test
  // guarantees that the character after the token exists before it is read. With token "t0k",
  // "t0k:{}" leaves "{}" to parse.
  if (token.empty() || text.size() <= token.size() || !text.starts_with(token) || text[token.size()] != ':')
    return std::nullopt;
  return ParseJson(text.substr(token.size() + 1));
}

bool IsLocalOnlyAct(std::string_view act) {
  for (std::string_view a : {"pairCode", "pairInfo", "copyPairInfo", "pickFiles", "pickFolder",
                             "clipboardFiles", "readAttachFile", "attachPicture"})
    if (act == a) return true;
  return false;
}

// `valueJson` goes in as it is, so it must be one complete JSON value: a string needs its quotes,
// and an empty text would break the call's syntax.
std::string ReplyScript(int64_t id, bool ok, std::string_view valueJson) {
  return "window.__veskReply && window.__veskReply(" + std::to_string(id) + "," + (ok ? "true" : "false") +
         "," + std::string(valueJson) + ");";
}

std::string PieceReplyScript(int64_t id, std::string_view bytes, int64_t size, bool eof) {
  std::string head = "window.__veskReply && window.__veskReply(" + std::to_string(id) + ",true,{\"data\":\"";
  std::string tail = std::string("\",\"eof\":") + (eof ? "true" : "false") + ",\"size\":" + std::to_string(size) + "});";
  std::string out;
  // Exactly the final length, as base64 makes 4 characters of every 3 bytes begun: 4 bytes give (4
  // + 2) / 3 * 4 = 8. Its alphabet has no quotes or backslashes, so the data needs no escaping.
  out.reserve(head.size() + (bytes.size() + 2) / 3 * 4 + tail.size());
  out += head;
  Base64Append(out, bytes);
  out += tail;
  return out;
}

std::string FrontScript(std::optional<bool> front) {
  // An unset value reaches the page as undefined, distinct from false.
  std::string_view arg = !front ? "undefined" : *front ? "true" : "false";
  return "window.__veskFront && window.__veskFront(" + std::string(arg) + ");";
}

std::string MaximizedScript(bool maximized) {
  return maximized ? "document.documentElement.classList.add('win-max');window.__veskWinMax && "
                     "window.__veskWinMax(true);"
                   : "document.documentElement.classList.remove('win-max');window.__veskWinMax && "
                     "window.__veskWinMax(false);";
}

std::string PopoutSessionsScript(const std::vector<std::string>& sids) {
  JsonArray list;
  for (const std::string& s : sids) list.emplace_back(s);
  return "window.__veskPopoutSessions && window.__veskPopoutSessions(" + ToJsonText(JsonValue(std::move(list))) +
         ");";
}

std::string UpdateScript() { return "window.__veskUpdate && window.__veskUpdate();"; }

std::string MenuActionScript(std::string_view action) {
  // The action is put between the quotes unescaped, so it must be a plain word such as newSession.
  return "window.__veskMenuAction && window.__veskMenuAction('" + std::string(action) + "');";
}

std::string DropScript(std::string_view entriesJson, std::optional<double> x, std::optional<double> y) {
  std::string args(entriesJson);
  // The place is sent whole or not at all; NaN and infinity have no JSON form.
  if (x && y && std::isfinite(*x) && std::isfinite(*y))
    args += "," + ToJsonText(JsonValue(*x)) + "," + ToJsonText(JsonValue(*y));
  return "window.__veskDrop && window.__veskDrop(" + args + ");";
}

std::string DragShiftScript(int dx, int dy) {
  return "window.__veskDragShift && window.__veskDragShift(" + std::to_string(dx) + "," + std::to_string(dy) + ");";
}

}  // namespace vesk::desktop::view
