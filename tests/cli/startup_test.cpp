// What a client word loads: OpenSSL and libssh2 are opened only by the code
// that signs, verifies or speaks TLS or SSH (libarchive only by an agent's
// install, SQLite, zlib and the picture codecs only by the service's index,
// compressed replies and smaller pictures; libnice, GLib, usrsctp and
// libsrtp2 only by the peer channel, ICU only by a profile's case folding),
// so neither the words that never ask the service nor a listing of a running
// service's sessions load them.
// A call into one of them that src/lazyload/symbols.txt lacks would bring the
// library back into every start; this names it.
// An idle service, too, has OpenSSL closed: it reads its host keys at start
// but makes the library's objects of them on first use.
#include <fmt/format.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "jsx/jsx.h"
#include "support/e2e_util.h"
#include "support/vesk_cli.h"
#include "testkit/testkit.h"

namespace vesk {
namespace {

TEST(Startup, ClientWordsLoadNeitherOpenSSLNorLibssh2) {
#ifdef VESK_SHARED_BUILD
  GTEST_SKIP() << "the component libraries of this build link them";
#endif
  e2e::VeskCli cli;
  e2e::UseFreePorts(cli.Home());
  e2e::UseOwnRuntimeDir(cli);
  std::string list = "{";
  for (int i = 0; i < 20; ++i) {
    list += fmt::format("{}\"{:08x}-0000-4000-8000-000000000000\": {{\"title\": \"会话 {}\", \"workspace\": "
                        "\"/work/p\", \"agent\": \"claude\", \"added\": {}}}",
                        i ? ", " : "", i, i, 1700000000000 + i);
  }
  testkit::WriteAll(cli.Home() + "/sessions.json", list + "}\n");
  auto start = cli.Run({"start"});
  ASSERT_TRUE(start) << start.error().message;
  ASSERT_EQ(start->code, 0) << start->out << start->err;

  const std::vector<std::vector<std::string>> words = {
      {"help"}, {"status"}, {"sessions", "--json"}, {"sessions"}, {"devices"}, {"hook"}, {"computer", "status"}, {"browser", "profiles"}};
  for (const auto& w : words) {
    SCOPED_TRACE(testing::PrintToString(w));
    auto r = cli.Run(w, {.env = {{"LD_DEBUG", "files"}}});
    ASSERT_TRUE(r) << r.error().message;
    // The loader's report: every file it maps, at start or opened later.
    ASSERT_NE(r->err.find("file="), std::string::npos) << "no loader report";
    for (const char* lib : {"libcrypto.so", "libssl.so", "libssh2.so", "libarchive.so", "libsqlite3.so", "libz.so",
                            "libpng16.so", "libjpeg.so", "libwebp.so", "libnice.so", "libglib-2.0.so", "libusrsctp.so",
                            "libsrtp2.so", "libicuuc.so"}) {
      EXPECT_EQ(r->err.find(lib), std::string::npos) << lib << " loaded";
    }
    if (w.size() == 2 && w[1] == "--json") {
      auto rows = jsx::Decode(r->out);
      ASSERT_TRUE(rows && rows->AsList()) << r->out;
      EXPECT_EQ(rows->AsList()->size(), 20u);
    }
  }
  auto stop = cli.Run({"stop"});
  ASSERT_TRUE(stop) << stop.error().message;
  EXPECT_EQ(stop->code, 0) << stop->out << stop->err;
}

// The status line of a GET of / on the loopback entry, "" without one.
std::string statusOfRoot(int port) {
  const int fd = testkit::ConnectLoopback(port);
  if (fd < 0) return "";
  const std::string get = fmt::format("GET / HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nConnection: close\r\n\r\n", port);
  std::string got;
  if (::send(fd, get.data(), get.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(get.size())) {
    char buf[4096];
    for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return got.substr(0, got.find("\r\n"));
}

TEST(Startup, IdleServiceServingTheAppLoadsNoOpenSSL) {
#ifdef VESK_SHARED_BUILD
  GTEST_SKIP() << "the component libraries of this build link them";
#endif
  e2e::VeskCli cli;
  const int port = e2e::UseFreePorts(cli.Home());
  e2e::UseOwnRuntimeDir(cli);
  // The first start makes the keys; the second reads them, as every later
  // start does.
  for (int round = 0; round < 2; ++round) {
    SCOPED_TRACE(round);
    auto start = cli.Run({"start"});
    ASSERT_TRUE(start) << start.error().message;
    ASSERT_EQ(start->code, 0) << start->out << start->err;
    EXPECT_EQ(statusOfRoot(port), "HTTP/1.1 200 OK");
    const std::string pid = testkit::ReadAll(cli.Home() + "/server.pid");
    const std::string maps = testkit::ReadAll(fmt::format("/proc/{}/maps", std::stoi(pid)));
    ASSERT_NE(maps.find("vesk"), std::string::npos) << "no maps of the service";
    if (round == 1) {
      EXPECT_EQ(maps.find("libcrypto.so"), std::string::npos) << "libcrypto loaded";
      EXPECT_EQ(maps.find("libssl.so"), std::string::npos) << "libssl loaded";
    }
    auto stop = cli.Run({"stop"});
    ASSERT_TRUE(stop) << stop.error().message;
    EXPECT_EQ(stop->code, 0) << stop->out << stop->err;
  }
}

}  // namespace
}  // namespace vesk
