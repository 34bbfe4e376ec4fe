#include "sparsedevices/mockqvxsparsedevice/CLIProcessor.h"

#include <cstdio>
#include <getopt.h>
#include <vector>

#include "logging/Logger.h"
#include "logging/LoggingOptions.h"
#include "shared/utils/Paths.h"

namespace {

constexpr char kShortOptions[] = "rcxshm:a:y:on:V:";

// The program's own long options followed by the logging switches that every program takes.
const option* LongOptions() {
    static const std::vector<option> options = [] {
        return WithLoggingLongOptions({
            {"help", no_argument, nullptr, 'h'},
            {"manifest", required_argument, nullptr, 'm'},
            {"override-app-label", required_argument, nullptr, 'a'},
            {"no-auto-mapping", no_argument, nullptr, 'o'},
            {"app-name", required_argument, nullptr, 'y'},
            {"name", required_argument, nullptr, 'n'},
            {"render-viewport", no_argument, nullptr, 'r'},
            {"composition", no_argument, nullptr, 'c'},
            {"show-fps", no_argument, nullptr, 's'},
            {"no-graphics", no_argument, nullptr, 'x'},
        });
    }();
    return options.data();
}

constexpr char kUsageFormat[] =
    "\nABOUT  : MockQVXSparseDevice simulates all QVXSparseDevice device features on Host\n\n"
    "ACTIONS: \n"
    "%s%s"
    "  [-r | --render-viewport]- renders the graphics to a viewport\n\n"
    "  [-c | --composition]    - composite the shim and virtual room frames,\n"
    "                            this requires --render-viewport enalbed\n\n"
    "  [-s | --show-fps]       - show the fps (frames received from shim per second)\n\n"
    "  [-x | --no-graphics]    - do not enable Graphics Contract\n\n";

constexpr char kUsageCommon[] =
    "  [-h | --help]           - this screen\n\n"
    "  [-m | --manifest] <device manifest path>\n"
    "                          - override the manifest, controlling how many\n"
    "                            channels are constructed\n\n"
    "  [-a | --override-app-label] <device application label>\n"
    "                          - override the sparse device application label\n\n"
    "  [-o | --no-auto-mapping - overrides the DOV default of auto mapping\n"
    "                            unmapped producer channels registered for\n"
    "                            this application's sparse devices.\n\n"
    "  [-y | --app-name] <device application name>\n"
    "                          - name of the application used to launch\n"
    "                            sparse device application, used by the DOV when\n"
    "                            launching applications via the\n"
    "                            ravek --launch-sparse-device-application command\n\n"
    "  [-n | --name] <name>    - sets the name of the sparse device\n\n";

constexpr char kUsageLogging[] =
    "  [-V... | --verbosity ...]\n"
    "                          - control logging verbosity; use -Vh for help\n\n";

bool IsLoggingOption(int code) {
    return code == kLoggingOptionVerbosity || (code >= kLoggingOptionConsole && code <= kLoggingOptionLogfileMaxSize);
}

}  // namespace

void CLIProcessor::PrintUsage() {
    std::printf(kUsageFormat, kUsageCommon, kUsageLogging);
    std::fflush(stdout);
}

void CLIProcessor::Reset() {
    *this = CLIProcessor();
}

bool CLIProcessor::ProcessParams(int argc, char** argv) {
    // 0 rather than 1 also drops what the parser kept of an earlier, unfinished parse.
    optind = 0;
    Reset();
    for (;;) {
        const int code = getopt_long(argc, argv, kShortOptions, LongOptions(), nullptr);
        if (code == -1) {
            return true;
        }
        if (code == '?') {
            return false;
        }
        if (IsLoggingOption(code)) {
            if (!HandleLoggingOption(code, optarg, argc, argv, &help, &Logger::Instance())) {
                return false;
            }
            continue;
        }
        switch (code) {
            case 'h':
                PrintUsage();
                help = true;
                break;
            case 'm':
                manifestPath = GetFullPath(optarg);
                break;
            case 'a':
                applicationLabel = optarg;
                break;
            case 'o':
                noAutoMapping = true;
                break;
            case 'y':
                applicationName = optarg;
                break;
            case 'n':
                deviceName = optarg;
                break;
            case 'r':
                renderViewport = true;
                break;
            case 'c':
                composition = true;
                break;
            case 's':
                showFps = true;
                break;
            case 'x':
                noGraphics = true;
                break;
            default:
                PrintUsage();
                QV_LOG_RAW(kLogLevelError, "Invalid command: %d", code);
                Reset();
                return false;
        }
    }
}
