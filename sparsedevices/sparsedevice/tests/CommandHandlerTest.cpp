#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "dov.pb.h"
#include "logging/Logger.h"
#include "logging/LoggingOptions.h"
#include "logging/testing/LogCapture.h"
#include "messaging/include/AMessage.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessagePipe.h"
#include "messaging/include/Channel.h"
#include "shared/utils/Paths.h"
#include "shared/virtualdevicedatatypes/ChannelDescriptor.h"
#include "sparsedeviceevents.pb.h"
#include "sparsedevicerequests.pb.h"
#include "sparsedevices/sparsedevice/ASparseDeviceCommandHandler.h"
#include "sparsedevices/sparsedevice/LogParameterRequests.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"

namespace {

// A transport message that keeps its payload in memory.
class MemoryMessage : public AMessage {
public:
    const std::string& GetType() const override { return type; }
    void SetType(const std::string& value) override { type = value; }
    std::string ToString() const override { return type; }
    std::string type;
    std::string payload;
};

class MemoryContext : public AMessageContext {
public:
    MemoryContext() : AMessageContext(MessageAddress(), nullptr) {}
    bool DecodeMessage(const AMessage* wire, google::protobuf::MessageLite& message) override {
        ++decodes;
        const auto* memory = dynamic_cast<const MemoryMessage*>(wire);
        return memory != nullptr && memory->type == message.GetTypeName() && message.ParseFromString(memory->payload);
    }
    bool EncodeMessage(const google::protobuf::MessageLite& message, AMessage* wire) override {
        return message.SerializeToString(&static_cast<MemoryMessage*>(wire)->payload);
    }
    bool PollReaders(const std::vector<AMessageReader*>&, std::vector<std::pair<AMessageReader*, AMessage*>>&, int64_t,
                     bool*) override {
        return false;
    }
    int decodes = 0;
};

// The reply side of a device: records what is sent, or refuses to send.
class RecordingPipe : public AMessagePipeRequestReply {
public:
    explicit RecordingPipe(AMessageContext* context) : AMessagePipeRequestReply(context, MessageAddress(), "device") {}
    AMessage* ReceiveNext(int64_t, bool*) override { return nullptr; }
    AMessage* CreateMessage() override { return new MemoryMessage; }
    bool SendNext(AMessage* message, int64_t, bool*) override {
        if (refuse) {
            return false;
        }
        sent.push_back(*static_cast<MemoryMessage*>(message));
        return true;
    }
    // The text of an error sent.
    static std::string ErrorTextOf(const MemoryMessage& message) {
        qv::dov::Error error;
        if (message.type != "qv.dov.Error" || !error.ParseFromString(message.payload)) {
            return "(no error)";
        }
        return error.message();
    }
    // The text of the only error sent.
    std::string ErrorText() const {
        EXPECT_EQ(sent.size(), 1u);
        return sent.empty() ? "(no error)" : ErrorTextOf(sent[0]);
    }
    std::vector<MemoryMessage> sent;
    bool refuse = false;
};

class TestHandler : public ASparseDeviceCommandHandler {
public:
    explicit TestHandler(int32_t key) : key_(key) {}
    void RegisterHandlers(SupportedCommands& commands) override {
        RegisterHandler<qv::sd::SetDeviceMaximumUpdateRate>(
            commands, key_, [this](const AMessage& request) { return OnSetRate(request); });
        RegisterHandler<qv::sd::QuitDevice>(commands, key_, [this](const AMessage&) {
            ++quits;
            return false;
        });
    }
    bool OnSetRate(const AMessage& request) {
        qv::sd::SetDeviceMaximumUpdateRate decoded;
        Decode(request, decoded);  // a payload that does not parse leaves the defaults
        rate = decoded.rate();
        return NotImplemented("SetDeviceMaximumUpdateRate");
    }
    using ASparseDeviceCommandHandler::RegisterHandler;

