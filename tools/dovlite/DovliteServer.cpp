/*
 * Serves a device protocol over loopback ZeroMQ sockets from one thread. Start binds the sockets,
 * publishes their addresses through the registry and a ready file when the options ask for them,
 * and has to succeed before Run. Run polls the sockets, standard input and a stop descriptor, and
 * hands whatever is ready to a handler. A request passes the fault table on its way to its
 * handler, and the answer goes back behind the sender's envelope, at once or from the queue of
 * delayed replies. Device events are relayed to the broadcast socket, and control text goes to
 * RunCommand. The handlers share the members without locks because the loop calls them one after
 * another.
 */
#include "tools/dovlite/DovliteServer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <poll.h>
#include <sstream>
#include <unistd.h>

#include <json/writer.h>
#include <zmq_addon.hpp>

#include "dov.pb.h"
#include "logging/Logger.h"
#include "shared/utils/JsonUtils.h"
#include "shared/utils/MessageAddress.h"
#include "shared/utils/Process.h"
#include "shared/utils/ServerRegistry.h"
#include "shared/utils/StringUtils.h"
#include "sharedmemorymanager.pb.h"
#include "tools/dovlite/wire/ReadableJson.h"
#include "vdsevents.pb.h"

namespace dovlite {

namespace {

// Time a closing publisher gets to hand over events still queued. The sockets that receive use 0
// instead, so an unreachable peer cannot hold up the exit.
constexpr int kPublisherLingerMs = 500;
// How often the processes of clients with data listeners are looked for.
constexpr auto kGoneClientCheckPeriod = std::chrono::seconds(1);
// Peers are not trusted with the server's memory: a larger message is refused by ZeroMQ itself.
constexpr int64_t kMaxMessageBytes = 64ll << 20;
// Bounds the read of an existing ready file. JSON cut off at this length does not parse, so
// RemoveStaleReadyFile finds no pid in it.
constexpr size_t kReadyFileReadBytes = 64 * 1024;

std::vector<std::string> ToStrings(std::vector<zmq::message_t>& frames) {
    std::vector<std::string> texts;
    texts.reserve(frames.size());
    for (auto& frame : frames) {
        // Built from pointer and length, because a serialized payload may contain zero bytes and
        // has no terminator.
        texts.emplace_back(static_cast<const char*>(frame.data()), frame.size());
    }
    return texts;
}

// An empty indentation makes the writer put the whole value on one line.
std::string JsonText(const Json::Value& value) {
    Json::StreamWriterBuilder builder;
    builder["indentation"] = "";
    return Json::writeString(builder, value);
}

}  // namespace

// Shared with the stop (DovliteStop.cpp).
bool ReceiveAll(zmq::socket_t& socket, std::vector<std::string>& frames) {
    // Collected in a local first, so the caller's frames stay as they were unless a whole message
    // arrived.
    std::vector<zmq::message_t> parts;
    try {
        // An empty result means that nothing was waiting, which is ordinary and not logged. ZeroMQ
        // delivers a multipart message whole, so once the first frame is there the others can be
        // read without waiting too.
        if (!zmq::recv_multipart(socket, std::back_inserter(parts), zmq::recv_flags::dontwait)) {
            return false;
        }
    } catch (const zmq::error_t& error) {
        QV_LOG_ERROR("Failed to receive message: %s", error.what());
        return false;
    }
    frames = ToStrings(parts);
    return true;
}

// Each frame but the last carries sndmore: of three frames, 0 and 1 have it and 2 ends the
// message. A send that would block gives false without a log line; an exception gives false with
// one. True means that ZeroMQ took the frames, not that a peer received them: a PUB socket
// discards events nobody subscribes to.
bool SendAll(zmq::socket_t& socket, const std::vector<std::string>& frames) {
    try {
        for (size_t index = 0; index < frames.size(); ++index) {
            const auto flags = index + 1 < frames.size() ? zmq::send_flags::sndmore | zmq::send_flags::dontwait
                                                         : zmq::send_flags::dontwait;
            if (!socket.send(zmq::buffer(frames[index]), flags)) {
                return false;
            }
        }
    } catch (const zmq::error_t& error) {
        QV_LOG_ERROR("Failed to send message: %s", error.what());
        return false;
    }
    return true;
}

// Members are initialized in declaration order, so options must stay declared before memory, which
// takes its name from it, and context before the sockets made from it. givenOptions has been moved
// from, so the body reads options.
DovliteServer::DovliteServer(DovliteOptions givenOptions)
    : options(std::move(givenOptions)),
      memory(options.name),
      context(1),
      requestSocket(context, zmq::socket_type::router),
      eventSocket(context, zmq::socket_type::pub),
      heartbeatSocket(context, zmq::socket_type::pub),
      broadcastSocket(context, zmq::socket_type::pub),
      memorySocket(context, zmq::socket_type::sub),
      keyMouseSocket(context, zmq::socket_type::router),
      controlSocket(context, zmq::socket_type::router) {
    heartbeatOn = options.heartbeat;
    autoStats = options.autoStats;
    // The sockets that take messages from peers. The size limit has to be set before Start binds
    // them, since ZeroMQ applies most socket options only to later binds and connects.
    for (zmq::socket_t* socket : {&requestSocket, &memorySocket, &keyMouseSocket, &controlSocket}) {
        socket->set(zmq::sockopt::linger, 0);
        socket->set(zmq::sockopt::maxmsgsize, kMaxMessageBytes);
    }
    for (zmq::socket_t* socket : {&eventSocket, &heartbeatSocket, &broadcastSocket}) {
        socket->set(zmq::sockopt::linger, kPublisherLingerMs);
    }
}

// Closes the listener sockets before the members are destroyed, because a ZeroMQ context cannot
// finish terminating while one of its sockets is open.
DovliteServer::~DovliteServer() {
    for (auto& [name, listener] : dataListeners) {
        listener.socket.reset();
    }
}

bool DovliteServer::BindLoopback(zmq::socket_t& socket, int port, std::string& boundAddress) {
    const std::string endpoint = "tcp://127.0.0.1:" + (port == 0 ? std::string("*") : std::to_string(port));
    try {
        socket.bind(endpoint);
    } catch (const zmq::error_t& error) {
        QV_LOG_ERROR("Cannot bind %s: %s", endpoint.c_str(), error.what());
        return false;
    }
    const std::string last = socket.get(zmq::sockopt::last_endpoint);
    // Searched from the end, because the scheme "tcp:" has a colon as well.
    const size_t colon = last.rfind(':');
    boundAddress = "SOCKET:localhost:" + last.substr(colon + 1);
    return true;
}

bool DovliteServer::Start() {
    RemoveStaleReadyFile();
    trace.TraceAll(options.traceAll);
    if (!options.tracePath.empty() && !trace.Open(options.tracePath)) {
        return false;
    }
    std::string error;
    // Both lists go through the same parsing; they differ in the count given to AddSpec, 1 for the
    // once list and -1 for the other. A spec that does not parse ends the start before any socket
    // is bound, while one that merely draws a warning is kept.
    for (const auto& [specs, times] : {std::pair{&options.faults, -1}, std::pair{&options.faultsOnce, 1}}) {
        for (const std::string& spec : *specs) {
            if (!faults.AddSpec(spec, times, error)) {
                QV_LOG_ERROR("Bad fault '%s': %s", spec.c_str(), error.c_str());
                return false;
            }
            const std::string warning = FaultWarning(spec);
            if (!warning.empty())
                QV_LOG_WARNING("Fault '%s': %s", PeerText(spec).c_str(), warning.c_str());
        }
    }
    // Looked up before binding, so a name that is taken ends the start without opening a port. The
    // entry itself can be written only after the binds, because it carries the ports they chose.
    if (options.registry && !RegistryNameIsFree()) {
        return false;
    }
    std::string controlAddress;
    // The chain stops at the first bind that fails. Only the request and control ports come from
    // the options; the others are picked by ZeroMQ. Without the key and mouse device its socket
    // stays unbound and keyMouseAddress stays empty, also in the ready file.
    if (!BindLoopback(requestSocket, options.port, address) || !BindLoopback(eventSocket, 0, eventAddress) ||
        !BindLoopback(heartbeatSocket, 0, heartbeatAddress) || !BindLoopback(broadcastSocket, 0, broadcastAddress) ||
        !BindLoopback(memorySocket, 0, memoryAddress) ||
        (options.keyMouseDevice && !BindLoopback(keyMouseSocket, 0, keyMouseAddress)) ||
        !BindLoopback(controlSocket, options.controlPort, controlAddress)) {
        return false;
    }
    // A SUB socket delivers nothing until it has a subscription, even when publishers are
    // connected.
    memorySocket.set(zmq::sockopt::subscribe, "");
    controlEndpoint = "tcp://127.0.0.1:" + controlAddress.substr(controlAddress.rfind(':') + 1);

    if (options.registry) {
        ServerDescriptor entry;
        entry.name = options.name;
        entry.address = MessageAddress::FromString(address);
        entry.protocol = options.protocol;
        entry.minimumProtocol = options.minimumProtocol;
        entry.pid = static_cast<uint32_t>(getpid());
        entry.heartbeatAddress = MessageAddress::FromString(heartbeatAddress);
        entry.memoryEventAddress = MessageAddress::FromString(memoryAddress);
        bool timedOut = false;
        if (!ServerRegistry::DefaultRegistryName().RegisterServer(entry, ServerRegistry::kLookupTimeoutMs, &timedOut)) {
            QV_LOG_ERROR("Cannot enter '%s' into the server registry%s", options.name.c_str(),
                         timedOut ? " (it stayed locked)" : "");
            return false;
        }
        registered = true;
    }
    // Comes after the binds, so a client that connects as soon as it sees the file has its
    // requests queued until Run polls for them.
    if (!options.readyFile.empty() && !WriteReadyFile()) {
        return false;
    }
    Json::Value note(Json::objectValue);
    note["dir"] = "note";
    note["note"] = "started";
    note["address"] = address;
    trace.Write(note);
    QV_LOG_INFO("dovlite '%s' serving at %s (control %s)", options.name.c_str(), address.c_str(),
                controlEndpoint.c_str());
    // Due at once, so with heartbeats on the first pass of Run does not wait in the poll and sends
    // one.
    nextHeartbeat = Clock::now();
    return true;
}

bool DovliteServer::RegistryNameIsFree() {
    ServerDescriptor entry;
    if (!ServerRegistry::DefaultRegistryName().FindServerByName(options.name, entry,
                                                                ServerRegistry::kLookupTimeoutMs)) {
        return true;
    }
    // An entry with this process's own id counts as left over as well: this server has not
    // registered yet, and the system hands out process ids again.
    if (entry.pid == static_cast<uint32_t>(getpid()) || !Process::IsAlive(entry.pid)) {
        QV_LOG_INFO("Replacing the registry entry of '%s' left by process %u, which is no longer running",
                    options.name.c_str(), entry.pid);
        return true;
    }
    const char* home = std::getenv("HOME");
    QV_LOG_ERROR(
        "'%s' is already running in the server registry of HOME=%s (process %u at %s): stop it first, or start "
        "this server with another --name",
        options.name.c_str(), home != nullptr ? home : "", entry.pid, entry.address.ToString().c_str());
    return false;
}

void DovliteServer::RemoveStaleReadyFile() {
    std::error_code error;
    // The overload with an error code reports a missing path as false instead of throwing. A
    // directory or a device node given as the path is left alone too.
    if (options.readyFile.empty() || !std::filesystem::is_regular_file(options.readyFile, error))
        return;  // nothing there, or no file this server would replace
    // A ready file is a few hundred bytes; a longer one is no server's and goes too.
    std::string text(kReadyFileReadBytes, '\0');
    std::ifstream stream(options.readyFile);
    stream.read(text.data(), static_cast<std::streamsize>(text.size()));
    // A file shorter than the buffer ends the read early, and gcount tells how much arrived. A
    // file that cannot be opened leaves the text empty.
    text.resize(static_cast<size_t>(stream.gcount()));
    Json::Value ready;
    std::ostringstream ignored;
    // The order of the tests matters: indexing by name is valid only on a JSON object, and asInt64
    // only on a number. Text that fails any of them falls back to 0.
    const int64_t pid = ParseJsonText(text, ready, ignored) && ready.isObject() && ready["pid"].isIntegral()
                            ? ready["pid"].asInt64()
                            : 0;
    // This server has not written its own file yet, so one with its process id comes from an
    // earlier process that had the same id.
    if (pid != getpid() && Process::IsAlive(pid))
        return;  // a running server's: this one may not get to start, and replaces it only once it is ready
    std::remove(options.readyFile.c_str());
}

bool DovliteServer::WriteReadyFile() {
    Json::Value ready(Json::objectValue);
    ready["name"] = options.name;
    // Read back by RemoveStaleReadyFile at a later start to tell whether the writer still runs.
    ready["pid"] = static_cast<Json::Int64>(getpid());
    ready["address"] = address;
    ready["events"] = eventAddress;
    ready["heartbeat"] = heartbeatAddress;
    ready["broadcast"] = broadcastAddress;
    ready["memory_events"] = memoryAddress;
    ready["keymouse"] = keyMouseAddress;
    ready["control"] = controlEndpoint;
    ready["trace"] = options.tracePath;
    // Written beside and renamed, so that a reader never sees half a file.
    const std::string temporary = options.readyFile + ".tmp";
    std::FILE* file = std::fopen(temporary.c_str(), "w");
    if (file == nullptr) {
        QV_LOG_ERROR("Cannot write the ready file '%s': %s", temporary.c_str(), std::strerror(errno));
        return false;
    }
    const std::string text = JsonText(ready) + "\n";
    const bool written = std::fputs(text.c_str(), file) >= 0;
    // fclose stands first so that the file is closed even after a failed write, and because
    // buffered text may fail to reach the disk only then. The rename runs only when both
    // succeeded, so a failure leaves whatever is at the final path in place.
    if (std::fclose(file) != 0 || !written || std::rename(temporary.c_str(), options.readyFile.c_str()) != 0) {
        QV_LOG_ERROR("Cannot write the ready file '%s': %s", options.readyFile.c_str(), std::strerror(errno));
        return false;
    }
    return true;
}

void DovliteServer::Run() {
    for (;;) {
        // stopRequested stays set, so stopping is what keeps BeginStop from being called again on
        // later passes.
        if (stopRequested && !stopping) {
            BeginStop();
        }
        if (stopping && StopSettled()) {
            break;
        }
        // Rebuilt on each pass, because handlers may open or close listeners and stop notices. The
        // order is listeners, six fixed entries, notices. With two listeners the request socket is
        // at 2, memory 3, control 4, keymouse 5, standard input 6, the stop descriptor 7, and the
        // notices start at 8.
        std::vector<zmq::pollitem_t> items;
        std::vector<std::string> listenerNames;
        for (auto& [name, listener] : dataListeners) {
            items.push_back({listener.socket->handle(), 0, ZMQ_POLLIN, 0});
            listenerNames.push_back(name);
        }
        const size_t fixedStart = items.size();
        items.push_back({requestSocket.handle(), 0, ZMQ_POLLIN, 0});
        items.push_back({memorySocket.handle(), 0, ZMQ_POLLIN, 0});
        items.push_back({controlSocket.handle(), 0, ZMQ_POLLIN, 0});
        // An entry not in use keeps its slot with no events asked for, so the fixed offsets after
        // the poll hold whatever the options are.
        items.push_back({keyMouseSocket.handle(), 0, options.keyMouseDevice ? short(ZMQ_POLLIN) : short(0), 0});
        const bool watchStdin = options.stdinCommands && stdinOpen;
        items.push_back({nullptr, STDIN_FILENO, watchStdin ? short(ZMQ_POLLIN) : short(0), 0});
        items.push_back({nullptr, stopFd < 0 ? STDIN_FILENO : stopFd, stopFd < 0 ? short(0) : short(ZMQ_POLLIN), 0});
        const size_t noticesStart = items.size();
        for (const StopNotice& notice : stopNotices)
            items.push_back({notice.socket->handle(), 0, ZMQ_POLLIN, 0});

        auto now = Clock::now();
        // The longest sleep; each pending deadline can shorten it. With a heartbeat due in 300 ms
        // and a delayed reply due in 120 ms, the poll waits 120 ms at most.
        auto wait = std::chrono::milliseconds(1000);
        if (heartbeatOn) {
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(nextHeartbeat - now));
        }
        for (const DelayedReply& entry : delayed) {
            wait = std::min(wait, std::chrono::duration_cast<std::chrono::milliseconds>(entry.due - now));
        }
        // Only listeners with an owner need the periodic look at their process, so without one the
        // loop is not woken for it.
        const bool clientListeners = std::any_of(dataListeners.begin(), dataListeners.end(),
                                                 [](const auto& listener) { return listener.second.owner != 0; });
        if (clientListeners) {
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(nextGoneClientCheck - now));
        }
        if (stopping) {
            // Rounded up, so that the loop does not spin through the last fraction of a millisecond.
            wait = std::min(wait, std::chrono::ceil<std::chrono::milliseconds>(stopDeadline - now));
        }
        // An overdue deadline makes the wait negative, and ZeroMQ takes -1 as waiting without
        // limit. At 0 the poll returns at once and the overdue work is done below.
        wait = std::max(wait, std::chrono::milliseconds(0));
        try {
            zmq::poll(items.data(), items.size(), wait);
        } catch (const zmq::error_t& error) {
            // A signal arriving during the poll is no error. Either way the event flags are not
            // used, and the next pass builds the list again.
            if (error.num() != EINTR) {
                QV_LOG_ERROR("Error in zmq_poll: %s", error.what());
            }
            continue;
        }
        for (size_t index = 0; index < listenerNames.size(); ++index) {
            if (items[index].revents & ZMQ_POLLIN) {
                // Looked up again by name, because a handler that ran earlier in this pass may
                // have removed the listener.
                auto found = dataListeners.find(listenerNames[index]);
                if (found != dataListeners.end()) {
                    OnDataEvent(found->first, found->second);
                }
            }
        }
        // Each handler takes one message per pass. What is still queued makes the next poll return
        // at once, so a busy socket cannot keep the others from their turn.
        if (items[fixedStart].revents & ZMQ_POLLIN)
            OnRouterMessage(requestSocket, "request");
        if (items[fixedStart + 1].revents & ZMQ_POLLIN)
            OnMemoryEvent();
        if (items[fixedStart + 2].revents & ZMQ_POLLIN)
            OnControlMessage();
        if (items[fixedStart + 3].revents & ZMQ_POLLIN)
            OnRouterMessage(keyMouseSocket, "keymouse");
        // A closed pipe can show up as an error and not as input. OnStdin then reads the end of
        // the input and clears stdinOpen, which takes standard input out of the poll.
        if (items[fixedStart + 4].revents & (ZMQ_POLLIN | ZMQ_POLLERR))
            OnStdin();
        if (items[fixedStart + 5].revents & ZMQ_POLLIN) {
            // Takes the bytes out so that the descriptor does not wake the next poll again. Their
            // values do not matter, only that something was written.
            char signalBytes[16];
            [[maybe_unused]] const ssize_t ignored = ::read(stopFd, signalBytes, sizeof signalBytes);
            stopRequested = true;
        }
        // From the back, so that an answered notice leaving the list does not move the ones still to look at.
        for (size_t index = items.size(); index-- > noticesStart;) {
            if (items[index].revents & ZMQ_POLLIN)
                OnStopNoticeAnswer(index - noticesStart);
        }
        if (heartbeatOn && Clock::now() >= nextHeartbeat)
            SendHeartbeat();
        // A client's listener would otherwise connect on for good to the address of a process that is gone.
        if (clientListeners && Clock::now() >= nextGoneClientCheck) {
            CloseListenersOfGoneClients();
            nextGoneClientCheck = Clock::now() + kGoneClientCheckPeriod;
        }
        FlushDelayedReplies();
    }
    Shutdown();
}

