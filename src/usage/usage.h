// What a session uses (model, effort, context, cost, rate-limit windows and
// the account quota) and the status-line samples that Claude Code's
// status-line command records in `statusline.json` for the service.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "jsx/jsx.h"

namespace vesk::usage {

// Use of the context window.
struct Context {
  double Used = 0;  // whole percent, 0 to 100
  double Size = 0;  // tokens
  double Tokens = 0;
  bool operator==(const Context&) const = default;
};

// One allowance window or balance.
struct Limit {
  std::string Label;  // "5h", "7d", "credits" or a provider's own
  double Used = 0;    // percent
  double Resets = 0;  // Unix ms; 0 when unknown
  std::string Unit;   // "credits" for a balance
  std::optional<double> Remaining;
  std::optional<double> Total;
  bool Unlimited = false;
  bool operator==(const Limit&) const = default;
};

struct Limits {
  std::optional<Limit> Five;
  std::optional<Limit> Seven;
  bool operator==(const Limits&) const = default;
};

// The quota of one agent account.
struct ProviderQuota {
  std::string Provider;
  std::string Name;
  std::string Plan;
  std::string Account;  // from `AccountHash`
  std::vector<Limit> Limits;
  bool operator==(const ProviderQuota&) const = default;
};

// Usage of one session: the `usage` member of a session row.
struct Usage {
  std::string Provider;
  std::string Model;
  std::string Effort;
  bool Fast = false;
  std::optional<struct Context> Context;
  double Cost = 0;
  std::optional<struct Limits> Limits;
  std::optional<ProviderQuota> Quota;
  bool operator==(const Usage&) const = default;
};

// JSON forms with the members' omission rules.
jsx::ObjectPtr ToJSON(const Context& c);
jsx::ObjectPtr ToJSON(const Limit& l);
jsx::ObjectPtr ToJSON(const Limits& l);
jsx::ObjectPtr ToJSON(const ProviderQuota& q);
jsx::ObjectPtr ToJSON(const Usage& u);

// The path of `statusline.json` in the data home.
std::string File();

// Stores the selected members of one status-line document under its
// session id in `File()`, serialised across processes by `statusline.lock`,
// whose wait ends at `lockDeadline` (3 s from now by default). A file that
// cannot be read or decoded is kept aside as `<name>.corrupt-<ms>` before
// it is replaced; when that fails it is left alone and the error returned.
[[nodiscard]] Status Record(std::string_view document, std::chrono::system_clock::time_point now,
                            std::optional<std::chrono::steady_clock::time_point> lockDeadline = {});
// The same for a given `statusline.json` path (its folder must exist).
[[nodiscard]] Status RecordIn(const std::string& file, std::string_view document,
                              std::chrono::system_clock::time_point now,
                              std::optional<std::chrono::steady_clock::time_point> lockDeadline = {});

// What the transcript says of the last assistant turn.
struct TranscriptUsage {
  std::string model;  // raw model id
  bool known = false;  // the context tokens are known
  double tokens = 0;
};
using LastUsageFn = std::function<TranscriptUsage(const std::string& transcriptPath)>;

// The in-memory samples of one `statusline.json`. Thread-safe: one mutex
// guards every table; `Sample` holds it for a whole reload.
class Samples {
 public:
  // `file` empty: `File()` at every reload. `lastUsage` empty: the
  // transcript is never consulted.
  explicit Samples(std::string file = {}, LastUsageFn lastUsage = {});
  Samples(const Samples&) = delete;
  Samples& operator=(const Samples&) = delete;

  // Reloads when the file's modification time or size changed; a file that
  // cannot be read or parsed keeps the last good state.
  void Sample();
  // A copy of the session's sample, or none.
  std::optional<Usage> Of(std::string_view session);
  // The sample completed with the model and context share of the session's
  // Claude Code transcript.
  std::optional<Usage> For(std::string_view session, const std::string& transcriptPath);
  // The model labels of the samples, oldest session first, empty ones left out.
  std::vector<std::string> ModelNames();

 private:
  std::string path() const;

  const std::string file_;
  const LastUsageFn lastUsage_;
  std::mutex mu_;
  std::map<std::string, Usage, std::less<>> samples_;        // guarded by mu_
  std::map<std::string, double, std::less<>> windows_;       // guarded by mu_
  std::map<std::string, double, std::less<>> largest_;       // guarded by mu_
  std::vector<std::string> order_;                           // guarded by mu_
  bool loaded_ = false;                                      // guarded by mu_
  int64_t mtimeNs_ = 0;                                      // guarded by mu_
  int64_t size_ = 0;                                         // guarded by mu_
};

// The process's samples of `File()`, completed from Claude Code transcripts
// by `transcript::LastUsage` unless `SetLastUsage` installed another reader.
Samples& Default();
void SetLastUsage(LastUsageFn fn);
void Sample();
std::optional<Usage> Of(std::string_view session);
std::optional<Usage> For(std::string_view session, const std::string& transcriptPath);
std::vector<std::string> ModelNames();

// Picks the freshest 5-hour and 7-day windows of the list separately; none
// when neither window is found.
std::optional<Limits> Freshest(const std::vector<std::optional<Limits>>& list);

// "a:" + 16 hex digits of SHA-256(kind, 0, identity), both trimmed and
// lower-cased; empty when either is empty.
std::string AccountHash(std::string_view kind, std::string_view identity);

}  // namespace vesk::usage
