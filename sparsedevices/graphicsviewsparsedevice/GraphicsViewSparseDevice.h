// The graphics view device, the compositor end of the headset. A client application creates a graphics client on it
// (which starts graphics production on the display), reads the render targets and clip extents, then asks for one
// graphics contract per frame: the contract begins a frame on the display's API, fixes the virtual cameras the
// client renders with, and is published on the graphics contract channel. The client shares its colour and depth
// surfaces through the frame-buffer channel tagged with the contract id; on each update the frame intake finds them
// among what the contract frame source (the resource viewer) received, submits them to the display and ends the
// frame. A contract whose frame does not come before its deadline is ended by the device, and the next contract
// reports the interruption.
//
// Everything runs on the device's host thread, except OnSuspend and OnResume (the application's thread), which take
// the state mutex like every reader and writer of the contract state.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "sparsedevices/graphicsviewsparsedevice/ContractFrameSource.h"
#include "sparsedevices/graphicsviewsparsedevice/GraphicsContract.h"
#include "sparsedevices/sparsedevice/SparseDevice.h"

class Channel;
class ChannelProducer;
class GraphicsCommandHandler;

class GraphicsViewSparseDevice : public SparseDevice {
public:
    static constexpr const char* kContractChannelProperty = "GraphicsContractChannel";
    static constexpr const char* kFrameBufferChannelProperty = "FrameBufferChannel";
    static constexpr const char* kContractFrameTimeoutProperty = "ContractFrameTimeoutMs";
    static constexpr uint64_t kDefaultContractFrameTimeoutMs = 800;
    // The link name under which the frame source receives from the frame-buffer channel's shared memory.
    static constexpr const char* kFrameBufferLinkPrefix = "dov:";

    // NewContract's return codes (qv::sd::StartNewContract::ReturnCode).
    enum ContractCode : int32_t {
        kNewContract = 0,
        kContractPending = 1,    // a contract is active: its id is returned
        kRetryFrame = 2,         // the display refused the last frame: send it again for the returned id
        kNewAfterInterrupt = 3,  // a new contract; the previous one timed out or the device resumed since
        kGraphicsApiFailed = 4,  // the result holds the API's code
    };

    using GraphicsDevice = qv::graphics_contract_provider::GraphicsDevice;
    using RenderContext = qv::graphics::DriverInterface::RenderDeviceContext;
    // Nanoseconds of a monotonic clock.
    using Clock = std::function<int64_t()>;

    // The device owns the handler from here on (null: one of its own). The display, render context and frame source
    // may be absent: without a frame source no frame is consumed and no contract ends or times out.
    GraphicsViewSparseDevice(GraphicsDevice* graphicsDevice, GraphicsCommandHandler* handler,
                             std::shared_ptr<RenderContext> renderContext,
                             std::shared_ptr<ContractFrameSource> frameSource);
    ~GraphicsViewSparseDevice() override;

    bool Init(const ManifestProcessor::ManifestData& entry, SparseDeviceApplication* application) override;
    void OnConfigurationUpdated() override;
    bool OnUpdate() override;
    bool OnSuspend() override;
    bool OnResume() override;

    // CreateClient: ends a running production, then starts the display's. False when the old one could not end.
    bool InitializeGraphicsProduction();
    // DestroyClient (and a failed frame end, or a display whose Update fails): false when production was not on or
    // the display did not shut down cleanly.
    bool EndGraphicsProduction();

    // StartNewContract: a ContractCode. `result` gets the API's QVResult (0 unless the code is 4).
    int32_t NewContract(const qv::graphics_contract_provider::GraphicsFrameParams* params, uint64_t& contractId,
                        qv::graphics_contract_provider::GraphicsFrameInfo& frame,
                        qv::graphics_contract_provider::GraphicsClipExtentsEx& clipExtents,
                        const uint64_t* frameIntervalMs, int32_t& result);

    // The frame intake of one update: ends the active contract when its frame arrived (submitted to the display) or
    // its deadline passed; the first one after a resume first forgets the frames received before. False only when
    // ending a submitted frame failed.
    bool ConsumeFramebuffer();

    GraphicsDevice* GetGraphicsDevice() const { return graphicsDevice_; }
    // The "ContractFrameTimeoutMs" setting; a setting that is not a non-negative integer is replaced by the time-out
    // in use (800 at first).
    uint64_t GetContractFrameTimeoutMs();

    // ---- State for tests and the display (copies, taken under the state mutex)
    bool IsProductionInitialized() const { return productionInitialized_; }
    bool IsContractActive() const;
    uint64_t GetContractId() const;
    int64_t GetFrameDeadlineNs() const;
    uint64_t GetContractFrameTimeoutInUseMs() const;
    // Replaces the monotonic clock (tests).
    void SetClock(Clock clock) { clock_ = std::move(clock); }

private:
    void PublishContract();
    // Releases the handles of the frame's cameras on the display's API.
    void ReleaseCameraHandles(const qv::graphics_contract_provider::GraphicsFrameInfo& frame);
    // Ends the active contract after its deadline; true when the API ended the frame.
    bool EndTimedOutContract();
    // The colour and depth surfaces the frame source holds for the contract (colour empty: none yet).
    qv::graphics_contract_provider::FrameSurfaces FindContractSurfaces(uint64_t contractId);
    // The configured time-out, read without the state mutex (storing a replacement notifies this device again).
    uint64_t ReadContractFrameTimeoutMs(uint64_t inUseMs);

    GraphicsDevice* graphicsDevice_ = nullptr;  // the display; not owned
    std::shared_ptr<RenderContext> renderContext_;
    std::shared_ptr<ContractFrameSource> frameSource_;
    ChannelProducer* contractChannel_ = nullptr;  // owned by the device base
    Channel* frameBufferChannel_ = nullptr;       // owned by the device base
    Clock clock_;

    bool productionInitialized_ = false;  // device thread only
    // Guarded by stateMutex_.
    bool contractActive_ = false;
    bool frameSubmitFailed_ = false;
    bool contractReset_ = false;
    bool resumedSinceIntake_ = false;  // the next frame intake forgets the frames received so far
    bool modeFlag_ = false;
    qv::graphics_contract_provider::GraphicsFrameInfo frameInfo_{};
    qv::graphics_contract_provider::GraphicsClipExtentsEx clipExtents_{};
    int64_t lastContractStartNs_ = 0;
    int64_t frameDeadlineNs_ = 0;
    uint64_t contractId_ = 0;
    int64_t firstContractStartNs_ = 0;
    uint64_t contractFrameTimeoutMs_ = kDefaultContractFrameTimeoutMs;
    mutable std::mutex stateMutex_;
};
