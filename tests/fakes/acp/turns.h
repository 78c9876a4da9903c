// The turn script of the scripted ACP agents: a prompt's text says what the
// turn does (see fake_acp_script.cpp for the verbs), and an agent built on it
// may add verbs of its own and act at the end of each turn.
#pragma once

#include <functional>
#include <string>

#include "jsx/jsx.h"

namespace fakeacp {

using vesk::jsx::Value;

// Every line written goes through here, one whole line at a time.
void Send(const std::string& line);
void Reply(const std::string& id, const std::string& result);
void ReplyError(const std::string& id, int code, const std::string& message);
void Update(const std::string& sid, const std::string& updateJSON);
void Chunk(const std::string& sid, const std::string& kind, const std::string& text);
std::string Marshal(const Value& v);

// One line "<pid> <what>" in the file named by the variable (nothing when
// it is unset or empty).
void SetLogVariable(const char* name);
void LogLine(const std::string& what);

// The client answered a request of ours (`id` as raw JSON).
void Answered(const std::string& id, const Value& message);
// `session/cancel` arrived for the session.
void Cancelled(const std::string& sid);
// Waits up to 30 s for a cancel of the session; true when one came.
bool WaitCancel(const std::string& sid);

struct Turn {
  std::string id;      // the prompt's request id, raw JSON
  std::string sid;     // the session
  std::string prompt;  // the script text
  std::string said;    // what the turn's `say` steps streamed
  std::string stop = "end_turn";
  bool replied = false;  // a verb answered the prompt itself
};

struct TurnHooks {
  // Handles a verb the script does not know; false leaves it ignored.
  std::function<bool(Turn&, const std::string& verb, const std::string& arg)> verb;
  // Runs once the steps are done, before the reply (not after `err`).
  std::function<void(Turn&)> end;
};

// Plays the prompt's script and answers the prompt.
void RunTurn(std::string id, std::string sid, Value params, TurnHooks hooks = {});

}  // namespace fakeacp
