// What a Claude Code child gets from the rest of the system: where the
// program is, its environment, and the record of the children this service
// started, so that a service that crashed can end them at its next start.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace vesk::claude {

// The child's whole environment: the agent environment for `sessionID` with
// `extra` applied last.
std::vector<std::string> buildProcessEnv(std::string_view sessionID, const std::map<std::string, std::string>& extra);

// Children are recorded in `file` (pid and start time) from now on; empty
// stops recording. The service points it into its data home.
void RecordChildrenIn(std::string file);
void noteChildStarted(int pid);
void noteChildEnded(int pid);
// Ends the process groups listed in `file` that still run the very process
// that was recorded (same pid and start time), then empties the file.
// Returns how many groups it ended.
int EndLeftoverChildren(const std::string& file);
// Once the service holds its data home: ends what a crashed service of the
// home left (`claude-children.json`) and records its own children there.
void AdoptChildRecord(const std::string& dataHome);

}  // namespace vesk::claude
