#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "dov.pb.h"
#include "logging/testing/LogCapture.h"
#include "messaging/include/AMessage.h"
#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessagePipe.h"
#include "sparsedevicerequests.pb.h"
#include "sparsedevices/sparsedevice/ASparseDeviceCommandHandler.h"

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
    // The text of the only error sent.
    std::string ErrorText() const {
        EXPECT_EQ(sent.size(), 1u);
        qv::dov::Error error;
        if (sent.empty() || sent[0].type != "qv.dov.Error" || !error.ParseFromString(sent[0].payload)) {
            return "(no error)";
        }
        return error.message();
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

}  // namespace
