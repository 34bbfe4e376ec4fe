// One scan of a program's command line with getopt_long: the program's own options go to its handler, the logging
// switches of every program to the process logger, and the refusals (a missing value, an unknown option, a value the
// handler refused, a word that is no option) are worded in one place for every program.
#pragma once

#include <functional>
#include <getopt.h>
#include <initializer_list>
#include <string>
#include <vector>

enum class CommandLineOutcome {
    Run,        // the options are taken: go on
    ExitOk,     // a help text was printed: end with success
    ExitUsage,  // the command line is refused (the reason printed): end with the program's usage exit code
};

// How a program's command line reads and how a refusal is worded.
struct CommandLineSyntax {
    // Begins every refusal the scan prints ("clientlite: unknown option --bogus (see --help)"). Empty: getopt prints
    // its own wording of a missing value or an unknown option, and a refused value is the handler's to explain.
    std::string program;
    std::string shortOptions;         // getopt's letters (without a leading ':')
    std::vector<option> longOptions;  // the program's own; the scan adds the logging switches
    // Printed on standard output for 'h' (-h, --help), which then ends the scan with ExitOk. Null: 'h', when the
    // program has it, goes to the handler like any other option.
    const char* usage = nullptr;
    bool hintAfterValueRefusals = true;  // "(see --help)" also after a missing or a refused value
    bool argumentsAllowed = false;       // words that are no option are left alone instead of refused
};

// Takes one of the program's own options (getopt's code and its value, or null); false refuses the value.
using OptionHandler = std::function<bool(int code, const char* value)>;

// Scans argv from its start (getopt's state from any earlier scan is dropped). -Vh and the like print the logging
// help and the scan goes on to the end, then ends with ExitOk unless something was refused.
CommandLineOutcome ScanCommandLine(int argc, char** argv, const CommandLineSyntax& syntax,
                                   const OptionHandler& handler);
