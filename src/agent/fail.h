// The failure record of provider operations and the few helpers every
// provider shares to build one.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

#include "jsx/jsx.h"

namespace vesk::agent {

// A failed provider operation: the HTTP status the service replies with (0
// reads as 500), the user's sentence and further members of the reply.
struct Fail {
  int Code = 0;
  std::string Msg;
  jsx::Object Extra;

  const std::string& Error() const { return Msg; }
  // `Code`, with 0 read as 500.
  int HTTPStatus() const { return Code == 0 ? 500 : Code; }
};

// An operation that answers "Fail or none": an empty optional is success.
using MaybeFail = std::optional<Fail>;
// An operation that answers a value or a Fail.
template <class T>
using Outcome = std::expected<T, Fail>;

// `Msg` of a present Fail, else the empty text.
inline std::string ErrorOf(const MaybeFail& f) { return f ? f->Msg : std::string(); }

Fail NewFail(int code, std::string msg);
template <class... Args>
Fail Failf(int code, fmt::format_string<Args...> f, Args&&... args) {
  return NewFail(code, fmt::format(f, std::forward<Args>(args)...));
}
// For `Outcome` returns: `return Unexpected(NewFail(404, "会话不存在"));`.
inline std::unexpected<Fail> Unexpected(Fail f) { return std::unexpected(std::move(f)); }

// How the service writes a Fail: the status and the JSON body. An empty
// `Extra` gives {"error": Msg}; otherwise the members of `Extra` in their
// order, then "error" set to `Msg` when `Msg` is not empty (so it wins over
// an "error" member of `Extra`).
struct ErrorReply {
  int status = 500;
  jsx::ObjectPtr body;
};
ErrorReply ReplyOf(const Fail& f);

// The text shown when a session's folder is gone; `Open` fails with it and
// code 410.
std::string MissingWorkspaceMsg(std::string_view workspace);

// Why a session with a live process may not be archived now, or empty: a
// waiting session first, then a compaction, then a running turn. A session
// without a live process may always be archived.
std::string ArchiveReason(bool live, std::string_view status, bool compacting);
// The Fail of `ArchiveReason`: 409 "会话" + reason; none when no reason.
MaybeFail ArchiveBlock(bool live, std::string_view status, bool compacting);

// Whether `id` has the form of a session id: ^[0-9A-Za-z_-]{8,64}$.
bool ValidSessionID(std::string_view id);

}  // namespace vesk::agent
