// From `vesk join` to every host listing the joiner: three real services at
// a tenth of the normal tick (`VESK_TEST_TICK=100`), the fake relay and the
// router that plays the relay's routing. The first is enrolled, the second
// joins through it, then the third: the time its join takes on the command
// line, and until each host's group.json lists it (10 s at most each).
//
//   build/bench/group/group_join_time [rounds]
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "timing.h"
#include "jsx/jsx.h"
#include "support/fake_relay/fake_relay.h"
#include "support/host_group.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace {

using namespace std::chrono_literals;
using namespace vesk;

// A host trusting the fake relay's test CA and taking its enrolment entry.
struct Host {
  explicit Host(e2e::FakeRelay& relay) {
    cli.SetEnv("SSL_CERT_FILE", relay.CAFile());
    cli.SetEnv("VESK_ENROLL_ENTRY_URL", relay.EnrolmentURL());
  }
  e2e::CliResult run(const std::vector<std::string>& args) {
    auto r = cli.Run(args, {.timeout = 90s});
    return r ? *r : e2e::CliResult{.err = r.error().message};
  }
  jsx::Value file(const std::string& name) {
    return jsx::Decode(testkit::ReadAll(cli.Home() + "/" + name)).value_or(jsx::Value());
  }
  std::string id() { return jsx::Str(jsx::Get(file("host-key.json"), "id")); }
  int tlsPort() { return e2e::HostGroup::TLSPort(cli); }
  bool lists(const std::string& hostId) {
    const jsx::Value doc = file("group.json");
    if (const jsx::List* l = jsx::Get(doc, "hosts").AsList())
      for (const jsx::Value& h : *l)
        if (jsx::Str(jsx::Get(h, "id")) == hostId) return true;
    return false;
  }
  std::string joinCode() {
    const jsx::Value out = jsx::Decode(run({"_pair", "join"}).out).value_or(jsx::Value());
    return jsx::Str(jsx::Get(out, "info"));
  }
  e2e::VeskCli cli;
};

int round(int n) {
  testkit::TempDir dir;
  auto relay = e2e::FakeRelay::Start(dir.Path("relay"));
  if (!relay) return std::fprintf(stderr, "fakes did not start\n"), 1;
  (void)(*relay)->ServeEnrolment();
  Host a(**relay), b(**relay), c(**relay);
  auto group = e2e::HostGroup::Make(dir.Path("router"), {&a.cli, &b.cli, &c.cli}, "100");
  if (!group) return std::fprintf(stderr, "fakes did not start\n"), 1;
  e2e::HostGroup& services = **group;  // stops every service at the end
  for (Host* h : {&a, &b, &c}) {
    if (!services.Start(h->cli, 90s)) return std::fprintf(stderr, "start failed\n"), 1;
    services.Route("r" + h->id() + "a.relay.test", h->tlsPort());
  }
  if (a.run({"relay", "enroll", "--invite", "abcd-efgh"}).code != 0) return std::fprintf(stderr, "enrol failed\n"), 1;
  std::string addr;
  const jsx::Value doc = a.file("group.json");
  if (const jsx::List* l = jsx::Get(doc, "hosts").AsList(); l && !l->empty()) addr = jsx::Str(jsx::Get(l->front(), "addr"));
  services.Route(addr + ".relay.test", a.tlsPort());
  if (auto r = b.run({"join", a.joinCode()}); r.code != 0) return std::fprintf(stderr, "join failed: %s\n", r.err.c_str()), 1;

  const std::string code = a.joinCode();
  const std::string joiner = c.id();
  const auto t0 = bench::Clock::now();
  auto joined = c.run({"join", code});
  const double cli = bench::msSince(t0);
  if (joined.code != 0) return std::fprintf(stderr, "join failed: %s\n", joined.err.c_str()), 1;
  std::string line = fmt::format("round {}: vesk join {:.0f} ms", n, cli);
  Host* hosts[] = {&a, &b, &c};
  double seen[3] = {-1, -1, -1};
  for (bool all = false; !all && bench::msSince(t0) < 10'000; std::this_thread::sleep_for(2ms)) {
    all = true;
    for (int i = 0; i < 3; ++i) {
      if (seen[i] < 0 && hosts[i]->lists(joiner)) seen[i] = bench::msSince(t0);
      all = all && seen[i] >= 0;
    }
  }
  double every = 0;
  for (int i = 0; i < 3; ++i) {
    line += seen[i] < 0 ? fmt::format(", host {} not within 10 s", i + 1)
                        : fmt::format(", host {} lists it at {:.0f} ms", i + 1, seen[i]);
    every = seen[i] < 0 || every < 0 ? -1 : std::max(every, seen[i]);
  }
  std::printf("%s; every host: %s\n", line.c_str(), every < 0 ? "not within 10 s" : fmt::format("{:.0f} ms", every).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::atoi(argv[1]) : 3;
  for (int i = 1; i <= rounds; ++i)
    if (int rc = round(i); rc != 0) return rc;
  return 0;
}
