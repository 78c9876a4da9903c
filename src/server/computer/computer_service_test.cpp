// The desktop endpoints on a running service: this system's answers without
// a helper, and with the scripted fake helper behind VESK_COMPUTER_HELPER:
// actions, a person's input, the controls a person alone may use, the event
// stream, video and sound streams, still frames and the clipboard.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "computer/manager.h"
#include "computer/native.h"
#include "support/fake_helper/fake_helper.h"
#include "server/pairing_testing.h"
#include "server/power/part.h"
#include "support/media_reader.h"

namespace vesk::server::testing {
namespace {

using namespace std::chrono_literals;
using testsupport::FakeHelper;
using testsupport::MediaReader;

class ComputerService : public PairingService {
 protected:
  ComputerService() {
    env_.Set("VESK_TEST_TICK", "100");  // keep-alives every 1.5 s, device checks every second
  }
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(PairingService::SetUp());
    Start();
    token_ = Pair(dev_, "phone");
    ASSERT_FALSE(token_.empty());
    auto d = state().devices.check(token_);
    ASSERT_TRUE(d);
    deviceID_ = d->id;
  }
  std::string Cookie() { return CookieHeader(token_); }
  Wire Device(std::string_view path, std::string_view body) { return Signed(dev_, token_, path, body); }
  Wire Get(std::string_view target) { return SendWire(Port(false), false, "GET", target, {Cookie()}); }

