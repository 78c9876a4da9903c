// The project's one failure type and its propagation macro.
#pragma once

#include <expected>
#include <string>
#include <string_view>
#include <utility>

#include <fmt/format.h>

namespace vesk {

// A small set of codes; the message carries the text a user sees (mostly
// Chinese, as the system writes it). Callers that map failures to HTTP use
// the code, never the message.
enum class Code {
  kUnknown,       // anything not listed below
  kInvalid,       // bad input from a caller or a file
  kNotFound,      // a file, session or route that does not exist
  kExists,        // something is already there (one listener per home, ...)
  kPermission,    // refused by the system or by a rule (read-only store, fence)
  kIO,            // a system call failed (the message names the call)
  kTimeout,       // a deadline passed
  kUnavailable,   // a service or program is not running or not installed
  kCanceled,      // stopped on request
  kTooLarge,      // a size limit was passed
  kUnsupported,   // not available on this platform or not built yet
  kNoSpace,       // a write failed for want of space (a full disk or quota)
};

struct Error {
  Code code = Code::kUnknown;
  std::string message;

  Error() = default;
  Error(Code c, std::string msg) : code(c), message(std::move(msg)) {}
  explicit Error(std::string msg) : code(Code::kUnknown), message(std::move(msg)) {}

  // `call` is the system call's name; the message reads "<call>: <strerror>".
  static Error FromErrno(std::string_view call, int err);
  // Whether `message` carries the cause `FromErrno` gives a write that failed
  // for want of space (for texts that wrapped a `Code::kNoSpace` failure).
  static bool NamesNoSpace(std::string_view message);

  const std::string& what() const { return message; }
};

template <class T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> Fail(Code code, std::string message) {
  return std::unexpected(Error(code, std::move(message)));
}
inline std::unexpected<Error> Fail(Error err) { return std::unexpected(std::move(err)); }

}  // namespace vesk

// TRY(expr): evaluates a Result/Status; on failure returns its error from the
// enclosing function, otherwise yields the value (a statement expression).
#define TRY(expr)                                                        \
  ({                                                                     \
    auto&& vesk_try_result_ = (expr);                                    \
    if (!vesk_try_result_) [[unlikely]]                                  \
      return std::unexpected(std::move(vesk_try_result_).error());       \
    std::move(vesk_try_result_).value();                                 \
  })

template <>
struct fmt::formatter<vesk::Error> : fmt::formatter<std::string_view> {
  auto format(const vesk::Error& e, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(e.message, ctx);
  }
};
