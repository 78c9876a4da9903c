// What one event stream remembers of its client so that a client of
// protocol 2 gets small events: overview patches that turn the last frame it
// received into the new one, and live-text deltas that extend what it shows.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/caps.h"
#include "base/error.h"

namespace vesk::server {

// `proto`: the query value trimmed and read as a decimal integer; anything
// that is not above 0 is 1.
int SSEProtoVersion(std::string_view value);

// A frame split into raw JSON texts.
struct ParsedOverview {
  std::map<std::string, std::string, std::less<>> fields;    // every member but `sessions`
  std::vector<std::string> fieldOrder;                        // in frame order
  std::map<std::string, std::string, std::less<>> sessions;  // row id -> raw row
  std::vector<std::string> order;                             // row ids in frame order
};

// Fails with "overview not diffable" (or a decoding error) for a frame whose
// rows cannot be told apart.
[[nodiscard]] Result<ParsedOverview> ParseOverviewForDiff(std::string_view frame);

struct OverviewPatch {
  std::vector<std::pair<std::string, std::string>> set;  // member -> raw value
  std::vector<std::string> unset;
  std::vector<std::string> upsert;  // raw rows
  std::vector<std::string> remove;
  std::vector<std::string> order;
};
// The patch from `base` to `next`, and whether anything changed.
std::pair<OverviewPatch, bool> DiffOverview(const ParsedOverview& base, const ParsedOverview& next);
// {"v":2, ...} with the raw values embedded as they stand.
std::string MarshalPatch(const OverviewPatch& p);

struct SSEEvent {
  std::string name;
  std::string data;
};

class OverviewEncoder {
 public:
  explicit OverviewEncoder(bool patches) : patches_(patches) {}
  // ("overview", the frame) or ("overview_patch", the patch). The frame is
  // handed back by reference so that every stream shares its bytes.
  struct Out {
    bool patch = false;
    std::string data;  // the patch; empty for a whole frame
  };
  Out Encode(std::string_view frame);
  // A parsed frame computed elsewhere (a shared cache) may be handed in.
  Out Encode(std::string_view frame, std::shared_ptr<const ParsedOverview> parsed);
  // Takes `parsed` as the client's frame without computing a patch (another
  // stream at the same base computed it already).
  void Rebase(std::shared_ptr<const ParsedOverview> parsed) { base_ = std::move(parsed); }
  // The client holds no frame to patch: the next one goes out whole.
  void Reset() { base_.reset(); }

 private:
  bool patches_;
  std::shared_ptr<const ParsedOverview> base_;
};

// Whether `next` only extends `last` (same kind of text, both prefixes kept).
bool CanStreamDelta(const std::optional<agent::StreamSnap>& last, const std::optional<agent::StreamSnap>& next);

class StreamEncoder {
 public:
  StreamEncoder(std::string session, bool deltas) : session_(std::move(session)), deltas_(deltas) {}
  // The event for the live snapshot (none: nothing streams), if any.
  std::optional<SSEEvent> Encode(const std::optional<agent::StreamSnap>& snap);

 private:
  std::string session_;
  bool deltas_;
  bool started_ = false;
  bool nullSent_ = false;
  std::optional<agent::StreamSnap> last_;
};

}  // namespace vesk::server
