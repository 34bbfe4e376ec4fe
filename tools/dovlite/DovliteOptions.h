// Command line of the stand-in server.
#pragma once

#include <string>
#include <vector>

#include "logging/CommandLine.h"

namespace dovlite {

struct DovliteOptions {
    std::string name = "dovlite";  // registry name and ServerStoppingEvent text
    int port = 0;                  // request port; 0: the system picks one
    int controlPort = 0;           // control socket port; 0: the system picks one
    std::string tracePath;         // JSON lines of every message; empty: none
    bool traceAll = false;         // every Hello and bytes fields whole in the trace
    std::string readyFile;         // JSON of the addresses, written once everything listens
    bool registry = true;          // enter the server into the per-user registry
    bool heartbeat = true;
    int heartbeatMs = 1000;
    bool autoStats = false;      // automatic_stats_collection given to registering devices
    bool keyMouseDevice = true;  // stand in for the peripheral key/mouse device
    bool stdinCommands = true;   // read control commands from standard input
    int protocol = 1;
    int minimumProtocol = 1;
    int stopNotifyTimeoutMs = 1000;       // how long the stop waits for devices to acknowledge
    std::vector<std::string> faults;      // TYPE:KIND[:ARG], every matching request
    std::vector<std::string> faultsOnce;  // the same, the next matching request only
    int logLevel = -1;                    // -1: as the logging switches left it
};

using ParseOutcome = CommandLineOutcome;

// Parses argv; prints help or the reason of a refusal itself.
ParseOutcome ParseDovliteOptions(int argc, char** argv, DovliteOptions& options);

const char* DovliteUsage();

}  // namespace dovlite