// Takes one request from receipt to answer, for both the server and the key and mouse socket.
// Frames of [id, "", a, b, c] give delimiter 1, an envelope of the first two frames and 5 - 1 - 1
// = 3 body frames. The search starts at 1 because frame 0 is the routing id that the ROUTER puts
// in front.
void DovliteServer::OnRouterMessage(zmq::socket_t& socket, const std::string& socketName) {
    std::vector<std::string> frames;
    if (!ReceiveAll(socket, frames)) {
        return;
    }
    // [routing id] ... [""] then the three application frames; everything up to the empty frame goes back first.
    size_t delimiter = 1;
    while (delimiter < frames.size() && !frames[delimiter].empty())
        ++delimiter;
    // Without a delimiter it is unknown which frames would lead back to the sender, so the message
    // is traced but not answered.
    if (delimiter >= frames.size()) {
        Json::Value record(Json::objectValue);
        record["dir"] = "in";
        record["socket"] = socketName;
        record["error"] = "message without an envelope delimiter dropped";
        trace.Write(record);
        return;
    }
    std::vector<std::string> envelope(frames.begin(), frames.begin() + static_cast<long>(delimiter) + 1);
    const size_t bodyFrames = frames.size() - delimiter - 1;
    // Here the envelope is known, so the sender gets an error instead of waiting for a reply. A
    // body of two frames is answered with "expected 3 frames, got 2".
    if (bodyFrames != 3) {
        Json::Value record(Json::objectValue);
        record["dir"] = "in";
        record["socket"] = socketName;
        record["error"] = "malformed request: " + std::to_string(bodyFrames) + " frames instead of 3";
        trace.Write(record);
        SendAnswer(socket, socketName, envelope,
                   Error("malformed request: expected 3 frames, got " + std::to_string(bodyFrames)), false);
        return;
    }
    wire::WireMessage request{frames[delimiter + 1], frames[delimiter + 2], frames[delimiter + 3]};
    // Set before the handler runs, so that a registration can be tied to its connection. The next
    // request overwrites it, so it is valid only while this one is handled.
    requestConnection = frames[0];
    Json::Value record = trace.MessageRecord("in", socketName, request.type, request.payload);
    if (!request.identity.empty())
        record["peer"] = request.identity;
    trace.Write(record);

    // Asked only for well-formed requests, so a malformed message does not touch the fault table.
    std::optional<Fault> fault = faults.Take(request.type);
    Outgoing answer;
    bool shortFrames = false;
    if (fault) {
        switch (fault->kind) {
            // The request's handler does not run, so the server's state stays as if the request
            // had not come.
            case FaultKind::Drop: {
                Json::Value dropped(Json::objectValue);
                dropped["dir"] = "out";
                dropped["socket"] = socketName;
                dropped["fault"] = "drop";
                dropped["note"] = "no answer to " + request.type;
                trace.Write(dropped);
                return;
            }
            case FaultKind::Error:
                answer = Error(fault->text);
                break;
            case FaultKind::TypedError:
                answer = InjectedTypedError(request, fault->text);
                break;
            // The type is named like a reply but the payload is empty, and the request has not
            // been carried out.
            case FaultKind::Malformed:
                answer = Outgoing{request.type + ".Reply", std::string()};
                break;
            // Short frames change only how the answer is sent, so the request is handled as usual,
            // like the delay and zero-id cases it falls through to.
            case FaultKind::ShortFrames:
                shortFrames = true;
                [[fallthrough]];
            case FaultKind::Delay:
            case FaultKind::ZeroId:
                answer = &socket == &keyMouseSocket ? HandleKeyMouse(request)
                                                    : HandleRequest(request, fault->kind == FaultKind::ZeroId);
                break;
        }
        // The handler has already run, so its effects are in place now and only the answer waits.
        // The entry copies the envelope and answer, which are locals here, while the socket
        // pointer refers to a member of the server. With a delay of 250 ms the loop goes on
        // serving others until FlushDelayedReplies finds the entry due.
        if (fault->kind == FaultKind::Delay) {
            delayed.push_back({Clock::now() + std::chrono::milliseconds(fault->delayMs), &socket, socketName, envelope,
                               answer, false});
            return;
        }
    } else {
        answer = &socket == &keyMouseSocket ? HandleKeyMouse(request) : HandleRequest(request, false);
    }
    SendAnswer(socket, socketName, envelope, answer, shortFrames);
    if (fault) {
        Json::Value note(Json::objectValue);
        note["dir"] = "note";
        note["fault"] = FaultKindName(fault->kind);
        note["type"] = request.type;
        trace.Write(note);
    }
}

