// sdctl against a running stand-in server and a device written on raw ZeroMQ: the bytes the device receives are
// those that the request text stands for, and what sdctl prints is the device's answer.
#include <atomic>
#include <cstdio>
#include <mutex>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

#include <gtest/gtest.h>
#include <zmq.hpp>
#include <zmq_addon.hpp>

#include "channels.pb.h"
#include "dov.pb.h"
#include "headposecommands.pb.h"
#include "logging/testing/TestEnvironment.h"
#include "logging/testing/Wait.h"
#include "shared/utils/Process.h"
#include "tools/dovlite/testing/DovliteFixture.h"
#include "tools/dovlite/testing/RawRequest.h"
#include "tools/dovlite/wire/WireFormat.h"
#include "vdsrequests.pb.h"

namespace {

using qvtest::DovliteFixture;
using Frames = std::vector<std::string>;

// A head-pose device: a REP socket that records each request and answers by a fixed rule (a confidence above 1 is
// refused with success: false).
const char* const kHostileAnswerType = "qv.sd.X\x1b[2J\nE forged";

// The constructor sets up the socket and then hands it to the thread, which alone uses it until
// the destructor has joined; ZeroMQ sockets must not be used by two threads at once. The test's
// thread sees only `address`, fixed before the thread starts, and the copy that Last() makes under
// the mutex.
class RawDevice {
public:
    explicit RawDevice(zmq::context_t& context) : socket(context, zmq::socket_type::rep) {
        // Without this, ending the context could wait for an answer that no peer picks up any
        // more.
        socket.set(zmq::sockopt::linger, 0);
        socket.bind("tcp://127.0.0.1:*");
        const std::string endpoint = socket.get(zmq::sockopt::last_endpoint);
        address = "SOCKET:localhost:" + endpoint.substr(endpoint.rfind(':') + 1);
        thread = std::thread([this] { Run(); });
    }
    // Run() notices the flag after at most one poll interval when idle. The join has to come
    // before the members go, because the thread still uses the socket and destroying a joinable
    // std::thread ends the process.
    ~RawDevice() {
        stop = true;
        thread.join();
    }
    // Run() stores a request before it answers, so once sdctl has exited with an answer this
    // returns the request behind it. Before the first request the result is empty.
    Frames Last() {
        std::lock_guard<std::mutex> lock(mutex);
        return last;
    }

    std::string address;

private:
    // A REP socket must send an answer before it can receive again, so each branch below fills
    // `answer`, even for requests the device does not know.
    void Run() {
        while (!stop) {
            zmq::pollitem_t item{socket.handle(), 0, ZMQ_POLLIN, 0};
            // The short time-out lets the loop look at `stop` regularly; a blocking receive would
            // leave the destructor waiting in join().
            if (zmq::poll(&item, 1, std::chrono::milliseconds(20)) <= 0)
                continue;
            std::vector<zmq::message_t> parts;
            if (!zmq::recv_multipart(socket, std::back_inserter(parts)))
                continue;
            Frames frames;
            for (auto& part : parts)
                frames.push_back(part.to_string());
            {
                std::lock_guard<std::mutex> lock(mutex);
                last = frames;
            }
            Frames answer;
            // A request is three frames: an empty one, the type name and the serialized message.
            // Any other count ends in the error branch.
            if (frames.size() == 3 && frames[1] == "qv.sd.HeadposeSetConfidence") {
                qv::sd::HeadposeSetConfidence request;
                qv::sd::HeadposeSetConfidence_Reply reply;
                // A payload that does not parse is refused like one out of range: 0.5 gives
                // success: true, 2 gives false.
                reply.set_success(request.ParseFromString(frames[2]) && request.confidence() <= 1);
                answer = {"", reply.GetTypeName(), reply.SerializeAsString()};
            } else if (frames.size() == 3 && frames[1] == "qv.sd.HeadposeGetPosition") {
                qv::sd::HeadposeGetPosition_Reply reply;
                reply.mutable_position()->set_x(1);
                reply.mutable_position()->set_y(2);
                reply.mutable_position()->set_z(3);
                answer = {"", reply.GetTypeName(), reply.SerializeAsString()};
            } else if (frames.size() == 3 && frames[1] == "qv.sd.HeadposeGetMode") {
                answer = {"", kHostileAnswerType, ""};  // a peer that answers with terminal codes and a line break
            } else {
                qv::dov::Error error;
                // A request of a single frame has no type name, so the size is checked before
                // frames[1] is read.
                error.set_message("Command [ " + (frames.size() > 1 ? frames[1] : std::string()) +
                                  " ] is not implemented.");
                answer = {"", error.GetTypeName(), error.SerializeAsString()};
            }
            // All frames but the last carry sndmore, which makes them one multipart message.
            for (size_t index = 0; index < answer.size(); ++index) {
                socket.send(zmq::buffer(answer[index]),
                            index + 1 < answer.size() ? zmq::send_flags::sndmore : zmq::send_flags::none);
            }
        }
    }