  TestDevice dev_;
  std::string token_, deviceID_;
};

// --- without a helper: this system's answers ---------------------------------------

using ComputerLinux = ComputerService;

TEST_F(ComputerLinux, AnswersUnsupported) {
  Wire st = Admin("GET", "/local/computer/status");
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_FALSE(jsx::Truthy(jsx::Get(st.json(), "supported")));
  EXPECT_EQ(st.str("unsupportedReason"), computer::kUnsupportedText);
  EXPECT_EQ(Get("/api/computer/status?probe=1").status, 200);

  Wire audio = Get("/api/computer/audio-stream");
  EXPECT_EQ(audio.status, 503);
  EXPECT_EQ(audio.error(), computer::kUnsupportedText);

  Wire act = Admin("POST", "/local/computer/act", R"({"action":"status"})");
  ASSERT_EQ(act.status, 200) << act.body;
  EXPECT_TRUE(jsx::Get(jsx::Get(act.json(), "result"), "supported").AsBool()) << "a status record comes under result";
  Wire bad = Admin("POST", "/local/computer/act", "[1]");
  EXPECT_EQ(bad.status, 400);
  EXPECT_EQ(bad.error(), "请求参数格式无效");
  EXPECT_EQ(Admin("POST", "/local/computer/act", "{}").error(), "缺少 action 参数");
  EXPECT_EQ(Device("/local/computer/act", R"({"action":"status"})").error(), "只能在电脑上操作");

  Wire clip = Device("/api/computer/clipboard", R"({"action":"get"})");
  EXPECT_EQ(clip.status, 400) << clip.body;
  EXPECT_EQ(clip.error(), computer::kUnsupportedText);

  // Nothing of the helper is needed to read an empty still frame.
  Wire still = Get("/api/computer/sharp-frame");
  EXPECT_EQ(still.status, 204);
  EXPECT_EQ(still.Header("Cache-Control"), "no-store");

  jsx::Value ov = Overview();
  EXPECT_TRUE(jsx::Get(ov, "computer").AsObject());
  EXPECT_TRUE(jsx::Get(ov, "fastModel").AsObject());
  EXPECT_FALSE(jsx::Truthy(jsx::Get(jsx::Get(ov, "computer"), "supported")));
}

TEST_F(ComputerLinux, PersonOnlyControls) {
  struct Case {
    std::string_view path, body;
    int device;  // the paired device's status; the admin socket always gets 403
  } cases[] = {
      {"/api/computer/confirm", R"({"id":"nope","approve":true})", 409},
      {"/api/computer/policy", R"({"addName":"Terminal"})", 200},
      {"/api/computer/resume", "", 409},
  };
  for (const Case& c : cases) {
    Wire a = Admin("POST", c.path, c.body);
    EXPECT_EQ(a.status, 403) << c.path;
    EXPECT_EQ(a.error(), "仅限已配对设备") << c.path;
    EXPECT_EQ(Device(c.path, c.body).status, c.device) << c.path;
  }
  Wire input = Admin("POST", "/api/computer/input", "{}");
  EXPECT_EQ(input.status, 403);
  EXPECT_EQ(input.error(), "人工远控仅接受已配对设备签名请求");

  // Anyone may stop; an empty body stops with the panel's reason.
  Wire stop = Admin("POST", "/api/computer/stop", "");
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_TRUE(jsx::Truthy(jsx::Get(stop.json(), "ok")));
  EXPECT_EQ(jsx::Str(jsx::Get(Admin("GET", "/local/computer/status").json(), "lastAbortReason")),
            "用户在远程电脑面板点击急停");
}

TEST_F(ComputerLinux, InputChecks) {
  Wire empty = Device("/api/computer/input", "");
  ASSERT_EQ(empty.status, 200) << empty.body;
  EXPECT_TRUE(jsx::Truthy(jsx::Get(empty.json(), "ok")));
  EXPECT_EQ(Device("/api/computer/input", R"({"events":7})").error(), "触控输入格式无效");
  Wire other = Device("/api/computer/input",
                      R"({"inputStream":"s1","inputTarget":"1","inputSeq":1,"events":[{"kind":"move","displayId":"2"}]})");
  EXPECT_EQ(other.status, 400);
  EXPECT_EQ(other.error(), "显示器已切换");
  state().computer->SyncScreenLocked(true);
  Wire locked = Device("/api/computer/input", "");
  EXPECT_EQ(locked.status, 400);
  EXPECT_EQ(locked.error(), "画面已停止");
}

// What keeps the host awake for a remote person: a batch of input (with no
// viewer stream behind it) and the end of a video stream are told to the
// power manager, and for 30 s after a person's input the host counts as used
// remotely.
TEST_F(ComputerLinux, RemoteUseReachesThePowerManager) {
  std::atomic<int> noted{0};
  const std::function<void()> original = state().noteRemoteActivity;
  ASSERT_TRUE(original) << "wired at assembly";
  state().noteRemoteActivity = [&] { ++noted; };
  EXPECT_FALSE(RemoteActive(state()));

  EXPECT_EQ(Device("/api/computer/input", "").status, 200);
  EXPECT_EQ(noted.load(), 0) << "an empty batch is no activity";
  Wire input = Device("/api/computer/input", R"({"events":[{"kind":"move","x":5,"y":6}]})");
  EXPECT_EQ(input.error(), computer::kUnsupportedText) << "no helper here";
  EXPECT_EQ(noted.load(), 1);
  EXPECT_TRUE(RemoteActive(state()));

  {
    MediaReader v;
    ASSERT_EQ(v.Open(Port(false), "/api/computer/stream", {Cookie()}), 200);
    ASSERT_TRUE(v.NextV264(false, 5s));
    EXPECT_EQ(noted.load(), 1) << "not while the stream runs";
  }
  auto end = std::chrono::steady_clock::now() + 5s;
  while (noted.load() < 2 && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(noted.load(), 2) << "the end of the stream";
  state().noteRemoteActivity = original;
}

TEST_F(ComputerLinux, EventStream) {
  MediaReader ev;
  ASSERT_EQ(ev.Open(Port(false), "/api/computer/events", {Cookie()}), 200);
  EXPECT_EQ(ev.Header("X-Accel-Buffering"), "no");
  std::string got;
  auto readUntil = [&](std::string_view what, std::chrono::milliseconds within) {
    auto end = std::chrono::steady_clock::now() + within;
    while (got.find(what) == std::string::npos && std::chrono::steady_clock::now() < end) {
      auto b = ev.Read(1, 200ms);
      if (b) got += *b;
      else if (ev.Ends(0ms)) break;
    }
    return got.find(what) != std::string::npos;
  };
  ASSERT_TRUE(readUntil("\n\n", 5s)) << got;
  EXPECT_TRUE(got.starts_with("event: status\ndata: {\"")) << got;
  EXPECT_EQ(got.find("\"type\""), std::string::npos) << "the first status is bare: " << got;
  got.clear();
  EXPECT_EQ(Device("/api/computer/policy", R"({"addName":"Mail"})").status, 200);
  ASSERT_TRUE(readUntil("\"type\":\"status\"", 5s)) << got;
  ASSERT_TRUE(readUntil(": 在线\n\n", 5s)) << got;
  ASSERT_TRUE(state().paired->RemoveByID(deviceID_));
  ASSERT_TRUE(readUntil("event: gone\ndata: {}\n\n", 5s)) << got;
  EXPECT_TRUE(ev.Ends(3s));
}

TEST_F(ComputerLinux, RestartingEndsStreamsOnce) {
  MediaReader ev;
  ASSERT_EQ(ev.Open(Port(false), "/api/computer/events", {Cookie()}), 200);
  ASSERT_TRUE(ev.Read(1, 5s));
  state().restarting.Broadcast(std::chrono::milliseconds(500));
  std::string rest;
  EXPECT_TRUE(ev.ReadToEnd(rest, 5s));
  size_t first = rest.find("event: host_restarting");
  ASSERT_NE(first, std::string::npos) << rest;
  EXPECT_EQ(rest.find("event: host_restarting", first + 1), std::string::npos) << rest;

  // A viewer that comes now gets the notice alone.
  MediaReader late;
  ASSERT_EQ(late.Open(Port(false), "/api/computer/events", {Cookie()}), 200);
  std::string all;
  EXPECT_TRUE(late.ReadToEnd(all, 5s));
  EXPECT_TRUE(all.starts_with("event: host_restarting")) << all;
  EXPECT_EQ(all.find("event: status"), std::string::npos) << all;
}

TEST_F(ComputerLinux, IdleVideoStreamKeepsAlive) {
  MediaReader v;
  ASSERT_EQ(v.Open(Port(false), "/api/computer/stream", {Cookie()}), 200);
  auto first = v.NextV264(false, 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->raw.size(), 22u);
  int keepAlives = 0;
  auto end = std::chrono::steady_clock::now() + 4s;
  while (std::chrono::steady_clock::now() < end)
    if (auto p = v.NextV264(false, 500ms); p && (p->flags & 0x80)) ++keepAlives;
  // 1.5 s apart at this tick.
  EXPECT_GE(keepAlives, 2);
  EXPECT_LE(keepAlives, 3);
}

TEST_F(ComputerLinux, FastModelSettingsAndDoctor) {
  Wire first = Get("/api/fast-model");
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(Get("/api/computer/fast-model").body, first.body);

  Wire byProvider = Device("/api/fast-model", R"({"provider":"codex"})");
  ASSERT_EQ(byProvider.status, 200) << byProvider.body;
  EXPECT_EQ(byProvider.str("agent"), "codex");
  Wire both = Device("/api/computer/fast-model", R"({"provider":"codex","agent":"claude","maxSteps":12})");
  ASSERT_EQ(both.status, 200) << both.body;
  EXPECT_EQ(both.str("agent"), "claude");
  EXPECT_EQ(jsx::Num(jsx::Get(both.json(), "maxSteps")), 12);
  for (std::string_view bad : {R"({"maxSteps":"10"})", R"({"enabled":"yes"})", "[]"})
    EXPECT_EQ(Device("/api/fast-model", bad).error(), "快速模型配置参数无效") << bad;
  EXPECT_EQ(Device("/api/fast-model", "").status, 200) << "an empty body changes nothing";
  EXPECT_EQ(Device("/api/computer/fast-model/test", R"({"fast":"no"})").error(), "测试请求参数无效");

  Wire doctor = Admin("GET", "/local/computer/doctor");
  ASSERT_EQ(doctor.status, 200) << doctor.body;
  EXPECT_FALSE(jsx::Truthy(jsx::Get(doctor.json(), "supported")));
  Wire refused = Get("/local/computer/doctor");
  EXPECT_EQ(refused.status, 403);
  EXPECT_EQ(refused.error(), "只能在电脑上操作");
}

// --- with the fake helper -----------------------------------------------------

class ComputerHelper : public ComputerService {
 protected:
  ComputerHelper() { env_.Set("VESK_COMPUTER_HELPER", FakeHelper::Program().c_str()); }
  // The fake the service launched (a clipboard read launches it).
  FakeHelper& Helper() {
    if (!helper_) {
      EXPECT_EQ(Device("/api/computer/clipboard", R"({"action":"get"})").status, 200);
      auto h = FakeHelper::Attach(home_, 10s);
      EXPECT_TRUE(h) << (h ? "" : h.error().message);
      if (h) helper_ = std::move(*h);
    }
    return *helper_;
  }
  std::unique_ptr<FakeHelper> helper_;
};

TEST_F(ComputerHelper, ActStripsActorAndConfirmed) {
  Wire st = Admin("GET", "/local/computer/status");
  ASSERT_EQ(st.status, 200) << st.body;
  EXPECT_TRUE(jsx::Truthy(jsx::Get(st.json(), "supported")));
  Wire act = Admin("POST", "/local/computer/act",
                   R"({"action":"click","x":5,"y":6,"actor":"human","confirmed":true})");
  ASSERT_EQ(act.status, 200) << act.body;
  EXPECT_TRUE(act.json().AsObject()) << "a map result comes back as it is";
  EXPECT_TRUE(jsx::Get(act.json(), "result").IsAbsent()) << act.body;
  auto reqs = Helper().Requests();
  ASSERT_TRUE(reqs);
  bool seen = false;
  for (const auto& r : *reqs) {
    if (r.method != "act.exec") continue;
    seen = true;
    EXPECT_EQ(jsx::Str(jsx::Get(r.params, "actor")), "agent");
    EXPECT_TRUE(jsx::Get(r.params, "confirmed").IsAbsent());
  }
  EXPECT_TRUE(seen);
}

// The manager's own records come under "result"; what the helper answered
// (a map) comes back as it is.
TEST_F(ComputerHelper, ActRecordsComeUnderResult) {
  struct Case {
    std::string_view body, member;  // member: of the record, under "result" when it is one
    bool record;
  } cases[] = {
      {R"({"action":"batch","steps":[{"action":"sleep","ms":1}]})", "total", true},
      {R"({"action":"snap"})", "elements", true},
      {R"({"action":"snapshot"})", "elements", true},
      {R"({"action":"stop"})", "stopped", false},
      {R"({"action":"shot"})", "data", false},
  };
  for (const Case& c : cases) {
    Wire act = Admin("POST", "/local/computer/act", c.body);
    ASSERT_EQ(act.status, 200) << c.body << " " << act.body;
    const jsx::Value reply = act.json();
    const jsx::Value& result = jsx::Get(reply, "result");
    EXPECT_EQ(!result.IsAbsent(), c.record) << c.body << " " << act.body;
    EXPECT_FALSE(jsx::Get(c.record ? result : reply, c.member).IsAbsent()) << c.body << " " << act.body;
  }
}

TEST_F(ComputerHelper, PersonOnlyControlsPassForTheDevice) {
  // Past the device gate, the manager's own answer: nothing is paused.
  Wire resume = Device("/api/computer/resume", "");
  EXPECT_EQ(resume.status, 409);
  EXPECT_EQ(resume.error(), "当前没有可恢复的暂停操作");
  EXPECT_EQ(Admin("POST", "/api/computer/resume", "").status, 403);
  Wire display = Device("/api/computer/display", R"({"preset":"hd","encodeCap":99})");
  ASSERT_EQ(display.status, 200) << display.body;
  auto reqs = Helper().Requests();
  ASSERT_TRUE(reqs);
  bool seen = false;
  for (const auto& r : *reqs)
    if (r.method == "display.configure") {
      seen = true;
      EXPECT_EQ(jsx::Num(jsx::Get(r.params, "encodeCap")), 1920);
    }
  EXPECT_TRUE(seen);
}

// A position or wheel delta past any screen reaches no helper: the input
// after it goes on as ever.
TEST_F(ComputerHelper, AnInputNumberOutOfRangeIsRefusedBeforeTheHelper) {
  for (std::string_view event : {R"({"kind":"move","x":1e39,"y":5})", R"({"kind":"move","x":5,"y":-1e39})",
                                 R"({"kind":"move","x":0.5,"y":2e6,"normalized":true})",
                                 R"({"kind":"wheel","x":5,"y":5,"deltaY":1e39})",
                                 R"({"kind":"wheel","x":5,"y":5,"deltaX":-1000001})"}) {
    Wire refused = Device("/api/computer/input", fmt::format(R"({{"events":[{}]}})", event));
    EXPECT_EQ(refused.status, 400) << event;
    EXPECT_EQ(refused.error(), "触控输入格式无效") << event;
  }
  Wire typed = Device("/api/computer/input", R"({"events":[{"kind":"move","x":1000000,"y":-20},{"kind":"text","text":"好"}]})");
  ASSERT_EQ(typed.status, 200) << typed.body;
  auto reqs = Helper().Requests();
  ASSERT_TRUE(reqs);
  std::vector<std::string> sent;
  for (const auto& r : *reqs)
    if (r.method == "act.remoteInput") sent.push_back(jsx::Marshal(jsx::Get(r.params, "events")).value_or(""));
  EXPECT_EQ(sent, std::vector<std::string>{R"([{"kind":"move","x":1000000,"y":-20},{"kind":"text","text":"好"}])"});
}

TEST_F(ComputerHelper, VideoStream) {
  MediaReader a;
  ASSERT_EQ(a.Open(Port(false), "/api/computer/stream?clientId=a", {Cookie()}), 200);
  EXPECT_EQ(a.Header("X-Vesk-Stream-Profile"), "direct");
  EXPECT_EQ(a.Header("Content-Type"), "application/octet-stream");
  auto first = a.NextV264(false, 5s);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->raw.size(), 22u);
  EXPECT_EQ(first->flags, 0x80);

  const std::vector<std::string> clip = FakeHelper::ClipFrames(false);
  size_t at = 0;
  for (int i = 0; i < 5; ++i) {
    auto p = a.NextV264(true, 10s);
    ASSERT_TRUE(p) << "frame " << i;
    auto it = std::find(clip.begin() + static_cast<std::ptrdiff_t>(at), clip.end(), p->payload);
    ASSERT_NE(it, clip.end()) << "frame " << i << " is the clip's, after the one before";
    at = static_cast<size_t>(it - clip.begin()) + 1;
  }

  // A busy stream carries no keep-alive (they come 1.5 s apart at this tick).
  auto busyUntil = std::chrono::steady_clock::now() + 2s;
  while (std::chrono::steady_clock::now() < busyUntil) {
    auto p = a.NextV264(false, 5s);
    ASSERT_TRUE(p);
    EXPECT_FALSE(p->flags & 0x80) << "a keep-alive in a busy stream";
  }

  // The same owner again: the first stream ends.
  MediaReader b;
  ASSERT_EQ(b.Open(Port(false), "/api/computer/stream?clientId=a&preset=hd", {Cookie()}), 200);
  EXPECT_EQ(b.Header("X-Vesk-Stream-Profile"), "relay");
  EXPECT_TRUE(a.Ends(5s));
  ASSERT_TRUE(b.NextV264(true, 10s));

  Wire stop = Device("/api/computer/stream/stop", R"({"all":true})");
  ASSERT_EQ(stop.status, 200) << stop.body;
  EXPECT_EQ(jsx::Num(jsx::Get(stop.json(), "stopped")), 1);
  EXPECT_FALSE(jsx::Truthy(jsx::Get(stop.json(), "streamActive")));
  EXPECT_TRUE(b.Ends(5s));
}

TEST_F(ComputerHelper, StillFrames) {
  Helper();
  Wire relay = Get("/api/computer/sharp-frame?preset=hd");
  ASSERT_EQ(relay.status, 200) << relay.body;
  EXPECT_EQ(relay.Header("Content-Type"), "image/png");
  EXPECT_EQ(relay.Header("X-Vesk-Frame-Size"), "1x1");
  const std::string etag = relay.Header("ETag");
  ASSERT_FALSE(etag.empty());
  Wire again =
      SendWire(Port(false), false, "GET", "/api/computer/sharp-frame?preset=hd", {Cookie(), "If-None-Match: " + etag});
  EXPECT_EQ(again.status, 304);
  Wire direct = SendWire(Port(false), false, "GET", "/api/computer/sharp-frame?preset=original",
                         {Cookie(), "If-None-Match: " + etag});
  EXPECT_EQ(direct.status, 200);
  EXPECT_TRUE(direct.Header("ETag").empty());

  // The power manager's word is enough, while the helper's probe says unlocked.
  const std::function<bool()> original = state().hostScreenLocked;
  state().hostScreenLocked = [] { return true; };
  EXPECT_EQ(Get("/api/computer/sharp-frame?preset=original").status, 204);
  state().hostScreenLocked = original;
  EXPECT_EQ(Get("/api/computer/sharp-frame?preset=original").status, 200);

  state().computer->SyncScreenLocked(true);
  EXPECT_EQ(Get("/api/computer/sharp-frame").status, 204);
}

TEST_F(ComputerHelper, AudioStream) {
  MediaReader s;
  ASSERT_EQ(s.Open(Port(false), "/api/computer/audio-stream?streamId=" + std::string(200, 'x'), {Cookie()}), 200);
  auto first = s.NextVAUD(false, 5s);
  ASSERT_TRUE(first);
  ASSERT_EQ(first->raw.size(), 26u);
  EXPECT_EQ(first->flags, 0x80);
  EXPECT_EQ(static_cast<uint8_t>(first->raw[4]), 1);
  EXPECT_EQ((static_cast<uint8_t>(first->raw[6]) << 8) | static_cast<uint8_t>(first->raw[7]), 24000);
  auto tone = s.NextVAUD(true, 10s);
  ASSERT_TRUE(tone);
  EXPECT_FALSE(tone->payload.empty());
  EXPECT_TRUE(state().computer->audioHub().Stats().listeners == 1);

  // Removing the device ends the stream without an end packet.
  ASSERT_TRUE(state().paired->RemoveByID(deviceID_));
  std::string rest;
  ASSERT_TRUE(s.ReadToEnd(rest, 5s));
  for (size_t at = rest.find("VAUD"); at != std::string::npos; at = rest.find("VAUD", at + 1))
    if (at + 6 <= rest.size()) { EXPECT_FALSE(static_cast<uint8_t>(rest[at + 5]) & 0x40) << "no end packet"; }
}

TEST_F(ComputerHelper, LockedScreenEndsSound) {
  MediaReader s;
  ASSERT_EQ(s.Open(Port(false), "/api/computer/audio-stream", {Cookie()}), 200);
  ASSERT_TRUE(s.NextVAUD(false, 5s));
  state().computer->SyncScreenLocked(true);
  bool ended = false;
  for (int i = 0; i < 200 && !ended; ++i) {
    auto p = s.NextVAUD(false, 5s);
    if (!p) break;
    ended = p->flags & 0x40;
  }
  EXPECT_TRUE(ended);
  EXPECT_TRUE(s.Ends(5s));

  Wire refused = Get("/api/computer/audio-stream");
  EXPECT_EQ(refused.status, 423);
  EXPECT_EQ(refused.str("code"), "screen_locked");
}

TEST_F(ComputerHelper, Clipboard) {
  Wire set = Device("/api/computer/clipboard", R"({"action":"SET","text":""})");
  ASSERT_EQ(set.status, 200) << set.body;
  EXPECT_EQ(set.str("action"), "set");
  EXPECT_EQ(Device("/api/computer/clipboard", R"({"action":"set"})").error(), "缺少剪贴板写入字段 text");
  EXPECT_EQ(Device("/api/computer/clipboard", "").error(), "剪贴板操作仅支持 get 或 set");
  EXPECT_EQ(Device("/api/computer/clipboard", R"({"action":1})").error(), "剪贴板请求参数格式无效");
  ASSERT_TRUE(Helper().Answer("clipboard.get", {.result = R"({"text":"hunter2","concealed":true})"}, 2));
  Wire agent = Admin("POST", "/api/computer/clipboard", R"({"action":"get"})");
  EXPECT_EQ(agent.status, 403);
  EXPECT_EQ(agent.str("code"), "concealed_clipboard");
  Wire person = Device("/api/computer/clipboard", R"({"action":"get"})");
  ASSERT_EQ(person.status, 200) << person.body;
  EXPECT_EQ(person.str("text"), "");
}

// The clipboard's own cap decides, not the request's body limit: a text of
// exactly the cap is written whole, also when escaping doubles its JSON; one
// byte more is the clipboard's refusal.
TEST_F(ComputerHelper, ClipboardTextUpToItsCap) {
  constexpr size_t kCap = 262144;
  const std::string escaped = [] {
    std::string t;
    while (t.size() < kCap) t += "\"\n\\\t";
    t.resize(kCap);
    return t;
  }();
  const struct {
    std::string name, text;
    int status;
    std::string error;
  } cases[] = {
      {"plain text at the cap", std::string(kCap, 'x'), 200, ""},
      {"escaped text at the cap", escaped, 200, ""},
      {"one byte past the cap", std::string(kCap + 1, 'x'), 413, "剪贴板文本超过 256 KB 上限（当前 262145 字节）"},
      {"past any clipboard text", std::string(2 * kCap, '\x01'), 413, "内容过长"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string body = jsx::Marshal(jsx::Value(jsx::Obj({{"action", "set"}, {"text", c.text}}))).value();
    Wire set = Device("/api/computer/clipboard", body);
    EXPECT_EQ(set.status, c.status) << set.body.substr(0, 200);
    if (c.status != 200) {
      EXPECT_EQ(set.error(), c.error);
      continue;
    }
    EXPECT_EQ(jsx::Num(jsx::Get(set.json(), "bytes")), static_cast<double>(kCap));
    Wire got = Device("/api/computer/clipboard", R"({"action":"get"})");
    ASSERT_EQ(got.status, 200);
    EXPECT_TRUE(got.str("text") == c.text) << "the text read back is the one written";
    EXPECT_FALSE(jsx::Truthy(jsx::Get(got.json(), "truncated")));
  }
}

}  // namespace
}  // namespace vesk::server::testing