void DovliteServer::SendAnswer(zmq::socket_t& socket, const std::string& socketName,
                               const std::vector<std::string>& envelope, const Outgoing& answer, bool shortFrames) {
    std::vector<std::string> frames = envelope;
    // Short frames leave out the sender identity: behind an envelope of two frames the peer gets
    // four frames instead of five, and a body of two where it expects three.
    if (!shortFrames) {
        frames.emplace_back();  // our sender identity: empty, as every peer of this protocol sends
    }
    frames.push_back(answer.type);
    frames.push_back(answer.payload);
    Json::Value record = trace.MessageRecord("out", socketName, answer.type, answer.payload);
    if (shortFrames)
        record["fault"] = "short-frames";
    if (!SendAll(socket, frames)) {
        record["error"] = "send failed";
    }
    trace.Write(record);
}

// Goes through the whole queue, because entries stand in order of arrival and not of due time: a
// reply delayed by 500 ms may stand before one delayed by 100 ms. Erasing from a deque invalidates
// its iterators, so the loop continues from the one erase returns.
void DovliteServer::FlushDelayedReplies() {
    const auto now = Clock::now();
    for (auto entry = delayed.begin(); entry != delayed.end();) {
        if (entry->due <= now) {
            SendAnswer(*entry->socket, entry->socketName, entry->envelope, entry->answer, entry->shortFrames);
            entry = delayed.erase(entry);
        } else {
            ++entry;
        }
    }
}