    int quits = 0;
    float rate = -1.0f;

private:
    int32_t key_;
};

MemoryMessage Request(const google::protobuf::MessageLite& message) {
    MemoryMessage wire;
    wire.type = message.GetTypeName();
    message.SerializeToString(&wire.payload);
    return wire;
}

class CommandHandlerTest : public ::testing::Test {
protected:
    CommandHandlerTest() : pipe(&context) {}
    // Connects the handler to the test's context and pipe and registers its table; the routing it wrote.
    ASparseDeviceCommandHandler::SupportedCommands Connect(ASparseDeviceCommandHandler& handler) {
        handler.SetMessageContext(&context);
        handler.SetReplyPipe(&pipe);
        ASparseDeviceCommandHandler::SupportedCommands commands;
        handler.RegisterHandlers(commands);
        return commands;
    }
    MemoryContext context;
    RecordingPipe pipe;
};

TEST_F(CommandHandlerTest, DispatchesByTypeNameAndReturnsTheHandlersResult) {
    TestHandler handler(ASparseDeviceCommandHandler::kDeviceHandlerKey);
    ASSERT_NE(handler.GetMessageContext(), nullptr);  // the server's context, made at construction
    handler.SetMessageContext(&context);
    ASparseDeviceCommandHandler::SupportedCommands commands;
    handler.RegisterHandlers(commands);
    handler.SetReplyPipe(&pipe);
    EXPECT_EQ(commands.size(), 2u);
    EXPECT_EQ(commands.at("qv.sd.QuitDevice"), 1);
    EXPECT_EQ(commands.at("qv.sd.SetDeviceMaximumUpdateRate"), 1);

    EXPECT_FALSE(handler.HandleCommand(Request(qv::sd::QuitDevice())));  // the bound function's own result
    EXPECT_EQ(handler.quits, 1);
    EXPECT_TRUE(pipe.sent.empty());

    qv::sd::SetDeviceMaximumUpdateRate rate;
    rate.set_rate(0.25f);
    EXPECT_TRUE(handler.HandleCommand(Request(rate)));
    EXPECT_EQ(handler.rate, 0.25f);
}

TEST_F(CommandHandlerTest, UnknownTypeIsAnsweredWithALoggedError) {
    qvtest::LogCapture log;
    TestHandler handler(ASparseDeviceCommandHandler::kDeviceHandlerKey);
    handler.SetReplyPipe(&pipe);
    MemoryMessage unknown;
    unknown.type = "qv.sd.Unknown";
    EXPECT_TRUE(handler.HandleCommand(unknown));
    const std::string text = "Received command [ qv.sd.Unknown ] with no associated handler.";
    EXPECT_EQ(pipe.ErrorText(), text);
    EXPECT_TRUE(log.Has(kLogLevelError, text)) << log.Dump();

    pipe.refuse = true;  // the result is whether the answer went out
    EXPECT_FALSE(handler.HandleCommand(unknown));
}

TEST_F(CommandHandlerTest, NotImplementedAnswerIsNotLogged) {
    qvtest::LogCapture log;
    TestHandler handler(ASparseDeviceCommandHandler::kDeviceHandlerKey);
    handler.SetReplyPipe(&pipe);
    handler.SetMessageContext(&context);
    EXPECT_TRUE(handler.NotImplemented("GetEyeFixationOrientation"));
    EXPECT_EQ(pipe.ErrorText(), "Command [ GetEyeFixationOrientation ] is not implemented.");
    EXPECT_EQ(log.CountAtLevelOrWorse(kLogLevelWarning), 0) << log.Dump();

    // A malformed payload reaches the handler, which goes on with what was decoded.
    pipe.sent.clear();
    MemoryMessage garbage;
    garbage.type = "qv.sd.SetDeviceMaximumUpdateRate";
    garbage.payload = "\x0d\x01";
    ASparseDeviceCommandHandler::SupportedCommands commands;
    handler.RegisterHandlers(commands);
    EXPECT_TRUE(handler.HandleCommand(garbage));
    EXPECT_NE(handler.rate, -1.0f);  // the handler ran
    EXPECT_EQ(pipe.sent.size(), 1u);
}

TEST_F(CommandHandlerTest, LaterRegistrationsWin) {
    ASparseDeviceCommandHandler::SupportedCommands commands;
    TestHandler common(ASparseDeviceCommandHandler::kCommonHandlerKey);
    TestHandler device(ASparseDeviceCommandHandler::kDeviceHandlerKey);
    common.RegisterHandlers(commands);
    EXPECT_EQ(commands.at("qv.sd.QuitDevice"), 0);
    device.RegisterHandlers(commands);  // devices register in ascending key order
    EXPECT_EQ(commands.at("qv.sd.QuitDevice"), 1);
    EXPECT_EQ(commands.size(), 2u);

    int replaced = 0;
    device.RegisterHandler<qv::sd::QuitDevice>(commands, 1, [&replaced](const AMessage&) {
        ++replaced;
        return true;
    });
    EXPECT_TRUE(device.HandleCommand(Request(qv::sd::QuitDevice())));
    EXPECT_EQ(replaced, 1);
    EXPECT_EQ(device.quits, 0);
    EXPECT_EQ(commands.size(), 2u);
}

TEST_F(CommandHandlerTest, WithoutAReplyPipeNothingIsSent) {
    qvtest::LogCapture log;
    TestHandler handler(ASparseDeviceCommandHandler::kDeviceHandlerKey);
    EXPECT_FALSE(handler.NotImplemented("X"));
    EXPECT_TRUE(log.Has(kLogLevelError, "Message writer for send is nullptr")) << log.Dump();
    EXPECT_EQ(handler.GetDevice(), nullptr);
}

// A handler whose table has one row of each form.
class TableHandler : public ASparseDeviceCommandHandler {
public:
    void RegisterHandlers(SupportedCommands& commands) override {
        using H = TableHandler;
        RequestTable on(*this, commands, kDeviceHandlerKey);
        on.Lenient<qv::sd::SetDeviceMaximumUpdateRate>(&H::OnSetRate);
        on.Lenient<qv::sd::GetDeviceMaximumUpdateRate>(&H::OnGetRate);
        on.Lenient<qv::sd::SetDeviceConfiguration>(&H::OnSetConfiguration);
        on.Undecoded<qv::sd::QuitDevice>(&H::OnQuit);
    }
    void OnSetRate(const qv::sd::SetDeviceMaximumUpdateRate& request, qv::sd::SetDeviceMaximumUpdateRate_Reply&) {
        rate = request.has_rate() ? request.rate() : -2.0f;
    }
    virtual void OnGetRate(const qv::sd::GetDeviceMaximumUpdateRate&, qv::sd::GetDeviceMaximumUpdateRate_Reply& reply) {
        reply.set_rate(rate);
    }
    bool OnSetConfiguration(const qv::sd::SetDeviceConfiguration& request) {
        settings = request.settings_size();
        return NotImplemented("SetDeviceConfiguration");
    }
    bool OnQuit(const AMessage& message) {
        quitPayload = static_cast<const MemoryMessage&>(message).payload;
        return false;
    }

