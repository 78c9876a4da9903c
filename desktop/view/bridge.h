// The texts that cross between the shell and its page: the script added to
// every document, the reading of the page's messages, and the page calls.
// No GTK: these are plain texts, tested without a display.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/json.h"

namespace vesk::desktop::view {

// The embedded scripts (scripts/ of this folder).
std::span<const std::pair<std::string_view, std::string_view>> Scripts();

// {autoPair (local), deviceName, kind "win", remoteMode (remote), version}.
JsonValue BridgeValues(bool remote);
// The bridge for one host: its values, the only origin it serves (empty:
// any) and the token every message of it starts with.
std::string BridgeScript(bool remote, const JsonValue& values, std::string_view origin,
                         std::string_view token);
// A fresh random token (32 hex digits).
std::string NewBridgeToken();
// The message's JSON value when the text is "<token>:" and one JSON value.
std::optional<JsonValue> ReadPageMessage(std::string_view text, std::string_view token);

// Acts that exist only with a local service: pairing, pickers, attachments.
bool IsLocalOnlyAct(std::string_view act);

// What a call is answered with when the shell's workers are all taken, or
// while a file dialog is already open.
inline constexpr std::string_view kBridgeBusy = "操作过于频繁，请稍后重试";
inline constexpr std::string_view kDialogOpen = "请先完成已打开的对话框";

// Page calls; each tests for its page global first.
std::string ReplyScript(int64_t id, bool ok, std::string_view valueJson);
std::string FrontScript(std::optional<bool> front);
std::string MaximizedScript(bool maximized);
std::string PopoutSessionsScript(const std::vector<std::string>& sids);
std::string UpdateScript();
std::string MenuActionScript(std::string_view action);
// The successful reply of an attachment read: {data, eof, size} with the
// piece's bytes in base64, written straight into the one script text.
std::string PieceReplyScript(int64_t id, std::string_view bytes, int64_t size, bool eof);
std::string DropScript(std::string_view entriesJson, std::optional<double> x, std::optional<double> y);
// Tells the bridge how far GTK's drag places are off the view's own.
std::string DragShiftScript(int dx, int dy);

}  // namespace vesk::desktop::view
