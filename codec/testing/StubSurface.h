// A surface of no API that only knows its size and format, for describing device pictures without a GPU.
#pragma once

#include <cstdint>
#include <memory>

#include "graphicsdriverinterface/include/DriverInterface.h"

namespace qvtest {

using namespace qv::graphics::DriverInterface;

// Holds no pixels and no native object: the handle and native format are 0, and GetExternalMemory
// gives an empty pointer. Width, height and format are fixed at construction, so every getter
// answers the same for the object's whole life.
class StubSurface : public SurfaceResource {
public:
    StubSurface(uint32_t width, uint32_t height, TextureFormat format)
        : width_(width), height_(height), format_(format) {}

    static std::shared_ptr<SurfaceResource> Make(uint32_t width, uint32_t height,
                                                 TextureFormat format = TextureFormat::R8) {
        return std::make_shared<StubSurface>(width, height, format);
    }

    uint64_t GetNativeHandle() const override { return 0; }
    // Nothing to free, so it reports success and changes no state; size and format can still be
    // asked for afterwards.
    [[nodiscard]] bool Release() override { return true; }
    // Refuses every copy, as there is no storage to write to.
    bool CopyFrom(std::shared_ptr<SurfaceResource>, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                  uint32_t, uint32_t, uint32_t) override {
        return false;
    }
    uint32_t GetWidth() const override { return width_; }
    uint32_t GetHeight() const override { return height_; }
    uint32_t GetLayers() const override { return 1; }
    // Width is widened to 64 bits first, so the whole product is computed in 64 bits and a large
    // picture does not wrap at 32.
    uint64_t GetSize() const override { return uint64_t{width_} * height_ * BytesPerTexel(format_); }
    TextureFormat GetFormat() const override { return format_; }
    uint32_t GetNativeFormat() const override { return 0; }
    std::shared_ptr<ExternalMemory> GetExternalMemory() const override { return {}; }

private:
    uint32_t width_;
    uint32_t height_;
    TextureFormat format_;
};

}  // namespace qvtest
