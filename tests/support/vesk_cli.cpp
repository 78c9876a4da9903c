#include "support/vesk_cli.h"

#include <algorithm>
#include <filesystem>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "localipc/localipc.h"
#include "osutil/process.h"

namespace vesk::e2e {

const std::string& VeskBinary() {
  static const std::string path = VESK_BINARY;
  return path;
}

VeskCli::VeskCli() : home_(root_.Path("home")) {
  std::filesystem::create_directory(home_);
  std::filesystem::permissions(home_, std::filesystem::perms::owner_all);
  // The conversation index lives outside the data home: keep the user's own.
  SetEnv("VESK_INDEX", root_.Path("index/talk.sqlite"));
}

VeskCli::~VeskCli() = default;

void VeskCli::SetEnv(std::string key, std::string value) {
  for (auto& [k, v] : env_) {
    if (k == key) {
      v = std::move(value);
      return;
    }
  }
  env_.emplace_back(std::move(key), std::move(value));
}

Result<CliResult> VeskCli::Run(const std::vector<std::string>& args, const CliRun& opts) const {
  std::vector<std::string> env;
  for (std::string& e : osutil::Environ()) {
    // The developer's own settings stay out, and so does the session the
    // tests may run in: the service takes a client in a session for an agent.
    const bool marker = std::ranges::any_of(localipc::kSessionVars, [&](std::string_view name) {
      return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
    });
    if (!e.starts_with("VESK_") && !marker) env.push_back(std::move(e));
  }
  osutil::SetEnv(env, "VESK_HOME", home_);
  osutil::SetEnv(env, "VESK_NO_BROWSER", "1");
  for (const auto& [k, v] : env_) osutil::SetEnv(env, k, v);
  for (const auto& [k, v] : opts.env) osutil::SetEnv(env, k, v);

  osutil::Command cmd{
      .program = VeskBinary(),
      .args = args,
      .dir = opts.dir.empty() ? root_.path() : opts.dir,
      .env = std::move(env),
  };
  auto ran = osutil::Run(std::move(cmd), {.input = opts.input, .timeout = opts.timeout});
  if (!ran) return Fail(ran.error().code, fmt::format("vesk {}: {}", fmt::join(args, " "), ran.error().message));
  return CliResult{.out = std::move(ran->out),
                   .err = std::move(ran->err),
                   .code = ran->status.code,
                   .signal = ran->status.signal};
}

}  // namespace vesk::e2e
