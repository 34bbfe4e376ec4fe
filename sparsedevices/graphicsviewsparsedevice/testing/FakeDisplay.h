// A display, a graphics API, surfaces and a frame source that record what the graphics view device asks of them and
// answer as a test tells them. The device may call them on its own thread while the test reads: everything they
// record or answer is guarded.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "sparsedevices/graphicsviewsparsedevice/ContractFrameSource.h"
#include "sparsedevices/graphicsviewsparsedevice/GraphicsContract.h"

namespace qvtest::graphicsview {

namespace gcp = qv::graphics_contract_provider;
namespace di = qv::graphics::DriverInterface;

// The calls in order ("BeginFrame", "ReleaseCameraHandle 101", "EndFrame 3", ...).
class CallLog {
public:
    // Entries stand in the order in which the calling threads got the lock, so calls of the
    // device's thread and of the test's form one sequence.
    void Add(const std::string& call) {
        std::lock_guard<std::mutex> lock(mutex_);
        calls_.push_back(call);
    }
    // Swapping under one lock hands out each entry once: a call logged during a Take lands either
    // in this result or in the next. The log is empty afterwards, so a later Count starts from
    // zero.
    std::vector<std::string> Take() {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::string> taken;
        taken.swap(calls_);
        return taken;
    }
    // Compares whole entries, arguments included: with "EndFrame 3" in the log, Count("EndFrame
    // 3") is 1 and Count("EndFrame") is 0.
    size_t Count(const std::string& call) const {
        std::lock_guard<std::mutex> lock(mutex_);
        size_t count = 0;
        for (const std::string& entry : calls_) {
            count += entry == call ? 1 : 0;
        }
        return count;
    }

private:
    // Mutable because Count is const and still has to lock.
    mutable std::mutex mutex_;
    std::vector<std::string> calls_;
};

// Answers with fixed data for two cameras, while the atomic results let a test make single calls
// fail in the middle of a run. The two clip extent calls and GetRenderTargets leave no entry in
// the log, so a test can't count them there.
class FakeApi : public gcp::GraphicsAPIInterface {
public:
    // Keeps a reference, so the log must outlive the API.
    explicit FakeApi(CallLog& log) : log_(log) {}

    gcp::QVResult CreateClient(const gcp::GraphicsClientOptions* options) override {
        log_.Add("CreateClient " + std::to_string(options->flags));
        return gcp::kResultOk;
    }
    gcp::QVResult DestroyClient() override {
        log_.Add("DestroyClient");
        return destroyResult.load();
    }
    gcp::QVResult SetFrameTimingHint(int32_t hint) override {
        log_.Add("SetFrameTimingHint " + std::to_string(hint));
        return gcp::kResultOk;
    }
    // Two cameras with handles 101 and 102; the frame handle counts the frames begun.
    gcp::QVResult BeginFrame(const gcp::GraphicsFrameParams* /*params*/, gcp::GraphicsFrameInfo* frame) override {
        log_.Add("BeginFrame");
        // The call is logged before this check, so a refused frame still shows as "BeginFrame". It
        // leaves the frame record untouched and uses up no handle: after a success with handle 1
        // and a failure, the next success gets 2.
        if (beginResult.load() != gcp::kResultOk) {
            return beginResult.load();
        }
        frame->virtual_camera_count = 2;
        for (uint32_t i = 0; i < 2; ++i) {
            // Handles start at 101 and ids at 0, so code that mixes up the two gives a visibly
            // different log entry.
            frame->virtual_cameras[i].camera_handle = 101 + i;
            frame->virtual_cameras[i].virtual_camera_id = i;
            // Sets w alone; x, y and z keep the caller's values, which makes this the identity
            // rotation if the record came in zeroed.
            frame->virtual_cameras[i].rotation.w = 1.0f;
        }
        // Counts up before the assignment, so the first frame has handle 1 and a handle of 0 can't
        // be mistaken for it.
        frame->frame_handle = ++frames_;
        return gcp::kResultOk;
    }
    gcp::QVResult ReleaseCameraHandle(uint64_t handle) override {
        log_.Add("ReleaseCameraHandle " + std::to_string(handle));
        return gcp::kResultOk;
    }
    gcp::QVResult GetClipExtents(gcp::GraphicsClipExtents* extents) override {
        extents->num_virtual_cameras = 2;
        extents->full_extents.virtual_camera_id = gcp::kWholeViewExtentId;
        // The ids 7 and 8 differ from the camera ids 0 and 1 of BeginFrame, so a test can tell
        // whether an id came from the extents or from the frame.
        extents->virtual_camera_extents[0].virtual_camera_id = 7;
        extents->virtual_camera_extents[1].virtual_camera_id = 8;
        return gcp::kResultOk;
    }
    gcp::QVResult GetClipExtentsEx(const uint32_t* /*version*/, gcp::GraphicsClipExtentsEx* extents) override {
        // clipResult steers this extended call alone. With a failure set, GetClipExtents still
        // succeeds with the same ids, so a test can refuse one form and leave the other working.
        if (clipResult.load() != gcp::kResultOk) {
            return clipResult.load();
        }
        extents->num_virtual_cameras = 2;
        extents->full_extents.virtual_camera_id = gcp::kWholeViewExtentId;
        extents->virtual_camera_extents[0].virtual_camera_id = 7;
        extents->virtual_camera_extents[1].virtual_camera_id = 8;
        return gcp::kResultOk;
    }
    gcp::QVResult GetRenderTargets(gcp::GraphicsRenderTargets* targets) override {
        targets->virtual_camera_count = 2;
        // Fills each buffer the record has room for. The size 64 by 32 matches FakeDisplay's width
        // and height and the size of FakeSurface, so these must change together.
        for (gcp::GraphicsRenderBuffer& buffer : targets->buffers) {
            buffer.color = {64, 32, 0, SdkSurfaceFormat_Color};
            buffer.depth = {64, 32, 0, SdkSurfaceFormat_Depth};
        }
        return gcp::kResultOk;
    }
    gcp::QVResult EndFrame(uint64_t frameHandle) override {
        log_.Add("EndFrame " + std::to_string(frameHandle));
        return endResult.load();
    }
    bool SetResolutionScale(float scale) override {
        // std::to_string writes a float with six decimals: a scale of 0.5 is logged as
        // "SetResolutionScale 0.500000".
        log_.Add("SetResolutionScale " + std::to_string(scale));
        return false;
    }

