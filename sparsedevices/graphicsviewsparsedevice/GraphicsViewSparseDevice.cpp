/*
 * Runs the frame loop between client and display, one contract at a time. NewContract has the
 * display begin a frame, gives it an id and a deadline and pushes it on the contract channel;
 * OnUpdate then takes in the client's frame until it is submitted or too late. Frames are taken in
 * only between InitializeGraphicsProduction and EndGraphicsProduction. The contract fields are
 * shared between threads under stateMutex_, which is not recursive, so methods that lock it must
 * not be called with it held.
 */
#include "sparsedevices/graphicsviewsparsedevice/GraphicsViewSparseDevice.h"

#include <chrono>
#include <string>

#include "channels.pb.h"
#include "logging/Logger.h"
#include "messaging/include/Channel.h"
#include "messaging/include/ChannelData.h"
#include "shared/utils/protoutils/ProtoUtils.h"
#include "sparsedevices/graphicsviewsparsedevice/ContractDeadline.h"
#include "sparsedevices/graphicsviewsparsedevice/GraphicsCommandHandler.h"
#include "sparsedevices/graphicsviewsparsedevice/GraphicsMessages.h"

namespace gcp = qv::graphics_contract_provider;

namespace {

// The steady clock never jumps when the system time is changed, so a running contract's deadline
// stays valid.
int64_t SteadyNowNs() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

// A setting's text; any other kind of value reads as the empty text.
std::string TextOf(const qv::cfg::Variant& value) {
    return value.value_case() == qv::cfg::Variant::kStringValue ? value.string_value() : std::string();
}

// An all-zero quaternion is no rotation, so w becomes 1 and each camera starts with the identity
// 0, 0, 0, 1.
void ResetFrameInfo(gcp::GraphicsFrameInfo& frame) {
    frame = gcp::GraphicsFrameInfo{};
    for (gcp::GraphicsVirtualCamera& camera : frame.virtual_cameras) {
        camera.rotation.w = 1.0f;
    }
}

}  // namespace

GraphicsViewSparseDevice::GraphicsViewSparseDevice(GraphicsDevice* graphicsDevice, GraphicsCommandHandler* handler,
                                                   std::shared_ptr<RenderContext> renderContext,
                                                   std::shared_ptr<ContractFrameSource> frameSource)
    : SparseDevice(SparseDeviceType::GraphicsView),
      graphicsDevice_(graphicsDevice),
      renderContext_(std::move(renderContext)),
      frameSource_(std::move(frameSource)),
      clock_(SteadyNowNs) {
    ResetFrameInfo(frameInfo_);
    if (handler == nullptr) {
        handler = new GraphicsCommandHandler();
    }
    // The handler finds the display through this pointer, so it is set before the handler is
    // registered.
    handler->SetDevice(this);
    SetCommandHandler(ASparseDeviceCommandHandler::kDeviceHandlerKey, handler);
}

GraphicsViewSparseDevice::~GraphicsViewSparseDevice() {
    // The display lets go of this device's channels before the base destroys them.
    if (productionInitialized_) {
        EndGraphicsProduction();
    }
    // Comes after the end of production, which still syncs the frame source and makes it forget
    // its frames.
    if (frameSource_) {
        frameSource_->Shutdown();
        frameSource_.reset();
    }
}

