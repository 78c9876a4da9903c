// The numbered snapshot an agent sees a page through (one page script, by
// value), the numbering each tab keeps of its last snapshot so that later
// actions can name elements by number, and screenshots of a tab.
#include <algorithm>
#include <cmath>

#include "base/strings.h"
#include "browser/manager_impl.h"

namespace vesk::browser {

// Pairs of a script's path and its text. pageScript hands out views into these bytes, so they have
// to outlive every use of them.
std::span<const std::pair<std::string_view, std::string_view>> PageScripts();

namespace {

using namespace std::chrono_literals;

constexpr int kDefaultSnapshotLimit = 80;
constexpr int kMaxSnapshotLimit = 300;
// Each side is capped on its own first; the pixel budget is then applied to what is left.
constexpr double kMaxShotHeight = 16384;
constexpr double kMaxShotWidth = 16384;
// Image pixels of a full-page shot: even a page of noise then encodes to a
// reply well under the 32 MiB a DevTools message may take.
constexpr double kMaxShotPixels = 4.0 * 1024 * 1024;

// Runs its function on every way out of a scope, early returns included; an empty function is
// allowed. Do not copy one, since each copy would run the function again.
struct Finally {
  std::function<void()> fn;
  ~Finally() {
    if (fn) fn();
  }
};

}  // namespace

// The name must equal the stored path exactly. An unknown one gives an empty view and no error.
std::string_view pageScript(std::string_view name) {
  for (const auto& [path, bytes] : PageScripts())
    if (path == name) return TrimSpace(bytes);
  return {};
}

// Every failure returns before the cache is written, so a snapshot that fails leaves the tab's
// earlier numbering in use. The session stays the caller's to release.
Result<browserapi::SnapshotResult> Manager::Impl::snapshotOnSession(const Ctx& ctx, const TabSession& s, int limit,
                                                                    std::string_view rawScope) {
  TRY(checkBlockingDialog(s.targetID));
  // Zero or less means the default and larger values are cut: 0 becomes 80, 200 stays and 500
  // becomes 300.
  if (limit <= 0) limit = kDefaultSnapshotLimit;
  limit = std::min(limit, kMaxSnapshotLimit);
  // The scope is quoted as a string literal so that quotes inside a selector cannot end the
  // argument early. With limit 0 and scope " #main " the call ends in (80, "#main").
  const std::string expression =
      fmt::format("({})({}, {})", pageScript("snapshot.js"), limit, jsx::Quote(TrimSpace(rawScope)));
  bool dialog = false;
  auto eval = evalGuarded(ctx, s, expression, &dialog);
  // A dialog's error is already a complete message for the user, so only other failures get the
  // prefix.
  if (!eval) return Fail(dialog ? eval.error() : wrap("提取页面快照失败：", eval.error()));
  if (eval->threw) return Fail(Code::kUnknown, "提取页面快照异常：" + eval->exception);

  browserapi::SnapshotResult out{.targetId = s.targetID};
  std::vector<cachedSnapshotElement> numbering;
  // A script that returns no value is not an error: the result is empty, and the empty numbering
  // replaces the tab's old one.
  if (!eval->value.IsAbsent()) {
    const jsx::Value& v = eval->value;
    if (!v.AsObject()) return Fail(Code::kInvalid, "解析页面快照失败：不是 JSON 对象");
    if (std::string fatal = jsx::Str(jsx::Get(v, "fatal")); !fatal.empty()) return Fail(Code::kInvalid, fatal);
    if (std::string err = jsx::Str(jsx::Get(v, "err")); !err.empty()) return Fail(Code::kInvalid, err);
    // Only these four members are decoded as a whole. The elements are read one by one below,
    // because their DOM and frame paths go into the numbering and not into the result.
    auto reply = jsx::NewObject();
    for (std::string_view key : {"title", "url", "viewport", "text"}) reply->Set(key, jsx::Get(v, key));
    if (auto st = browserapi::FromJSON(jsx::Value(reply), out); !st)
      return Fail(wrap("解析页面快照失败：", st.error()));
    out.targetId = s.targetID;
    out.elements.clear();
    if (const jsx::List* list = jsx::Get(v, "elements").AsList()) {
      for (const auto& item : *list) {
        cachedSnapshotElement c;
        if (auto st = browserapi::FromJSON(item, c.element); !st) return Fail(wrap("解析页面快照失败：", st.error()));
        c.domPath = jsx::Str(jsx::Get(item, "domPath"));
        if (const jsx::List* frames = jsx::Get(item, "framePath").AsList())
          for (const auto& step : *frames) c.framePath.push_back(jsx::Str(step));
        // The copy for the result has to be taken before the element is moved into the numbering.
        out.elements.push_back(c.element);
        numbering.push_back(std::move(c));
      }
    }
  }
  storeSnapshotCache(s.targetID, std::move(numbering));
  notifyAgentKeepalive(s.targetID, agentSessionFromContext(ctx));
  return out;
}

Result<std::string> Manager::Impl::screenshot(const Ctx& ctx, std::string_view ref, bool full) {
  TabSession s = TRY(targetSession(ctx, ref));
  Finally released{s.release};
  auto params = jsx::Obj({{"format", "png"}, {"fromSurface", true}});
  if (full) {
    params->Set("captureBeyondViewport", true);
    // Failing to get the metrics does not fail the shot: it is then taken without a clip.
    if (auto raw = s.client->Call(ctx, s.sessionID, "Page.getLayoutMetrics")) {
      if (auto v = jsx::Decode(*raw)) {
        auto size = [&](std::string_view key) {
          const jsx::Value& box = jsx::Get(*v, key);
          return std::pair{jsx::Num(jsx::Get(box, "width")), jsx::Num(jsx::Get(box, "height"))};
        };
        auto [w, h] = size("cssContentSize");
        // Written as a negated comparison so that NaN also leads to the fallback, as zero and
        // negative sizes do.
        if (!(w > 0) || !(h > 0)) std::tie(w, h) = size("contentSize");
        if (w > 0 && h > 0) {
          w = std::min(w, kMaxShotWidth);
          h = std::min(h, kMaxShotHeight);
          // The page decides its size: the image is scaled down to the
          // budget (the device's pixel ratio multiplies the clip's scale).
          double dpr = 2;
          if (auto ratio = s.client->Call(ctx, s.sessionID, "Runtime.evaluate",
                                          jsx::Obj({{"expression", "window.devicePixelRatio"}, {"returnByValue", true}}))) {
            if (auto rv = jsx::Decode(*ratio)) {
              const double got = jsx::Num(jsx::Path(*rv, {"result", "value"}));
              // The ratio comes from the page, so a value outside this range is ignored and the
              // assumed 2 stays.
              if (got > 0 && got <= 16) dpr = got;
            }
          }
          const double pixels = w * h * dpr * dpr;
          // The scale shortens both sides, hence the square root. A page of 2048 by 8192 at ratio
          // 2 has 67108864 pixels, 16 times the budget, so the scale is 1/4 and the image 1024 by
          // 4096.
          const double scale = pixels > kMaxShotPixels ? std::sqrt(kMaxShotPixels / pixels) : 1;
          params->Set("clip", jsx::Obj({{"x", 0}, {"y", 0}, {"width", w}, {"height", h}, {"scale", scale}}));
        }
      }
    }
  }
  auto raw = s.client->Call(ctx, s.sessionID, "Page.captureScreenshot", params);
  if (!raw) return Fail(wrap("页面截图失败：", raw.error()));
  const std::string data = resultText(*raw, "data");
  if (data.empty()) return Fail(Code::kUnknown, "浏览器未返回截图数据");
  auto png = decodeBase64(data);
  if (!png) return Fail(Code::kInvalid, "解码截图数据失败：不是有效的 base64");
  notifyAgentKeepalive(s.targetID, agentSessionFromContext(ctx));
  return std::move(*png);
}

// Replaces the tab's numbering as a whole, so numbers from the previous snapshot stop resolving.
// The map is built before the lock is taken, and if an index occurs twice the later element wins.
void Manager::Impl::storeSnapshotCache(std::string_view targetID, std::vector<cachedSnapshotElement> elements) {
  std::map<int, cachedSnapshotElement> numbering;
  for (auto& e : elements) numbering[e.element.index] = std::move(e);
  std::lock_guard lock(snapMu);
  snapCache.insert_or_assign(std::string(targetID), std::move(numbering));
}

// Returns a copy, because the next snapshot may replace the map as soon as the lock is released.
// An unknown tab and an unknown number both give nullopt.
std::optional<cachedSnapshotElement> Manager::Impl::lookupSnapshotElement(std::string_view targetID, int index) {
  std::lock_guard lock(snapMu);
  auto tab = snapCache.find(targetID);
  if (tab == snapCache.end()) return std::nullopt;
  auto it = tab->second.find(index);
  if (it == tab->second.end()) return std::nullopt;
  return it->second;
}

// An empty ID forgets the numbering of every tab; an ID without an entry is ignored.
void Manager::Impl::clearSnapshotCache(std::string_view targetID) {
  std::lock_guard lock(snapMu);
  if (targetID.empty()) {
    snapCache.clear();
  } else if (auto it = snapCache.find(targetID); it != snapCache.end()) {
    snapCache.erase(it);
  }
}

// --- The public face ---------------------------------------------------------

Result<browserapi::SnapshotResult> Manager::Snapshot(const Ctx& ctx, std::string_view tabRef, int limit) {
  return SnapshotWithOptions(ctx, tabRef, limit, "");
}

Result<browserapi::SnapshotResult> Manager::SnapshotWithOptions(const Ctx& ctx, std::string_view tabRef, int limit,
                                                                std::string_view scope) {
  TabSession s = TRY(impl_->targetSession(ctx, tabRef));
  // Set up only after targetSession has succeeded, so a failed lookup releases nothing and a
  // session that was obtained is given back even when the snapshot fails.
  Finally released{s.release};
  return impl_->snapshotOnSession(ctx, s, limit, scope);
}

Result<std::string> Manager::Screenshot(const Ctx& ctx, std::string_view tabRef, bool fullPage) {
  return impl_->screenshot(ctx, tabRef, fullPage);
}

}  // namespace vesk::browser