void DovliteServer::PublishEvent(zmq::socket_t& socket, const std::string& socketName,
                                 const google::protobuf::MessageLite& event) {
    // The partial form does not check required fields. That is done explicitly below, so an
    // incomplete event is logged by name and not sent.
    const std::string payload = event.SerializePartialAsString();
    if (!event.IsInitialized()) {
        QV_LOG_ERROR("Not publishing %s: required fields are missing", event.GetTypeName().c_str());
        return;
    }
    // Server events belong to no channel, hence the empty channel name and id 0. Header and
    // payload go out as two frames, the same shape that OnDataEvent accepts from devices.
    const std::string header = wire::EncodeEventHeader({event.GetTypeName(), std::string(), 0});
    Json::Value record = trace.MessageRecord("out", socketName, event.GetTypeName(), payload);
    if (!SendAll(socket, {header, payload})) {
        record["error"] = "send failed";
    }
    trace.Write(record);
}

void DovliteServer::OnDataEvent(const std::string& deviceName, DataListener& listener) {
    std::vector<std::string> frames;
    if (!ReceiveAll(*listener.socket, frames)) {
        return;
    }
    const std::string socketName = "device:" + deviceName;
    wire::EventHeader header;
    // The frame count is tested first, so frames[0] exists when the header is parsed.
    if (frames.size() != 2 || !wire::ParseEventHeader(frames[0], header)) {
        Json::Value record(Json::objectValue);
        record["dir"] = "in";
        record["socket"] = socketName;
        record["error"] = frames.size() != 2 ? "event of " + std::to_string(frames.size()) + " frames dropped"
                                             : std::string("invalid event message frame dropped");
        // Limited to the first 128 bytes, so a large invalid frame does not fill the trace.
        record["hex"] = wire::ToHex(frames.empty() ? std::string() : frames[0].substr(0, 128));
        trace.Write(record);
        return;
    }
    // Relayed byte for byte: observers and tools see exactly what the device sent.
    const bool sent = SendAll(broadcastSocket, frames);
    ++listener.relayed;
    Json::Value record = trace.MessageRecord("relay", socketName, header.type, frames[1]);
    record["channel"] = header.channelName;
    record["channel_id"] = header.channelId;
    if (!sent)
        record["error"] = "broadcast failed";
    trace.Write(record);
}