    float rate = -1.0f;
    int settings = -1;
    std::string quitPayload;
};

class FixedRateHandler : public TableHandler {
public:
    void OnGetRate(const qv::sd::GetDeviceMaximumUpdateRate&,
                   qv::sd::GetDeviceMaximumUpdateRate_Reply& reply) override {
        reply.set_rate(7.0f);
    }
};

TEST_F(CommandHandlerTest, TableDecodesLenientlyOnceAndSendsTheFilledReply) {
    TableHandler handler;
    EXPECT_EQ(Connect(handler), (ASparseDeviceCommandHandler::SupportedCommands{{"qv.sd.SetDeviceMaximumUpdateRate", 1},
                                                                                {"qv.sd.GetDeviceMaximumUpdateRate", 1},
                                                                                {"qv.sd.SetDeviceConfiguration", 1},
                                                                                {"qv.sd.QuitDevice", 1}}));

    // The rate 0.25, then a field cut short: the decode fails, the member sees what was parsed.
    MemoryMessage partial;
    partial.type = "qv.sd.SetDeviceMaximumUpdateRate";
    partial.payload = std::string("\x0d\x00\x00\x80\x3e\x12\x05", 7);
    EXPECT_TRUE(handler.HandleCommand(partial));
    EXPECT_EQ(context.decodes, 1);
    EXPECT_EQ(handler.rate, 0.25f);
    ASSERT_EQ(pipe.sent.size(), 1u);
    EXPECT_EQ(pipe.sent[0].type, "qv.sd.SetDeviceMaximumUpdateRate.Reply");

    // A payload with nothing of the request leaves its defaults.
    partial.payload = "\xff";
    EXPECT_TRUE(handler.HandleCommand(partial));
    EXPECT_EQ(handler.rate, -2.0f);

    pipe.sent.clear();
    EXPECT_TRUE(handler.HandleCommand(Request(qv::sd::GetDeviceMaximumUpdateRate())));
    ASSERT_EQ(pipe.sent.size(), 1u);
    qv::sd::GetDeviceMaximumUpdateRate_Reply reply;
    ASSERT_TRUE(reply.ParseFromString(pipe.sent[0].payload));
    EXPECT_EQ(reply.rate(), -2.0f);

    pipe.refuse = true;  // the result of a filled reply is the send result
    EXPECT_FALSE(handler.HandleCommand(Request(qv::sd::GetDeviceMaximumUpdateRate())));
}

TEST_F(CommandHandlerTest, TableMembersThatAnswerThemselvesOrTakeTheMessageAsItCame) {
    FixedRateHandler handler;
    Connect(handler);

    qv::sd::SetDeviceConfiguration configuration;
    qv::cfg::ConfigurationSetting* setting = configuration.add_settings();
    setting->set_name("a");
    setting->mutable_value()->set_bool_value(true);
    EXPECT_TRUE(handler.HandleCommand(Request(configuration)));
    EXPECT_EQ(handler.settings, 1);
    EXPECT_EQ(pipe.ErrorText(), "Command [ SetDeviceConfiguration ] is not implemented.");  // its only answer

    pipe.sent.clear();
    const int decodes = context.decodes;
    MemoryMessage quit;
    quit.type = "qv.sd.QuitDevice";
    quit.payload = "\xff\x01";
    EXPECT_FALSE(handler.HandleCommand(quit));  // the member's own result
    EXPECT_EQ(handler.quitPayload, quit.payload);
    EXPECT_EQ(context.decodes, decodes);  // not decoded
    EXPECT_TRUE(pipe.sent.empty());

    // A virtual member is called through the virtual call.
    EXPECT_TRUE(handler.HandleCommand(Request(qv::sd::GetDeviceMaximumUpdateRate())));
    ASSERT_EQ(pipe.sent.size(), 1u);
    qv::sd::GetDeviceMaximumUpdateRate_Reply reply;
    ASSERT_TRUE(reply.ParseFromString(pipe.sent[0].payload));
    EXPECT_EQ(reply.rate(), 7.0f);
}

// ---- Recording

// A producer channel that carries no data.
class IdleProducer : public ChannelProducer {
public:
    IdleProducer() : ChannelProducer(nullptr) {}
    bool SetDataFromBytes(const void* /*bytes*/, int32_t /*count*/) override { return false; }
    bool SetDataFromMessage(const google::protobuf::MessageLite& /*message*/) override { return false; }
};

// A device without a server holding producer channels of the given names and type texts.
struct RecordingDevice {
    explicit RecordingDevice(const std::vector<std::pair<std::string, std::string>>& channels) {
        for (const auto& [name, type] : channels) {
            descriptors.push_back(std::make_unique<ChannelDescriptor>(name, name + " Label", type, "", false, true));
            auto* channel = new IdleProducer();
            channel->descriptor = descriptors.back().get();
            EXPECT_EQ(device.RegisterChannel(channel), channel);
        }
    }