bool GraphicsViewSparseDevice::Init(const ManifestProcessor::ManifestData& entry,
                                    SparseDeviceApplication* application) {
    // A re-initialisation starts from nothing: the channels of the previous run, which the display may still point
    // at, are gone.
    contractChannel_ = nullptr;
    frameBufferChannel_ = nullptr;
    if (productionInitialized_) {
        EndGraphicsProduction();
    }
    if (!SparseDevice::Init(entry, application)) {
        return false;
    }

    ConfigurationState& configuration = GetManifestData().configuration;
    Channel* contract = FindProducerChannel(TextOf(configuration.GetMutableValue(kContractChannelProperty)));
    if (contract == nullptr) {
        QV_LOG_ERROR("Failed to find graphics contract channel property %s", kContractChannelProperty);
        return false;
    }
    contractChannel_ = static_cast<ChannelProducer*>(contract);

    const std::string frameBufferName = TextOf(configuration.GetValue(kFrameBufferChannelProperty));
    frameBufferChannel_ = FindObserverChannel(frameBufferName);
    if (frameBufferChannel_ == nullptr) {
        QV_LOG_ERROR("Failed to find frame buffer channel %s", frameBufferName.c_str());
        return false;
    }

    // The frame intake: received surfaces are copied on this thread, in a context that shares the window's objects.
    if (renderContext_ && !renderContext_->MakeCurrent()) {
        QV_LOG_ERROR("Failed to make device context current.");
    }
    if (frameSource_) {
        frameSource_->SetReceiveSources({std::string(kFrameBufferLinkPrefix) + frameBufferName});
    }

    // Read before locking: a bad setting is replaced on the way, which notifies
    // OnConfigurationUpdated on this thread, and that locks the same mutex.
    const uint64_t timeoutMs = GetContractFrameTimeoutMs();
    std::lock_guard<std::mutex> lock(stateMutex_);
    contractFrameTimeoutMs_ = timeoutMs;
    return true;
}

// The time-out in use is the fallback for a bad setting. Reading it locks stateMutex_ for a
// moment, so the caller must not hold it.
uint64_t GraphicsViewSparseDevice::GetContractFrameTimeoutMs() {
    return ReadContractFrameTimeoutMs(GetContractFrameTimeoutInUseMs());
}

// Returns the setting if it is an integer of at least 0; otherwise writes inUseMs over it. With
// 500 in use, a setting of -1 logs a warning, 500 is stored and 500 is returned; a text setting is
// replaced the same way without the warning. The nested read caused by the store finds a valid
// integer and stops there.
uint64_t GraphicsViewSparseDevice::ReadContractFrameTimeoutMs(uint64_t inUseMs) {
    ConfigurationState& configuration = GetManifestData().configuration;
    const qv::cfg::Variant& value = configuration.GetMutableValue(kContractFrameTimeoutProperty);
    if (value.value_case() == qv::cfg::Variant::kIntValue) {
        if (value.int_value() >= 0) {
            return static_cast<uint64_t>(value.int_value());
        }
        // A negative time-out would wrap into an endless one.
        QV_LOG_WARNING("%s %lld is negative, keeping %llu", kContractFrameTimeoutProperty,
                       static_cast<long long>(value.int_value()), static_cast<unsigned long long>(inUseMs));
    }
    // Storing notifies this device (OnConfigurationUpdated), which then reads the integer stored here.
    configuration.SetValue(kContractFrameTimeoutProperty, static_cast<int64_t>(inUseMs));
    // Read back so that the result is what the configuration now holds, not what was meant to be
    // stored.
    const qv::cfg::Variant& stored = configuration.GetValue(kContractFrameTimeoutProperty);
    if (stored.value_case() == qv::cfg::Variant::kIntValue && stored.int_value() >= 0) {
        return static_cast<uint64_t>(stored.int_value());
    }
    return 0;
}

void GraphicsViewSparseDevice::OnConfigurationUpdated() {
    // Read outside the state mutex: replacing a bad setting notifies this device again, on this thread.
    const uint64_t timeoutMs = GetContractFrameTimeoutMs();
    std::lock_guard<std::mutex> lock(stateMutex_);
    contractFrameTimeoutMs_ = timeoutMs;
}

