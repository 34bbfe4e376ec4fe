// The graphics view device end to end: hosted on its own thread as the program hosts it, registered with the stand-in
// server, driven by sdctl's graphics shortcuts, its contracts read from the server's broadcast. The display is a fake
// that records what the device asks of it; the device window's own display is tested in nativewindowgraphics/.
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "channels.pb.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/Wait.h"
#include "sparsedevices/graphicsviewsparsedevice/testing/FakeDisplay.h"
#include "sparsedevices/graphicsviewsparsedevice/testing/GraphicsViewTestSupport.h"

namespace {

using qvtest::BroadcastEvent;
using qvtest::SdctlResult;
using qvtest::TextField;
using qvtest::graphicsview::FakeDisplay;
using qvtest::graphicsview::FakeFrameSource;
using qvtest::graphicsview::GraphicsViewManifest;
using qvtest::graphicsview::kChannelProperties;
namespace gcp = qv::graphics_contract_provider;

// Each test gets its own display and frame source. Both are handed to the device in Start, so a
// test feeds frames in through source and reads from display.log what the device asked of the
// display.
class GraphicsViewDeviceTest : public qvtest::graphicsview::HostedGraphicsViewTest {
protected:
    // The device gets the display by address and the frame source as a shared pointer, so the
    // display must stay alive for as long as the hosted device uses it.
    bool Start(const std::string& manifest) { return StartDevice(manifest, &display, nullptr, source); }

    // Waits for the contract channel before returning, so that a contract started by the test's
    // first request is already being listened for. The helper returns void because the ASSERT
    // macros can only be used in a void function.
    void StartAndListen(const std::string& settings = "") {
        ASSERT_TRUE(Start(GraphicsViewManifest(kChannelProperties, settings)));
        ASSERT_TRUE(harness.WaitForChannel("GraphicsContract"));
    }

    // The contract records published from now on (waiting for the first).
    std::vector<qv::ch::GraphicsContractChannelDataEvent> Contracts() {
        // An event that has the wrong channel or type, or that does not decode, records a failure
        // but is still added. The size of the result therefore stays the number of events seen,
        // which the callers compare with 1.
        std::vector<qv::ch::GraphicsContractChannelDataEvent> contracts;
        for (const BroadcastEvent& event : harness.CollectSettled(300)) {
            qv::ch::GraphicsContractChannelDataEvent contract;
            EXPECT_EQ(event.channel, "GraphicsContract");
            EXPECT_EQ(event.type, "qv.ch.GraphicsContractChannelDataEvent");
            EXPECT_TRUE(event.Decode(contract));
            contracts.push_back(contract);
        }
        return contracts;
    }