    // A device deletes its channels when it uninitialises; this one was never initialised.
    ~RecordingDevice() { device.ClearChannels(); }

    ASparseDeviceCommandHandler& Handler() {
        return *device.GetCommandHandler(ASparseDeviceCommandHandler::kCommonHandlerKey);
    }

    static MemoryMessage StartRecording() {
        qv::sd::StartRecording start;
        start.set_recording("session");
        start.set_archive("archive");
        return Request(start);
    }

    std::vector<std::unique_ptr<ChannelDescriptor>> descriptors;  // outlive the channels
    SparseDevice device{SparseDeviceType::Generic};
};

TEST_F(CommandHandlerTest, StartRecordingAnnouncesTheProducerChannelsAfterTheReply) {
    struct Case {
        std::vector<std::pair<std::string, std::string>> channels;  // name, type text
        std::vector<std::pair<std::string, std::string>> listed;
    };
    const std::string accented = "\xc3\xa9t\xc3\xa9";  // UTF-8 bytes above every ASCII letter
    const Case cases[] = {
        {{}, {}},
        {{{"b", "Transform"}, {"a", "Shared Buffer Data"}}, {{"b", "Transform"}}},
        {{{"a", "Shared Buffer Data"}, {"c", "Shared Buffer Data"}}, {}},
        // Names in byte order; only the exact type text is left out.
        {{{accented, "Shared Buffer Data "},
          {"b", "Shared Buffer Data2"},
          {"a", "Shared Buffer Data"},
          {"Zeta", "shared buffer data"},
          {"B", "Transform"}},
         {{"B", "Transform"},
          {"Zeta", "shared buffer data"},
          {"b", "Shared Buffer Data2"},
          {accented, "Shared Buffer Data "}}},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.channels.size());
        pipe.sent.clear();
        RecordingDevice recorder(row.channels);
        Connect(recorder.Handler());
        EXPECT_TRUE(recorder.Handler().HandleCommand(RecordingDevice::StartRecording()));
        ASSERT_EQ(pipe.sent.size(), 1u);
        EXPECT_EQ(pipe.sent[0].type, "qv.sd.StartRecording.Reply");
        const std::vector<SparseDevice::PendingEvent> events = recorder.device.GetPendingEvents();
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].typeName, "qv.sd.AddChannelsEvent");
        qv::sd::AddChannelsEvent event;
        ASSERT_TRUE(event.ParseFromString(events[0].payload));
        std::vector<std::pair<std::string, std::string>> listed;
        for (const qv::sd::RecorderChannelEntry& entry : event.channels()) {
            listed.emplace_back(entry.channel_name(), entry.channel_type());
        }
        EXPECT_EQ(listed, row.listed);
    }

    // A reply that did not go out is followed by no event.
    pipe.refuse = true;
    RecordingDevice recorder({std::make_pair("b", "Transform")});
    Connect(recorder.Handler());
    EXPECT_FALSE(recorder.Handler().HandleCommand(RecordingDevice::StartRecording()));
    EXPECT_TRUE(recorder.device.GetPendingEvents().empty());
}

