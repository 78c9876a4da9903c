// The person's keyboard focus while the managed browser launches, with
// Debian's chromium windowed on an Xvfb screen that openbox manages: a
// window of another program that was in front keeps the focus or gets it
// back, and the person's own Chromium window in front is left alone.
#include <unistd.h>
#include <xcb/xcb.h>

#include <cstring>
#include <thread>

#include <gtest/gtest.h>

#include "browser/focus.h"
#include "browser/manager.h"
#include "osutil/procgroup.h"
#include "support/xvfb.h"
#include "testkit/testkit.h"

namespace vesk::browser {
namespace {

using namespace std::chrono_literals;

Ctx within(std::chrono::seconds d = 30s) { return vesk::Ctx::Background().WithTimeout(d); }

template <class F>
bool eventually(F done, std::chrono::milliseconds limit = 10s) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() >= until) return false;
    std::this_thread::sleep_for(20ms);
  }
  return true;
}

// The test's own X client: the person's window, and what the window
// manager says is in front.
class XClient {
 public:
  XClient() : c_(xcb_connect(nullptr, nullptr)) {
    if (xcb_connection_has_error(c_)) return;
    root_ = xcb_setup_roots_iterator(xcb_get_setup(c_)).data->root;
    activeAtom_ = atom("_NET_ACTIVE_WINDOW");
    pidAtom_ = atom("_NET_WM_PID");
  }
  ~XClient() { xcb_disconnect(c_); }
  bool ok() const { return !xcb_connection_has_error(c_); }

  // A mapped top-level window of this process with `wmClass` ("instance\0Class\0").
  uint32_t window(std::string_view wmClass) {
    const xcb_window_t w = xcb_generate_id(c_);
    const xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c_)).data;
    xcb_create_window(c_, XCB_COPY_FROM_PARENT, w, root_, 100, 100, 400, 300, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      s->root_visual, 0, nullptr);
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
                        static_cast<uint32_t>(wmClass.size()), wmClass.data());
    const uint32_t pid = static_cast<uint32_t>(::getpid());
    xcb_change_property(c_, XCB_PROP_MODE_REPLACE, w, pidAtom_, XCB_ATOM_CARDINAL, 32, 1, &pid);
    xcb_map_window(c_, w);
    xcb_flush(c_);
    return w;
  }
  // Asks the window manager to put `w` in front, as a click would.
  void activate(uint32_t w) {
    xcb_client_message_event_t ev{};
    ev.response_type = XCB_CLIENT_MESSAGE;
    ev.format = 32;
    ev.window = w;
    ev.type = activeAtom_;
    ev.data.data32[0] = 2;
    xcb_send_event(c_, 0, root_, XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
                   reinterpret_cast<const char*>(&ev));
    xcb_flush(c_);
  }
  uint32_t active() {
    xcb_get_property_reply_t* r =
        xcb_get_property_reply(c_, xcb_get_property(c_, 0, root_, activeAtom_, XCB_ATOM_WINDOW, 0, 1), nullptr);
    if (r == nullptr) return 0;
    uint32_t w = 0;
    if (r->format == 32 && xcb_get_property_value_length(r) >= 4) {
      std::memcpy(&w, xcb_get_property_value(r), 4);
    }
    std::free(r);
    return w;
  }
  // Whether a window manager runs (it names itself on the root).
  bool managed() {
    xcb_get_property_reply_t* r = xcb_get_property_reply(
        c_, xcb_get_property(c_, 0, root_, atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW, 0, 1), nullptr);
    const bool has = r != nullptr && xcb_get_property_value_length(r) >= 4;
    std::free(r);
    return has;
  }

 private:
  xcb_atom_t atom(const char* name) {
    xcb_intern_atom_reply_t* r =
        xcb_intern_atom_reply(c_, xcb_intern_atom(c_, 0, static_cast<uint16_t>(std::strlen(name)), name), nullptr);
    const xcb_atom_t a = r ? r->atom : XCB_NONE;
    std::free(r);
    return a;
  }

  xcb_connection_t* c_;
  xcb_window_t root_ = 0;
  xcb_atom_t activeAtom_ = 0, pidAtom_ = 0;
};

class FocusChromium : public ::testing::Test {
 protected:
  void SetUp() override {
    env.Set("VESK_CHROME_BIN", VESK_CHROMIUM_TEST_SH);
    env.Set("VESK_BROWSER_CDP_WS", nullptr);
    env.Set("VESK_BROWSER_HEADLESS", nullptr);
    env.Set("WAYLAND_DISPLAY", nullptr);
    env.Set("XDG_SESSION_TYPE", nullptr);
    auto started = testsupport::Xvfb::Start("1920x1080x24");
    ASSERT_TRUE(started) << started.error().message;
    x = std::move(*started);
    env.Set("DISPLAY", x->Display().c_str());
    osutil::Command wm{.program = "openbox", .args = {"--sm-disable"}};
    wm.dieWithParent = true;
    auto ob = osutil::StartProcGroup(std::move(wm));
    ASSERT_TRUE(ob) << ob.error().message;
    openbox = std::move(*ob);
    client = std::make_unique<XClient>();
    ASSERT_TRUE(client->ok());
    ASSERT_TRUE(eventually([&] { return client->managed(); }));
  }
  void TearDown() override {
    if (m) m->Close();
    client.reset();
    if (openbox) {
      (void)openbox->Terminate(0s);
      openbox->WaitFor(5s);
    }
  }
  // A window of the person's, in front.
  uint32_t inFront(std::string_view wmClass) {
    const uint32_t w = client->window(wmClass);
    EXPECT_TRUE(eventually([&] {
      client->activate(w);
      return client->active() == w;
    }));
    return w;
  }
  void launch() {
    m = Manager::New({.home = home.path()});
    auto out = m->Connect(within(), {.mode = "managed"});
    ASSERT_TRUE(out) << (out.error ? out.error->message : "");
  }

  testkit::TempDir home;
  testkit::ScopedEnv env;
  std::unique_ptr<testsupport::Xvfb> x;
  std::unique_ptr<osutil::ProcGroup> openbox;
  std::unique_ptr<XClient> client;
  std::shared_ptr<Manager> m;
};

TEST_F(FocusChromium, AnotherProgramsWindowKeepsOrGetsBackTheFocus) {
  const uint32_t editor = inFront(std::string_view("editor\0Editor\0", 14));
  ASSERT_NO_FATAL_FAILURE(launch());
  EXPECT_TRUE(eventually([&] { return client->active() == editor; })) << "in front: " << client->active();

  // Tabs opened and closed later leave it in front too.
  auto tab = m->NewTabWithOptions(within(), "about:blank", false);
  ASSERT_FALSE(tab.error) << tab.error->message;
  EXPECT_TRUE(eventually([&] { return client->active() == editor; })) << "in front: " << client->active();
}

// The person's own Chromium window in front: the browser that comes up
// there is their choice, and nothing gives the focus back.
TEST_F(FocusChromium, APersonsChromiumWindowInFrontIsNoUserWindow) {
  const uint32_t own = inFront(std::string_view("chromium\0Chromium\0", 18));
  auto fg = focus::CaptureForeground();
  ASSERT_TRUE(fg);
  EXPECT_EQ(fg->window, own);
  EXPECT_TRUE(fg->chromeLike);
  EXPECT_FALSE(focus::CaptureUserWindow());
}

}  // namespace
}  // namespace vesk::browser
