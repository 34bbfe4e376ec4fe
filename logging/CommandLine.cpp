#include "logging/CommandLine.h"

#include <climits>
#include <cstdio>
#include <cstring>

#include "logging/LoggingOptions.h"

namespace {

bool StartsWith(const char* text, const char* prefix) {
    return text != nullptr && std::strncmp(text, prefix, std::strlen(prefix)) == 0;
}

// The option getopt just refused, as the user wrote it. A long option is its whole element ("--bogus",
// "--depth=1"); a short one is its letter, also inside a cluster such as "-qz", where getopt's optind still
// points at the cluster (or, at its last letter, just past it).
std::string RefusedOption(char** argv, int optindBefore) {
    const char* element = optind > 0 ? argv[optind - 1] : nullptr;
    const bool wholeElement = optind > optindBefore && StartsWith(element, "--");
    if (!wholeElement && optopt > 0 && optopt <= UCHAR_MAX)
        return std::string("-") + static_cast<char>(optopt);
    return element != nullptr ? element : "";
}

// The option the handler was given, as the user named it (an abbreviated long option by its full name).
std::string TakenOption(const std::vector<option>& longOptions, int longIndex, int code) {
    if (longIndex >= 0)
        return std::string("--") + longOptions[static_cast<size_t>(longIndex)].name;
    return std::string("-") + static_cast<char>(code);
}

}  // namespace

CommandLineOutcome ScanCommandLine(int argc, char** argv, const CommandLineSyntax& syntax,
                                   const OptionHandler& handler) {
    const std::vector<option> longOptions = WithLoggingLongOptions(syntax.longOptions);

    const bool ownWording = !syntax.program.empty();
    // A leading ':' makes getopt tell a missing value (':') from an unknown option ('?'); 'V' is the verbosity.
    const std::string shortOptions = (ownWording ? ":" : "") + syntax.shortOptions + "V:";
    const char* program = syntax.program.c_str();
    const char* valueHint = syntax.hintAfterValueRefusals ? " (see --help)" : "";

    // 0 rather than 1 also drops what getopt kept of an earlier scan that ended inside a cluster of letters.
    optind = 0;
    struct RestoreOpterr {
        int value;
        ~RestoreOpterr() { opterr = value; }
    } restore{opterr};
    opterr = ownWording ? 0 : 1;
    bool loggingHelpShown = false;
    for (;;) {
        const int optindBefore = optind;
        int longIndex = -1;
        const int code = getopt_long(argc, argv, shortOptions.c_str(), longOptions.data(), &longIndex);
        if (code == -1)
            break;
        if (code == ':' && ownWording) {
            std::fprintf(stderr, "%s: option %s needs a value%s\n", program, RefusedOption(argv, optindBefore).c_str(),
                         valueHint);
            return CommandLineOutcome::ExitUsage;
        }
        if (code == '?') {
            if (ownWording)
                std::fprintf(stderr, "%s: unknown option %s (see --help)\n", program,
                             RefusedOption(argv, optindBefore).c_str());
            return CommandLineOutcome::ExitUsage;
        }
        if (IsLoggingOption(code)) {
            if (!HandleLoggingOption(code, optarg, argc, argv, &loggingHelpShown, &Logger::Instance()))
                return CommandLineOutcome::ExitUsage;
            continue;
        }
        if (code == 'h' && syntax.usage != nullptr) {
            std::fputs(syntax.usage, stdout);
            return CommandLineOutcome::ExitOk;
        }
        if (!handler(code, optarg)) {
            if (ownWording)
                std::fprintf(stderr, "%s: invalid value '%s' for %s%s\n", program, optarg != nullptr ? optarg : "",
                             TakenOption(longOptions, longIndex, code).c_str(), valueHint);
            return CommandLineOutcome::ExitUsage;
        }
    }
    if (loggingHelpShown)
        return CommandLineOutcome::ExitOk;
    if (optind < argc && !syntax.argumentsAllowed) {
        std::fprintf(stderr, "%s: unexpected argument '%s' (see --help)\n", program, argv[optind]);
        return CommandLineOutcome::ExitUsage;
    }
    return CommandLineOutcome::Run;
}
