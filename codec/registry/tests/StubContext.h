// A render-device context of no API that only tells its kind, for choosing converters without a GPU.
#pragma once

#include <memory>

#include "graphicsdriverinterface/include/DriverInterface.h"

namespace codectest {

using namespace qv::graphics::DriverInterface;

// A context that carries nothing but the kind it was made with. Its create calls return empty
// pointers and MakeCurrent and Flush report failure, so code that picks by kind runs on it, while
// code that needs a device, surface or fence gets nothing to work with.
class StubContext : public RenderDeviceContext {
public:
    explicit StubContext(RenderContextType kind) : kind_(kind) {}

    // Returns the base type, so a test can pass the result wherever a real context is expected.
    static std::shared_ptr<RenderDeviceContext> Make(RenderContextType kind) {
        return std::make_shared<StubContext>(kind);
    }

    RenderContextType GetRenderContextType() const override { return kind_; }
    // There is nothing to free, so this succeeds however often it is called, and the kind can
    // still be read afterwards.
    bool Release() override { return true; }
    std::shared_ptr<RenderDeviceContext> CreateSharedContext() override { return {}; }
    void* GetNativeContext() override { return nullptr; }
    // Empty, so a caller has to test the result before using it.
    std::shared_ptr<RenderDevice> GetRenderDevice() const override { return {}; }
    bool MakeCurrent() override { return false; }
    bool Flush(std::shared_ptr<FenceResource>, const SemaphoreSet&) override { return false; }
    std::shared_ptr<SurfaceResource> CreateSurfaceResource(uint32_t, uint32_t, TextureFormat, uint32_t) override {
        return {};
    }
    std::shared_ptr<SurfaceResource> CreateSurfaceResourceFromNative(void*, uint32_t, uint32_t) override { return {}; }
    std::shared_ptr<SurfaceResource> CreateSurfaceResourceFromExternalMemory(uint32_t, uint32_t, TextureFormat,
                                                                             uint32_t, ExternalHandle, ExternalHandle,
                                                                             uint64_t) override {
        return {};
    }
    std::shared_ptr<Adapter> CreateAdapter(ExternalHandle, uint32_t, uint32_t, TextureFormat) override { return {}; }
    // The gate is dropped on return, and IsGPUSharingEnabled stays false whatever was set.
    void SetSharingGate(std::shared_ptr<SharingGate>) override {}
    bool IsGPUSharingEnabled() override { return false; }
    std::shared_ptr<FenceResource> CreateFenceResource(const SemaphoreSet&) override { return {}; }
    std::shared_ptr<SemaphoreResource> CreateSemaphoreResource() override { return {}; }
    std::shared_ptr<TextureDownloadTask> CreateTextureDownloadTask() override { return {}; }
    std::shared_ptr<TextureUploadTask> CreateTextureUploadTask() override { return {}; }
    std::shared_ptr<TextureClearTask> CreateTextureClearTask() override { return {}; }
    // Hands the record back with its contents as they came.
    PassThroughRecord PassThrough(PassThroughRecord record) override { return record; }

private:
    // Set by the constructor and changed by no method.
    RenderContextType kind_;
};

}  // namespace codectest
