// The command line of clientlite, the client stand-in.
#pragma once

#include <cstdint>
#include <string>

#include "logging/CommandLine.h"

namespace clientlite {

// How the frames are shared: their pixels written into the channel's shared memory as the default serializer
// describes them, or their images kept in GPU surfaces and shared by the serializer that the resource's
// configuration names (the GPU serializer: exported GPU memory).
enum class FrameSerializer { Default, GPU };

struct ClientOptions {
    std::string server;  // address text or a bare port; empty: QV_DOV_ADDRESS, QV_DOV_NAME, the registry
    std::string device;  // graphics view device; empty: the first one
    std::string name = "clientlite";
    double rateHz = 60.0;
    uint64_t frames = 0;    // 0: until interrupted
    double seconds = 0.0;   // 0: no time limit
    std::string imagePath;  // PNG; empty: the moving test pattern
    bool depth = false;
    int64_t tagOffset = 0;    // added to the contract id a frame is tagged with
    int64_t intervalMs = -1;  // frame interval of the contracts; -1: one period of the rate
    int waitMs = 20000;       // for the server's answers and for the device to appear
    FrameSerializer serializer = FrameSerializer::Default;
    uint64_t resizeEvery = 0;  // 0: every frame full size; else the size changes after every N frames
    bool quiet = false;
};

using ParseOutcome = CommandLineOutcome;

const char* ClientUsage();
// Usage errors go to stderr; -h / --help prints the usage on stdout.
ParseOutcome ParseClientOptions(int argc, char** argv, ClientOptions& options);

}  // namespace clientlite
