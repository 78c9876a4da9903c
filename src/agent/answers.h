// Checks the user's answers to an agent's multiple-choice questions before a
// provider turns them into the agent's own reply.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "jsx/jsx.h"

namespace vesk::agent {

// The shape of one question.
struct QuestionSpec {
  int OptionCount = 0;
  bool MultiSelect = false;
  bool AllowOther = false;
};

// One validated answer, in question order; option indexes count from 0.
struct AnswerItem {
  int Pick = 0;
  bool HasP = false;
  std::vector<int> Picks;  // each once, in the order given
  std::string Text;
  bool HasT = false;
  bool operator==(const AnswerItem&) const = default;
};

// The clean answers, or a user-facing message (then `items` is empty).
struct Validated {
  std::vector<AnswerItem> items;
  std::string msg;
};

// `questions` is the agent's question list ("options", "multiSelect",
// "allowOther" per question); `answers` the web app's loose answer list.
Validated ValidateAnswers(const jsx::Value& questions, const jsx::Value& answers);
Validated ValidateAnswerSpecs(const std::vector<QuestionSpec>& specs, const jsx::Value& answers);

// A multiple-choice question as the web app shows it.
struct QuizOption {
  std::string Label;
  std::string Description;
};
struct QuizQuestion {
  std::string Question;
  std::string Header;
  bool MultiSelect = false;
  std::vector<QuizOption> Options;
};
// The questions as the web app reads them: "question", "header" when not
// empty, "multiSelect" when set, "options" with "label" and a "description"
// when not empty.
jsx::Value QuestionsJSON(const std::vector<QuizQuestion>& qs);

// Line feeds become spaces, control characters other than tab and carriage
// return are removed, white space is trimmed at both ends.
std::string sanitizeAnswerText(std::string_view text);

}  // namespace vesk::agent
