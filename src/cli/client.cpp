/*
 * Carries one request to the local service and sorts what comes back, with the argument, input and
 * reply readers that client words need around it. `call` sends, `answerOf` decodes the body and
 * `Answer::checked` separates a result from a refusal: `askContext` stops after decoding, `must`
 * goes through all three, and `mustBody` decodes only an error reply. Offline and no-session
 * errors are recognised by code and text together, so the wording of those constants is part of
 * the control flow. The calls share no changing state.
 */
#include "cli/client.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <ctime>

#include <fmt/format.h>

#include "base/strings.h"
#include "config/config.h"
#include "osutil/procgroup.h"

namespace vesk::cli {
namespace {

// Compared byte for byte with the service's 502 text in `checked` and again in `IsOffline`; with a
// different wording here such a reply would end as a plain kUnknown refusal.
constexpr std::string_view kOffline = "电脑未连接";
constexpr std::string_view kNoSession = "没有找到会话";
constexpr std::string_view kNotRunning = "服务未运行，请先运行 vesk start";

// `ListField` returns a reference, so its fallback has to outlive the call; a static object does,
// a local one would dangle.
const jsx::List& emptyList() {
  static const jsx::List empty;
  return empty;
}

// Decides whether `options` may take a following word that begins with "--". "--title --top" gives
// title the value "--top", while "--model --top" leaves model empty and "--top" is then parsed as
// a word of its own.
bool takesDashWord(std::string_view name) { return name != "agent" && name != "model" && name != "effort"; }

bool listed(std::span<const std::string_view> names, std::string_view name) {
  return std::ranges::find(names, name) != names.end();
}

}  // namespace

Deadline NoDeadline() { return localipc::After(std::chrono::hours(24 * 365 * 10)); }

Error errOffline() { return Error(Code::kUnavailable, std::string(kOffline)); }
// The code alone would not do: `call` reports a service that is not running as kUnavailable too,
// with another text.
bool IsOffline(const Error& e) { return e.code == Code::kUnavailable && e.message == kOffline; }
Error errNoSession() { return Error(Code::kNotFound, std::string(kNoSession)); }
// Only the beginning is compared, so text added behind the phrase still matches, while text put in
// front of it would not.
bool IsNoSession(const Error& e) { return e.code == Code::kNotFound && e.message.starts_with(kNoSession); }
// The offline error is ruled out first because it shares kUnavailable. Other refusals from
// `checked` carry kUnknown and so do not count as network errors.
bool IsNetError(const Error& e) {
  return !IsOffline(e) && (e.code == Code::kIO || e.code == Code::kTimeout || e.code == Code::kUnavailable);
}

Result<jsx::ObjectPtr> Answer::checked() const {
  if (ok) return reply;
  std::string msg = jsx::Str(reply->Get("error"));
  if (msg.empty()) return Fail(Code::kUnknown, fmt::format("服务返回 {}", status));
  if (status == 502 && msg == kOffline) return Fail(errOffline());
  // Service refusals carry only their text; kUnknown keeps them apart from
  // the transport's codes.
  return Fail(Code::kUnknown, std::move(msg));
}

namespace {

// A body that cannot be marshalled returns at TRY, before anything is sent.
Result<localipc::Response> call(Deadline ctx, std::string_view path, const std::optional<jsx::Value>& body) {
  localipc::Request req;
  req.target = std::string(path);
  req.headers.push_back({"Content-Type", "application/json"});
  if (body) {
    req.method = "POST";
    req.body = TRY(jsx::Marshal(*body));
  }
  auto res = localipc::Call(config::Home(), req, {.deadline = ctx});
  if (!res) {
    // This gets its own text but keeps kUnavailable, so `IsNetError` accepts it and `IsOffline`
    // does not.
    if (localipc::IsNotRunning(res.error())) return Fail(Code::kUnavailable, std::string(kNotRunning));
    return Fail(std::move(res.error()));
  }
  return res;
}

// The reply starts as an empty object and is replaced only when the body decodes to an object.
// `checked` relies on this, as it reads `error` from the reply without a null test.
Answer answerOf(const localipc::Response& res) {
  Answer a{.ok = res.status < 300, .status = res.status, .reply = jsx::NewObject()};
  auto v = jsx::Decode(res.body);
  if (v && v->AsObject()) a.reply = v->ObjectRef();
  return a;
}

}  // namespace

// A 404 or 502 is a successful Result here; the caller has to look at `ok` or call `checked`
// before using the reply.
Result<Answer> askContext(Deadline ctx, std::string_view path, const std::optional<jsx::Value>& body) {
  return answerOf(TRY(call(ctx, path, body)));
}

Result<jsx::ObjectPtr> must(std::string_view path, const std::optional<jsx::Value>& body) {
  return answerOf(TRY(call(NoDeadline(), path, body))).checked();
}

Result<std::string> mustBody(std::string_view path) {
  localipc::Response res = TRY(call(NoDeadline(), path, std::nullopt));
  // Taking `.error()` is valid only because `answerOf` draws the line at the same 300: a status
  // from there on has `ok` false, and `checked` then returns an error. Change both bounds
  // together.
  if (res.status >= 300) return Fail(answerOf(res).checked().error());
  return std::move(res.body);
}

// --- arguments ---------------------------------------------------------------------

Parsed options(Words args, std::span<const std::string_view> valueNames) {
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a.starts_with("--")) {
      std::string_view body = std::string_view(a).substr(2);
      if (size_t eq = body.find('='); eq != std::string_view::npos) {
        // An unlisted name falls through to `rest` with its "=value" still attached. The first "="
        // splits, so a value may contain further ones.
        if (listed(valueNames, body.substr(0, eq))) {
          p.opts[std::string(body.substr(0, eq))] = std::string(body.substr(eq + 1));
          continue;
        }
      } else if (listed(valueNames, body)) {
        std::string value;
        // As the last word, or before a word it may not take, the option is stored with an empty
        // value, so its presence still shows. A repeated name overwrites the earlier value.
        if (i + 1 < args.size() && (takesDashWord(body) || !args[i + 1].starts_with("--"))) {
          value = args[++i];
        }
        p.opts[std::string(body)] = std::move(value);
        continue;
      }
    }
    p.rest.push_back(a);
  }
  return p;
}

