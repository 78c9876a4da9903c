// Streams of one window (the managed browser's) for the browser live view,
// and what the manager knows about whether the helper may capture it.
#include "computer/window_stream.h"

#include "base/strings.h"
#include "computer/manager.h"

namespace vesk::computer {
namespace {

constexpr std::string_view kWindowStreamUnavailable = "电脑画面已断开，请重新连接";

// A blank key gives an empty object, not an empty `streamKey`, so the request names no stream.
jsx::Value keyParams(std::string_view streamKey) {
  const std::string_view key = TrimSpace(streamKey);
  if (key.empty()) return jsx::NewObject();
  return jsx::Obj({{"streamKey", key}});
}

}  // namespace

// Zero and negative numbers count as unset, so an update can carry just what it changes: a key and
// FPS 30 give two entries. It also means that a 0 cannot be sent to reset a field.
jsx::ObjectPtr toRPCParams(const WindowStreamSpec& s) {
  auto p = jsx::NewObject();
  if (!s.Codec.empty()) p->Set("codec", s.Codec);
  if (const std::string_view key = TrimSpace(s.StreamKey); !key.empty()) p->Set("streamKey", key);
  if (s.PID > 0) p->Set("pid", s.PID);
  if (s.WindowID != 0) p->Set("windowId", s.WindowID);
  // One side that is not positive drops the whole crop, origin included. An origin of 0 with a
  // positive size is sent, since 0 is a valid corner.
  if (s.Crop.width > 0 && s.Crop.height > 0) {
    p->Set("crop",
           jsx::Obj({{"x", s.Crop.x}, {"y", s.Crop.y}, {"width", s.Crop.width}, {"height", s.Crop.height}}));
  }
  if (s.Scale > 0) p->Set("scale", s.Scale);
  // Blank is tested before normalising, so a profile that was left out stays out of the request.
  if (!TrimSpace(s.Profile).empty()) p->Set("profile", NormalizeStreamProfile(s.Profile));
  if (s.MaxEdge > 0) p->Set("maxEdge", s.MaxEdge);
  if (s.FPS > 0) p->Set("fps", s.FPS);
  return p;
}

// Both paths answer `supported` as true; only the other fields vary. With `probe` the answer comes
// from `Status`, and `mu_` is not taken here; without it the last cached probe is read under the
// lock and the helper is not asked.
WindowStreamSupportInfo Manager::WindowStreamSupport(const Scope& scope, bool probe) {
  WindowStreamSupportInfo out{.supported = true};
  if (probe) {
    const computerapi::Status s = Status(scope, true);
    out.permission = s.Permissions.ScreenRecording ? "granted" : "denied";
    out.screenLocked = s.ScreenLocked;
    return out;
  }
  std::lock_guard lock(mu_);
  // With nothing cached, `permission` keeps its default "unknown" and `screenLocked` stays false.
  if (cachedProbe_) {
    out.permission = cachedProbe_->Permissions.ScreenRecording ? "granted" : "denied";
    out.screenLocked = cachedProbe_->ScreenLocked;
  }
  return out;
}

HelperResult<std::unique_ptr<WindowStreamSession>> Manager::OpenWindowStream(const Scope& scope,
                                                                             const WindowStreamSpec& spec) {
  if (isClosed()) return std::unexpected(Error(Code::kUnavailable, std::string(kWindowStreamUnavailable)));
  auto s = openNativeStream(scope, "stream.window", toRPCParams(spec));
  if (!s) return std::unexpected(std::move(s).error());
  // Reached only once the stream is open, which shows that recording is permitted, so an earlier
  // denial in the cache gives way to "granted".
  noteWindowStreamOpened();
  return std::unique_ptr<WindowStreamSession>(std::move(*s));
}

// With no live connection, or once the manager is closed, this does nothing and reports success. A
// good result therefore does not prove that the helper received the update.
HelperResult<void> Manager::UpdateWindowStream(const Scope& scope, const WindowStreamSpec& spec) {
  auto c = peekConnectedClient();
  if (!c || isClosed()) return {};
  auto r = c->client->call(scope, c->token, "stream.window.update", toRPCParams(spec));
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

HelperResult<void> Manager::RequestWindowKeyframe(const Scope& scope, std::string_view streamKey) {
  auto c = peekConnectedClient();
  if (!c || isClosed()) return {};
  auto r = c->client->call(scope, c->token, "stream.window.keyframe", keyParams(streamKey));
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

// Stopping while disconnected counts as done, but a refusal by a connected helper, such as for a
// stream it does not have, is returned to the caller.
HelperResult<void> Manager::StopWindowStream(const Scope& scope, std::string_view streamKey) {
  auto c = peekConnectedClient();
  if (!c || isClosed()) return {};
  auto r = c->client->call(scope, c->token, "stream.window.stop", keyParams(streamKey));
  if (!r) return std::unexpected(std::move(r).error());
  return {};
}

}  // namespace vesk::computer