    zmq::socket_t socket;
    std::mutex mutex;
    Frames last;
    std::atomic<bool> stop{false};
    std::thread thread;
};

struct Result {
    // Stays -1 if the command could not be started, and is -1 too if a signal ended it, so neither
    // looks like a regular exit code.
    int exitCode = -1;
    std::string output;
};

// Runs the command line through the shell and collects its standard output; error output is
// included only if the command redirects it with 2>&1.
Result RunCommand(const std::string& command) {
    Result result;
    FILE* pipe = popen(command.c_str(), "r");
    if (pipe == nullptr)
        return result;
    char buffer[4096];
    size_t count;
    // Reads to the end of the output before pclose, since a child with more to write than the pipe
    // holds would otherwise block.
    while ((count = fread(buffer, 1, sizeof buffer, pipe)) > 0)
        result.output.append(buffer, count);
    const int status = pclose(pipe);
    result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// sdctl waits up to its --timeout (5 s unless given) for each answer: here that ceiling, scaled for the build. An
// option of the arguments given again comes later and wins.
Result RunSdctl(const std::string& arguments) {
    // The arguments reach the shell as they are, so callers put single quotes around request texts
    // and empty words. Standard error is merged in, so an exact comparison of the output also
    // shows that no warning was printed.
    return RunCommand(std::string(SDCTL_BINARY_PATH) + " --timeout " + std::to_string(qvtest::ScaledWaitMs(5000)) +
                      " " + arguments + " 2>&1");
}

// Each test gets its own server with one registered head-pose device. The context is declared
// first and thus destroyed last, after the device has closed its socket; the other way round,
// ending the context would wait for that socket.
class Sdctl : public ::testing::Test {
protected:
    void SetUp() override {
        std::string error;
        ASSERT_TRUE(server.Start(&error)) << error;
        device = std::make_unique<RawDevice>(context);
        qv::dov::RegisterSparseDevice registration;
        // Name and type differ only in the case of one letter, but serve different lookups:
        // commands that name the device use "HeadPose", while the head shortcut without --device
        // searches for the type "Headpose".
        registration.mutable_description()->set_name("HeadPose");
        registration.mutable_description()->set_label("Head");
        registration.mutable_description()->set_type("Headpose");
        registration.mutable_description()->set_application_id(0);
        registration.mutable_description()->set_shim_application_id(0);
        registration.set_request_reply_address(device->address);
        const Frames answer = qvtest::RawRequest(context, server.Addresses().address,
                                                 {"", registration.GetTypeName(), registration.SerializeAsString()});
        // The frame count is asserted before the frames are indexed, here and in the listen test.
        ASSERT_EQ(answer.size(), 3u);
        ASSERT_EQ(answer[1], "qv.dov.RegisterSparseDevice.Reply");
        qv::dov::RegisterSparseDevice_Reply registered;
        ASSERT_TRUE(registered.ParseFromString(answer[2]));
        deviceId = registered.device_id();
    }

    zmq::context_t context{1};
    DovliteFixture server;
    std::unique_ptr<RawDevice> device;
    int32_t deviceId = 0;
};

TEST_F(Sdctl, ShortcutFindsTheDeviceByTypeAndSendsTheBytes) {
    const Result result = RunSdctl("head set-conf 0.5");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "qv.sd.HeadposeSetConfidence.Reply\nsuccess: true\n");
    const Frames received = device->Last();
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[1], "qv.sd.HeadposeSetConfidence");
    // 0d is field 1 as a 32-bit value, and 00 00 00 3f is 0.5 as a little-endian float
    // (0x3F000000).
    EXPECT_EQ(qv::wire::ToHex(received[2]), "0d 00 00 00 3f");