void DovliteServer::OnMemoryEvent() {
    std::vector<std::string> frames;
    if (!ReceiveAll(memorySocket, frames)) {
        return;
    }
    wire::EventHeader header;
    qv::dov::SharedMemoryModifiedEvent event;
    // The type name is compared before the payload is parsed, because protobuf bytes do not name
    // their type and another message could parse as this one.
    if (frames.size() != 2 || !wire::ParseEventHeader(frames[0], header) || header.type != event.GetTypeName() ||
        !event.ParseFromString(frames[1])) {
        Json::Value record(Json::objectValue);
        record["dir"] = "in";
        record["socket"] = "memory";
        record["error"] = "not a SharedMemoryModifiedEvent; dropped";
        trace.Write(record);
        return;
    }
    memory.NoteModified(event.name(), event.generation());
    trace.Write(trace.MessageRecord("in", "memory", header.type, frames[1]));
}

void DovliteServer::OnControlMessage() {
    std::vector<std::string> frames;
    if (!ReceiveAll(controlSocket, frames) || frames.size() < 2) {
        return;
    }
    size_t delimiter = 1;
    while (delimiter < frames.size() && !frames[delimiter].empty())
        ++delimiter;
    std::vector<std::string> reply;
    // A REQ client's [id, "", command] has its delimiter at 1, below 3 - 1, so the id and the
    // empty frame lead the reply. A DEALER's [id, command] has no empty frame: the search ends at
    // 2, not below 2 - 1, and only the id is put in front.
    if (delimiter < frames.size() - 1) {
        reply.assign(frames.begin(), frames.begin() + static_cast<long>(delimiter) + 1);
    } else {
        reply.assign(frames.begin(), frames.begin() + 1);  // a DEALER without the empty frame
    }
    reply.push_back(RunCommand(frames.back()));
    SendAll(controlSocket, reply);
}