// Ends a running production first. The result of that call is not used, because it is also false
// when nothing was running; the flag tells the cases apart, as it is still set only if the ending
// failed.
bool GraphicsViewSparseDevice::InitializeGraphicsProduction() {
    EndGraphicsProduction();
    if (productionInitialized_) {
        QV_LOG_ERROR("Failed to initialize graphics production, already initialized");
        return false;
    }
    if (graphicsDevice_ != nullptr) {
        graphicsDevice_->Init(GetManifestData().configuration);
    }
    productionInitialized_ = true;
    return true;
}

bool GraphicsViewSparseDevice::EndGraphicsProduction() {
    if (!productionInitialized_) {
        return false;
    }
    gcp::GraphicsAPIInterface* api = graphicsDevice_ != nullptr ? graphicsDevice_->GetGraphicsAPI() : nullptr;
    const gcp::QVResult result = api != nullptr ? api->DestroyClient() : gcp::kResultNotCarriedOut;
    // The result of DestroyClient is tested last, so the display is shut down even when destroying
    // the client failed.
    const bool ok = graphicsDevice_ != nullptr && graphicsDevice_->Shutdown() && result == gcp::kResultOk;
    if (frameSource_) {
        // Sync first takes in what is still waiting, so that ForgetReceived drops it too. Ids
        // restart at 1, and a late frame tagged 1 would otherwise answer the next production's
        // first contract.
        frameSource_->Sync();
        frameSource_->ForgetReceived();
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        contractActive_ = false;
        frameSubmitFailed_ = false;
        contractReset_ = false;
        contractId_ = 0;
    }
    // After a failure the flag stays set, so a later call tries the ending again.
    productionInitialized_ = !ok;
    return ok;
}

// Returns the contract status, with the display's own code in result. While a contract is open
// only its id is handed out, and frame and clipExtents stay untouched. The mutex is held
// throughout, so the display must not call back into a method that locks it.
int32_t GraphicsViewSparseDevice::NewContract(const gcp::GraphicsFrameParams* params, uint64_t& contractId,
                                              gcp::GraphicsFrameInfo& frame, gcp::GraphicsClipExtentsEx& clipExtents,
                                              const uint64_t* frameIntervalMs, int32_t& result) {
    std::lock_guard<std::mutex> lock(stateMutex_);
    result = gcp::kResultOk;
    // Tested before contractActive_, because a failed submission leaves the contract active: the
    // other order would answer pending and the client would never send the frame again.
    if (frameSubmitFailed_) {
        contractId = contractId_;
        return kRetryFrame;
    }
    if (contractActive_) {
        contractId = contractId_;
        return kContractPending;
    }

    const int64_t now = clock_();
    lastContractStartNs_ = now;
    // Id 0 means that no contract has begun since the start, a resume or the end of production.
    // This start time is the base of the average that the frame intake logs.
    if (contractId_ == 0) {
        firstContractStartNs_ = now;
    }

    gcp::GraphicsAPIInterface* api = graphicsDevice_ != nullptr ? graphicsDevice_->GetGraphicsAPI() : nullptr;
    if (api == nullptr || params == nullptr) {
        result = gcp::kResultNotCarriedOut;
        return kGraphicsApiFailed;
    }
    // Cleared for each frame, so a field the display leaves alone does not keep the previous
    // frame's value.
    frameInfo_ = gcp::GraphicsFrameInfo{};
    frameInfo_.version = gcp::kFrameInfoVersion;
    frameInfo_.frame_handle = gcp::kNoFrameHandle;
    result = api->BeginFrame(params, &frameInfo_);
    if (result != gcp::kResultOk) {
        return kGraphicsApiFailed;
    }

    modeFlag_ = params->projection_type == gcp::kProjectionReversedInfinite;
    // Counted only once the display has begun the frame: a failed BeginFrame uses up no id, and
    // the first contract gets 1.
    ++contractId_;
    contractId = contractId_;
    contractActive_ = true;
    frame = frameInfo_;

    clipExtents_.version = gcp::kClipExtentsVersion;
    clipExtents_.num_virtual_cameras = 0;
    const uint32_t version = gcp::kClipExtentsVersion;
    result = api->GetClipExtentsEx(&version, &clipExtents_);
    if (result != gcp::kResultOk) {
        QV_LOG_ERROR("Falied to get clip extent %d", result);
        return kGraphicsApiFailed;
    }
    clipExtents = clipExtents_;

    const uint64_t intervalMs = frameIntervalMs != nullptr ? *frameIntervalMs : 0;
    // The clock is read again instead of using now, so time spent in the display's calls is not
    // taken from the client's.
    frameDeadlineNs_ = contract_deadline::DeadlineNs(
        clock_(), contract_deadline::ContractTimeoutMs(intervalMs, contractFrameTimeoutMs_));

    PublishContract();
    // Set by a time-out or a resume and cleared here, so just one contract is reported as
    // following an interruption.
    if (contractReset_) {
        contractReset_ = false;
        return kNewAfterInterrupt;
    }
    return kNewContract;
}

