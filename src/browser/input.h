// A viewer's input on the managed browser's page: one event as the viewer
// sends it, and what a batch of them answers.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"
#include "jsx/jsx.h"

namespace vesk::browser {

// One viewer event. Coordinates are CSS pixels of the page, or fractions
// of the visible viewport when `Normalized`.
struct InputEvent {
  std::string Kind;
  double X = 0;
  double Y = 0;
  bool Normalized = false;
  int TouchID = 0;  // 0 or below: 1
  std::string Button;
  int Buttons = 0;  // 1 left, 2 right, 4 middle
  int ClickCount = 0;
  double DeltaX = 0;
  double DeltaY = 0;
  int Modifiers = 0;  // Alt 1, Ctrl 2, Meta 4, Shift 8
  std::string Key;
  std::string Code;
  int KeyCode = 0;
  std::string Text;
  bool Sensitive = false;  // a secret being filled in: never logged, never echoed
  double TimeMS = 0;       // the viewer's own clock
  std::optional<bool> ProbeFocus;
};

// Members of the wrong kind fail; missing ones stay zero.
[[nodiscard]] Result<InputEvent> InputEventFromJSON(const jsx::Value& v);

struct InputResult {
  bool HasEditable = false;  // a focus probe ran and answered
  bool Editable = false;
};

}  // namespace vesk::browser