// ---- Log-parameter requests

// Stands for the filter the process had before a request: recognisable afterwards, and keeping what it is given off
// the console.
struct StandingFilter {
    std::shared_ptr<std::atomic<int>> seen = std::make_shared<std::atomic<int>>(0);
    bool operator()(const LogRecord& /*record*/) const {
        ++*seen;
        return false;
    }
};

// Installs a StandingFilter while it lives; the logger's filter and level come back afterwards.
class StandingFilterScope {
public:
    StandingFilterScope() : previous_(Logger::Instance().SetFilter(filter)) {}
    ~StandingFilterScope() {
        Logger::Instance().SetFilter(previous_);
        Logger::Instance().SetLevel(level_);
    }
    StandingFilterScope(const StandingFilterScope&) = delete;
    StandingFilterScope& operator=(const StandingFilterScope&) = delete;

    // Whether the logger's filter is still this one, with nothing of a request left in front of it.
    bool StillInstalled() const {
        const Logger::Filter current = Logger::Instance().GetFilter();
        const StandingFilter* installed = current.target<StandingFilter>();
        return installed != nullptr && installed->seen == filter.seen;
    }

    const StandingFilter filter;

private:
    const int level_ = Logger::Instance().GetLevel();
    const Logger::Filter previous_;
};

MemoryMessage SetLogParameters(const std::vector<std::string>& parameters) {
    qv::sd::SetLogParameters request;
    for (const std::string& parameter : parameters) {
        request.add_parameters(parameter);
    }
    return Request(request);
}