// Reads the contract fields without locking, so the caller must hold stateMutex_ and must have
// filled the id, cameras and extents first. Without a channel the contract still stands but is not
// announced.
void GraphicsViewSparseDevice::PublishContract() {
    if (contractChannel_ == nullptr) {
        return;
    }
    auto item = std::make_shared<ProtoMessageDataTemplate<qv::ch::GraphicsContractChannelDataEvent>>();
    item->event.set_contract_id(contractId_);
    graphics_messages::FillVirtualCameras(frameInfo_, item->event.mutable_virtual_cameras());
    item->event.set_mode_flag(modeFlag_);
    ProtoUtils::ConvertTo(clipExtents_, item->event.mutable_clip_extents());
    contractChannel_->PushData(item);
}

// The display is updated even outside production. If its update fails, a frame that has arrived is
// still taken in before production ends. The result is true in either case.
bool GraphicsViewSparseDevice::OnUpdate() {
    const bool ok = graphicsDevice_ == nullptr || graphicsDevice_->Update();
    if (productionInitialized_) {
        const bool frameEndFailed = frameSource_ && !ConsumeFramebuffer();
        if (frameEndFailed || !ok) {
            EndGraphicsProduction();
        }
    }
    return true;
}

bool GraphicsViewSparseDevice::OnSuspend() {
    if (gcp::GraphicsAPIInterface* api = graphicsDevice_ != nullptr ? graphicsDevice_->GetGraphicsAPI() : nullptr) {
        api->SetSuspended(true);
    }
    return SparseDevice::OnSuspend();
}

// An open contract stays active but loses its id, so it still ends through the frame intake. The
// next one gets id 1 and is reported as new after an interruption.
bool GraphicsViewSparseDevice::OnResume() {
    if (gcp::GraphicsAPIInterface* api = graphicsDevice_ != nullptr ? graphicsDevice_->GetGraphicsAPI() : nullptr) {
        api->SetSuspended(false);
    }
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        contractReset_ = true;
        contractId_ = 0;
        resumedSinceIntake_ = true;  // the frame source is the device thread's: it forgets there
    }
    return SparseDevice::OnResume();
}

// This and the getters below return a copy that may be out of date once the lock is released.
bool GraphicsViewSparseDevice::IsContractActive() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return contractActive_;
}

uint64_t GraphicsViewSparseDevice::GetContractId() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return contractId_;
}

// In nanoseconds of clock_. The value is not cleared when a contract ends, so it has meaning only
// while one is active.
int64_t GraphicsViewSparseDevice::GetFrameDeadlineNs() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return frameDeadlineNs_;
}

// The stored copy that NewContract uses; unlike GetContractFrameTimeoutMs, it neither reads nor
// corrects the configuration.
uint64_t GraphicsViewSparseDevice::GetContractFrameTimeoutInUseMs() const {
    std::lock_guard<std::mutex> lock(stateMutex_);
    return contractFrameTimeoutMs_;
}
