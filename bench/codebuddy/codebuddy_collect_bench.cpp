// The CodeBuddy rows of the session list: `Collect` over 500 and 1,500
// dormant sessions, each with a transcript of 40 messages ending in an error
// line, first cold and then warm (the transcript paths and last stop
// reasons remembered). Prints the median and the least time of a warm
// build. Target: a warm build of 500 sessions under 10 ms.
#include <string>

#include <fmt/format.h>

#include "acp_collect.h"
#include "codebuddy/provider.h"
#include "transcript/transcript.h"

namespace {

void run(int n) {
  vesk::bench::DormantHome home;
  home.env.Set("VESK_CODEBUDDY_BIN", home.tmp.Path("no-codebuddy").c_str());  // installed nowhere: no process
  home.env.Set("VESK_NO_LOGIN_ENV", "1");
  std::string lines;
  for (int s = 0; s < 40; ++s)
    lines += fmt::format(R"({{"type":"message","role":"{}","content":[{{"type":"text","text":"{}"}}]}})" "\n",
                         s % 2 ? "assistant" : "user", std::string(200, 'x'));
  lines += R"({"type":"error","message":"Model overloaded, try again"})" "\n";
  const std::string folder = "u/.codebuddy/projects/" + vesk::transcript::EncodeDir(home.work);
  home.Seed(n, "codebuddy", "hy4std", "high",
            [&](const std::string& id, int) { home.tmp.Write(folder + "/" + id + ".jsonl", lines); });
  vesk::codebuddy::Provider p(home.host.get());
  const std::vector<vesk::sessions::Item> items = home.host->list->All();

  const vesk::bench::CollectTimes t = vesk::bench::TimeCollect(
      [&] { return p.Collect(vesk::agent::Ctx::Background(), items).rows.size(); });
  fmt::print("{}\n", vesk::bench::Describe(n, t));
}

}  // namespace

int main() {
  run(500);
  run(1500);
  return 0;
}