Result<Parsed> messageOptions(Words args, std::span<const std::string_view> valueNames,
                              std::span<const std::string_view> flags) {
  Parsed p;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    // This has to come before the name lookup, which would otherwise report "--" as an unknown
    // option with an empty name.
    if (a == "--") {
      p.rest.insert(p.rest.end(), args.begin() + static_cast<std::ptrdiff_t>(i) + 1, args.end());
      break;
    }
    // Flags are compared as whole words, so with the flag "--now" the word "--now=1" does not
    // match and goes on to the name lookup.
    if (listed(flags, a)) {
      p.opts[a] = "1";
      continue;
    }
    if (!a.starts_with("--")) {
      p.rest.push_back(a);
      continue;
    }
    std::string_view body = std::string_view(a).substr(2);
    size_t eq = body.find('=');
    // Without "=", `eq` is npos and `substr` gives the whole body, so one lookup serves both
    // forms.
    std::string_view name = body.substr(0, eq);
    if (!listed(valueNames, name)) {
      return Fail(Code::kInvalid,
                  fmt::format("未知选项 --{}。若消息正文以 - 开头，请在消息前加 -- 分隔", name));
    }
    std::string value;
    if (eq != std::string_view::npos) {
      value = std::string(body.substr(eq + 1));
    } else if (i + 1 < args.size() && (args[i + 1].size() < 2 || !args[i + 1].starts_with("--"))) {
      value = args[++i];
    }
    p.opts[std::string(name)] = std::move(value);
  }
  return p;
}

