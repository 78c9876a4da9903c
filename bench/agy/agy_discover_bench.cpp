// Discovery for the import list: `Discover` over 500 sessions in the
// desktop app's home and 500 in a T3 Code home whose statev2.sqlite names
// every one of them (query A, with projects), each session with a
// transcript of 40 steps (its first a prompt with a working folder) and an
// annotation. Prints the median and the least time of 11 runs and of the
// import check of one session (`PrepareImport`), which runs the same walk.
#include <sqlite3.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agy/discover.h"
#include "agy/import.h"
#include "testkit/testkit.h"

#include "timing.h"

namespace {

using vesk::bench::Clock;
using vesk::bench::median;
using vesk::bench::msSince;
namespace fs = std::filesystem;

std::string uuidOf(int i) { return fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i); }

void run(int perHome) {
  vesk::testkit::TempDir tmp;
  vesk::testkit::ScopedEnv env;
  env.Set("HOME", tmp.Path("u").c_str());
  env.Set("VESK_HOME", tmp.Path("vesk").c_str());
  env.Set("VESK_AGY_DESKTOP_HOME", tmp.Path("desktop").c_str());
  env.Set("VESK_T3_HOME", tmp.Path("t3").c_str());
  const std::string work = tmp.Path("u/code/demo/app");
  fs::create_directories(work);
  const std::string t3home = "t3/userdata/providers/antigravity/acct/antigravity-cli";
  std::string rows;
  for (int h = 0; h < 2; ++h) {
    const std::string home = h == 0 ? "desktop" : t3home;
    for (int i = 0; i < perHome; ++i) {
      const std::string id = uuidOf(h * perHome + i);
      std::string steps = fmt::format(R"({{"type":"USER_INPUT","content":"<USER_REQUEST>\n任务 {}\n</USER_REQUEST>\nCommand Working Directory: {}"}})" "\n", i, work);
      for (int s = 1; s < 40; ++s)
        steps += fmt::format(R"({{"step_index":{},"type":"PLANNER_RESPONSE","status":"DONE","content":"{}"}})" "\n", s,
                             std::string(200, 'x'));
      tmp.Write(home + "/brain/" + id + "/.system_generated/logs/transcript_full.jsonl", steps);
      tmp.Write(home + "/annotations/" + id + ".pbtxt", "title: \"会话 " + std::to_string(i) + "\"\n");
      if (h == 1)
        rows += fmt::format("INSERT INTO orchestration_v2_projection_provider_threads VALUES('t{0}','{1}','','agy','','');"
                            "INSERT INTO orchestration_v2_projection_threads VALUES('t{0}','T3 {0}','','','{{}}','p1');",
                            i, id);
    }
  }
  sqlite3* db = nullptr;
  sqlite3_open(tmp.Path("t3/userdata/statev2.sqlite").c_str(), &db);
  const std::string sql =
      "BEGIN;"
      "CREATE TABLE orchestration_v2_projection_provider_threads(thread_id, provider_thread_id, provider_session_id, "
      "provider, owner_node_id, payload_json);"
      "CREATE TABLE orchestration_v2_projection_threads(thread_id, title, archived_at, deleted_at, payload_json, "
      "project_id);"
      "CREATE TABLE projection_projects(project_id, workspace_root, title);"
      "INSERT INTO projection_projects VALUES('p1','" + work + "','Demo');" + rows + "COMMIT;";
  sqlite3_exec(db, sql.c_str(), nullptr, nullptr, nullptr);
  sqlite3_close(db);

  std::vector<double> times, checks;
  size_t found = 0;
  for (int k = 0; k < 11; ++k) {
    auto t = Clock::now();
    auto r = vesk::agy::Discover(vesk::agent::Ctx::Background());
    times.push_back(msSince(t));
    found = r ? r->size() : 0;
    t = Clock::now();
    (void)vesk::agy::PrepareImport(vesk::agent::Ctx::Background(), uuidOf(perHome + 7));
    checks.push_back(msSince(t));
  }
  fmt::print("{:5} sessions found of {}: Discover median {:7.2f} ms (least {:7.2f} ms), import check median "
             "{:7.2f} ms\n",
             found, 2 * perHome, median(times), *std::min_element(times.begin(), times.end()), median(checks));
}

}  // namespace

int main() {
  run(250);
  run(500);
  return 0;
}
