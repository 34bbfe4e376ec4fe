// The graphics view device's contracts, on the test's thread with a clock of the test's: return codes, deadlines and
// time-outs, the frame intake's matching of received surfaces, production on and off, suspend and resume.
#include <cstdint>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "sparsedevices/graphicsviewsparsedevice/GraphicsViewSparseDevice.h"
#include "sparsedevices/graphicsviewsparsedevice/testing/FakeDisplay.h"

namespace {

using qvtest::graphicsview::FakeDisplay;
using qvtest::graphicsview::FakeFrameSource;
namespace gcp = qv::graphics_contract_provider;
namespace di = qv::graphics::DriverInterface;

// The test's clock counts nanoseconds while settings and intervals are in milliseconds. This
// factor converts between them.
constexpr int64_t kMs = 1'000'000;
// The clock starts at 5 s, not at 0, so a deadline that was never set cannot pass for a computed
// one. A time-out of 800 ms gives a deadline of 5,800,000,000 ns.
constexpr int64_t kStartNs = 5'000 * kMs;

// What one NewContract call returned. The codes begin at -1 so that a value the device did not
// write differs from the result 0 of a success, and the records begin zeroed so that a call that
// leaves them alone shows a camera count of 0.
struct Answer {
    int32_t code = -1;
    uint64_t id = 0;
    int32_t result = -1;
    gcp::GraphicsFrameInfo frame{};
    gcp::GraphicsClipExtentsEx clip{};
};

// Calls the device directly, with no host, server or second thread, so each step happens exactly
// when the test asks for it. SetUp only makes the device; the tests start production themselves,
// as some check what happens before or without that.
class NewContractTest : public ::testing::Test {
protected:
    void SetUp() override { device = MakeDevice(source); }

    // The clock reads nowNs at each call, so time stands still until a test changes it. Tests that
    // assign a second device get the new one built before the old one is destroyed, and both use
    // the same display.
    std::unique_ptr<GraphicsViewSparseDevice> MakeDevice(std::shared_ptr<ContractFrameSource> frameSource) {
        auto made = std::make_unique<GraphicsViewSparseDevice>(&display, nullptr, nullptr, std::move(frameSource));
        made->SetClock([this] { return nowNs; });
        return made;
    }

    // Asks for one contract with fixed frame parameters; only the interval and the projection
    // vary. With the interval left at 0, the whole time-out setting applies.
    Answer Contract(uint64_t intervalMs = 0, int32_t projection = gcp::kProjectionStandard) {
        gcp::GraphicsFrameParams params{};
        params.near_clip = 0.1f;
        params.far_clip = 100.0f;
        params.surface_scale = 1.0f;
        params.projection_type = projection;
        Answer answer;
        answer.code = device->NewContract(&params, answer.id, answer.frame, answer.clip, &intervalMs, answer.result);
        return answer;
    }

    // Writes the setting and then notifies the device. The second step is where the device takes
    // the value over or, if it cannot use it, puts the one in use back.
    void SetTimeoutSetting(int64_t value) {
        device->GetManifestData().configuration.SetValue(GraphicsViewSparseDevice::kContractFrameTimeoutProperty,
                                                         value);
        device->OnConfigurationUpdated();
    }