namespace {

// `oneLine` stops at the first line break, so that a writer that keeps its
// end open after the line is not waited for.
Result<std::string> readInput(int fd, std::size_t limit, std::chrono::milliseconds wait, bool oneLine) {
  using Clock = std::chrono::steady_clock;
  // Bounds the wait for the first byte only. The steady clock keeps a change of the system time
  // from stretching or cutting it.
  const auto end = Clock::now() + wait;
  std::string out;
  char buf[16 * 1024];
  for (;;) {
    int timeout = 1000;
    // Once `out` holds a byte the deadline is no longer looked at; the loop polls in slices of a
    // second until end of input, a line break in one-line mode, the limit or an error.
    if (out.empty()) {
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left.count() <= 0) return out;  // nothing piped in: no message
      timeout = static_cast<int>(std::min<int64_t>(left.count(), 1000));
    }
    pollfd pfd{.fd = fd, .events = POLLIN, .revents = 0};
    int n = ::poll(&pfd, 1, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Fail(Error::FromErrno("读取标准输入失败", errno));
    if (n == 0) continue;
    ssize_t got = ::read(fd, buf, sizeof buf);
    // A signal, or a non-blocking descriptor with nothing ready, has consumed no input, so the
    // loop can simply poll again.
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (got < 0) return Fail(Error::FromErrno("读取标准输入失败", errno));
    if (got == 0) return out;  // end of input
    std::string_view chunk(buf, static_cast<size_t>(got));
    const size_t nl = oneLine ? chunk.find('\n') : std::string_view::npos;
    if (nl != std::string_view::npos) chunk = chunk.substr(0, nl);
    // Tested before appending, so `out` does not grow past `limit`; exactly `limit` bytes pass.
    // The line break was cut off above and does not count: with a limit of 16, sixteen characters
    // and a break fit.
    if (out.size() + chunk.size() > limit) return Fail(Code::kTooLarge, "内容过长");
    out.append(chunk);
    // Bytes read behind the line break are dropped with the buffer, so a later read of the same
    // descriptor does not get them.
    if (nl != std::string_view::npos) return out;
  }
}

}  // namespace

Result<std::string> messageFrom(int fd, std::size_t limit, std::chrono::milliseconds wait) {
  return readInput(fd, limit, wait, false);
}

Result<std::string> lineFrom(int fd, std::size_t limit, std::chrono::milliseconds wait) {
  std::string line = TRY(readInput(fd, limit, wait, true));
  // Removes one carriage return and no blanks: " pa ss \r\n" gives " pa ss ".
  if (line.ends_with('\r')) line.pop_back();
  return line;
}

Result<std::string> message(Words words) {
  // The number of words decides, not their content: a single empty word is an empty message and
  // standard input is left alone.
  if (!words.empty()) return Join(words, " ");
  if (osutil::IsTTY(STDIN_FILENO)) return std::string();
  return messageFrom(STDIN_FILENO, kMaxMessage, kMessageWait);
}

