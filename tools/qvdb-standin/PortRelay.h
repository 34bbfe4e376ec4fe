// The port relays of the stand-in device-bridge tool: a process that accepts TCP connections on one loopback port
// and joins each to a new connection to another loopback port, passing bytes both ways.
#pragma once

#include <string>

namespace qvdb_standin {

// The process name of a relay (/proc/<pid>/comm), by which the tool and tests know its pid is still a relay.
constexpr const char* kRelayProcessName = "qvdb-relay";

// A listening socket on 127.0.0.1:port, or -1 (errno set).
int ListenOnLoopback(int port);

// Forks a relay that serves the listening socket and joins connections to targetPort; returns its pid, or -1.
// The relay ends on SIGTERM, when stateFile no longer holds its pid, or after a life of ten minutes at most.
int StartRelay(int listener, int targetPort, const std::string& stateFile);

// True when the process is a running relay.
bool IsRelay(int pid);

// Sends SIGTERM to a relay and waits (up to 30 s) for it to be gone; false when pid is no relay.
bool StopRelay(int pid);

}  // namespace qvdb_standin