    // With --device the name picks the device and no lookup by type is needed.
    const Result position = RunSdctl("head --device HeadPose get-pos");
    EXPECT_EQ(position.exitCode, 0) << position.output;
    EXPECT_EQ(position.output, "qv.sd.HeadposeGetPosition.Reply\nposition {\n  x: 1\n  y: 2\n  z: 3\n}\n");
}

TEST_F(Sdctl, TextAndRawRequestsAndErrorAnswers) {
    Result result = RunSdctl("send HeadPose qv.sd.HeadposeSetPosition 'position { x: 1 y: 2 z: 3 }'");
    qv::sd::HeadposeSetPosition expected;
    expected.mutable_position()->set_x(1);
    expected.mutable_position()->set_y(2);
    expected.mutable_position()->set_z(3);
    // at() throws if the device got no complete request, so a command that never arrived fails the
    // test instead of reading past the end.
    EXPECT_EQ(device->Last().at(2), expected.SerializeAsString());
    // The device does not serve it: its error answer is printed and the exit code says so.
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(result.output, "qv.dov.Error\nmessage: \"Command [ qv.sd.HeadposeSetPosition ] is not implemented.\"\n");

    // A payload that no valid message has (enum value 5) goes out as given.
    result = RunSdctl("send-raw HeadPose qv.sd.HeadposeSetMode '08 05'");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_EQ(qv::wire::ToHex(device->Last().at(2)), "08 05");

    // The exit codes tell the failures apart: 2 for a command line that sdctl can't use, 1 for a
    // request that can't be built or delivered, and 3 for a device that answered with success:
    // false. The case "--timeout 0" works because it comes after the time-out that RunSdctl puts
    // in front.
    struct Refusal {
        const char* arguments;
        int exitCode;
        const char* says;
    } refusals[] = {
        {"send HeadPose qv.sd.HeadposeSetConfidence 'confidence: \"high\"'", 1, "HeadposeSetConfidence"},
        {"send HeadPose qv.sd.HeadposeSetConfidence ''", 1, "missing required fields"},
        {"send HeadPose qv.sd.NoSuchRequest ''", 1, "unknown message type"},
        {"send Nobody qv.sd.RefreshDevice", 1, "unknown device 'Nobody'"},
        {"send-raw HeadPose qv.sd.HeadposeSetMode 'zz'", 1, "is not a list of hex bytes"},
        {"eye get-error", 1, "no device of type EyeTracking"},
        {"head set-conf 2", 3, "qv.sd.HeadposeSetConfidence was refused (the reply says success: false)"},
        {"head fly", 2, "usage: head"},
        {"hand set-state left Fist", 2,
         "usage: hand set-state SIDE KEYPOSE [CONFIDENCE]: unknown key pose 'Fist'; the key poses are "
         "QVHandTrackingKeyPose_Finger (0), QVHandTrackingKeyPose_Fist (1)"},
        {"", 2, "no command"},
        {"--timeout 0 devices", 2, "--timeout"},
        {"listen --count", 2, "unknown argument"},
    };
    for (const Refusal& entry : refusals) {
        SCOPED_TRACE(entry.arguments);
        result = RunSdctl(entry.arguments);
        EXPECT_EQ(result.exitCode, entry.exitCode) << result.output;
        EXPECT_NE(result.output.find(entry.says), std::string::npos) << result.output;
    }
    // With --partial a message without its required fields can be sent on purpose.
    result = RunSdctl("--partial send HeadPose qv.sd.HeadposeSetConfidence ''");
    // The last request to reach the device before this was "set-conf 2", whose payload is not
    // empty, so an empty one can only come from this command.
    EXPECT_TRUE(device->Last().at(2).empty());
}

