/*
 * Turns the command line of the mock device program into the fields of a CLIProcessor.
 * ProcessParams clears the old values, has ScanCommandLine check the arguments against Syntax, and
 * stores each option in a callback. A request for help counts as success, so after a true result
 * the caller still has to look at the help field before it goes on.
 */
#include "sparsedevices/mockqvxsparsedevice/CLIProcessor.h"

#include <cstdio>

#include "logging/CommandLine.h"
#include "logging/Logger.h"
#include "shared/utils/Paths.h"

namespace {

// The program's own options; the scan adds the logging switches that every program takes.
CommandLineSyntax Syntax() {
    CommandLineSyntax syntax;
    // A colon marks the letter before it as taking a value, here m, a, y and n. A new letter also
    // needs a case in ProcessParams, or it ends in the default branch there.
    syntax.shortOptions = "rcxshm:a:y:on:";
    syntax.argumentsAllowed = true;
    // The last member of each entry is the matching short letter, so --manifest and -m arrive as
    // the same code.
    syntax.longOptions = {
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
    };
    return syntax;
}

// The two %s take the common and then the logging part. This text is a printf format, so a literal
// percent sign in it must be doubled; in the two inserted parts it must not.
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

}  // namespace

void CLIProcessor::PrintUsage() {
    std::printf(kUsageFormat, kUsageCommon, kUsageLogging);
    // stdout may be buffered when it is piped, so the flush gets the text out before anything else
    // happens.
    std::fflush(stdout);
}

void CLIProcessor::Reset() {
    *this = CLIProcessor();
}

bool CLIProcessor::ProcessParams(int argc, char** argv) {
    // The switches are only ever turned on below, so without this a help or noGraphics from an
    // earlier call would still be set.
    Reset();
    // Help (-h, or the logging switches' -Vh) is noted and the scan goes on: the rest must still be right. getopt
    // words the refusals.
    const CommandLineOutcome outcome = ScanCommandLine(argc, argv, Syntax(), [this](int code, const char* value) {
        switch (code) {
            case 'h':
                PrintUsage();
                help = true;
                return true;
            case 'm':
                // A repeated option overwrites the earlier value, so the last one counts; the same
                // holds for the labels and names below.
                manifestPath = GetFullPath(value);
                return true;
            case 'a':
                applicationLabel = value;
                return true;
            case 'o':
                noAutoMapping = true;
                return true;
            case 'y':
                applicationName = value;
                return true;
            case 'n':
                deviceName = value;
                return true;
            case 'r':
                renderViewport = true;
                return true;
            case 'c':
                composition = true;
                return true;
            case 's':
                showFps = true;
                return true;
            case 'x':
                noGraphics = true;
                return true;
            default:
                // Reached by a code that the scan accepts but no case handles, such as an option
                // added to Syntax alone. The code is logged as a number, so q would read 113.
                PrintUsage();
                QV_LOG_RAW(kLogLevelError, "Invalid command: %d", code);
                return false;
        }
    });
    if (outcome == CommandLineOutcome::ExitUsage) {
        return false;
    }
    // -h has set help in the callback, while -Vh shows up only as the outcome ExitOk. The or keeps
    // whichever was seen.
    help = help || outcome == CommandLineOutcome::ExitOk;
    return true;
}
