// The data home, the user's home folder, `config.json` and the one
// time-scaling function through which user-visible delays pass.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "jsx/jsx.h"

namespace vesk::config {

// The data home: `VESK_HOME` exactly as set when it is not empty, else
// `DefaultHome`. Environment variables are read at every call.
std::string Home();

// `$XDG_DATA_HOME/vesk` when that variable is an absolute path, else
// `UserHome()/.local/share/vesk`.
std::string DefaultHome();

// True when `VESK_HOME` is set and names another folder than the default
// data home (compared after cleaning, then by file identity when both exist;
// a folder that does not exist counts as another one).
bool Isolated();

// The user's home: `HOME` trimmed when absolute (cleaned), else the account's
// home from the password database, else "/".
std::string UserHome();

// Scales `d` by `VESK_TEST_TICK`/1000 (an integer from 1 to 999) in an
// isolated home; otherwise returns `d` unchanged.
std::chrono::nanoseconds Tick(std::chrono::nanoseconds d);
// The same scaling, for the thresholds of watch rules.
std::chrono::nanoseconds Rule(std::chrono::nanoseconds d);

// Defaults of the network entries.
inline constexpr int kDefaultPort = 7720;
inline constexpr std::string_view kDefaultTLSHost = "0.0.0.0";

// The contents of `config.json`. The document is replaced as a whole, never
// changed in place, so a reader may keep the snapshot it took.
// Thread-safe: readers share the lock only while taking the pointer.
class Config {
 public:
  using Doc = std::shared_ptr<const jsx::Object>;

  // An empty document.
  Config();
  // A fixed document (null is empty); for tests and tools.
  explicit Config(jsx::ObjectPtr doc);
  Config(const Config&) = delete;
  Config& operator=(const Config&) = delete;

  // The path of `config.json` in the data home, looked up at each call.
  std::string File() const;

  // Re-reads the file; keeps the current document when the file is missing
  // or is not a JSON object.
  void Reload();

  // Reads the file afresh, applies `change` to a copy and writes it back
  // atomically (`MarshalIndent`: keys in order, two spaces, final line feed).
  // A file that exists but cannot be read or decoded is kept aside as
  // `config.json.corrupt-<ms>` before it is replaced. `change` runs under the
  // write lock and must not call back into this `Config`. On failure the
  // document and the file stay as they were.
  [[nodiscard]] Status Update(const std::function<void(jsx::Object&)>& change);

  // The current document (never null).
  Doc Snapshot() const;
  // The value of a top-level key; absent when missing.
  jsx::Value Raw(std::string_view key) const;
  // Follows a dotted path ("a.b") through objects and reads the end with
  // `jsx::Str` (absent gives "").
  std::string Get(std::string_view dottedPath) const;

  // `port` read as a number, truncated; 7720 when absent or not above 0.
  int Port() const;
  // `tlsPort` the same way; `Port() + 1` by default.
  int TLSPort() const;
  // `VESK_TLS_HOST` trimmed, else `tlsHost` trimmed, else "0.0.0.0".
  std::string TLSHost() const;

 private:
  mutable std::shared_mutex mu_;
  Doc doc_;  // guarded by mu_; never null
};

// A `Config` holding `config.json` of the data home (an empty document when
// the file is missing or unusable). Never fails.
std::unique_ptr<Config> Load();

// Reads a file as a JSON object: null when it cannot be read, does not decode
// or is not an object.
jsx::ObjectPtr ReadObjectFile(const std::string& path);

}  // namespace vesk::config