    // Atomic because the test sets these while the device's thread may be inside a call. A value
    // stays in force until the test sets another one.
    std::atomic<gcp::QVResult> beginResult{gcp::kResultOk};
    std::atomic<gcp::QVResult> clipResult{gcp::kResultOk};
    std::atomic<gcp::QVResult> endResult{gcp::kResultOk};
    std::atomic<gcp::QVResult> destroyResult{gcp::kResultOk};

private:
    CallLog& log_;
    uint64_t frames_ = 0;
};

// Shares one log with its API, so a test can check the order across both, such as "SubmitFrame 1"
// against "EndFrame 1".
class FakeDisplay : public gcp::GraphicsDevice {
public:
    FakeDisplay() : api(log) {}

    bool Init(ConfigurationState& /*configuration*/) override {
        log.Add("Init");
        return true;
    }
    bool Shutdown() override {
        log.Add("Shutdown");
        return shutdownResult.load();
    }
    // Leaves no entry in the log, so what a test expects there doesn't depend on how often the
    // device updates.
    bool Update() override { return updateResult.load(); }
    bool SubmitFrame(const gcp::GraphicsFrameInfo& frame, const gcp::FrameSurfaces& surfaces) override {
        log.Add("SubmitFrame " + std::to_string(frame.frame_handle));
        std::lock_guard<std::mutex> lock(mutex_);
        // Kept whatever submitResult says: after a refused submission, Submitted() still returns
        // the surfaces that were offered.
        submitted_ = surfaces;
        return submitResult.load();
    }
    void GetHeadPose(SdkQuaternionf& rotation, SdkVec3f& position) override {
        // The identity pose: no rotation, with w as the last component, at the origin.
        rotation = {0.0f, 0.0f, 0.0f, 1.0f};
        position = {0.0f, 0.0f, 0.0f};
    }
    uint32_t GetWidth() override { return 64; }
    uint32_t GetHeight() override { return 32; }
    uint32_t GetVirtualCameraCount() override { return 2; }
    uint32_t GetIntegerParameterA() override { return 0; }
    uint32_t GetIntegerParameterB() override { return 0; }
    uint32_t GetIntegerParameterC() override { return 0; }
    float GetFloatParameterA() override { return 0.0f; }
    float GetFloatParameterB() override { return 0.0f; }
    gcp::GraphicsAPIInterface* GetGraphicsAPI() override { return &api; }
    void PublishFrame(uint64_t /*frameHandle*/) override {}
    void GetSupportedSerializerTypes(std::vector<int32_t>& types) override { types = {0, 2}; }

    // Returns a copy made under the lock, so a test can look at it while the device submits the
    // next frame.
    gcp::FrameSurfaces Submitted() {
        std::lock_guard<std::mutex> lock(mutex_);
        return submitted_;
    }

