// Control commands of the stand-in server (standard input and the control socket).
#include <sstream>

#include <json/writer.h>

#include "logging/Logger.h"
#include "portablesharedmemoryconfiguration.pb.h"
#include "tools/dovlite/DovliteServer.h"

namespace dovlite {

namespace {

// Splits at whitespace and knows no quoting, so a name that contains a space cannot be given as
// one word. "fault -n 2 Ping drop" gives five words; a blank line gives none, which RunCommand has
// to refuse before it reads words[0].
std::vector<std::string> SplitWords(const std::string& line) {
    std::istringstream stream(line);
    std::vector<std::string> words;
    std::string word;
    while (stream >> word)
        words.push_back(word);
    return words;
}

std::string Compact(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

// Writes value only for the exact words "on" and "off". Any other word leaves it as it was, which
// is why RunCommand can pass live members such as heartbeatOn as the target.
bool OnOff(const std::string& word, bool& value) {
    if (word == "on")
        value = true;
    else if (word == "off")
        value = false;
    else
        return false;
    return true;
}

}  // namespace

Json::Value DovliteServer::DevicesJson() {
    Json::Value list(Json::arrayValue);
    for (const auto& [id, device] : devices) {
        Json::Value entry(Json::objectValue);
        entry["id"] = id;
        entry["name"] = device.name;
        entry["label"] = device.label;
        entry["type"] = device.type;
        entry["application_id"] = device.applicationId;
        entry["shim_application_id"] = device.shimApplicationId;
        entry["request_address"] = device.requestAddress;
        entry["initialized"] = device.initialized;
        entry["has_stats"] = device.hasStats;
        Json::Value channelList(Json::arrayValue);
        for (const DeviceChannel& channel : device.channels) {
            Json::Value item(Json::objectValue);
            item["name"] = channel.name;
            item["id"] = channel.id;
            item["role"] = channel.role == 0 ? "producer" : "observer";
            channelList.append(item);
        }
        entry["channels"] = channelList;
        // The lookup goes by device name, not id: ForgetDevice leaves the listener in place, so a
        // device that registers again under its name shows the same address. The two fields are
        // absent for a device without a listener.
        auto listener = dataListeners.find(device.name);
        if (listener != dataListeners.end()) {
            entry["data_address"] = listener->second.address;
            entry["relayed"] = static_cast<Json::UInt64>(listener->second.relayed);
        }
        list.append(entry);
    }
    return list;
}

Json::Value DovliteServer::StatusJson() {
    Json::Value status(Json::objectValue);
    status["name"] = options.name;
    status["address"] = address;
    status["heartbeat"] = heartbeatOn;
    // Json::Value is constructed from several integer types; the cast names the 64-bit unsigned
    // one, so that a large count is not narrowed.
    status["heartbeats_sent"] = static_cast<Json::UInt64>(heartbeatCount);
    status["auto_stats"] = autoStats;
    status["devices"] = DevicesJson();
    Json::Value applicationList(Json::arrayValue);
    for (const auto& [id, application] : applications) {
        Json::Value entry(Json::objectValue);
        entry["id"] = id;
        entry["name"] = application.name;
        entry["label"] = application.label;
        entry["process_id"] = static_cast<Json::Int64>(application.processId);
        entry["initialized"] = application.initialized;
        applicationList.append(entry);
    }
    status["applications"] = applicationList;
    Json::Value channelList(Json::arrayValue);
    for (const auto& [name, channel] : channels) {
        Json::Value entry(Json::objectValue);
        entry["id"] = channel.id;
        entry["name"] = name;
        entry["type"] = channel.type;
        channelList.append(entry);
    }
    status["channels"] = channelList;
    Json::Value mappingList(Json::arrayValue);
    // A mapping is a pair of device name and channel name, in that order. One device can appear in
    // several entries, and so can one channel.
    for (const auto& [device, channel] : mappings) {
        Json::Value entry(Json::objectValue);
        entry["device"] = device;
        entry["channel"] = channel;
        mappingList.append(entry);
    }
    status["mappings"] = mappingList;
    status["memories"] = memory.ToJson();
    status["faults"] = faults.ToJson();
    // This count goes on after the stored list has reached its limit, so it can be larger than the
    // number of entries that the inputs command returns.
    status["keymouse_inputs"] = static_cast<Json::UInt64>(keyMouseInputCount);
    return status;
}

// Returns the reply text: a JSON value, the help, or a line that starts with "ok" or "error: ".
// Most conditions test the word count together with the command, so a known command with the wrong
// number of words falls through to the last line.
std::string DovliteServer::RunCommand(const std::string& line) {
    std::vector<std::string> words = SplitWords(line);
    Json::Value record(Json::objectValue);
    record["dir"] = "control";
    record["command"] = line;
    // Written before the line is checked, so empty and refused commands are in the trace too.
    trace.Write(record);
    if (words.empty()) {
        return "error: empty command";
    }
    const std::string& command = words[0];
    if (command == "help") {
        return DovliteUsage();
    }
    if (command == "status") {
        return Compact(StatusJson());
    }
    if (command == "devices") {
        return Compact(DevicesJson());
    }
    if (command == "inputs") {
        Json::Value list(Json::arrayValue);
        for (const Json::Value& input : keyMouseInputs)
            list.append(input);
        return Compact(list);
    }
    if (command == "prune" && words.size() == 2) {
        return Prune(words[1]) ? "ok" : "error: no registered device '" + words[1] + "'";
    }
    if (command == "mapping-changed" && words.size() >= 2) {
        // With just the channel given, the range from the third word on is empty and the event
        // names no device.
        AnnounceMappingChange(words[1], std::vector<std::string>(words.begin() + 2, words.end()));
        return "ok";
    }
    // OnOff comes last because it reads words[1] and changes heartbeatOn itself; a word other than
    // on or off changes nothing and ends as an unknown command.
    if (command == "heartbeat" && words.size() == 2 && OnOff(words[1], heartbeatOn)) {
        // Discards the time left over from before, so the next beat is due now and not at some
        // earlier or later moment.
        if (heartbeatOn)
            nextHeartbeat = Clock::now();
        return "ok";
    }
    if (command == "auto-stats" && words.size() == 2 && OnOff(words[1], autoStats)) {
        return "ok";
    }
    if (command == "fault") {
        // Without -n, times stays -1, a value that -n itself cannot give since counts below 1 are
        // refused. first is the index of TYPE: 1 in "fault Ping drop", 3 in "fault -n 2 Ping
        // drop".
        int times = -1;
        size_t first = 1;
        if (words.size() > 2 && words[1] == "-n") {
            // std::stoi throws both for text that is no number and for a number outside the range
            // of int.
            try {
                times = std::stoi(words[2]);
            } catch (const std::exception&) {
                return "error: -n needs a count";
            }
            if (times < 1)
                return "error: -n needs a count of at least 1";
            first = 3;
        }
        std::string error;
        if (!faults.Add(std::vector<std::string>(words.begin() + static_cast<long>(first), words.end()), times,
                        error)) {
            return "error: " + error;
        }
        // The fault is already in the table at this point; the warning refuses nothing, so the
        // reply still begins with "ok".
        const std::string warning = FaultWarning(words[first]);
        if (!warning.empty()) {
            QV_LOG_WARNING("Fault for %s", warning.c_str());
            return "ok (warning: " + warning + ")";
        }
        return "ok";
    }
    if (command == "clear-faults" && words.size() <= 2) {
        faults.Clear(words.size() == 2 ? words[1] : std::string());
        return "ok";
    }
    if (command == "portable" && words.size() == 3) {
        bool on = false;
        if (!OnOff(words[2], on))
            return "error: portable MEMORY on|off";
        // Left without a value, the configuration is taken away from the block, as
        // OnClearPortableSharedMemoryConfiguration does with nullopt. For "on", calling
        // mutable_flat() is enough to mark that submessage as present though none of its fields
        // are set.
        std::optional<std::string> configuration;
        if (on) {
            qv::dov::PortableSharedMemoryConfiguration value;
            value.set_version(1);
            value.mutable_transmission()->set_value(0);
            value.mutable_transmission()->set_flag(false);
            value.mutable_transmission()->mutable_flat();
            configuration = value.SerializeAsString();
        }
        return memory.SetPortable(words[1], configuration) ? "ok" : "error: no shared memory '" + words[1] + "'";
    }
    if (command == "stop" && words.size() == 1) {
        // Sets the same flag as the KillServer request and returns, so the answer can go out
        // before the server stops.
        stopRequested = true;
        return "ok: stopping";
    }
    return "error: unknown command '" + line + "' (try help)";
}

}  // namespace dovlite
