// dovlite: the stand-in virtual device server (see --help).
#include <csignal>
#include <cstdio>
#include <pthread.h>
#include <thread>
#include <unistd.h>

#include <google/protobuf/stubs/logging.h>

#include "logging/Logger.h"
#include "tools/dovlite/DovliteOptions.h"
#include "tools/dovlite/DovliteServer.h"

namespace {

// The protobuf library's own messages (for example about a request that lacks required fields, which the server
// answers and traces itself) go to our log at verbose level.
void RouteProtobufLog(google::protobuf::LogLevel level, const char* file, int line, const std::string& message) {
    QV_LOG_RAW(level == google::protobuf::LOGLEVEL_FATAL ? kLogLevelError : kLogLevelVerbose, "protobuf %s:%d: %s",
               file, line, message.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    dovlite::DovliteOptions options;
    switch (dovlite::ParseDovliteOptions(argc, argv, options)) {
        case dovlite::ParseOutcome::ExitOk:
            return 0;
        case dovlite::ParseOutcome::ExitUsage:
            return 2;
        case dovlite::ParseOutcome::Run:
            break;
    }
    if (options.logLevel >= 0)
        Logger::Instance().SetLevel(options.logLevel);
    google::protobuf::SetLogHandler(&RouteProtobufLog);
    std::signal(SIGPIPE, SIG_IGN);

    // Stop requests arrive on a thread of their own (sigwait) and reach the poll loop through a pipe.
    sigset_t stopSignals;
    sigemptyset(&stopSignals);
    sigaddset(&stopSignals, SIGINT);
    sigaddset(&stopSignals, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &stopSignals, nullptr);
    int wake[2];
    if (pipe(wake) != 0) {
        std::perror("dovlite: pipe");
        return 1;
    }
    std::thread([stopSignals, writeEnd = wake[1]] {
        int signal = 0;
        while (sigwait(&stopSignals, &signal) == 0) {
            const char byte = static_cast<char>(signal);
            if (write(writeEnd, &byte, 1) < 0) {
                break;
            }
        }
    }).detach();

    dovlite::DovliteServer server(options);
    server.SetStopDescriptor(wake[0]);
    if (!server.Start()) {
        return 1;
    }
    server.Run();
    return 0;
}
