// A render-device context of no API for tests that need a context but no GPU: it tells the kind it was made with,
// makes nothing (every creation gives null), has nothing to flush or release, and supports no GPU sharing. A test
// derives from it to answer the one question it is about.
#pragma once

#include <cstdint>
#include <memory>

#include "graphicsdriverinterface/include/BaseRenderDeviceContext.h"

namespace qvtest {

namespace di = qv::graphics::DriverInterface;

class NullRenderDeviceContext : public di::BaseRenderDeviceContext {
public:
    explicit NullRenderDeviceContext(di::RenderContextType kind = di::RenderContextType::GL) : kind_(kind) {}

    static std::shared_ptr<di::RenderDeviceContext> Make(di::RenderContextType kind) {
        return std::make_shared<NullRenderDeviceContext>(kind);
    }

    bool IsGPUSharingSupported() override { return false; }
    di::RenderContextType GetRenderContextType() const override { return kind_; }
    [[nodiscard]] bool Release() override { return true; }
    std::shared_ptr<di::RenderDeviceContext> CreateSharedContext() override { return {}; }
    void* GetNativeContext() override { return nullptr; }
    std::shared_ptr<di::RenderDevice> GetRenderDevice() const override { return {}; }
    bool MakeCurrent() override { return false; }
    [[nodiscard]] bool Flush(std::shared_ptr<di::FenceResource>, const di::SemaphoreSet&) override { return true; }
    std::shared_ptr<di::SurfaceResource> CreateSurfaceResource(uint32_t, uint32_t, di::TextureFormat,
                                                               uint32_t) override {
        return {};
    }
    std::shared_ptr<di::SurfaceResource> CreateSurfaceResourceFromNative(void*, uint32_t, uint32_t) override {
        return {};
    }
    std::shared_ptr<di::SurfaceResource> CreateSurfaceResourceFromExternalMemory(uint32_t, uint32_t, di::TextureFormat,
                                                                                 uint32_t, di::ExternalHandle,
                                                                                 di::ExternalHandle,
                                                                                 uint64_t) override {
        return {};
    }
    std::shared_ptr<di::Adapter> CreateAdapter(di::ExternalHandle, uint32_t, uint32_t, di::TextureFormat) override {
        return {};
    }
    std::shared_ptr<di::FenceResource> CreateFenceResource(const di::SemaphoreSet&) override { return {}; }
    std::shared_ptr<di::SemaphoreResource> CreateSemaphoreResource() override { return {}; }
    std::shared_ptr<di::TextureDownloadTask> CreateTextureDownloadTask() override { return {}; }
    std::shared_ptr<di::TextureUploadTask> CreateTextureUploadTask() override { return {}; }
    std::shared_ptr<di::TextureClearTask> CreateTextureClearTask() override { return {}; }
    di::PassThroughRecord PassThrough(di::PassThroughRecord record) override { return record; }

private:
    di::RenderContextType kind_;
};

}  // namespace qvtest
