#include "migrate/migrate.h"

#include <sys/stat.h>

#include <cmath>
#include <cstdint>
#include <optional>

#include <fmt/format.h>

#include "config/config.h"
#include "config/files.h"
#include "jsx/jsx.h"

namespace vesk::migrate {
namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// The recorded step of format.json's text: its integer `step`; none when
// the text is no such object. A step below 0 counts as 0, so the walk never
// reads before the table.
std::optional<int64_t> stepOf(std::string_view text) {
  auto doc = jsx::Decode(text);
  if (!doc || !doc->AsObject()) return std::nullopt;
  const jsx::Value& v = jsx::Get(*doc, "step");
  if (!jsx::IsInteger(v)) return std::nullopt;
  const double n = jsx::Num(v);
  if (!(n > 0)) return 0;
  return n >= 1e15 ? int64_t{1} << 50 : static_cast<int64_t>(n);
}

}  // namespace

std::span<const Step> Steps() {
  // The conversions of these versions have been retired; their places stay.
  static const std::vector<Step> kSteps = {
      {.Name = "0.4.0 的数据转换"}, {.Name = "0.5.0 的数据转换"},   {.Name = "0.6.0 的数据转换"},
      {.Name = "0.7.0 的数据转换"}, {.Name = "0.8.0 的数据转换"},   {.Name = "0.8.0 的第二项数据转换"},
      {.Name = "0.9.0 的数据转换"}, {.Name = "0.9.1 的数据转换"},
  };
  return kSteps;
}

void Run(const LogFn& log) { RunIn(config::Home(), Steps(), log); }

void RunIn(const std::string& home, std::span<const Step> steps, const LogFn& log) {
  auto say = [&](std::string_view line) {
    if (log) log(line);
  };
  const std::string file = home + "/format.json";
  int64_t step = 0;
  auto text = config::ReadFile(file);
  const bool formatRead = text.has_value();
  // A file that does not decode counts as step 0 and is kept aside before
  // it is first replaced.
  bool damaged = false;
  if (formatRead) {
    const std::optional<int64_t> read = stepOf(*text);
    step = read.value_or(0);
    damaged = !read;
  }
  const bool hadSessions = exists(home + "/sessions.json");

  // Records how far the walk got; false when it cannot.
  int64_t recorded = step;
  auto record = [&] {
    if (step == recorded) return true;
    (void)config::MakeDirs(home);
    if (damaged) {
      if (auto aside = config::KeepAside(file); !aside) {
        say("记不下数据转换做到了哪一步：" + aside.error().message);
        return false;
      }
      damaged = false;
    }
    if (Status st = config::WriteFile(file, fmt::format(R"({{"step":{}}})", step)); !st) {
      say("记不下数据转换做到了哪一步：" + st.error().message);
      return false;
    }
    recorded = step;
    return true;
  };
  while (step < static_cast<int64_t>(steps.size())) {
    const Step& s = steps[static_cast<size_t>(step)];
    const bool hasConfig = exists(home + "/config.json");
    const bool hasAction = s.ConvertWithLog || s.Convert;
    if (hasAction && (hasConfig || (s.WithoutConfig && (formatRead || hadSessions)))) {
      // What the steps before it skipped is recorded first.
      if (!record()) return;
      Status done = s.ConvertWithLog ? s.ConvertWithLog(home, log ? log : LogFn([](std::string_view) {}))
                                     : s.Convert(home);
      if (!done) {
        say(fmt::format("数据转换第 {} 步（{}）没做完，下次启动再做：{}", step + 1, s.Name, done.error().message));
        return;
      }
      say(fmt::format("数据转换第 {} 步：{}", step + 1, s.Name));
      ++step;
      // A step that converted is recorded at once: it never runs twice.
      if (!record()) return;
      continue;
    }
    ++step;
  }
  // Steps with nothing to do are recorded once, at the end.
  (void)record();
}

}  // namespace vesk::migrate
