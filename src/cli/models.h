// The agents of a host that can start sessions, with the `--model` and
// `--effort` values each accepts: the `models` word, the help text's hint and
// the argument check of `new` read them the same way.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "cli/client.h"
#include "cli/records.h"
#include "commands/commands.h"
#include "jsx/jsx.h"

namespace vesk::cli {

struct agentModels {
  int64_t HostSlot = 0;  // `hostSlot`, left out when 0
  std::string HostName;  // `hostName`, left out when empty
  std::string Kind, Name;
  bool CanCreate = false;
  std::string CantCreateWhy;  // left out when empty
  std::vector<commands::Option> Models;  // never hidden; `fixed` exactly when without efforts
};

// GET /api/overview of the host, or (from a service without it) the same
// members built from /api/sessions and /api/models.
[[nodiscard]] Result<jsx::ObjectPtr> modelOverview(Deadline ctx, const Host& h);
// The host's listed agents within `timeout`.
[[nodiscard]] Result<std::vector<agentModels>> modelsOfHost(const Host& h, std::chrono::milliseconds timeout);
// The agents' rows from an overview (the rules of the listing), for `h`.
[[nodiscard]] Result<std::vector<agentModels>> RowsOf(const jsx::Value& overview, const Host& h);

// What `printModels` prints.
std::string ModelsText(const std::vector<agentModels>& rows);
void printModels(const std::vector<agentModels>& rows);
// The rows as `models --json` prints them.
jsx::Value ModelsJSON(const std::vector<agentModels>& rows);

}  // namespace vesk::cli
