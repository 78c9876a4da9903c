// The record of one live Claude Code process, shared by the runtime's files
// (start and end, frames, stream, sending) and their tests. Not part of the
// package's surface.
#pragma once

#include <chrono>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <vector>

#include "agent/queue.h"
#include "claude/conn.h"
#include "claude/permission.h"
#include "claude/runtime.h"

namespace vesk::claude {

// Passed by every callback of a process before it touches the runtime; the
// runtime's destructor closes it, after which no callback gets through.
struct Runtime::Gate {
  std::shared_mutex mu;
  bool alive = true;  // guarded by mu
};

struct sessionProc {
  // Set once before the process is published.
  std::string id;
  std::string cwd;
  std::shared_ptr<Conn> conn;
  bool requirePerm = false;
  bool textOnly = false;

  std::mutex mu;
  // Everything below is guarded by mu.
  std::string permissionMode;
  std::string model, effort;
  bool ultracode = false;
  std::string version;
  std::string status = "idle";
  std::string waitingFor;
  // Every permission or question request not answered yet, oldest first:
  // the oldest is shown, and each is answered exactly once.
  std::deque<PendingRequest> pending;
  bool compacting = false;
  bool compacted = false;
  double compactedAt = 0;
  bool ended = false;
  std::string stopped;
  bool interrupted = false;
  bool closing = false;
  bool staleAuth = false;
  std::string authDiskFP;
  std::string authIdentityFP;
  uint64_t promptSeq = 0;
  std::optional<claudeAuthPrompt> lastPrompt;
  bool authRetried = false;
  bool authRetrying = false;
  std::chrono::system_clock::time_point changed;
  claude::WorkInFlight workInFlight;
  std::set<std::string> runningAgents;
  double contextTokens = 0;
  double costUSD = 0;
  std::vector<RawCommand> commands;
  std::deque<std::string> emittedOrder;
  std::set<std::string, std::less<>> emittedUUIDs;
  agent::MemoryQueue queue;
  // Messages written into the running turn, by queue id, with the uuid they
  // went out with; emptied by every result frame.
  struct asyncRecord {
    std::string uuid;
    agent::QueuedMsg item;
  };
  std::map<std::string, asyncRecord, std::less<>> asyncSent;

  // The live stream of the running turn.
  std::string streamText;
  std::string streamThought;
  std::string streamTool;
  std::string lastTurnText;
  std::chrono::steady_clock::time_point thoughtStart{};
  std::chrono::steady_clock::duration thoughtDur{};
  std::unique_ptr<agent::StreamThrottle> streamThrottle;

  // Remembers a message uuid (at most 4096, the oldest dropped first).
  void recordUUIDLocked(std::string_view uuid);
  // Empties the live stream (the text becomes `lastTurnText`); whether there
  // was anything.
  bool clearStreamLocked();
  // Not closing, idle, no compaction, request, queued message, background
  // work or running agent.
  bool fullyIdleLocked() const;
  // `status`/`waitingFor` after the pending list changed.
  void showPendingLocked();
};

inline constexpr size_t kMaxUUIDs = 4096;

// Marks the process closing, empties its stream, closes the stream throttle
// and then the connection. Takes the process's lock itself: call it with no
// lock held.
void closeNow(sessionProc& p);

// The "commands" and "models" members of an initialize answer.
std::vector<RawCommand> decodeCommands(const jsx::Value& v);
std::vector<RawModel> decodeModels(const jsx::Value& v);

}  // namespace vesk::claude
