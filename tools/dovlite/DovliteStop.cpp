// The stand-in server's stop: the devices are told, and the server keeps serving while they and their applications
// go (their unregistrations are answered at once, as a running server answers them), then it announces the stop and
// leaves the registry.
//
// One device of each application gets the notice: the first device of an application that reads it stops all of
// them, and another device of it would refuse a notice of its own ("... is shutting down", logged as an error by
// the program) or be stopped before it reads it and never answer. Devices without an application get one each. A
// device that unregisters settles its notice as an answer does.
//
// An application's devices unregister before it does, but each on a connection of its own and without waiting for
// the answer: the server may read the application's unregistration first. The stop therefore also waits for the
// devices of the notified applications, so that an unregistration still on its way is read rather than cut off.
#include <algorithm>
#include <set>

#include "dov.pb.h"
#include "logging/Logger.h"
#include "shared/utils/MessageAddress.h"
#include "shared/utils/ServerRegistry.h"
#include "shared/utils/StringUtils.h"
#include "tools/dovlite/DovliteServer.h"
#include "vdsevents.pb.h"

namespace dovlite {

namespace {

constexpr const char* kNoticeType = "qv.sd.NotifyServerStopping";

Json::Value Note(const std::string& text) {
    Json::Value note(Json::objectValue);
    note["dir"] = "note";
    note["note"] = text;
    return note;
}

}  // namespace

void DovliteServer::BeginStop() {
    stopping = true;
    stopDeadline = Clock::now() + std::chrono::milliseconds(options.stopNotifyTimeoutMs);
    trace.Write(Note("stopping"));
    QV_LOG_INFO("dovlite '%s' stopping", options.name.c_str());

    notifiedApplications.clear();
    for (const auto& [id, device] : devices) {
        const uint32_t application = device.applicationId != 0 ? device.applicationId : device.shimApplicationId;
        if (application != 0 && !notifiedApplications.insert(application).second) {
            continue;
        }
        std::string endpoint;
        if (!wire::ConnectEndpoint(device.requestAddress, endpoint)) {
            continue;
        }
        auto socket = std::make_unique<zmq::socket_t>(context, zmq::socket_type::req);
        socket->set(zmq::sockopt::linger, 0);
        try {
            socket->connect(endpoint);
        } catch (const zmq::error_t& error) {
            QV_LOG_WARNING("Cannot reach %s at %s: %s", PeerText(device.name).c_str(), PeerText(endpoint).c_str(),
                           error.what());
            continue;
        }
        Json::Value record = trace.MessageRecord("out", "device:" + device.name, kNoticeType, std::string());
        if (!SendAll(*socket, {std::string(), kNoticeType, std::string()})) {
            record["error"] = "send failed";
            trace.Write(record);
            continue;
        }
        trace.Write(record);
        if (application != 0) {
            stopApplications.insert(application);
        }
        stopNotices.push_back({device.name, id, std::move(socket)});
    }
}

void DovliteServer::OnStopNoticeAnswer(size_t index) {
    StopNotice& notice = stopNotices[index];
    std::vector<std::string> frames;
    if (!ReceiveAll(*notice.socket, frames)) {
        return;
    }
    const std::string socketName = "device:" + notice.device;
    if (frames.size() == 3) {
        trace.Write(trace.MessageRecord("in", socketName, frames[1], frames[2]));
    } else {
        Json::Value record(Json::objectValue);
        record["dir"] = "in";
        record["socket"] = socketName;
        record["error"] = "answer of " + std::to_string(frames.size()) + " frames";
        trace.Write(record);
    }
    stopNotices.erase(stopNotices.begin() + static_cast<long>(index));
}

bool DovliteServer::StopSettled() {
    // A device that left (unregistered, pruned, or replaced by a new registration of its name) needs no answer.
    std::erase_if(stopNotices, [&](const StopNotice& notice) {
        if (FindDevice(notice.deviceId) != nullptr)
            return false;
        trace.Write(Note(notice.device + " unregistered before answering " + kNoticeType));
        return true;
    });
    std::erase_if(stopApplications, [&](uint32_t id) { return applications.count(id) == 0; });
    const std::vector<std::string> stayingDevices = DevicesOfNotifiedApplications();
    if (stopNotices.empty() && stopApplications.empty() && stayingDevices.empty()) {
        return true;
    }
    if (Clock::now() < stopDeadline) {
        return false;
    }
    for (const StopNotice& notice : stopNotices) {
        trace.Write(Note("no answer to " + std::string(kNoticeType) + " from " + notice.device));
    }
    for (uint32_t id : stopApplications) {
        trace.Write(Note("application " + std::to_string(id) + " still registered at the stop"));
    }
    for (const std::string& name : stayingDevices) {
        trace.Write(Note("device " + name + " still registered at the stop"));
    }
    stopNotices.clear();
    stopApplications.clear();
    return true;
}

std::vector<std::string> DovliteServer::DevicesOfNotifiedApplications() const {
    std::vector<std::string> names;
    for (const auto& [id, device] : devices) {
        const uint32_t application = device.applicationId != 0 ? device.applicationId : device.shimApplicationId;
        if (application != 0 && notifiedApplications.count(application) != 0) {
            names.push_back(device.name);
        }
    }
    return names;
}

void DovliteServer::Shutdown() {
    qv::dov::ServerStoppingEvent event;
    event.set_server_name(options.name);
    PublishEvent(eventSocket, "events", event);

    if (registered) {
        ServerDescriptor entry;
        entry.name = options.name;
        entry.address = MessageAddress::FromString(address);
        if (!ServerRegistry::DefaultRegistryName().RemoveServer(entry, ServerRegistry::kLookupTimeoutMs)) {
            QV_LOG_WARNING("'%s' was no longer in the server registry", options.name.c_str());
        }
        registered = false;
    }
    memory.DeleteAll();
    trace.Write(Note("stopped"));
}

}  // namespace dovlite