    FakeDisplay display;
    std::shared_ptr<FakeFrameSource> source = std::make_shared<FakeFrameSource>();
    // Declared after display and source and so destroyed before them, as the device holds a plain
    // pointer to the display.
    std::unique_ptr<GraphicsViewSparseDevice> device;
    int64_t nowNs = kStartNs;
};

// Follows three contracts through the possible ends: the first by its frame, the second by a
// time-out, the third by its frame again after it has reported the interruption.
TEST_F(NewContractTest, CodesFollowContractsFramesAndTimeouts) {
    qvtest::LogCapture log;
    ASSERT_TRUE(device->InitializeGraphicsProduction());

    Answer first = Contract();
    EXPECT_EQ(first.code, GraphicsViewSparseDevice::kNewContract);
    EXPECT_EQ(first.id, 1u);
    EXPECT_EQ(first.result, 0);
    EXPECT_EQ(first.frame.version, gcp::kFrameInfoVersion);
    EXPECT_EQ(first.frame.frame_handle, 1u);
    EXPECT_EQ(first.frame.virtual_camera_count, 2u);
    EXPECT_EQ(first.clip.version, gcp::kClipExtentsVersion);
    EXPECT_EQ(first.clip.num_virtual_cameras, 2u);
    EXPECT_EQ(first.clip.virtual_camera_extents[1].virtual_camera_id, 8u);

    // A second request before the frame starts nothing: same id, the records left as the caller gave them.
    Answer pending = Contract();
    // The camera count of 0 is the caller's own zeroed value, not one written by the device, and
    // the single BeginFrame shows that the display was not asked a second time.
    EXPECT_EQ(pending.code, GraphicsViewSparseDevice::kContractPending);
    EXPECT_EQ(pending.id, 1u);
    EXPECT_EQ(pending.frame.virtual_camera_count, 0u);
    EXPECT_EQ(display.log.Count("BeginFrame"), 1u);

    // The frame arrives: submitted, the cameras' handles released, then the frame ended.
    display.log.Take();
    source->Add(1, di::TextureFormat::RGBA8);
    // The order matters: the frame is submitted while the contract is open, both camera handles
    // are given back, and EndFrame comes last. The log was emptied just before, so the list is
    // complete.
    EXPECT_TRUE(device->ConsumeFramebuffer());
    EXPECT_EQ(display.log.Take(), (std::vector<std::string>{"SubmitFrame 1", "ReleaseCameraHandle 101",
                                                            "ReleaseCameraHandle 102", "EndFrame 1"}));
    EXPECT_FALSE(device->IsContractActive());
    EXPECT_TRUE(log.Mentions("Time elapsed")) << log.Dump();

    Answer second = Contract();
    EXPECT_EQ(second.code, GraphicsViewSparseDevice::kNewContract);
    EXPECT_EQ(second.id, 2u);

    // No frame for it: at the deadline the contract still waits, after it the device ends it.
    nowNs = device->GetFrameDeadlineNs();
    EXPECT_TRUE(device->ConsumeFramebuffer());
    EXPECT_TRUE(device->IsContractActive());
    display.log.Take();
    nowNs += 1;
    EXPECT_TRUE(device->ConsumeFramebuffer());
    EXPECT_TRUE(log.Has(kLogLevelWarning, "Frame timeout 2")) << log.Dump();
    // The same clean-up as after a frame, without the SubmitFrame: a time-out must give the camera
    // handles back too.
    EXPECT_EQ(display.log.Take(),
              (std::vector<std::string>{"ReleaseCameraHandle 101", "ReleaseCameraHandle 102", "EndFrame 2"}));
    EXPECT_FALSE(device->IsContractActive());

    // The next contract reports the interruption, once.
    Answer third = Contract();
    EXPECT_EQ(third.code, GraphicsViewSparseDevice::kNewAfterInterrupt);
    EXPECT_EQ(third.id, 3u);
    source->Add(3, di::TextureFormat::RGBA8);
    EXPECT_TRUE(device->ConsumeFramebuffer());
    // Reporting the interruption clears it, so the contract after the third is an ordinary new
    // one.
    EXPECT_EQ(Contract().code, GraphicsViewSparseDevice::kNewContract);
}

// The deadline is the start time plus the smaller of five intervals and the setting, with interval
// 0 meaning the setting alone. For 100 ms that is 500 ms, below the 800 ms default; for 1000 ms it
// would be 5000 ms and is cut to 800 ms.
TEST_F(NewContractTest, DeadlineIsFiveFrameIntervalsAtMostTheTimeoutSettingAndNeverWraps) {
    constexpr uint64_t kHuge = std::numeric_limits<uint64_t>::max();
    // A sum that does not fit is held at the largest signed 64-bit value, so the contract waits on
    // instead of getting a deadline in the past.
    constexpr int64_t kNever = std::numeric_limits<int64_t>::max();
    // The last three rows test overflow. A quarter of the largest unsigned value times five
    // exceeds 64 bits, yet the 800 ms cap must hold. 9,300,000,000,000 ms fits as milliseconds,
    // but as nanoseconds it is 9.3e18, above the signed limit of about 9.22e18.
    struct Case {
        const char* name;
        int64_t setting;  // -1: left as the device makes it
        uint64_t intervalMs;
        int64_t expectedDeadlineNs;
    } cases[] = {
        {"interval 0: the whole setting", -1, 0, kStartNs + 800 * kMs},
        {"five intervals of 100 ms", -1, 100, kStartNs + 500 * kMs},
        {"five intervals of 1000 ms, capped", -1, 1000, kStartNs + 800 * kMs},
        {"five intervals of 100 ms under a longer setting", 2000, 100, kStartNs + 500 * kMs},
        {"a setting of 0 ends at once", 0, 16, kStartNs},
        {"an interval whose five times wrap", -1, kHuge / 4, kStartNs + 800 * kMs},
        {"a setting whose nanoseconds do not fit", std::numeric_limits<int64_t>::max(), kHuge, kNever},
        {"a setting that fits only as milliseconds", 9'300'000'000'000, 0, kNever},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A device of its own for each case, so a setting written by an earlier row does not carry
        // over. For -1 nothing is written and the default applies.
        device = MakeDevice(source);
        if (c.setting >= 0) {
            SetTimeoutSetting(c.setting);
        }
        ASSERT_TRUE(device->InitializeGraphicsProduction());
        ASSERT_EQ(Contract(c.intervalMs).code, GraphicsViewSparseDevice::kNewContract);
        EXPECT_EQ(device->GetFrameDeadlineNs(), c.expectedDeadlineNs);
    }
}

// An unusable setting is replaced by the last good value, in the device and in the configuration
// alike, so that the two never disagree. The steps depend on each other: 800 is the default, then
// 250 is accepted, and the later bad values fall back to 250 and not to 800.
TEST_F(NewContractTest, TimeoutSettingThatIsMissingNegativeOrNotAnIntegerIsReplacedByTheOneInUse) {
    qvtest::LogCapture log;
    ConfigurationState& configuration = device->GetManifestData().configuration;
    const std::string name = GraphicsViewSparseDevice::kContractFrameTimeoutProperty;

    EXPECT_EQ(device->GetContractFrameTimeoutMs(), 800u);
    // Checked first because int_value() of a variant holding another kind reads as 0, which would
    // give a misleading failure below.
    ASSERT_EQ(configuration.GetValue(name).value_case(), qv::cfg::Variant::kIntValue);
    EXPECT_EQ(configuration.GetValue(name).int_value(), 800);

    SetTimeoutSetting(250);
    EXPECT_EQ(device->GetContractFrameTimeoutInUseMs(), 250u);

    SetTimeoutSetting(-5);
    EXPECT_TRUE(log.Has(kLogLevelWarning, "ContractFrameTimeoutMs -5 is negative, keeping 250")) << log.Dump();
    EXPECT_EQ(device->GetContractFrameTimeoutInUseMs(), 250u);
    EXPECT_EQ(configuration.GetValue(name).int_value(), 250);

    // Written without the helper, which takes integers only.
    configuration.SetValue(name, std::string("fast"));
    device->OnConfigurationUpdated();
    EXPECT_EQ(device->GetContractFrameTimeoutInUseMs(), 250u);
    EXPECT_EQ(configuration.GetValue(name).int_value(), 250);

    ASSERT_TRUE(device->InitializeGraphicsProduction());
    ASSERT_EQ(Contract().code, GraphicsViewSparseDevice::kNewContract);
    // The value kept is the one contracts use: interval 0 gives 5000 ms + 250 ms.
    EXPECT_EQ(device->GetFrameDeadlineNs(), kStartNs + 250 * kMs);
}

// Both failures answer with the same code and pass on the display's own result, but they leave the
// device in different states: a refused BeginFrame starts nothing, while failing clip extents
// leave a contract running.
TEST_F(NewContractTest, FailingGraphicsApiGivesCodeFourWithItsResult) {
    qvtest::LogCapture log;
    ASSERT_TRUE(device->InitializeGraphicsProduction());

    // BeginFrame refuses: no contract starts.
    display.api.beginResult = 5;
    Answer refused = Contract();
    EXPECT_EQ(refused.code, GraphicsViewSparseDevice::kGraphicsApiFailed);
    EXPECT_EQ(refused.result, 5);
    EXPECT_FALSE(device->IsContractActive());
    // The refused attempt uses up no id, so the next successful contract is number 1.
    EXPECT_EQ(device->GetContractId(), 0u);
    display.api.beginResult = 0;
    EXPECT_EQ(Contract().id, 1u);
    source->Add(1, di::TextureFormat::RGBA8);
    ASSERT_TRUE(device->ConsumeFramebuffer());

    // The clip extents fail after the frame began: the contract stays active until it times out.
    display.api.clipResult = 5;
    // BeginFrame has already succeeded here, so id 2 is taken and the contract is active although
    // the caller was told of a failure.
    Answer noClip = Contract();
    EXPECT_EQ(noClip.code, GraphicsViewSparseDevice::kGraphicsApiFailed);
    EXPECT_EQ(noClip.result, 5);
    EXPECT_EQ(noClip.id, 2u);
    EXPECT_TRUE(log.Has(kLogLevelError, "Falied to get clip extent 5")) << log.Dump();
    display.api.clipResult = 0;
    // A working display does not bring a new contract: number 2 is still open and has to end
    // before another can start.
    Answer waiting = Contract();
    EXPECT_EQ(waiting.code, GraphicsViewSparseDevice::kContractPending);
    EXPECT_EQ(waiting.id, 2u);
}

// A frame the display turns down does not end its contract. The device keeps the contract open,
// answers requests with kRetryFrame and tries again at each intake, until the display accepts or
// the deadline passes.
TEST_F(NewContractTest, RefusedFrameIsAskedForAgainUntilTheDisplayTakesItOrTheContractTimesOut) {
    qvtest::LogCapture log;
    ASSERT_TRUE(device->InitializeGraphicsProduction());
    ASSERT_EQ(Contract().id, 1u);
    display.submitResult = false;
    source->Add(1, di::TextureFormat::RGBA8);
    EXPECT_TRUE(device->ConsumeFramebuffer());
    EXPECT_TRUE(log.Has(kLogLevelWarning, "ProcessFrame failed 1, retry please")) << log.Dump();
    // Asked twice because the retry answer, unlike a reported interruption, is not used up by
    // being given.
    for (int i = 0; i < 2; ++i) {
        Answer retry = Contract();
        EXPECT_EQ(retry.code, GraphicsViewSparseDevice::kRetryFrame);
        EXPECT_EQ(retry.id, 1u);
    }
    EXPECT_EQ(display.log.Count("BeginFrame"), 1u);

    // The display takes the frame on a later update.
    display.submitResult = true;
    // No new surface is added here: the one that was refused is still ready and is submitted
    // again.
    EXPECT_TRUE(device->ConsumeFramebuffer());
    EXPECT_EQ(display.log.Count("EndFrame 1"), 1u);
    Answer next = Contract();
    EXPECT_EQ(next.code, GraphicsViewSparseDevice::kNewContract);
    EXPECT_EQ(next.id, 2u);

    // Refused until the deadline: the time-out ends it and clears the refusal.
    display.submitResult = false;
    source->Add(2, di::TextureFormat::RGBA8);
    EXPECT_TRUE(device->ConsumeFramebuffer());
    EXPECT_EQ(Contract().code, GraphicsViewSparseDevice::kRetryFrame);
    // The display still refuses, so only the time-out can end contract 2. The next answer then
    // reports an interruption and no longer a retry.
    nowNs = device->GetFrameDeadlineNs() + 1;
    EXPECT_TRUE(device->ConsumeFramebuffer());
    EXPECT_EQ(Contract().code, GraphicsViewSparseDevice::kNewAfterInterrupt);
}

// Each row lists the ready surfaces and which of them must reach the display. A match needs the
// active contract's tag and a usable format, and only a colour surface completes the contract;
// depth goes along with it when present. In the last row both index 0 and index 2 match contract
// 1, and the later one, index 2, is submitted.
TEST_F(NewContractTest, OnlySurfacesTaggedWithTheActiveContractAndOfAColourOrDepthFormatCount) {
    using F = di::TextureFormat;
    struct Tagged {
        uint64_t contract;  // 0: no contract context
        F format;
    };
    struct Case {
        const char* name;
        std::vector<Tagged> ready;
        int colour;  // index into ready of the colour surface submitted; -1: nothing submitted
        int depth;   // index of the depth surface submitted with it; -1: none
    } cases[] = {
        {"RGBA8 colour", {{1, F::RGBA8}}, 0, -1},
        {"sRGB colour with depth", {{1, F::Depth32F}, {1, F::SRGBA8}}, 1, 0},
        {"another contract's frame is ignored", {{2, F::RGBA8}, {0, F::RGBA8}}, -1, -1},
        {"depth alone keeps waiting", {{1, F::Depth32F}}, -1, -1},
        {"R8 is neither colour nor depth", {{1, F::R8}, {1, F::BGRA8}}, -1, -1},
        {"a later match replaces an earlier one", {{1, F::RGBA8}, {2, F::SRGBA8}, {1, F::SRGBA8}}, 2, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new source keeps surfaces of earlier rows from being ready here. The device is made
        // again with it, since it keeps the source it was built with.
        source = std::make_shared<FakeFrameSource>();
        device = MakeDevice(source);
        ASSERT_TRUE(device->InitializeGraphicsProduction());
        ASSERT_EQ(Contract().id, 1u);
        std::vector<std::shared_ptr<di::SurfaceResource>> surfaces;
        for (const Tagged& tagged : c.ready) {
            if (tagged.contract == 0) {
                source->AddUntagged(tagged.format);
                // A placeholder that keeps surfaces in step with ready, so that the colour and
                // depth indexes of the row fit both lists.
                surfaces.push_back(nullptr);
            } else {
                surfaces.push_back(source->Add(tagged.contract, tagged.format));
            }
        }
        display.log.Take();
        EXPECT_TRUE(device->ConsumeFramebuffer());
        // The contract must end exactly when the row has a colour surface, and otherwise go on
        // waiting.
        EXPECT_EQ(device->IsContractActive(), c.colour < 0);
        if (c.colour >= 0) {
            const gcp::FrameSurfaces submitted = display.Submitted();
            EXPECT_EQ(submitted.first, surfaces[c.colour]);
            EXPECT_EQ(submitted.second, c.depth >= 0 ? surfaces[c.depth] : nullptr);
        } else {
            EXPECT_EQ(display.log.Count("SubmitFrame 1"), 0u);
        }
    }
}

// Covers a resume with no contract open and one with a contract open. In both cases the numbering
// begins again and the next new contract reports an interruption, even though every contract
// before the suspension had received its frame.
TEST_F(NewContractTest, ResumeRestartsContractIdsAndReportsTheInterruption) {
    qvtest::LogCapture log;
    ASSERT_TRUE(device->InitializeGraphicsProduction());
    ASSERT_EQ(Contract().id, 1u);
    source->Add(1, di::TextureFormat::RGBA8);
    ASSERT_TRUE(device->ConsumeFramebuffer());
    ASSERT_EQ(Contract().id, 2u);
    source->Clear();
    source->Add(2, di::TextureFormat::RGBA8);
    // Ends contract 2, so nothing is active at the suspension. Without the resume the next id
    // would be 3.
    ASSERT_TRUE(device->ConsumeFramebuffer());

    EXPECT_TRUE(device->OnSuspend());
    EXPECT_TRUE(display.api.IsSuspended());
    EXPECT_TRUE(device->OnResume());
    EXPECT_FALSE(display.api.IsSuspended());
    Answer resumed = Contract();
    EXPECT_EQ(resumed.code, GraphicsViewSparseDevice::kNewAfterInterrupt);
    EXPECT_EQ(resumed.id, 1u);

    // Resumed while a contract is active: the active one reads as contract 0, and its frame (tagged 0, sent once the
    // client heard that id) ends it.
    EXPECT_TRUE(device->OnResume());
    Answer during = Contract();
    // Being pending takes precedence: the interruption is not reported here but kept for the next
    // contract that really starts.
    EXPECT_EQ(during.code, GraphicsViewSparseDevice::kContractPending);
    EXPECT_EQ(during.id, 0u);
    // The intake after a resume first forgets the surfaces received before it. This one has to
    // count as received afterwards, hence Arrive.
    source->Arrive(0, di::TextureFormat::RGBA8);
    nowNs += 40 * kMs;
    EXPECT_TRUE(device->ConsumeFramebuffer());
    // The clock first moves here, so contract 0 took 40 ms. The two contracts before the
    // suspension ended in 0 ms and are not averaged in, as that would have given about 13 ms.
    EXPECT_TRUE(log.Has(kLogLevelVerbose, "Time elapsed 40ms , average 40ms ")) << log.Dump();
    Answer after = Contract();
    EXPECT_EQ(after.code, GraphicsViewSparseDevice::kNewAfterInterrupt);
    EXPECT_EQ(after.id, 1u);
}

// Contract ids start again at 1 on resume, while the frames received before the suspension would stay ready for up
// to a second: the device's next frame intake (on its own thread, not the resume's) forgets them first, so that the
// previous numbering's frame 1 does not answer the new contract 1, and the new one's own frame does.
TEST_F(NewContractTest, AFrameReceivedBeforeASuspensionDoesNotAnswerTheContractOfItsIdAfterTheResume) {
    ASSERT_TRUE(device->InitializeGraphicsProduction());
    ASSERT_EQ(Contract().id, 1u);
    source->Add(1, di::TextureFormat::RGBA8);
    ASSERT_TRUE(device->ConsumeFramebuffer());
    ASSERT_FALSE(device->IsContractActive());

    EXPECT_TRUE(device->OnSuspend());
    EXPECT_TRUE(device->OnResume());
    EXPECT_EQ(source->forgets.load(), 0) << "the resume leaves the frame source to the device's thread";
    const Answer resumed = Contract();
    ASSERT_EQ(resumed.id, 1u);
    // The display logs the frame handle, which need not equal the contract id once the ids have
    // restarted, so the expected text is built from the answer.
    const std::string submitted = "SubmitFrame " + std::to_string(resumed.frame.frame_handle);
    display.log.Take();
    // This intake does the forgetting left over from the resume. The old surface tagged 1 would
    // otherwise match the new contract 1 and end it with a picture from before the suspension.
    EXPECT_TRUE(device->ConsumeFramebuffer());
    EXPECT_EQ(source->forgets.load(), 1);
    EXPECT_TRUE(device->IsContractActive());
    EXPECT_EQ(display.log.Count(submitted), 0u);

    const auto fresh = source->Arrive(1, di::TextureFormat::RGBA8);
    EXPECT_TRUE(device->ConsumeFramebuffer());
    EXPECT_FALSE(device->IsContractActive()) << "the resumed numbering's own frame";
    EXPECT_EQ(display.log.Count(submitted), 1u);
    EXPECT_EQ(display.Submitted().first, fresh);
    EXPECT_EQ(source->forgets.load(), 1) << "once per resume";
}

// Production can be ended only while it is on, a second start first ends the running one, and a
// failing shutdown leaves everything as it was.
TEST_F(NewContractTest, ProductionStartsEndsAndRestartsFromContractOne) {
    qvtest::LogCapture log;
    EXPECT_FALSE(device->EndGraphicsProduction()) << "nothing to end";
    EXPECT_EQ(display.log.Count("DestroyClient"), 0u);

    ASSERT_TRUE(device->InitializeGraphicsProduction());
    EXPECT_EQ(display.log.Take(), (std::vector<std::string>{"Init"}));
    ASSERT_EQ(Contract().id, 1u);
    // A second start ends the first: the ids start over, with no interruption reported.
    ASSERT_TRUE(device->InitializeGraphicsProduction());
    // The BeginFrame is that of contract 1. Client and display are then shut down before the
    // second Init, with no EndFrame for the contract that was still open.
    EXPECT_EQ(display.log.Take(), (std::vector<std::string>{"BeginFrame", "DestroyClient", "Shutdown", "Init"}));
    // Only the end of running production syncs the frame source: neither the refused end nor the
    // first start did.
    EXPECT_EQ(source->syncs.load(), 1);
    Answer restarted = Contract();
    EXPECT_EQ(restarted.code, GraphicsViewSparseDevice::kNewContract);
    EXPECT_EQ(restarted.id, 1u);

    // A display that does not shut down keeps production on, and it cannot be restarted.
    display.shutdownResult = false;
    // The failed shutdown is reported and production still counts as running. The start that
    // follows tries the same end, fails again and gives up without a second Init.
    EXPECT_FALSE(device->EndGraphicsProduction());
    EXPECT_TRUE(device->IsProductionInitialized());
    EXPECT_FALSE(device->InitializeGraphicsProduction());
    EXPECT_TRUE(log.Has(kLogLevelError, "Failed to initialize graphics production, already initialized")) << log.Dump();
    display.shutdownResult = true;
    EXPECT_TRUE(device->EndGraphicsProduction());
    EXPECT_FALSE(device->IsProductionInitialized());
}

// Ids start at 1 in each production, so a leftover surface tagged 1 would fit the next
// production's first contract.
TEST_F(NewContractTest, AFrameOfEndedProductionIsNotTakenForTheNextProductionsContractOfTheSameId) {
    ASSERT_TRUE(device->InitializeGraphicsProduction());
    ASSERT_EQ(Contract().id, 1u);
    // The client's frame for contract 1 arrives as production ends; a restarted client's contract is 1 again.
    source->Add(1, di::TextureFormat::RGBA8);
    ASSERT_TRUE(device->EndGraphicsProduction());
    // The end of production forgets the surfaces at once, whereas a resume leaves that to the next
    // intake.
    EXPECT_EQ(source->forgets.load(), 1);
    ASSERT_TRUE(device->InitializeGraphicsProduction());
    ASSERT_EQ(Contract().id, 1u);
    display.log.Take();
    EXPECT_TRUE(device->ConsumeFramebuffer());
    EXPECT_TRUE(device->IsContractActive());
    EXPECT_EQ(display.log.Count("SubmitFrame 1"), 0u);

    // The same tag is accepted now, because this surface was added after the old ones were
    // forgotten.
    source->Add(1, di::TextureFormat::RGBA8);
    EXPECT_TRUE(device->ConsumeFramebuffer());
    EXPECT_FALSE(device->IsContractActive()) << "the new session's own frame";
}

// Three failures met during an update must each switch production off: the display's own update,
// and EndFrame after a submitted frame and after a time-out.
TEST_F(NewContractTest, UpdateEndsProductionWhenTheDisplayFailsOrAFrameCannotEnd) {
    qvtest::LogCapture log;
    ASSERT_TRUE(device->InitializeGraphicsProduction());
    display.updateResult = false;
    // The update itself still returns true; the failure shows in the production state and not in
    // the return value.
    EXPECT_TRUE(device->OnUpdate());
    EXPECT_FALSE(device->IsProductionInitialized());
    display.updateResult = true;

    struct Case {
        const char* name;
        bool frameArrives;  // else the contract times out
    } cases[] = {{"after a submitted frame", true}, {"after a time-out", false}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Removes the surface left by the row before, so that the time-out row really has no frame
        // for its contract.
        source->Clear();
        ASSERT_TRUE(device->InitializeGraphicsProduction());
        const uint64_t id = Contract().id;
        if (c.frameArrives) {
            source->Add(id, di::TextureFormat::RGBA8);
        } else {
            nowNs = device->GetFrameDeadlineNs() + 1;
        }
        display.api.endResult = 4;
        // Both rows log the same message, so the first one's must be gone before the second is
        // checked.
        log.Clear();
        EXPECT_TRUE(device->OnUpdate());
        EXPECT_TRUE(log.Has(kLogLevelError, "End frame failed.")) << log.Dump();
        EXPECT_FALSE(device->IsProductionInitialized());
        display.api.endResult = 0;
    }
}

// Time-outs are part of the frame intake. Without a source, a contract 10,000 ms old, far beyond
// the 800 ms default, stays active and goes on answering as pending.
TEST_F(NewContractTest, WithoutAFrameSourceNoContractEndsOrTimesOut) {
    device = MakeDevice(nullptr);
    ASSERT_TRUE(device->InitializeGraphicsProduction());
    ASSERT_EQ(Contract().id, 1u);
    nowNs += 10'000 * kMs;
    EXPECT_TRUE(device->OnUpdate());
    EXPECT_TRUE(device->IsContractActive());
    Answer pending = Contract();
    EXPECT_EQ(pending.code, GraphicsViewSparseDevice::kContractPending);
    EXPECT_EQ(pending.id, 1u);
}

}  // namespace