TEST_F(CommandHandlerTest, SetLogParametersAnswersWithTheReplyOrTheErrorLinesOfItsParse) {
    StandingFilterScope standing;
    Logger& logger = Logger::Instance();
    const std::vector<std::string> setUp = BuildLoggingOptions(logger);
    const size_t handlers = logger.GetHandlers().size();

    // No parameters: nothing changes, and the Reply says so.
    EXPECT_TRUE(HandleSetLogParameters(&pipe, SetLogParameters({})));
    ASSERT_EQ(pipe.sent.size(), 1u);
    EXPECT_EQ(pipe.sent[0].type, "qv.sd.SetLogParameters.Reply");
    EXPECT_EQ(pipe.sent[0].payload, "");
    EXPECT_EQ(BuildLoggingOptions(logger), setUp);
    EXPECT_EQ(logger.GetHandlers().size(), handlers);

    struct Case {
        std::vector<std::string> parameters;
        std::string error;
    };
    const Case cases[] = {
        {{"--logfile-maxsize", "abc"}, "Expected integral size, got abc for --logfile-maxsize"},
        {{"-V-3"}, "Using '-' with log level makes no sense in -V-3"},
        // An option refused to a peer: its line is the answer, once.
        {{"--logfile-maxsize", "1000"}, "Refused log file maximum size 1000 from a peer: below 1048576 bytes"},
        // The options before the one that fails stay applied.
        {{"--verbosity", "4", "--logfile-maxsize", "0"}, "Expected positive size, got 0 for --logfile-maxsize"},
    };
    for (const Case& row : cases) {
        SCOPED_TRACE(row.error);
        pipe.sent.clear();
        EXPECT_TRUE(HandleSetLogParameters(&pipe, SetLogParameters(row.parameters)));
        EXPECT_EQ(pipe.ErrorText(), row.error);
    }
    EXPECT_EQ(logger.GetLevel(), kLogLevelVerbose);
    EXPECT_EQ(logger.GetHandlers().size(), handlers);
    EXPECT_TRUE(standing.StillInstalled());

    pipe.refuse = true;  // the result is whether the answer went out
    EXPECT_FALSE(HandleSetLogParameters(&pipe, SetLogParameters({"-V-3"})));
    EXPECT_FALSE(HandleSetLogParameters(&pipe, SetLogParameters({})));
}

// Every device answers on its own thread, so requests of several devices are handled at once, while other threads
// log errors of their own. Each answer holds the lines of its own parse only, and the filter of the process is the
// one from before when they are done.
TEST(LogParameterRequests, ConcurrentRequestsAreAnsweredWithTheirOwnLinesAndLeaveTheFilterAsItWas) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 300;
    StandingFilterScope standing;
    // Bad parameters of a different text on each thread.
    const auto parametersOf = [](int thread) {
        const std::string mark = std::to_string(thread);
        return thread % 2 == 0 ? std::vector<std::string>{"--logfile-maxsize", "bad" + mark}
                               : std::vector<std::string>{"-V", "zz" + mark};
    };
    // The answer to each thread's request when it comes alone.
    std::vector<std::string> alone;
    for (int thread = 0; thread < kThreads; ++thread) {
        MemoryContext context;
        RecordingPipe pipe(&context);
        EXPECT_TRUE(HandleSetLogParameters(&pipe, SetLogParameters(parametersOf(thread))));
        alone.push_back(pipe.ErrorText());
        EXPECT_NE(alone.back().find(std::to_string(thread)), std::string::npos) << alone.back();
    }

    std::atomic<bool> done{false};
    std::thread unrelated([&done] {
        while (!done.load()) {
            QV_LOG_ERROR("An unrelated error of another thread");
            std::this_thread::sleep_for(std::chrono::microseconds(100));
        }
    });
    std::vector<std::vector<MemoryMessage>> answers(kThreads);
    std::vector<std::thread> devices;
    for (int thread = 0; thread < kThreads; ++thread) {
        devices.emplace_back([&answers, &parametersOf, thread] {
            MemoryContext context;
            RecordingPipe pipe(&context);
            const MemoryMessage request = SetLogParameters(parametersOf(thread));
            for (int round = 0; round < kRounds; ++round) {
                HandleSetLogParameters(&pipe, request);
            }
            answers[static_cast<size_t>(thread)] = std::move(pipe.sent);
        });
    }
    for (std::thread& device : devices) {
        device.join();
    }
    done.store(true);
    unrelated.join();

    for (int thread = 0; thread < kThreads; ++thread) {
        SCOPED_TRACE(thread);
        const std::vector<MemoryMessage>& sent = answers[static_cast<size_t>(thread)];
        EXPECT_EQ(sent.size(), static_cast<size_t>(kRounds));
        int wrong = 0;
        std::string firstWrong;
        for (const MemoryMessage& answer : sent) {
            const std::string text = RecordingPipe::ErrorTextOf(answer);
            if (text != alone[static_cast<size_t>(thread)] && wrong++ == 0) {
                firstWrong = text;
            }
        }
        EXPECT_EQ(wrong, 0) << "expected \"" << alone[static_cast<size_t>(thread)] << "\", got \""
                            << firstWrong.substr(0, 500) << "\"";
    }
    EXPECT_TRUE(standing.StillInstalled());
}

