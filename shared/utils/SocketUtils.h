#pragma once

#include <cstddef>
#include <cstdint>
#include <netinet/in.h>
#include <string>

#include "shared/utils/UniqueFd.h"

// 127.0.0.1 at `port` (port 0: one the system picks when a socket is bound to it).
sockaddr_in LoopbackAddress(unsigned port);

// Asks the system for a free TCP port on 127.0.0.1. The port is free when this returns but not reserved: bind it
// as soon as possible. False (port 0, one error record) when no socket could be made or bound.
bool GetEphemeralPort(unsigned& port);

// For stand-ins and tests that tell another process a port to listen on: a TCP socket bound to 127.0.0.1 at a port
// the system picks, with SO_REUSEADDR, not listening. While it is open no other socket gets that port from the system
// (a bind to port 0, an outgoing connection), yet a listener that sets SO_REUSEADDR as well can bind it. Not valid
// (port 0) when no socket could be made.
qv::UniqueFd HoldLoopbackPort(unsigned& port);

// " 48 69 0a\n\tHi." : every byte as a blank and two lowercase hex digits, then a line feed and a tab, then every
// byte again as itself when printable in the C locale, else '.'.
std::string HexDump(const uint8_t* data, size_t length);