TEST_F(Sdctl, PeerTextIsPrintedEscaped) {
    const Result result = RunSdctl("send-raw HeadPose qv.sd.HeadposeGetMode ''");
    EXPECT_EQ(result.exitCode, 1);
    // Everything up to the first real line break is compared. If the line feed in the type name
    // were printed raw, the text would end before "E forged", which would then stand as a line of
    // its own.
    EXPECT_EQ(result.output.substr(0, result.output.find('\n')), "qv.sd.X\\x1b[2J\\x0aE forged") << result.output;
}

TEST_F(Sdctl, ServerRequestsAndExplicitServerAddress) {
    Result result = RunSdctl("devices");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("name: \"HeadPose\""), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("type: \"Headpose\""), std::string::npos);

    result = RunSdctl("--server " + server.Addresses().address + " server GetDeviceInfo 'device_name: \"HeadPose\"'");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // rfind with position 0 tests for a prefix only: the reply's type must open the output.
    EXPECT_EQ(result.output.rfind("qv.dov.GetDeviceInfo.Reply\n", 0), 0u) << result.output;

    // The raw form passes the incomplete message on, so the complaint here is the server's answer.
    result = RunSdctl("server-raw qv.dov.GetDeviceInfo ''");  // lacks its required name
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("malformed request"), std::string::npos) << result.output;

    result = RunSdctl("--server LOOPBACK:default devices");
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.output.find("not a SOCKET address"), std::string::npos) << result.output;
}

// The stand-in's control socket from the command line: its answer printed, an error answer or a missing address
// failing.
TEST_F(Sdctl, DovliteCommandsGoToTheControlSocket) {
    const std::string control = server.Addresses().control;
    Result result = RunSdctl("dovlite --control " + control + " devices");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("\"name\":\"HeadPose\""), std::string::npos) << result.output;
    // --control also takes the bare port, cut out here after the last colon.
    result = RunSdctl("dovlite --control " + control.substr(control.rfind(':') + 1) + " fault Ping drop");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_EQ(result.output, "ok\n");
    result = RunSdctl("dovlite --control " + control + " prune Nobody");
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("error: no registered device 'Nobody'"), std::string::npos) << result.output;

    qvtest::TempDir directory;
    const struct {
        std::string arguments;
        int exitCode;
        const char* says;
    } refusals[] = {
        {"dovlite status", 2, "--ready-file FILE"},
        {"dovlite --control " + control, 2, "no command"},
        {"dovlite --ready-file " + directory.Path() + "none.json status", 1, "is no ready file of dovlite"},
    };
    for (const auto& entry : refusals) {
        SCOPED_TRACE(entry.arguments);
        result = RunSdctl(entry.arguments);
        EXPECT_EQ(result.exitCode, entry.exitCode) << result.output;
        EXPECT_NE(result.output.find(entry.says), std::string::npos) << result.output;
    }
}

