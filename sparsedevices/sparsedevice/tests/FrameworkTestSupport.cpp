/*
 * Builds manifest entries, opens the request/reply pipes the tests talk through, and searches the
 * trace of the test server. Both clients start from the message manager's server address;
 * DeviceClient then asks the server where the device listens and opens a second pipe there.
 * Neither client deletes its pipe. The trace helpers work on plain vectors of records, so a test
 * can look for one record after the position of another.
 */
#include "sparsedevices/sparsedevice/tests/FrameworkTestSupport.h"

#include "messaging/include/AMessageContext.h"
#include "messaging/include/AMessageManager.h"
#include "messaging/include/AMessagePipeProvider.h"
#include "messaging/source/ZMQMessage.h"
#include "properties.pb.h"
#include "vdsrequests.pb.h"

namespace frameworktest {

// The channel name is derived from the device name: "Head" gives "HeadTransform", listed as a
// producer channel and described as a custom channel. Both lists must use the same text.
ManifestProcessor::ManifestData MakeEntry(const std::string& name, float updateHertz) {
    ManifestProcessor::ManifestData entry;
    entry.deviceName = name;
    entry.deviceLabel = name + " Label";
    entry.deviceType = "Generic";
    entry.updateHertz = updateHertz;
    const std::string channel = name + "Transform";
    entry.producerChannels = {channel};
    entry.customChannels.push_back(
        std::make_shared<ChannelDescriptor>(channel, "Head transform", "Transform", name, false, true));
    auto property = std::make_shared<qv::cfg::ConfigurationProperty>();
    qv::cfg::CommonProperty* common = property->mutable_common_property();
    common->set_name("Speed");
    common->set_type("float");
    common->mutable_default_value()->set_float_value(1.0f);
    entry.configuration.GetProperties().Register("Speed", property);
    return entry;
}

// Resolves the device in two steps: the server is asked for the address, then a pipe is opened to
// it.
DeviceClient::DeviceClient(const std::string& deviceName) {
    AMessageManager* manager = GetMessageManager();
    const MessageAddress serverAddress = manager->GetServerAddress();
    AMessageContext* context = manager->CreateContext(serverAddress);
    AMessagePipeRequestReply* server = context->GetPipeProvider()->GetRequestReplyClient(serverAddress, "tester");
    qv::dov::GetDeviceRequestReplyAddress request;
    request.set_device_name(deviceName);
    request.set_flag(false);
    qv::dov::GetDeviceRequestReplyAddress_Reply reply;
    // On failure pipe_ stays null, so callers must check IsConnected before sending.
    if (server == nullptr || !MessageUtils::SendReceive(server, request, reply, 5000, nullptr)) {
        return;
    }
    pipe_ = context->GetPipeProvider()->GetRequestReplyClient(MessageAddress::FromString(reply.address()), "tester");
}

// Needs a connected client, since pipe_ is dereferenced unchecked. A false return leaves both out
// parameters as they were.
bool DeviceClient::SendRaw(const std::string& type, const std::string& payload, std::string& answerType,
                           std::string& errorText, int64_t timeoutMs) {
    std::unique_ptr<AMessage> request(pipe_->CreateMessage());
    request->SetType(type);
    PayloadOf(request.get())->rebuild(payload.data(), payload.size());
    if (!pipe_->SendNext(request.get(), timeoutMs, nullptr)) {
        return false;
    }
    std::unique_ptr<AMessage> answer(pipe_->ReceiveNext(timeoutMs, nullptr));
    if (answer == nullptr) {
        return false;
    }
    answerType = answer->GetType();
    qv::dov::Error error;
    // An answer that does not decode as an Error is still an answer: the text becomes empty and
    // the call succeeds.
    errorText = pipe_->GetContext()->DecodeMessage(answer.get(), error) ? error.message() : std::string();
    return true;
}

ServerClient::ServerClient() {
    AMessageManager* manager = GetMessageManager();
    const MessageAddress serverAddress = manager->GetServerAddress();
    AMessageContext* context = manager->CreateContext(serverAddress);
    pipe_ = context->GetPipeProvider()->GetRequestReplyClient(serverAddress, "tool");
}

std::vector<Record> ReceivedOfType(const qvtest::DovliteFixture& server, const std::string& type) {
    std::vector<Record> found;
    for (const Record& record : server.Trace()) {
        if (record["dir"] == "in" && record["type"] == type) {
            found.push_back(record);
        }
    }
    return found;
}

int IndexOf(const std::vector<Record>& trace, const Match& match, int from) {
    // A negative start is raised to 0, and a start past the end finds nothing. To find the next
    // match, pass the last index plus 1.
    for (int i = std::max(from, 0); i < static_cast<int>(trace.size()); ++i) {
        if (match(trace[static_cast<size_t>(i)])) {
            return i;
        }
    }
    return -1;
}

Match IsReceived(const std::string& type) {
    return qvtest::DovliteFixture::Received(type);
}

Match IsDeviceEventOf(const std::string& eventType) {
    return qvtest::DovliteFixture::ReceivedDeviceEvent(eventType);
}

}  // namespace frameworktest