    FakeDisplay display;
    std::shared_ptr<FakeFrameSource> source = std::make_shared<FakeFrameSource>();
};

// Walks one client through its whole life in order: a refused destroy, create, the queries, two
// contracts and the final destroy. The steps build on each other, as the display log is emptied
// along the way and the contract ids count up from 1.
TEST_F(GraphicsViewDeviceTest, ClientRequestsAnswerWithTheirReplies) {
    // Contracts wait for their frames longer than any request takes on a loaded machine.
    StartAndListen(R"("ContractFrameTimeoutMs": 60000)");
    // The source for the frame-buffer channel is asked for at the start of the device, before a
    // client exists, and exactly once.
    EXPECT_EQ(source->Sources(), (std::vector<std::string>{"dov:FrameBuffer"}));

    // Nothing to destroy yet.
    SdctlResult destroyed = Gfx({"destroy"});
    // A refused request still gets its reply message. The refusal is in the result field, so both
    // are checked.
    EXPECT_NE(destroyed.out.find("qv.sd.DestroyClient.Reply"), std::string::npos) << destroyed.out;
    EXPECT_EQ(TextField(destroyed.out, "result"), "QVResult_Failure");

    SdctlResult created = Gfx({"create", "2"});
    EXPECT_NE(created.out.find("qv.sd.CreateClient.Reply"), std::string::npos) << created.out;
    EXPECT_EQ(TextField(created.out, "result"), "QVResult_Ok");
    EXPECT_EQ(TextField(created.out, "serializer_types"),
              "[ResourceSerializerType_Default, ResourceSerializerType_GPU]");
    EXPECT_EQ(TextField(created.out, "device_flag"), "false");
    EXPECT_EQ(created.out.find("codec"), std::string::npos) << created.out;
    // Take empties the log, so each later comparison sees only the calls made since the one
    // before. The list holds no DestroyClient, which shows that the refused destroy never reached
    // the display, and it fixes the order: scale first, then Init, then the client with the 2 from
    // the request.
    const std::vector<std::string> calls = display.log.Take();
    EXPECT_EQ(calls, (std::vector<std::string>{"SetResolutionScale 1.000000", "Init", "CreateClient 2"}));

    SdctlResult targets = Gfx({"targets"});
    EXPECT_EQ(TextField(targets.out, "result"), "QVResult_Ok");
    EXPECT_EQ(TextField(targets.out, "num_virtual_cameras"), "2");
    EXPECT_EQ(TextField(targets.out, "width"), "64");
    EXPECT_EQ(TextField(targets.out, "format"), "SurfaceFormat_Color");

    SdctlResult clip = Gfx({"clip"});
    EXPECT_EQ(TextField(clip.out, "result"), "QVResult_Ok");
    // The largest unsigned 32-bit value, 2^32 - 1, comes back as a positive number and not as -1.
    EXPECT_EQ(TextField(clip.out, "virtual_camera_id"), "4294967295");
    EXPECT_EQ(TextField(clip.out, "num_virtual_cameras"), "2");

    SdctlResult hint = Gfx({"hint", "7"});
    EXPECT_EQ(TextField(hint.out, "result"), "QVResult_Ok");
    // An exact comparison: the targets and clip requests since the last Take have left no entry in
    // this log.
    EXPECT_EQ(display.log.Take(), (std::vector<std::string>{"SetFrameTimingHint 7"}));

    // The second argument is the projection type. The 1 given here comes back as mode_flag in the
    // published record, while the request without arguments further down gives false.
    SdctlResult first = Gfx({"contract", "0", "1"});
    EXPECT_NE(first.out.find("qv.sd.StartNewContract.Reply"), std::string::npos) << first.out;
    EXPECT_EQ(TextField(first.out, "return_code"), "ReturnCode_NewContract");
    EXPECT_EQ(TextField(first.out, "contract_id"), "1");
    EXPECT_EQ(TextField(first.out, "num_virtual_cameras"), "2");
    std::vector<qv::ch::GraphicsContractChannelDataEvent> published = Contracts();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].contract_id(), 1u);
    EXPECT_TRUE(published[0].mode_flag()) << "projection type 1";
    EXPECT_EQ(published[0].virtual_cameras().virtual_cameras_size(), 2);
    // Index and id are different things here: the entry at index 1 carries the camera id 8.
    EXPECT_EQ(published[0].clip_extents().virtual_camera_extents(1).virtual_camera_id(), 8u);

    // While it waits for its frame, nothing new starts and nothing is published.
    SdctlResult pending = Gfx({"contract"});
    // A pending answer repeats the id of the waiting contract but fills in no frame, hence 0
    // cameras where the new contract had 2.
    EXPECT_EQ(TextField(pending.out, "return_code"), "ReturnCode_ContractPending");
    EXPECT_EQ(TextField(pending.out, "contract_id"), "1");
    EXPECT_EQ(TextField(pending.out, "num_virtual_cameras"), "0");
    EXPECT_TRUE(harness.Collect(200).empty());

    // The frame arrives; the next contract is the next id, published with its projection type.
    source->Add(1, qv::graphics::DriverInterface::TextureFormat::RGBA8);
    // The frame is taken in on the device's own thread. Without waiting for EndFrame, the next
    // request could still find contract 1 active and be answered with ContractPending.
    ASSERT_TRUE(qvtest::WaitFor([&] { return display.log.Count("EndFrame 1") == 1; }));
    SdctlResult second = Gfx({"contract"});
    EXPECT_EQ(TextField(second.out, "return_code"), "ReturnCode_NewContract");
    EXPECT_EQ(TextField(second.out, "contract_id"), "2");
    published = Contracts();
    ASSERT_EQ(published.size(), 1u);
    EXPECT_EQ(published[0].contract_id(), 2u);
    EXPECT_FALSE(published[0].mode_flag());

    destroyed = Gfx({"destroy"});
    EXPECT_EQ(TextField(destroyed.out, "result"), "QVResult_Ok");
}

