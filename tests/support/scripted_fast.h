// A scripted fast model for the browser's goal runs: each turn answers the
// next script's lines in order, with a pause before every line but the
// first, stops handing lines over once the loop answers false (the turn
// still runs to its end) and ends early, with an error, when its context
// does. A turn past the scripts answers one line that is no action.
//
//   auto b = std::make_shared<testsupport::ScriptedFastBackend>();
//   b->turns = {{"click 3", "done 已提交"}};
//   manager->SetFastBackend(b);
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "browser/fastloop.h"

namespace vesk::testsupport {

class ScriptedFastBackend final : public browser::FastBackend {
 public:
  browser::FastModelState state{.Enabled = true, .Ready = true, .Agent = "claude", .Model = "haiku", .Effort = "low"};
  std::vector<std::vector<std::string>> turns;
  std::chrono::milliseconds pause{0};
  std::vector<std::string> prompts;  // every turn's, in order
  // Around each line `line` of turn `turn`: before it is handed over, and after.
  std::function<void(size_t turn, size_t line)> beforeLine, afterLine;

  browser::FastModelState Resolve(const browser::Ctx&) override { return state; }
  Result<std::string> StreamTurn(const browser::Ctx& ctx, const LineFn& onLine,
                                 const browser::FastTurnRequest& req) override {
    prompts.push_back(req.Prompt);
    const size_t t = prompts.size() - 1;
    const std::vector<std::string> lines = t < turns.size() ? turns[t] : std::vector<std::string>{"我不知道"};
    std::string reply;
    bool listening = true;
    for (size_t i = 0; i < lines.size(); ++i) {
      if (i > 0 && pause.count() > 0 && !ctx.Sleep(pause)) return Fail(Code::kCanceled, "turn canceled");
      if (ctx.Done()) return Fail(Code::kCanceled, "turn canceled");
      if (beforeLine) beforeLine(t, i);
      reply += lines[i] + "\n";
      if (listening) listening = onLine(lines[i]);
      if (afterLine) afterLine(t, i);
    }
    return reply;
  }
};

}  // namespace vesk::testsupport