Result<double> timeoutOf(const Options& opts, double def) {
  auto it = opts.find("timeout");
  if (it == opts.end()) return def;
  std::string_view t = TrimSpace(it->second);
  // A plus sign is a number's own; `from_chars` takes only the minus.
  if (t.starts_with('+') && !t.substr(1).starts_with('-')) t.remove_prefix(1);
  double v = 0;
  auto [ptr, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // `from_chars` stops at the first character it cannot use, so the end pointer is what rejects
  // "5s". `!(v > 0)` is also true for NaN, where `v <= 0` would not be, and infinity needs its own
  // test.
  if (t.empty() || ec != std::errc() || ptr != t.data() + t.size() || !(v > 0) || !std::isfinite(v)) {
    return Fail(Code::kInvalid, "--timeout 要写秒数");
  }
  return v;
}

std::string when(double unixMs) {
  // Rounds down instead of towards zero, so -1 ms belongs to second -1 and not to second 0.
  std::time_t secs = static_cast<std::time_t>(std::floor(unixMs / 1000));
  std::tm tm{};
  ::localtime_r(&secs, &tm);
  return fmt::format("{}/{} {:02}:{:02}", tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min);
}

// --- loose readers -----------------------------------------------------------------

namespace {

jsx::Value convert(const jsx::Value& v, bool sortKeys) {
  using K = jsx::Value::Kind;
  switch (v.kind()) {
    case K::kNumber:
    case K::kInt:
      return jsx::Value(jsx::Num(v));
    case K::kList: {
      jsx::List out;
      out.reserve(v.AsList()->size());
      for (const jsx::Value& e : *v.AsList()) out.push_back(convert(e, sortKeys));
      return out;
    }
    case K::kObject: {
      auto entries = v.AsObject()->entries();
      // Sorts a local copy by the bytes of the keys, so "B" comes before "a". The result is a new
      // object filled in that order; the input keeps its own.
      if (sortKeys) std::ranges::sort(entries, {}, [](const auto& e) -> const std::string& { return e.first; });
      auto o = jsx::NewObject();
      for (const auto& [k, e] : entries) o->Set(k, convert(e, sortKeys));
      return o;
    }
    case K::kAbsent:
    case K::kBool:
    case K::kString:
    case K::kFloat:
      return v;
  }
  return v;
}

}  // namespace

jsx::Value Loose(const jsx::Value& v) { return convert(v, false); }
jsx::Value Sorted(const jsx::Value& v) { return convert(v, true); }

std::string StrField(const jsx::Value& obj, std::string_view key) {
  const std::string* s = jsx::Get(obj, key).AsString();
  return s ? *s : std::string();
}

bool BoolField(const jsx::Value& obj, std::string_view key) {
  const bool* b = jsx::Get(obj, key).AsBool();
  return b && *b;
}

double NumField(const jsx::Value& obj, std::string_view key) {
  const jsx::Value& v = jsx::Get(obj, key);
  if (!jsx::IsNumber(v)) return 0;
  double d = jsx::Num(v);
  return std::isfinite(d) ? d : 0;
}

int64_t IntField(const jsx::Value& obj, std::string_view key) {
  double d = NumField(obj, key);
  // The bound lies below 2^63, about 9.22e18, so the cast cannot overflow. 2.0 gives 2, while 1.5
  // gives 0 and is not rounded.
  if (d != std::trunc(d) || std::fabs(d) > 9.2e18) return 0;
  return static_cast<int64_t>(d);
}

// The result refers to a list held elsewhere, not to a copy, so the reply must stay alive while it
// is used.
const jsx::List& ListField(const jsx::Value& obj, std::string_view key) {
  const jsx::List* l = jsx::Get(obj, key).AsList();
  return l ? *l : emptyList();
}

std::vector<std::string> TextList(const jsx::Value& v) {
  std::vector<std::string> out;
  if (const jsx::List* l = v.AsList()) {
    // Positions are kept: [1,"a"] becomes an empty text and "a". A value that is not a list gives
    // no elements.
    for (const jsx::Value& e : *l) out.push_back(e.AsString() ? *e.AsString() : std::string());
  }
  return out;
}

// --- text helpers ------------------------------------------------------------------

size_t Runes(std::string_view s) {
  // UTF-8 continuation bytes have the form 10xxxxxx; counting the other bytes counts the
  // characters. "会话ab" has 8 bytes and gives 4.
  return static_cast<size_t>(std::ranges::count_if(s, [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t seen = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      // The cut falls on the first byte of the character after the nth, so no sequence is split.
      // For "会话abc" and 3 that is byte 7, giving "会话a". The view points into `s`.
      if (seen == n) return s.substr(0, i);
      ++seen;
    }
  }
  return s;
}

std::string PadRight(std::string_view s, size_t width, std::string_view fill) {
  std::string out(s);
  // Each missing code point adds the whole of `fill`, so the width comes out right only for a fill
  // of one code point. Text already wider is returned uncut.
  for (size_t n = Runes(s); n < width; ++n) out += fill;
  return out;
}

bool IsIDPrefix(std::string_view s) {
  return s.size() >= 4 && std::ranges::all_of(s, [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
                  c == '-';
         });
}

std::string Join(std::span<const std::string> parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

}  // namespace vesk::cli
