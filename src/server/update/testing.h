// The service's updater against a loopback download site in tests: an
// installation folder (`app/bin/vesk` and `app/vesk.json`) so the service
// counts as installed, releases signed with the project's own release tool
// for a key of the test's, and the updater rebuilt to read them.
//
//   testing::UpdateSite site(tmp.path());
//   site.Publish("99.0.0");
//   site.Use(state());  // before `Run`
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "server/update/updater.h"
#include "support/release_site.h"
#include "testkit/testkit.h"
#include "update/release.h"
#include "update/testing.h"

namespace vesk::server::testing {

class UpdateSite {
 public:
  explicit UpdateSite(const std::string& root) : root_(root), app_(root + "/app") {
    site_ = std::move(testsupport::ReleaseSite::Start().value());
    static const update::testing::ReleaseKey made = update::testing::MakeKey();
    key_ = made;
    std::filesystem::create_directories(app_ + "/bin");
    testkit::WriteAll(app_ + "/bin/vesk", "#!/bin/sh\necho 旧的 vesk\n");
    std::filesystem::permissions(app_ + "/bin/vesk", std::filesystem::perms::owner_all);
    testkit::WriteAll(app_ + "/vesk.json", "{}");
  }

  const std::string& App() const { return app_; }
  testsupport::ReleaseSite& Site() { return *site_; }

  // Release `version` for this platform, its notes `history` (newest first;
  // one note of its own when empty): an archive of a new `bin/vesk`, the
  // file `marker` and `vesk.json`.
  void Publish(const std::string& version, std::vector<update::Note> history = {}) {
    if (history.empty()) history = {{version, "第 " + version + " 版"}};
    const std::string target = update::RunningTarget();
    const std::string name = update::FileNameFor(target, version).value();
    const std::string file = root_ + "/dl/" + name;
    std::filesystem::create_directories(root_ + "/dl");
    ASSERT_TRUE(update::testing::WriteArchive(
        file, {{.name = "bin/vesk", .content = "#!/bin/sh\necho " + version + "\n", .mode = 0755},
               {.name = "marker", .content = version},
               {.name = "vesk.json", .content = "{}"}}));
    const std::string text = update::testing::Sign(key_, target, file, history);
    ASSERT_FALSE(text.starts_with("error")) << text;
    site_->Put("/releases/" + target + "/release.jws", text);
    site_->Put("/download/" + name, testkit::ReadAll(file));
  }

  // The service's own options, reading this site as this installation with
  // this key; the restart is offered at once and busy sessions are looked at
  // every 20 ms.
  update::Options Options(UpdatePart& s) const {
    update::Options o = UpdaterOptions(s);
    o.App = app_;
    o.Site = site_->BaseURL();
    o.Keys = key_.Keys();
    o.WaitInterval = std::chrono::milliseconds(20);
    o.RestartDelay = std::chrono::milliseconds(-1);
    return o;
  }
  void Use(UpdatePart& s) const { SetUpdater(s, Options(s)); }

 private:
  std::string root_, app_;
  std::unique_ptr<testsupport::ReleaseSite> site_;
  update::testing::ReleaseKey key_;
};

}  // namespace vesk::server::testing
