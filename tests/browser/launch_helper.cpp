// A process that launches the managed browser through a `Manager` and then
// waits to be killed, so a test can see what of the browser outlives it.
//
//   browser_launch_helper <data home>
// prints "ready <browser pid>" once connected.
#include <unistd.h>

#include <cstdio>

#include "browser/manager.h"
#include "browser/manager_impl.h"

int main(int argc, char** argv) {
  using namespace vesk;
  if (argc != 2) {
    std::fprintf(stderr, "usage: browser_launch_helper <data home>\n");
    return 2;
  }
  auto m = browser::Manager::New({.home = argv[1]});
  auto out = m->Connect(Ctx::Background().WithTimeout(std::chrono::seconds(60)), {});
  if (!out) {
    std::fprintf(stderr, "%s\n", out.error->message.c_str());
    return 1;
  }
  int pid = 0;
  {
    auto& in = browser::internals(*m);
    std::lock_guard lock(in.mu);
    pid = in.managedPID;
  }
  std::printf("ready %d\n", pid);
  std::fflush(stdout);
  for (;;) ::pause();
}
