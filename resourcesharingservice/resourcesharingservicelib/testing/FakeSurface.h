// A surface and a fence without a GPU behind them: a surface's shape only, for code that describes, compares or
// routes surfaces; both count their releases.
#pragma once

#include <memory>

#include "graphicsdriverinterface/include/DriverInterface.h"

namespace qvtest {

// Only the four constructor values are held. Nothing invalidates them, so the shape still reads
// the same after a Release.
class FakeSurface : public qv::graphics::DriverInterface::SurfaceResource {
public:
    using TextureFormat = qv::graphics::DriverInterface::TextureFormat;

    FakeSurface(uint32_t width, uint32_t height, TextureFormat format, uint32_t layers = 1)
        : width_(width), height_(height), layers_(layers), format_(format) {}

    static std::shared_ptr<FakeSurface> Make(uint32_t width, uint32_t height, TextureFormat format,
                                             uint32_t layers = 1) {
        return std::make_shared<FakeSurface>(width, height, format, layers);
    }

    uint64_t GetNativeHandle() const override { return 0; }
    // Counts and succeeds on each call, a second one included, so a test can tell a double release
    // from a single one by the counter.
    [[nodiscard]] bool Release() override {
        ++releases;
        return true;
    }
    // Refuses whatever it is given, so code that copies between surfaces takes its failure path
    // with this one.
    bool CopyFrom(std::shared_ptr<SurfaceResource>, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t, uint32_t,
                  uint32_t, uint32_t, uint32_t) override {
        return false;
    }
    uint32_t GetWidth() const override { return width_; }
    uint32_t GetHeight() const override { return height_; }
    uint32_t GetLayers() const override { return layers_; }
    uint64_t GetSize() const override {
        // The first factor is widened so that the product is formed in 64 bits: 65536 x 65536
        // texels would wrap to 0 in 32 bits. A 4 x 4 RGBA8 surface with 2 layers gives 4 * 4 * 2 *
        // 4 = 128.
        return uint64_t{width_} * height_ * layers_ * qv::graphics::DriverInterface::BytesPerTexel(format_);
    }
    TextureFormat GetFormat() const override { return format_; }
    uint32_t GetNativeFormat() const override { return 0; }
    std::shared_ptr<qv::graphics::DriverInterface::ExternalMemory> GetExternalMemory() const override {
        return nullptr;
    }

    // A plain int: a release on another thread must be finished and synchronised with before the
    // test reads it.
    int releases = 0;

private:
    uint32_t width_;
    uint32_t height_;
    uint32_t layers_;
    TextureFormat format_;
};

// A fence that is always signalled.
class FakeFence : public qv::graphics::DriverInterface::FenceResource {
public:
    uint64_t GetNativeHandle() const override { return 0; }
    [[nodiscard]] bool Release() override {
        ++releases;
        return true;
    }
    // Returns at once without blocking, whether or not any work was submitted.
    [[nodiscard]] bool Wait() override { return true; }

    int releases = 0;
};

}  // namespace qvtest
