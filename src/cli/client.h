// The command-line client's one road to the service: HTTP/1.1 over the admin
// socket of the data home, the status check of its replies, the argument
// parsers every client word shares, and the loose readers that turn reply
// members into records.
//
// Every request names the placeholder host `vesk`; a path for another host of
// the group carries the prefix "/h/<slot>" and the local service forwards it.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsx/jsx.h"
#include "localipc/localipc.h"

namespace vesk::cli {

using Words = std::span<const std::string>;

// A request context: the moment the caller stops waiting.
using Deadline = localipc::Deadline;
// The context of `must`: one that never ends in practice (ten years), still
// far enough from the clock's limit that adding to it cannot overflow.
Deadline NoDeadline();

// --- the two errors callers tell apart ----------------------------------------

// "电脑未连接": a forwarded request whose host is not connected.
Error errOffline();
bool IsOffline(const Error& e);
// "没有找到会话", possibly wrapped with the query in corner brackets.
Error errNoSession();
bool IsNoSession(const Error& e);
// A failure of the way to the service rather than an answer of it (the
// socket, a hang-up, a deadline); `noteSkippedHost` calls these hosts offline.
bool IsNetError(const Error& e);

// --- requests --------------------------------------------------------------------

// What one request brought back. `reply` is never null: a body that is not a
// JSON object gives an empty object.
struct Answer {
  bool ok = false;  // status below 300
  int status = 0;
  jsx::ObjectPtr reply;

  // The reply, or the status check's error: the reply's `error` text,
  // "服务返回 %d" when it has none, `errOffline` for a 502 of exactly its text.
  [[nodiscard]] Result<jsx::ObjectPtr> checked() const;
};

// One request to the service: GET without a body, else POST of the body as
// compact JSON; `Content-Type: application/json` either way. Fails only when
// no reply arrived: "服务未运行，请先运行 vesk start" when nothing serves the
// admin socket, else the transport's own error.
[[nodiscard]] Result<Answer> askContext(Deadline ctx, std::string_view path,
                                        const std::optional<jsx::Value>& body = std::nullopt);
// askContext without an end, then the status check.
[[nodiscard]] Result<jsx::ObjectPtr> must(std::string_view path,
                                          const std::optional<jsx::Value>& body = std::nullopt);
// A GET through `must` whose reply's bytes the caller reads itself: a large
// reply then costs the client only what it reads (a reply of an error status
// fails as in `must`).
[[nodiscard]] Result<std::string> mustBody(std::string_view path);

// --- arguments -------------------------------------------------------------------

using Options = std::map<std::string, std::string, std::less<>>;

struct Parsed {
  Options opts;
  std::vector<std::string> rest;
};

// The lenient parser: "--name=value" and "--name value" for the listed
// names (the next word is taken whatever it is, except that `agent`, `model`
// and `effort` never take a word beginning "--"); everything else, in order,
// to `rest`. Never fails.
Parsed options(Words args, std::span<const std::string_view> valueNames);
// The strict parser of words whose free text is a message: "--" ends the
// options, a flag word sets its whole text ("--now") to "1", an unlisted
// "--name" fails with "未知选项 --%s。若消息正文以 - 开头，请在消息前加 -- 分隔".
[[nodiscard]] Result<Parsed> messageOptions(Words args, std::span<const std::string_view> valueNames,
                                            std::span<const std::string_view> flags);

// The words joined by blanks; without words, standard input when it is not a
// terminal. Standard input gets `kMessageWait` for its first byte (none by
// then: no message); once it has started it is read to its end, at most
// `kMaxMessage` bytes (beyond: "内容过长"). A message is never sent in part:
// input that breaks off fails.
inline constexpr std::size_t kMaxMessage = 256 * 1024;
inline constexpr std::chrono::milliseconds kMessageWait{10000};
[[nodiscard]] Result<std::string> message(Words words);
// The same on an explicit descriptor and limits (tests).
[[nodiscard]] Result<std::string> messageFrom(int fd, std::size_t limit, std::chrono::milliseconds wait);
// The first line of `fd`, without its line ending, read as `messageFrom`
// reads (the same wait for the first byte); a line over `limit` bytes fails
// with "内容过长".
[[nodiscard]] Result<std::string> lineFrom(int fd, std::size_t limit, std::chrono::milliseconds wait);

// The `timeout` option in seconds, or `def` without it; "--timeout 要写秒数"
// unless it is a number above 0.
[[nodiscard]] Result<double> timeoutOf(const Options& opts, double def);

// "%d/%d %02d:%02d" (month, day, hour, minute) in the local time zone.
std::string when(double unixMs);

// --- loose readers ---------------------------------------------------------------

// The whole reply as the service meant it: every number a double, so that it
// prints again in the shortest form.
jsx::Value Loose(const jsx::Value& v);
// The same with the members of every object in sorted order.
jsx::Value Sorted(const jsx::Value& v);

// Field readers with `decode`'s leniency: a member of another JSON type gives
// the zero value.
std::string StrField(const jsx::Value& obj, std::string_view key);
bool BoolField(const jsx::Value& obj, std::string_view key);
double NumField(const jsx::Value& obj, std::string_view key);
// A whole number (a double without a fraction), else 0.
int64_t IntField(const jsx::Value& obj, std::string_view key);
// The list member, or an empty list.
const jsx::List& ListField(const jsx::Value& obj, std::string_view key);
// A list of texts; elements of another type become empty texts.
std::vector<std::string> TextList(const jsx::Value& v);

// --- text helpers ----------------------------------------------------------------

// The number of code points of UTF-8 text.
size_t Runes(std::string_view s);
// The first `n` code points.
std::string_view FirstRunes(std::string_view s, size_t n);
// `s` padded on the right with `fill` to `width` code points.
std::string PadRight(std::string_view s, size_t width, std::string_view fill = " ");
// The identifier-prefix pattern "^[0-9A-Za-z_-]{4,}$".
bool IsIDPrefix(std::string_view s);
// The joined texts.
std::string Join(std::span<const std::string> parts, std::string_view sep);

}  // namespace vesk::cli