// The contract is ended by the device itself, with no request to prompt it. The 150 ms setting
// keeps the wait short, where the test above uses 60000 to keep the same thing from happening.
TEST_F(GraphicsViewDeviceTest, ContractWithoutItsFrameTimesOutAndTheNextReportsIt) {
    qvtest::LogCapture log(kLogLevelInfo);
    StartAndListen(R"("ContractFrameTimeoutMs": 150)");
    Gfx({"create"});
    SdctlResult first = Gfx({"contract", "100"});
    EXPECT_EQ(TextField(first.out, "return_code"), "ReturnCode_NewContract");
    // The next request has to come after the time-out, since before it the answer would be
    // ContractPending with id 1. The warning is the sign that contract 1 is over.
    ASSERT_TRUE(qvtest::WaitFor([&] { return log.Has(kLogLevelWarning, "Frame timeout 1"); })) << log.Dump();
    SdctlResult next = Gfx({"contract", "100"});
    EXPECT_EQ(TextField(next.out, "return_code"), "ReturnCode_NewContractAfterInterruption");
    EXPECT_EQ(TextField(next.out, "contract_id"), "2");
    EXPECT_EQ(TextField(next.out, "result"), "QVResult_Ok");
    // A contract that times out is ended on the display too, once, although no frame was submitted
    // for it.
    EXPECT_EQ(display.log.Count("EndFrame 1"), 1u);

    // Restarting the client starts the ids over.
    Gfx({"create"});
    // Contract 2 never got its frame either, yet the answer is a plain NewContract with id 1
    // instead of an interruption with id 3: creating the client again drops both the numbering and
    // the interruption.
    SdctlResult restarted = Gfx({"contract", "100"});
    EXPECT_EQ(TextField(restarted.out, "return_code"), "ReturnCode_NewContract");
    EXPECT_EQ(TextField(restarted.out, "contract_id"), "1");
}

// H264 alone yields a codec block in the reply. NONE, a number in place of a text, and no setting
// at all give no codec and no warning, while the unknown name VP9 gives no codec and a warning. In
// each case the client is still created with QVResult_Ok.
TEST_F(GraphicsViewDeviceTest, CodecSettingNamesTheCodecOfTheCreateClientReply) {
    // One setting with what it must lead to: codec tells whether the reply holds a codec block,
    // warning whether the unknown-codec message is logged.
    struct Case {
        const char* setting;  // the "GraphicsCodecType" setting, or null for none
        bool codec;
        bool warning;
    } cases[] = {
        {R"("GraphicsCodecType": "H264")", true, false}, {R"("GraphicsCodecType": "NONE")", false, false},
        {R"("GraphicsCodecType": "")", false, false},    {R"("GraphicsCodecType": 264)", false, false},
        {R"("GraphicsCodecType": "VP9")", false, true},  {nullptr, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.setting != nullptr ? c.setting : "no setting");
        // A new capture for each case, so that the VP9 warning is not found again in the case
        // after it.
        qvtest::LogCapture log(kLogLevelInfo);
        ASSERT_TRUE(Start(GraphicsViewManifest(kChannelProperties, c.setting != nullptr ? c.setting : "")));
        SdctlResult created = Gfx({"create"});
        EXPECT_EQ(TextField(created.out, "result"), "QVResult_Ok");
        EXPECT_EQ(created.out.find("codec {") != std::string::npos, c.codec) << created.out;
        if (c.codec) {
            EXPECT_EQ(TextField(created.out, "type"), "CodecType_H264");
        }
        // Compared in each case, so an unexpected warning fails as well as a missing one.
        EXPECT_EQ(log.Has(kLogLevelWarning, "Unknown codec type VP9"), c.warning) << log.Dump();
        // The setting is part of the manifest given at the start, so the device is stopped here
        // and the next case starts one with its own.
        host.StopDevice();
    }
}

