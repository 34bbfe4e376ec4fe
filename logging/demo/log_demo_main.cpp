// qv_log_demo: takes the logging switches (-V..., --logfile, ...) and writes one record of each
// level, so that the console and file output can be seen.
#include <cstdio>
#include <getopt.h>
#include <vector>

#include "logging/FileLogHandler.h"
#include "logging/LoggingOptions.h"

namespace {
class Demo {
public:
    void Run() {
        QV_LOG_ERROR("an error record");
        QV_LOG_WARNING("a warning record");
        QV_LOG_INFO("an info record");
        QV_LOG_VERBOSE("a verbose record (shown from -V4 on)");
        QV_LOG_TRACE("a trace record (shown at -V5)");
        // A second info record, this one through the stream macro instead of a format string.
        QV_LOG_STREAM(kLogLevelInfo) << "a stream record: " << 42;
    }
};
}  // namespace

constexpr const char* kUsageText =
    "usage: qv_log_demo [-V LETTERS] [--logfile PATH] [other logging options]\n"
    "Writes one log record of each level, so that the console and file output can be seen.\n"
    "-Vh lists the logging options; -h or --help prints this text.\n";

int main(int argc, char** argv) {
    std::vector<option> options = GetLoggingLongOptions();
    // The logging table comes without its terminator, so the program's own option goes in before
    // the zero entry at which getopt_long stops reading.
    options.push_back({"help", no_argument, nullptr, 'h'});
    options.push_back({nullptr, 0, nullptr, 0});
    Logger& logger = Logger::Instance();
    bool helpShown = false;
    opterr = 1;
    int code;
    // The leading "+" stops parsing at the first argument that is not an option and leaves argv in
    // its order. HandleLoggingOption relies on optind when it takes the next element as a file
    // name.
    while ((code = getopt_long(argc, argv, "+hV:", options.data(), nullptr)) != -1) {
        if (code == 'h') {
            fputs(kUsageText, stdout);
            return 0;
        }
        // For '?' getopt has already printed its message, because opterr is 1.
        if (code == '?' || !HandleLoggingOption(code, optarg, argc, argv, &helpShown, &logger))
            return 2;
    }
    // Checked after the loop, so options behind the one that showed the help are still parsed and
    // can still fail.
    if (helpShown)
        return 0;
    Demo().Run();
    // The cast gives null when there is no file handler. Flushing before the path is printed means
    // the records are in the file once the reader sees its name.
    if (auto* file = dynamic_cast<FileLogHandler*>(logger.GetFileHandler())) {
        file->Flush();
        printf("log file: %s\n", file->GetLogFilePath().c_str());
    }
    return 0;
}
