// Shared pieces of the framework's end-to-end tests: manifest entries, a client that sends requests to a device
// the way the server and applications do, and trace helpers over the stand-in server's record.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include <json/value.h>

#include "dov.pb.h"
#include "messaging/include/AMessagePipe.h"
#include "messaging/include/MessageUtils.h"
#include "sparsedevices/sparsedevice/ManifestProcessor.h"
#include "tools/dovlite/testing/DovliteFixture.h"

namespace frameworktest {

// One device with a producer transform channel declared in the entry and a float property "Speed".
ManifestProcessor::ManifestData MakeEntry(const std::string& name, float updateHertz);

// Talks to one device over its request/reply address, as given by the server. Confined to the calling thread.
class DeviceClient {
public:
    explicit DeviceClient(const std::string& deviceName);
    bool IsConnected() const { return pipe_ != nullptr; }

    // True when the answer arrived; *errorText receives the text of a qv.dov.Error answer (empty otherwise).
    template <class Request, class Reply>
    bool Send(const Request& request, Reply& reply, std::string* errorText = nullptr, int64_t timeoutMs = 5000) {
        qv::dov::Error error;
        bool timedOut = false;
        const bool answered = MessageUtils::SendReceive(pipe_, request, reply, error, timeoutMs, &timedOut);
        if (errorText != nullptr) {
            *errorText = error.has_message() ? error.message() : std::string();
        }
        return answered;
    }

    // Any type name and payload bytes, as a hostile or broken peer could send them; true when an answer arrived,
    // its type and (for qv.dov.Error) its text in the out parameters.
    bool SendRaw(const std::string& type, const std::string& payload, std::string& answerType, std::string& errorText,
                 int64_t timeoutMs = 5000);

    // For requests whose typed error is their own nested Error.
    template <class Request, class Reply, class Error>
    bool SendWithError(const Request& request, Reply& reply, Error& error, int64_t timeoutMs = 5000) {
        bool timedOut = false;
        return MessageUtils::SendReceive(pipe_, request, reply, error, timeoutMs, &timedOut);
    }

private:
    AMessagePipeRequestReply* pipe_ = nullptr;
};

// Talks to the server itself, as a tool would (for example to add channel mappings of devices that do not exist).
// Confined to the calling thread.
class ServerClient {
public:
    ServerClient();
    bool IsConnected() const { return pipe_ != nullptr; }

    template <class Request, class Reply>
    bool Send(const Request& request, Reply& reply, int64_t timeoutMs = 5000) {
        return MessageUtils::SendReceive(pipe_, request, reply, timeoutMs, nullptr);
    }

private:
    AMessagePipeRequestReply* pipe_ = nullptr;
};

using Record = Json::Value;
using Match = std::function<bool(const Record&)>;

// Requests received from the device (dir "in") of that type, in trace order.
std::vector<Record> ReceivedOfType(const qvtest::DovliteFixture& server, const std::string& type);
// The index of the first record matching, at or after `from`; -1 when none.
int IndexOf(const std::vector<Record>& trace, const Match& match, int from = 0);
Match IsReceived(const std::string& type);
// A SendSparseDeviceEvent from the device carrying an event of that type.
Match IsDeviceEventOf(const std::string& eventType);

}  // namespace frameworktest