// Sends two unusable values, a text and a negative number, through the server to a running device.
// Both times the time-out in use must stay at the default of 800 ms.
TEST_F(GraphicsViewDeviceTest, TimeoutSettingReplacedThroughTheServerKeepsTheDeviceAnswering) {
    qvtest::LogCapture log(kLogLevelInfo);
    StartAndListen();
    // A text where an integer belongs: the device replaces it by the time-out in use, which notifies it again.
    SdctlResult set = harness.Sdctl({"send", "GraphicsViewSparseDevice", "qv.sd.SetDeviceConfiguration",
                                     R"(settings { name: "ContractFrameTimeoutMs" value { string_value: "soon" } })"});
    EXPECT_EQ(set.exitCode, 0) << set.out << set.err;
    // A complete create and contract exchange after the bad value shows that replacing the setting
    // has not left the device stuck in its own notification.
    Gfx({"create"});
    EXPECT_EQ(TextField(Gfx({"contract"}).out, "return_code"), "ReturnCode_NewContract");
    // The host hands out a weak reference, so it is locked and tested before use. The shared
    // pointer then keeps the device alive to the end of the test.
    const std::shared_ptr<GraphicsViewSparseDevice> device = host.GetTypedDevice().lock();
    ASSERT_TRUE(device);
    EXPECT_EQ(device->GetContractFrameTimeoutInUseMs(), 800u);

    set = harness.Sdctl({"send", "GraphicsViewSparseDevice", "qv.sd.SetDeviceConfiguration",
                         R"(settings { name: "ContractFrameTimeoutMs" value { int_value: -1 } })"});
    EXPECT_EQ(set.exitCode, 0) << set.out << set.err;
    // The exit code covers the command alone. The device's warning is awaited as the sign that the
    // value has reached it, and only then is the time-out read.
    EXPECT_TRUE(qvtest::WaitFor([&] {
        return log.Has(kLogLevelWarning, "ContractFrameTimeoutMs -1 is negative, keeping 800");
    })) << log.Dump();
    EXPECT_EQ(device->GetContractFrameTimeoutInUseMs(), 800u);
}

// Three manifests, each with a different channel problem, must be refused at the start. A contract
// property naming a channel that is not produced gives the same error as a missing property, while
// a frame-buffer property naming an unknown channel is reported with that channel's name.
TEST_F(GraphicsViewDeviceTest, MissingChannelsFailTheStart) {
    struct Case {
        const char* name;
        std::string properties;
        const char* error;
    } cases[] = {
        {"no contract channel property", R"("FrameBufferChannel": {"Type": "string", "Default": "FrameBuffer"})",
         "Failed to find graphics contract channel property GraphicsContractChannel"},
        {"a contract channel that is not produced",
         R"("GraphicsContractChannel": {"Type": "string", "Default": "FrameBuffer"},
            "FrameBufferChannel": {"Type": "string", "Default": "FrameBuffer"})",
         "Failed to find graphics contract channel property GraphicsContractChannel"},
        {"a frame-buffer channel that is not observed",
         R"("GraphicsContractChannel": {"Type": "string", "Default": "GraphicsContract"},
            "FrameBufferChannel": {"Type": "string", "Default": "Frames"})",
         "Failed to find frame buffer channel Frames"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::LogCapture log(kLogLevelInfo);
        EXPECT_FALSE(Start(GraphicsViewManifest(c.properties)));
        EXPECT_TRUE(log.Has(kLogLevelError, c.error)) << log.Dump();
        // Each refusal is logged twice, with its particular cause and with the general failure of
        // the start.
        EXPECT_TRUE(log.Has(kLogLevelError, "Failed to initialize sparse device"));
    }
}

}  // namespace