// The test plays the device's event side. It asks the server where it will listen for this
// device's events, binds a publisher to that port, and expects sdctl to print what the server
// passes on at its broadcast address.
TEST_F(Sdctl, ListenPrintsRelayedChannelEvents) {
    qv::dov::CreateServerDataEventListenerAddress ask;
    ask.set_device_id(deviceId);
    const Frames answer =
        qvtest::RawRequest(context, server.Addresses().address, {"", ask.GetTypeName(), ask.SerializeAsString()});
    ASSERT_EQ(answer.size(), 3u);
    qv::dov::CreateServerDataEventListenerAddress_Reply listenerAddress;
    ASSERT_TRUE(listenerAddress.ParseFromString(answer[2]));
    std::string port = listenerAddress.address().substr(listenerAddress.address().rfind(':') + 1);
    zmq::socket_t publisher(context, zmq::socket_type::pub);
    publisher.set(zmq::sockopt::linger, 0);
    publisher.bind("tcp://127.0.0.1:" + port);

    // Atomic because this thread clears it while the publishing thread reads it.
    std::atomic<bool> publishing{true};
    std::thread publish([&] {
        qv::ch::HelloDataEvent hello;
        hello.set_text("hello");
        qv::ch::TransformChannelDataEvent event;
        event.mutable_transform()->mutable_rotation()->set_x(0);
        event.mutable_transform()->mutable_rotation()->set_y(0);
        event.mutable_transform()->mutable_rotation()->set_z(0);
        event.mutable_transform()->mutable_rotation()->set_w(1);
        event.mutable_transform()->mutable_position()->set_x(4);
        event.mutable_transform()->mutable_position()->set_y(5);
        event.mutable_transform()->mutable_position()->set_z(6);
        event.set_absolute_position(true);
        event.set_absolute_orientation(true);
        event.set_translate_relative(false);
        event.set_rotate_relative(false);
        // A PUB socket drops what it sends while nobody is subscribed, so the events are repeated
        // until sdctl has seen enough; sending them once could lose them all.
        while (publishing) {
            // Only the third event is wanted. The first has the right channel but is a hello, and
            // the second has the right type but another channel, so each fails one condition.
            for (const auto& [header, payload] :
                 {std::pair{qv::wire::EncodeEventHeader({"qv.ch.HelloDataEvent", "HeadTransform", 3}),
                            hello.SerializeAsString()},
                  std::pair{qv::wire::EncodeEventHeader({"qv.ch.TransformChannelDataEvent", "Other", 4}),
                            event.SerializeAsString()},
                  std::pair{qv::wire::EncodeEventHeader({"qv.ch.TransformChannelDataEvent", "HeadTransform", 3}),
                            event.SerializeAsString()}}) {
                publisher.send(zmq::buffer(header), zmq::send_flags::sndmore);
                publisher.send(zmq::buffer(payload), zmq::send_flags::none);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
    });
    // --count normally ends the command after two events; --seconds only bounds the wait if none
    // arrive.
    const Result result = RunSdctl("listen --channel HeadTransform --count 2 --seconds 20 --json");
    publishing = false;
    // The thread uses the publisher and the flag by reference, so it must be finished before they
    // go out of scope.
    publish.join();
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // One line on stderr about the address, then two JSON lines of the transform channel only (no hellos).
    EXPECT_NE(result.output.find("listening at " + server.Addresses().broadcast), std::string::npos);
    size_t lines = 0;
    // Each pass handles one JSON line and then moves to its end, so that a nested {" in the same
    // line is not counted as another.
    for (size_t at = result.output.find("{\""); at != std::string::npos; at = result.output.find("{\"", at + 1)) {
        const std::string line = result.output.substr(at, result.output.find('\n', at) - at);
        EXPECT_NE(line.find("\"channel\":\"HeadTransform\""), std::string::npos) << line;
        EXPECT_NE(line.find("\"type\":\"qv.ch.TransformChannelDataEvent\""), std::string::npos) << line;
        EXPECT_NE(line.find("\"channel_id\":3"), std::string::npos) << line;
        EXPECT_NE(line.find("\"x\":4"), std::string::npos) << line;
        ++lines;
        at = result.output.find('\n', at);
        // Needed for a last line without a line break: npos + 1 wraps to 0, and the search would
        // start over from the beginning.
        if (at == std::string::npos)
            break;
    }
    EXPECT_EQ(lines, 2u) << result.output;

    // No event matches this type, so the time limit alone ends the command, and that counts as
    // success.
    const Result timed = RunSdctl("listen --type qv.ch.NothingLikeThis --seconds 0.3");
    EXPECT_EQ(timed.exitCode, 0) << timed.output;
}

// Server events carry no channel: their line names the type, without an empty channel and id.
TEST_F(Sdctl, ServerEventsPrintWithoutAChannel) {
    std::atomic<bool> done{false};
    Result result;
    // sdctl blocks until it has its event, so it runs in a thread of its own while this one makes
    // the server announce. `result` may be read only after the join.
    std::thread listen([&] {
        result = RunSdctl("listen --server-events --count 1 --seconds 60");
        done = true;
    });
    // Announced until the listener has one: its subscription reaches the server a moment after it starts.
    while (!done) {
        server.Command("mapping-changed HeadTransform HeadPose");
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    listen.join();
    EXPECT_EQ(result.exitCode, 0) << result.output;
    // The space before and the line break after the name show that the type is the last thing on
    // the line.
    EXPECT_NE(result.output.find(" qv.dov.ChannelMappingChangedEvent\n"), std::string::npos) << result.output;
    EXPECT_EQ(result.output.find("channel="), std::string::npos) << result.output;
}

// Without a running server sdctl says so at once (with a time-out of ten minutes it would otherwise hang the test),
// and names a registry entry whose process is gone, as "qvregistry list" does.
TEST(SdctlWithoutServer, SaysThatNoneIsRegisteredAndNamesEntriesOfEndedProcesses) {
    qvtest::TempDir home;
    // sdctl inherits this environment through popen, so it looks in a registry under the empty
    // directory and does not find a server that the user may be running.
    qvtest::ScopedEnv homeVariable("HOME", home.Path());
    qvtest::ScopedEnv address("QV_DOV_ADDRESS", std::nullopt);
    qvtest::ScopedEnv name("QV_DOV_NAME", std::nullopt);
    Result result = RunSdctl("--timeout 600000 devices");
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("sdctl: no virtual device server is registered (registry of HOME=" + home.Path()),
              std::string::npos)
        << result.output;
    EXPECT_NE(result.output.find("build/tools/dovlite/dovlite"), std::string::npos) << result.output;

    const pid_t ended = fork();
    // _exit leaves the child at once, without running the exit handlers or flushing the output
    // buffers it copied from the test process.
    if (ended == 0)
        _exit(0);
    ASSERT_GT(ended, 0);
    // The child has to be reaped: until then its process id still exists as a zombie and could
    // pass for a running process.
    ASSERT_EQ(waitpid(ended, nullptr, 0), ended);
    const std::string registry = QVREGISTRY_BINARY_PATH;
    // Registers the ended process under its own id, which leaves the kind of entry a server leaves
    // behind when it stops without removing it.
    result = RunCommand(registry + " register dovlite SOCKET:localhost:1 " + std::to_string(ended) +
                        " SOCKET:localhost:2 SOCKET:localhost:3 2>&1");
    ASSERT_EQ(result.exitCode, 0) << result.output;
    // Both tools must give this same sentence, each with its own name in front, so it is built
    // once and compared twice.
    const std::string stale = "'dovlite' (process " + std::to_string(ended) +
                              " at SOCKET:localhost:1) is in the server registry, but its process is no longer running";
    result = RunSdctl("--timeout 600000 head get-pos");
    EXPECT_EQ(result.exitCode, 1) << result.output;
    EXPECT_NE(result.output.find("sdctl: " + stale), std::string::npos) << result.output;
    EXPECT_NE(result.output.find("qvregistry remove"), std::string::npos) << result.output;
    result = RunCommand(registry + " list 2>&1");
    EXPECT_EQ(result.exitCode, 0) << result.output;
    EXPECT_NE(result.output.find("qvregistry: " + stale), std::string::npos) << result.output;
}

TEST(SdctlCommandLine, Help) {
    const std::vector<std::vector<std::string>> helps = {{"--help"}, {"-h"}, {"--timeout", "5", "-h"}};
    for (const std::vector<std::string>& help : helps) {
        SCOPED_TRACE(help.back());
        std::vector<std::string> command = {SDCTL_BINARY_PATH};
        command.insert(command.end(), help.begin(), help.end());
        // Starts sdctl directly and keeps the two output streams apart, because the help must
        // appear on standard output; RunSdctl would merge them.
        const ProcessResult result = ProcessFactory(command).CaptureOutput().Run();
        EXPECT_EQ(result.code, 0);
        EXPECT_EQ(result.stdoutText.rfind("usage: sdctl", 0), 0u);
        EXPECT_NE(result.stdoutText.find("listen [--type PREFIX]"), std::string::npos);
    }
    // An unknown option is a command-line mistake and gives 2, unlike a request for help, which
    // gives 0.
    EXPECT_EQ(RunSdctl("-x").exitCode, 2);
}

}  // namespace