// Reads once per call, after the poll reported input, so it does not hold up the loop. A line may
// arrive in pieces; stdinBuffer keeps the unfinished part for the next call.
void DovliteServer::OnStdin() {
    char buffer[4096];
    const ssize_t count = ::read(STDIN_FILENO, buffer, sizeof buffer);
    if (count <= 0) {
        // A count of 0 is the end of the input. An interrupted or not yet possible read is left
        // for the next poll.
        if (count == 0 || (errno != EINTR && errno != EAGAIN)) {
            stdinOpen = false;  // no more commands; the server goes on
        }
        return;
    }
    stdinBuffer.append(buffer, static_cast<size_t>(count));
    if (stdinBuffer.size() > 65536 && stdinBuffer.find('\n') == std::string::npos) {
        stdinBuffer.clear();  // a line that long is no command
        std::fputs("error: command line too long\n", stdout);
    }
    size_t end;
    // One read may bring several lines: "a\nb\nc" runs a and b and keeps c until its newline
    // comes.
    while ((end = stdinBuffer.find('\n')) != std::string::npos) {
        const std::string line = stdinBuffer.substr(0, end);
        stdinBuffer.erase(0, end + 1);
        const std::string answer = RunCommand(line);
        // Indented for a person at a terminal; one line each for a program reading them.
        std::fputs((isatty(STDOUT_FILENO) ? wire::ReadableJson(answer) : answer).c_str(), stdout);
        std::fputc('\n', stdout);
        // Output to a pipe is buffered in blocks, so without the flush a program waiting for its
        // answer would not see it.
        std::fflush(stdout);
    }
}

void DovliteServer::SendHeartbeat() {
    qv::dov::ServerHeartbeat heartbeat;
    // Counted up before use, so the first text of a server named "x" is "x heartbeat 1".
    heartbeat.set_text(options.name + " heartbeat " + std::to_string(++heartbeatCount));
    PublishEvent(heartbeatSocket, "heartbeat", heartbeat);
    // Counted from now and not from the missed due time, so a held-up loop does not catch up with
    // a burst: with a period of 1000 ms, a beat sent 30 ms late puts the next one 1030 ms after
    // the original due time.
    nextHeartbeat = Clock::now() + std::chrono::milliseconds(options.heartbeatMs);
}

}  // namespace dovlite
