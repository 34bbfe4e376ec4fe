// The stand-in device-bridge tool as tests use it: its directory put first on PATH, a private state directory, the
// recorded calls and mappings, and the relays it started stopped by their pids.
#pragma once

#include <string>
#include <vector>

#include <json/json.h>

#include "logging/testing/TestEnvironment.h"

namespace qvtest {

// While alive: the stand-in tool's directory leads PATH and QVDB_STANDIN_STATE names a fresh state directory. At
// the end every relay the tool recorded is stopped by its pid, then the directory is removed.
class StandinTool {
public:
    StandinTool();
    ~StandinTool();
    StandinTool(const StandinTool&) = delete;
    StandinTool& operator=(const StandinTool&) = delete;

    // Replaces scenario.json (see tools/qvdb-standin/QvdbStandinMain.cpp).
    void SetScenario(const Json::Value& scenario);
    // Each invocation's arguments joined by single blanks, in order.
    std::vector<std::string> Calls() const;
    // The pids of the relays of the mappings the tool holds now.
    std::vector<int> RelayPids() const;
    // Whether the tool holds the mapping: kind "forward" (by host port) or "reverse" (by headset port).
    bool HoldsMapping(const std::string& kind, int port) const;
    // Stops every recorded relay by its pid and forgets the mappings; true when each one was a running relay.
    bool StopRelays();

    // Ends with '/'.
    const std::string& StateDir() const { return stateDir.Path(); }
    // The directory that holds the stand-in `qvdb`.
    static std::string ToolDirectory();

private:
    qvtest::TempDir stateDir;
    qvtest::ScopedEnv path;
    qvtest::ScopedEnv state;
};

}  // namespace qvtest
