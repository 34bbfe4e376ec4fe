// The frame intake of the graphics view device: on each update, the active contract ends when its frame arrived
// (found among the frame source's ready surfaces by the contract id its sender tagged it with, submitted to the
// display) or when its deadline passed. The state mutex is held around reads and writes of the contract state,
// never while the frame source, the display or its API work.
#include <algorithm>
#include <utility>

#include "logging/Logger.h"
#include "sparsedevices/graphicsviewsparsedevice/GraphicsViewSparseDevice.h"

namespace gcp = qv::graphics_contract_provider;
namespace di = qv::graphics::DriverInterface;

void GraphicsViewSparseDevice::ReleaseCameraHandles(const gcp::GraphicsFrameInfo& frame) {
    gcp::GraphicsAPIInterface* api = graphicsDevice_ != nullptr ? graphicsDevice_->GetGraphicsAPI() : nullptr;
    if (api == nullptr) {
        return;
    }
    const uint32_t count = std::min(frame.virtual_camera_count, gcp::kMaxVirtualCameras);
    for (uint32_t i = 0; i < count; ++i) {
        api->ReleaseCameraHandle(frame.virtual_cameras[i].camera_handle);
    }
}

gcp::FrameSurfaces GraphicsViewSparseDevice::FindContractSurfaces(uint64_t contractId) {
    gcp::FrameSurfaces surfaces;
    for (const ContractFrameSource::ReadySurface& ready : frameSource_->GetReadySurfaces()) {
        if (!ready.surface || !ready.context.has_contract_info() ||
            ready.context.contract_info().contract_id() != contractId) {
            continue;
        }
        // A later match replaces an earlier one.
        switch (ready.surface->GetFormat()) {
            case di::TextureFormat::RGBA8:
            case di::TextureFormat::SRGBA8:
                surfaces.first = ready.surface;
                break;
            case di::TextureFormat::Depth32F:
                surfaces.second = ready.surface;
                break;
            default:
                break;
        }
    }
    return surfaces;
}

bool GraphicsViewSparseDevice::EndTimedOutContract() {
    gcp::GraphicsFrameInfo frame{};
    uint64_t contractId = 0;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        frame = frameInfo_;
        contractId = contractId_;
    }
    ReleaseCameraHandles(frame);
    QV_LOG_WARNING("Frame timeout %llu", static_cast<unsigned long long>(contractId));
    gcp::GraphicsAPIInterface* api = graphicsDevice_ != nullptr ? graphicsDevice_->GetGraphicsAPI() : nullptr;
    const gcp::QVResult result = api != nullptr ? api->EndFrame(frame.frame_handle) : gcp::kResultNotCarriedOut;
    if (result != gcp::kResultOk) {
        QV_LOG_ERROR("End frame failed.");
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    contractActive_ = false;
    frameSubmitFailed_ = false;
    contractReset_ = true;
    return result == gcp::kResultOk;
}

bool GraphicsViewSparseDevice::ConsumeFramebuffer() {
    gcp::GraphicsFrameInfo frame{};
    uint64_t contractId = 0;
    int64_t deadlineNs = 0;
    int64_t lastStartNs = 0;
    int64_t firstStartNs = 0;
    bool active = false;
    bool resumed = false;
    {
        std::lock_guard<std::mutex> lock(stateMutex_);
        active = contractActive_;
        resumed = std::exchange(resumedSinceIntake_, false);
        frame = frameInfo_;
        contractId = contractId_;
        deadlineNs = frameDeadlineNs_;
        lastStartNs = lastContractStartNs_;
        firstStartNs = firstContractStartNs_;
    }
    if (resumed && frameSource_) {
        // Contract ids started again at 1: a frame received before the suspension must not answer a new contract
        // of its id. What arrives from now on is received by the Syncs below.
        frameSource_->ForgetReceived();
    }
    if (!active || !frameSource_ || graphicsDevice_ == nullptr) {
        return true;
    }
    if (clock_() > deadlineNs) {
        return EndTimedOutContract();
    }

    frameSource_->Sync();
    const gcp::FrameSurfaces surfaces = FindContractSurfaces(contractId);
    if (!surfaces.first) {
        return true;  // the frame has not arrived yet
    }
    if (!graphicsDevice_->SubmitFrame(frame, surfaces)) {
        std::lock_guard<std::mutex> lock(stateMutex_);
        QV_LOG_WARNING("ProcessFrame failed %llu, retry please", static_cast<unsigned long long>(contractId));
        frameSubmitFailed_ = true;
        return true;
    }

    ReleaseCameraHandles(frame);
    const int64_t now = clock_();
    // The contract id is 0 when the device resumed during this contract: the average is over one contract then.
    const int64_t contracts = static_cast<int64_t>(std::max<uint64_t>(contractId, 1));
    QV_LOG_VERBOSE("Time elapsed %lldms , average %lldms ", static_cast<long long>((now - lastStartNs) / 1000000),
                   static_cast<long long>(((now - firstStartNs) / contracts) / 1000000));

    gcp::GraphicsAPIInterface* api = graphicsDevice_->GetGraphicsAPI();
    const gcp::QVResult result = api != nullptr ? api->EndFrame(frame.frame_handle) : gcp::kResultNotCarriedOut;
    if (result != gcp::kResultOk) {
        QV_LOG_ERROR("End frame failed.");
        return false;
    }
    std::lock_guard<std::mutex> lock(stateMutex_);
    contractActive_ = false;
    frameSubmitFailed_ = false;
    return true;
}
