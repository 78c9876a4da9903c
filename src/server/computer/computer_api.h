// The desktop-control endpoints: status, agents' actions over the admin
// socket, a person's remote input, confirmations, the policy, the stop and
// resume, permissions, the virtual display, the event stream, the video and
// sound streams, still frames and the clipboard; and the manager's wiring.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "jsx/jsx.h"
#include "server/core/routes.h"

namespace vesk::server {

struct ComputerPart;
struct InputBatch;

// `newComputerManager`: the manager of the data home with the service's
// title resolver and change signal; it also becomes the input area's
// computer and the overview's two members.
void NewComputerManager(ComputerPart& s, const std::string& home);
// Stops the viewers' writers, then desktop control (the stop sequence).
void ShutdownComputer(ComputerPart& s);

// How long an agent's action may take, by its (trimmed, lower-cased) word.
std::chrono::milliseconds ActDeadline(const jsx::Object& body);
// `virtualDisplayEncodeCap`: the encoder's longest edge for a display
// configuration.
int VirtualDisplayEncodeCap(const Request& r, const jsx::Object& body);
// `replyComputerClipboardError`'s status for a helper error code.
int ClipboardErrorStatus(std::string_view code);

// `sendComputerInput`: one batch of a person's input, through the input
// check, carried out by the manager.
[[nodiscard]] Status SendComputerInput(ComputerPart& s, const agent::Ctx& ctx, ReqCtx& c, const InputBatch& b);

void InstallComputerRoutes(Routes& r);
// The fast model's settings and test, and the doctor.
void InstallFastModelRoutes(Routes& r);

}  // namespace vesk::server
