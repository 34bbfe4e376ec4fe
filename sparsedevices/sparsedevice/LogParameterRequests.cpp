#include "sparsedevices/sparsedevice/LogParameterRequests.h"

#include <cstdio>
#include <getopt.h>
#include <mutex>
#include <thread>

#include "dov.pb.h"
#include "logging/FileLogHandler.h"
#include "logging/LogRepeatLimiter.h"
#include "logging/Logger.h"
#include "logging/LoggingOptions.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/MessageUtils.h"
#include "sparsedevicerequests.pb.h"

namespace {

// Held while the option scanner runs, and by a peer's request from the moment it puts its capturing filter in front
// of the process's filter until it puts that filter back, so that requests of several devices never interleave their
// filters. A request that reads the set-up holds it too, so that it answers with the set-up before or after a change,
// never half of each.
std::mutex& OptionScannerMutex() {
    static std::mutex mutex;
    return mutex;
}

void Decode(AMessagePipeRequestReply* pipe, const AMessage& message, google::protobuf::MessageLite& request) {
    if (pipe != nullptr && pipe->GetContext() != nullptr) {
        pipe->GetContext()->DecodeMessage(&message, request);
    }
}

}  // namespace

bool HandleGetLogParameters(AMessagePipeRequestReply* pipe, const AMessage& message) {
    qv::sd::GetLogParameters request;
    Decode(pipe, message, request);
    Logger& logger = Logger::Instance();
    qv::sd::GetLogParameters_Reply reply;
    {
        std::lock_guard<std::mutex> lock(OptionScannerMutex());
        for (const std::string& argument : BuildLoggingOptions(logger)) {
            reply.add_parameters(argument);
        }
        for (const LogHandlerPtr& handler : logger.GetHandlers()) {
            if (auto* file = dynamic_cast<FileLogHandler*>(handler.get())) {
                reply.add_parameters("--logfile");
                reply.add_parameters(file->GetLogFilePath());
            }
        }
    }
    return MessageUtils::Send(pipe, reply, kMessageWaitForeverMs, nullptr);
}

namespace {

// ParseLoggingArguments with OptionScannerMutex held by the caller.
bool ParseLoggingArgumentsLocked(const std::vector<std::string>& arguments, std::string* refused) {
    // getopt may permute the vector: it gets writable copies, never the request's own storage.
    std::vector<std::string> storage(arguments);
    std::vector<char*> argv;
    argv.reserve(storage.size() + 1);
    for (std::string& argument : storage) {
        argv.push_back(argument.data());
    }
    argv.push_back(nullptr);
    const int argc = static_cast<int>(storage.size());

    std::vector<option> longOptions = GetLoggingLongOptions();
    longOptions.push_back(option{nullptr, 0, nullptr, 0});
    Logger* logger = &Logger::Instance();
    static LogRepeatLimiter strayCodes;  // a peer's unknown options, once per request
    optind = 0;                          // a full reset of the scanner
    // The scanner's own complaints would print a peer's text raw on the console.
    const int previousOpterr = opterr;
    opterr = 0;
    struct RestoreOpterr {
        int value;
        ~RestoreOpterr() { opterr = value; }
    } restore{previousOpterr};
    for (;;) {
        const int code = getopt_long(argc, argv.data(), "V:", longOptions.data(), nullptr);
        if (code == -1) {
            return true;
        }
        if (IsLoggingOption(code)) {
            bool help = false;
            if (!HandleLoggingOption(code, optarg, argc, argv.data(), &help, logger, LoggingOptionSource::Peer,
                                     refused)) {
                return false;
            }
        } else if (const LogRepeatLimiter::Admission admitted = strayCodes.Admit()) {
            fprintf(stderr, "huh?  %d%s\n", code, admitted.Suffix().c_str());
            fflush(stderr);
        }
    }
}

}  // namespace

bool ParseLoggingArguments(const std::vector<std::string>& arguments, std::string* refused) {
    std::lock_guard<std::mutex> lock(OptionScannerMutex());
    return ParseLoggingArgumentsLocked(arguments, refused);
}

bool HandleSetLogParameters(AMessagePipeRequestReply* pipe, const AMessage& message) {
    qv::sd::SetLogParameters request;
    Decode(pipe, message, request);
    std::vector<std::string> arguments;
    arguments.reserve(static_cast<size_t>(request.parameters_size()) + 1);
    arguments.emplace_back("dummy_executable_name");
    for (const std::string& parameter : request.parameters()) {
        arguments.push_back(parameter);
    }

    // A peer can repeat a bad request as fast as it likes: the lines of a few requests a second are written (the
    // parser's and the answer's); the others' are still collected for their answers.
    static LogRepeatLimiter repeats;
    LinesOfRequest lines(repeats, "qv.sd.SetLogParameters");

    // The error records of the parse are collected for the answer: those delivered on this thread while the filter
    // is in place, which are the parse's own (another thread's errors meanwhile are not this request's). The lock
    // keeps a concurrent request from taking this filter for the process's own and putting it back for good. The
    // filter may still run on another thread after it is replaced: it owns everything it touches.
    Logger& logger = Logger::Instance();
    auto errorText = std::make_shared<std::string>();
    auto collecting = std::make_shared<std::mutex>();
    std::string refused;
    bool parsed = false;
    {
        std::lock_guard<std::mutex> lock(OptionScannerMutex());
        auto previous = std::make_shared<const Logger::Filter>(logger.GetFilter());
        const std::thread::id parsing = std::this_thread::get_id();
        logger.SetFilter([errorText, collecting, previous, parsing](const LogRecord& record) {
            if (record.level <= kLogLevelError && std::this_thread::get_id() == parsing) {
                std::lock_guard<std::mutex> collect(*collecting);
                if (!errorText->empty()) {
                    *errorText += "\n";
                }
                *errorText += record.message;
            }
            return *previous ? (*previous)(record) : true;
        });
        parsed = ParseLoggingArgumentsLocked(arguments, &refused);
        logger.SetFilter(*previous);
    }

    if (parsed) {
        return MessageUtils::Send(pipe, qv::sd::SetLogParameters_Reply(), kMessageWaitForeverMs, nullptr);
    }
    std::string text;
    {
        std::lock_guard<std::mutex> lock(*collecting);
        text = *errorText;
    }
    if (text.empty()) {
        text = refused.empty() ? "failed to parse arguments" : refused;
    }
    return MessageUtils::SendErrorAndLog<qv::dov::Error>(pipe, text, lines);
}
