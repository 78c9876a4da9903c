/*
 * Turns loose JSON answers to multiple-choice questions into typed items, or into one message for
 * the user at the first problem found. ValidateAnswers reduces the JSON questions to specs and
 * passes them to ValidateAnswerSpecs, which can also be called directly with specs built
 * elsewhere. Answers belong to questions by position, so both lists must have the same length. A
 * failure discards the items already checked. In the other direction, QuestionsJSON writes
 * questions out as JSON. No state is kept between calls.
 */
#include "agent/answers.h"

#include <algorithm>
#include <cmath>

#include <fmt/format.h>

namespace vesk::agent {
namespace {

constexpr size_t kMaxAnswerUnits = 2000;
// Applies only to questions read from JSON; ValidateAnswerSpecs sets no upper limit.
constexpr size_t kMaxOptions = 8;

// An integer option index in [0, count), or -1.
int optionValue(const jsx::Value& v, int count) {
  if (!jsx::IsNumber(v)) return -1;
  double d = jsx::Num(v);
  // All these tests must precede the cast, as converting a double that does not fit an int is
  // undefined. With three options 1.0 gives 1, while 1.5, -1 and 3 give -1.
  if (!std::isfinite(d) || d != std::floor(d) || d < 0 || d >= count) return -1;
  return static_cast<int>(d);
}

// The cleaned typed answer when it is 1 to 2000 UTF-16 units long.
bool typedAnswer(const std::string& raw, std::string* out) {
  *out = sanitizeAnswerText(raw);
  size_t units = jsx::Len(*out);
  return units >= 1 && units <= kMaxAnswerUnits;
}

Validated fail(std::string msg) { return Validated{{}, std::move(msg)}; }

}  // namespace

std::string sanitizeAnswerText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Working byte by byte keeps UTF-8 intact, since the bytes of longer characters are all 0x80 or
  // above and match none of the removed ranges.
  for (char ch : text) {
    unsigned char c = static_cast<unsigned char>(ch);
    if (c == '\n') {
      out.push_back(' ');
    } else if (c <= 0x08 || c == 0x0b || c == 0x0c || (c >= 0x0e && c <= 0x1f) || c == 0x7f) {
      continue;
    } else {
      out.push_back(ch);
    }
  }
  return std::string(jsx::Trim(out));
}

Validated ValidateAnswers(const jsx::Value& questions, const jsx::Value& answers) {
  const jsx::List* list = questions.AsList();
  // Questions are checked before answers, so a bad question is reported even if the answers are no
  // list at all.
  if (list == nullptr || list->empty()) return fail("每道题都要回答");
  std::vector<QuestionSpec> specs;
  specs.reserve(list->size());
  for (const jsx::Value& q : *list) {
    const jsx::List* options = jsx::Get(q, "options").AsList();
    if (options == nullptr || options->empty() || options->size() > kMaxOptions) {
      return fail("题目的选项数目不支持");
    }
    const jsx::Value& other = jsx::Get(q, "allowOther");
    // A question that does not mention allowOther accepts a typed answer.
    specs.push_back(QuestionSpec{.OptionCount = static_cast<int>(options->size()),
                                 .MultiSelect = jsx::Truthy(jsx::Get(q, "multiSelect")),
                                 .AllowOther = other.IsAbsent() ? true : jsx::Truthy(other)});
  }
  return ValidateAnswerSpecs(specs, answers);
}

Validated ValidateAnswerSpecs(const std::vector<QuestionSpec>& specs, const jsx::Value& answers) {
  const jsx::List* list = answers.AsList();
  if (list == nullptr || specs.empty() || list->size() != specs.size()) return fail("每道题都要回答");
  Validated out;
  out.items.reserve(specs.size());
  for (size_t i = 0; i < specs.size(); ++i) {
    // Messages count questions from 1.
    const int n = static_cast<int>(i) + 1;
    const QuestionSpec& spec = specs[i];
    const jsx::Value& ans = (*list)[i];
    if (spec.OptionCount < 1) return fail("题目的选项数目不支持");
    AnswerItem item;
    const std::string* text = jsx::Get(ans, "text").AsString();
    if (spec.MultiSelect) {
      // Where typed answers are not allowed the text is ignored, and the picks alone must answer
      // the question.
      if (text != nullptr && spec.AllowOther) {
        // A blank or overlong text fails the question even if its picks are valid.
        if (!typedAnswer(*text, &item.Text)) return fail(fmt::format("第 {} 题的回答不能为空，最多 2000 字", n));
        item.HasT = true;
      }
      const jsx::List* picks = jsx::Get(ans, "picks").AsList();
      if (picks != nullptr && !picks->empty()) {
        for (const jsx::Value& p : *picks) {
          int v = optionValue(p, spec.OptionCount);
          if (v < 0) return fail(fmt::format("第 {} 题至少选一项", n));
          // Repeats are dropped and the order kept: [2,0,2] becomes 2, 0. A single bad index
          // rejects the whole answer.
          if (std::find(item.Picks.begin(), item.Picks.end(), v) == item.Picks.end()) item.Picks.push_back(v);
        }
      }
      if (item.Picks.empty() && !item.HasT) return fail(fmt::format("第 {} 题至少选一项", n));
    } else if (text != nullptr) {
      // Typed text wins: the pick is not even read, and HasP stays false.
      if (!typedAnswer(*text, &item.Text)) return fail(fmt::format("第 {} 题的回答不能为空，最多 2000 字", n));
      item.HasT = true;
    } else {
      int v = optionValue(jsx::Get(ans, "pick"), spec.OptionCount);
      if (v < 0) return fail(fmt::format("第 {} 题没有选择", n));
      item.Pick = v;
      item.HasP = true;
    }
    out.items.push_back(std::move(item));
  }
  return out;
}

jsx::Value QuestionsJSON(const std::vector<QuizQuestion>& qs) {
  jsx::List list;
  for (const QuizQuestion& q : qs) {
    auto o = jsx::NewObject();
    o->Set("question", q.Question);
    if (!q.Header.empty()) o->Set("header", q.Header);
    if (q.MultiSelect) o->Set("multiSelect", true);
    jsx::List opts;
    for (const QuizOption& op : q.Options) {
      auto oo = jsx::Obj({{"label", op.Label}});
      if (!op.Description.empty()) oo->Set("description", op.Description);
      opts.emplace_back(oo);
    }
    o->Set("options", std::move(opts));
    list.emplace_back(o);
  }
  return list;
}

}  // namespace vesk::agent
