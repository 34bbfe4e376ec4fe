// A surface of the client stand-in, which renders on the CPU: the shape of an image in host memory, so that its
// frames are described exactly as the default serializer describes a downloaded GPU surface.
#pragma once

#include <memory>

#include "graphicsdriverinterface/include/DriverInterface.h"
#include "tools/clientlite/FramePattern.h"

namespace clientlite {

class HostSurface : public qv::graphics::DriverInterface::SurfaceResource {
public:
    using TextureFormat = qv::graphics::DriverInterface::TextureFormat;

    HostSurface(const LayeredImage& image, TextureFormat format) : image_(image), format_(format) {}

    uint64_t GetNativeHandle() const override { return 0; }
    [[nodiscard]] bool Release() override { return true; }
    // Host memory has no GPU to copy with.
    bool CopyFrom(std::shared_ptr<SurfaceResource>, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                  uint32_t, uint32_t, uint32_t) override {
        return false;
    }
    uint32_t GetWidth() const override { return image_.width; }
    uint32_t GetHeight() const override { return image_.height; }
    uint32_t GetLayers() const override { return image_.layers; }
    uint64_t GetSize() const override { return image_.bytes.size(); }
    TextureFormat GetFormat() const override { return format_; }
    uint32_t GetNativeFormat() const override { return 0; }
    std::shared_ptr<qv::graphics::DriverInterface::ExternalMemory> GetExternalMemory() const override {
        return nullptr;
    }

    const LayeredImage& Image() const { return image_; }

private:
    const LayeredImage& image_;
    TextureFormat format_;
};

}  // namespace clientlite
