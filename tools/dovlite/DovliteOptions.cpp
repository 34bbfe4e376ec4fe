/*
 * Turns argv into a DovliteOptions and holds the help text, which the control command help returns
 * as well. ParseDovliteOptions describes the switches in a table and gives it to ScanCommandLine
 * together with a lambda that takes one switch code and its value, stores the value in the
 * caller's options and tells by its result whether it was accepted. Options that are not given
 * keep the defaults of the struct. A new switch therefore needs a code in OptionCode, a row in the
 * table, a case in the lambda and a line in the usage text.
 */
#include "tools/dovlite/DovliteOptions.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include "logging/CommandLine.h"
#include "logging/Logger.h"

namespace dovlite {

namespace {

// The codes start at 1000, above the values of the letters 'v', 'q' and 'h', which serve as codes
// for the switches with a short form. Both kinds meet in one switch statement and must not
// collide.
enum OptionCode {
    kName = 1000,
    kPort,
    kControlPort,
    kTrace,
    kTraceAll,
    kReadyFile,
    kNoRegistry,
    kNoHeartbeat,
    kHeartbeatMs,
    kAutoStats,
    kNoKeyMouse,
    kNoStdin,
    kProtocol,
    kMinimumProtocol,
    kStopTimeout,
    kFault,
    kFaultOnce,
};

// Reads a whole decimal number from low to high, both included. value is written only on success,
// so a refused argument leaves the default in place. With the port range, "8080" is taken, while
// "80a" fails at the 'a' and "70000" at the upper bound.
bool ParseInt(const char* text, long low, long high, int& value) {
    char* end = nullptr;
    // strtol reports overflow through errno but does not reset it on success; an old error left
    // there would make a good number look refused.
    errno = 0;
    const long parsed = std::strtol(text, &end, 10);
    // The test for empty text is needed because strtol then returns 0 with end at the terminator,
    // which would pass as a valid 0 for switches whose range starts at 0.
    if (*text == '\0' || *end != '\0' || errno != 0 || parsed < low || parsed > high) {
        return false;
    }
    // The callers' bounds reach at most 1 << 30, which fits an int, so the cast loses nothing.
    value = static_cast<int>(parsed);
    return true;
}

}  // namespace

// Returns a string literal, so the pointer stays valid for the whole run and may be kept. The
// command list in it has to be kept in step with DovliteServer::RunCommand by hand.
const char* DovliteUsage() {
    return "usage: dovlite [options]\n"
           "A stand-in for the virtual device server: registers itself in the per-user server registry, answers the\n"
           "requests of device applications and their devices, relays channel data and device events, serves shared\n"
           "memory, publishes a heartbeat and stands in for the peripheral key/mouse device.\n"
           "\n"
           "  --name NAME              registry name (default dovlite)\n"
           "  --port PORT              request port on 127.0.0.1 (default: chosen by the system)\n"
           "  --control-port PORT      control socket port (default: chosen by the system)\n"
           "  --trace FILE             append one JSON line per message received and sent; bytes fields of over\n"
           "                           64 bytes are given by size and hash, and a channel's repeated Hello\n"
           "                           keep-alives are counted (a record per minute and at the end)\n"
           "  --trace-all              trace every Hello and bytes fields whole\n"
           "  --ready-file FILE        write the addresses as JSON once the server listens and the registry lists\n"
           "                           it (a ready file there of a server that no longer runs goes at the start)\n"
           "  --no-registry            do not enter the server into the registry (clients need QV_DOV_ADDRESS)\n"
           "  --no-heartbeat           start without the heartbeat (control: heartbeat on)\n"
           "  --heartbeat-ms MS        heartbeat period (default 1000)\n"
           "  --auto-stats             let registering devices send statistics on their own\n"
           "  --no-keymouse            do not stand in for PeripheralKeyMouseSparseDevice\n"
           "  --no-stdin               ignore standard input\n"
           "  --protocol N, --minimum-protocol N   protocol numbers of the registry entry (default 1, 1)\n"
           "  --stop-timeout MS        how long a stop waits for the devices and their applications (default 1000)\n"
           "  --fault TYPE:KIND[:ARG]  spoil every answer to the request TYPE (repeatable)\n"
           "  --fault-once TYPE:KIND[:ARG]  spoil the next answer only\n"
           "                           KIND: error TEXT | typed-error TEXT | drop | delay MS | zero-id | malformed |\n"
           "                           short-frames; a TYPE without a dot means qv.dov.TYPE; a typed error\n"
           "                           of AddChannelMappings lists the request's mappings instead of TEXT\n"
           "  -v, --verbose            more log output (repeatable); -q, --quiet: errors only\n"
           "  -V..., --logfile ...     the logging switches of every program of the project (-Vh: their help)\n"
           "  -h, --help               this text\n"
           "\n"
           "Control commands, one per line on standard input or as the text of a request to the control socket\n"
           "(its address is in the ready file and the start-up log line):\n"
           "  status | devices | inputs | help\n"
           "  prune DEVICE             forget the device and publish its DeviceUnregisteredEvent\n"
           "  mapping-changed CHANNEL [DEVICE...]   publish a ChannelMappingChangedEvent: the channel is now mapped\n"
           "                           to these devices (none: to no device); the server's own mappings stay\n"
           "  heartbeat on|off         start or stop the heartbeat\n"
           "  auto-stats on|off        automatic_stats_collection for later registrations\n"
           "  fault [-n N] TYPE KIND [ARG...]   as --fault; -n N spoils the next N answers\n"
           "  clear-faults [TYPE]\n"
           "  portable MEMORY on|off   give a shared memory a portable configuration, or take it away\n"
           "  stop                     notify the devices (one per application), serve on until they answered or left\n"
           "                           and their applications and all their devices unregistered (at most\n"
           "                           --stop-timeout), publish ServerStoppingEvent, leave the registry, exit\n"
           "SIGINT and SIGTERM stop the server the same way.\n";
}

// Values are stored while the scan goes on, so after a refusal options may be partly filled; main
// leaves without using it then. When a switch with a single value is repeated, the last one
// counts, whereas --fault and --fault-once add up.
ParseOutcome ParseDovliteOptions(int argc, char** argv, DovliteOptions& options) {
    CommandLineSyntax syntax;
    syntax.program = "dovlite";
    // No letter is followed by a colon, so none of the three takes a value. Each also has a long
    // form below with the same code.
    syntax.shortOptions = "vqh";
    syntax.usage = DovliteUsage();
    syntax.hintAfterValueRefusals = false;
    // A null flag pointer makes the scan report the fourth member as the code. required_argument
    // matters for the lambda: those cases use value without a null check, and the no_argument
    // cases do not touch it.
    syntax.longOptions = {
        {"name", required_argument, nullptr, kName},
        {"port", required_argument, nullptr, kPort},
        {"control-port", required_argument, nullptr, kControlPort},
        {"trace", required_argument, nullptr, kTrace},
        {"trace-all", no_argument, nullptr, kTraceAll},
        {"ready-file", required_argument, nullptr, kReadyFile},
        {"no-registry", no_argument, nullptr, kNoRegistry},
        {"no-heartbeat", no_argument, nullptr, kNoHeartbeat},
        {"heartbeat-ms", required_argument, nullptr, kHeartbeatMs},
        {"auto-stats", no_argument, nullptr, kAutoStats},
        {"no-keymouse", no_argument, nullptr, kNoKeyMouse},
        {"no-stdin", no_argument, nullptr, kNoStdin},
        {"protocol", required_argument, nullptr, kProtocol},
        {"minimum-protocol", required_argument, nullptr, kMinimumProtocol},
        {"stop-timeout", required_argument, nullptr, kStopTimeout},
        {"fault", required_argument, nullptr, kFault},
        {"fault-once", required_argument, nullptr, kFaultOnce},
        {"verbose", no_argument, nullptr, 'v'},
        {"quiet", no_argument, nullptr, 'q'},
        {"help", no_argument, nullptr, 'h'},
    };
    return ScanCommandLine(argc, argv, syntax, [&options](int code, const char* value) {
        switch (code) {
            case kName:
                options.name = value;
                // The name is stored first and tested afterwards: an empty one, or one with a tab
                // or a line break, is refused.
                return !options.name.empty() && options.name.find_first_of("\t\n") == std::string::npos;
            case kPort:
                // 0 is refused here although it is the default: it stands for a port chosen by the
                // system, which one gets by leaving the switch out. The control port works the
                // same way.
                return ParseInt(value, 1, 65535, options.port);
            case kControlPort:
                return ParseInt(value, 1, 65535, options.controlPort);
            case kTrace:
                options.tracePath = value;
                return true;
            case kTraceAll:
                options.traceAll = true;
                return true;
            case kReadyFile:
                options.readyFile = value;
                return true;
            case kNoRegistry:
                options.registry = false;
                return true;
            case kNoHeartbeat:
                options.heartbeat = false;
                return true;
            case kHeartbeatMs:
                // From 10 milliseconds to one minute; 0 is no way to turn the heartbeat off,
                // --no-heartbeat is.
                return ParseInt(value, 10, 60000, options.heartbeatMs);
            case kAutoStats:
                options.autoStats = true;
                return true;
            case kNoKeyMouse:
                options.keyMouseDevice = false;
                return true;
            case kNoStdin:
                options.stdinCommands = false;
                return true;
            case kProtocol:
                return ParseInt(value, 0, 1 << 30, options.protocol);
            case kMinimumProtocol:
                return ParseInt(value, 0, 1 << 30, options.minimumProtocol);
            case kStopTimeout:
                // Unlike the heartbeat period this may be 0, a stop that does not wait.
                return ParseInt(value, 0, 60000, options.stopNotifyTimeoutMs);
            case kFault:
                // The text is stored as given, so a bad TYPE:KIND is not refused at this point. As
                // the two kinds of fault go into separate lists, their order relative to each
                // other on the command line is lost.
                options.faults.push_back(value);
                return true;
            case kFaultOnce:
                options.faultsOnce.push_back(value);
                return true;
            case 'v':
                // Counts up from the logger's present level, not from the -1 that means unset. At
                // level 3 a first -v gives max(-1, 3) + 1 = 4, a second gives 5, and a third stays
                // at 5. The logger itself is changed by main after the parse, so repeated switches
                // do not count twice.
                options.logLevel = std::min(5, std::max(options.logLevel, Logger::Instance().GetLevel()) + 1);
                return true;
            case 'q':
                // Replaces what earlier -v switches added; a -v after it counts up again from the
                // higher of this level and the logger's.
                options.logLevel = kLogLevelError;
                return true;
            default:
                return false;
        }
    });
}

}  // namespace dovlite