// One device reads the logging set-up while another drops the file handler and makes a new one, as two peers can
// make them do. Every answer arrives, and each describes one whole set-up: with a file handler or without, never
// half of each (and under the address sanitizer, no read of a handler that was destroyed).
TEST(LogParameterRequests, ReadingTheSetUpWhileAnotherDeviceReplacesTheFileHandler) {
    constexpr int kRounds = 400;
    Logger& logger = Logger::Instance();
    const int level = logger.GetLevel();
    const LogHandlerPtr fileBefore = Logger::FirstOfKind(logger.GetHandlers(), kLogTargetFile);
    logger.RemoveHandler(fileBefore.get());
    const std::vector<std::string> withoutFile = BuildLoggingOptions(logger);

    const MemoryMessage drop = SetLogParameters({"--no-logfile"});
    const MemoryMessage make = SetLogParameters({"--logfile", "peer-switched.log"});
    std::vector<MemoryMessage> read;
    std::vector<MemoryMessage> set;
    std::thread reader([&read] {
        MemoryContext context;
        RecordingPipe pipe(&context);
        for (int round = 0; round < kRounds; ++round) {
            HandleGetLogParameters(&pipe, Request(qv::sd::GetLogParameters()));
        }
        read = std::move(pipe.sent);
    });
    std::thread setter([&set, &drop, &make] {
        MemoryContext context;
        RecordingPipe pipe(&context);
        for (int round = 0; round < kRounds; ++round) {
            HandleSetLogParameters(&pipe, round % 2 == 0 ? make : drop);
        }
        set = std::move(pipe.sent);
    });
    reader.join();
    setter.join();

    // Put the process's logging back as it was.
    logger.RemoveHandler(logger.GetFileHandler());
    if (fileBefore) {
        logger.AddHandler(fileBefore);
    }
    logger.SetLevel(level);

    ASSERT_EQ(set.size(), static_cast<size_t>(kRounds));
    for (const MemoryMessage& answer : set) {
        EXPECT_EQ(answer.type, "qv.sd.SetLogParameters.Reply") << RecordingPipe::ErrorTextOf(answer);
    }
    ASSERT_EQ(read.size(), static_cast<size_t>(kRounds));
    const std::string path = GetUserDataDirectory() + "peer-switched.log";
    int halves = 0;
    for (const MemoryMessage& answer : read) {
        ASSERT_EQ(answer.type, "qv.sd.GetLogParameters.Reply");
        qv::sd::GetLogParameters_Reply reply;
        ASSERT_TRUE(reply.ParseFromString(answer.payload));
        const std::vector<std::string> parameters(reply.parameters().begin(), reply.parameters().end());
        // With the file: its switch and path after the rest of the options, then its own "--logfile" lines.
        std::vector<std::string> fileForm = withoutFile;
        fileForm.insert(fileForm.end(), {"-Vf", GetFullPath(path), "--logfile", path});
        if (parameters != fileForm && parameters != withoutFile && halves++ == 0) {
            ADD_FAILURE() << "half a set-up: " << testing::PrintToString(parameters);
        }
    }
    EXPECT_EQ(halves, 0);
}

}  // namespace