    // Must stay declared before api, which holds a reference to it: members are built in this
    // order and destroyed in reverse.
    CallLog log;
    FakeApi api;
    std::atomic<bool> submitResult{true};
    std::atomic<bool> shutdownResult{true};
    std::atomic<bool> updateResult{true};

private:
    std::mutex mutex_;
    gcp::FrameSurfaces submitted_;
};

// A surface of a format that nothing but the device's matching reads.
class FakeSurface : public di::SurfaceResource {
public:
    explicit FakeSurface(di::TextureFormat format) : format_(format) {}
    uint64_t GetNativeHandle() const override { return 0; }
    [[nodiscard]] bool Release() override { return true; }
    bool CopyFrom(std::shared_ptr<di::SurfaceResource>, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                  uint32_t, uint32_t, uint32_t) override {
        return false;
    }
    uint32_t GetWidth() const override { return 64; }
    uint32_t GetHeight() const override { return 32; }
    uint32_t GetLayers() const override { return 2; }
    uint64_t GetSize() const override { return 0; }
    di::TextureFormat GetFormat() const override { return format_; }
    uint32_t GetNativeFormat() const override { return 0; }
    std::shared_ptr<di::ExternalMemory> GetExternalMemory() const override { return {}; }

private:
    di::TextureFormat format_;
};

// Surfaces wait in two lists: Add and AddUntagged put them straight into ready_, while Arrive puts
// them into arriving_, from where Sync moves them on. That lets a test place a frame before or
// after the moment the device syncs.
class FakeFrameSource : public ContractFrameSource {
public:
    void SetReceiveSources(const std::vector<std::string>& addresses) override {
        std::lock_guard<std::mutex> lock(mutex_);
        sources_ = addresses;
    }
    // What arrived since the last Sync becomes ready.
    void Sync() override {
        syncs.fetch_add(1);
        std::lock_guard<std::mutex> lock(mutex_);
        // Appends, so older surfaces stay in front: with A ready and B, C arriving, the list
        // becomes A, B, C. Clearing arriving_ afterwards keeps the next Sync from adding B and C
        // again.
        ready_.insert(ready_.end(), arriving_.begin(), arriving_.end());
        arriving_.clear();
    }
    // Reading doesn't consume: the same surfaces come back on each call until Clear or
    // ForgetReceived empties the list.
    std::vector<ReadySurface> GetReadySurfaces() override {
        std::lock_guard<std::mutex> lock(mutex_);
        return ready_;
    }
    void ForgetReceived() override {
        forgets.fetch_add(1);
        // Clear locks mutex_ itself, so it must not be called with that mutex held. It empties
        // ready_ alone: a surface still in arriving_ survives and becomes ready at the next Sync.
        Clear();
    }
    void Shutdown() override { shutdown.store(true); }

    // A ready surface of the format, tagged with the contract id: a frame received already.
    std::shared_ptr<di::SurfaceResource> Add(uint64_t contractId, di::TextureFormat format) {
        ReadySurface ready = Tagged(contractId, format);
        std::lock_guard<std::mutex> lock(mutex_);
        ready_.push_back(ready);
        // Shares the surface with the stored entry, so a test can compare pointers to see which
        // surface the device picked.
        return ready.surface;
    }
    // The same surface, ready from the next Sync on: a frame that arrives now.
    std::shared_ptr<di::SurfaceResource> Arrive(uint64_t contractId, di::TextureFormat format) {
        ReadySurface ready = Tagged(contractId, format);
        std::lock_guard<std::mutex> lock(mutex_);
        arriving_.push_back(ready);
        return ready.surface;
    }
    // Leaves the context as constructed, with no contract id set, to stand for a frame that can't
    // be matched by its id.
    void AddUntagged(di::TextureFormat format) {
        ReadySurface ready;
        ready.surface = std::make_shared<FakeSurface>(format);
        std::lock_guard<std::mutex> lock(mutex_);
        ready_.push_back(ready);
    }
    void Clear() {
        std::lock_guard<std::mutex> lock(mutex_);
        ready_.clear();
    }
    std::vector<std::string> Sources() {
        std::lock_guard<std::mutex> lock(mutex_);
        return sources_;
    }

    std::atomic<int> syncs{0};
    std::atomic<int> forgets{0};
    std::atomic<bool> shutdown{false};

private:
    // Touches no member, so Add and Arrive call it before they take the lock.
    static ReadySurface Tagged(uint64_t contractId, di::TextureFormat format) {
        ReadySurface ready;
        ready.context.mutable_contract_info()->set_contract_id(contractId);
        ready.surface = std::make_shared<FakeSurface>(format);
        return ready;
    }

    std::mutex mutex_;
    std::vector<ReadySurface> ready_;
    std::vector<ReadySurface> arriving_;
    std::vector<std::string> sources_;
};

}  // namespace qvtest::graphicsview
