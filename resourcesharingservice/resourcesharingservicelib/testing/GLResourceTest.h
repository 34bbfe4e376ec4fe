// GPU tests of the resource-sharing service on Mesa's llvmpipe, headless through EGL: the OpenGL back end's test
// context (which plays the device's, current on the test's thread) with helpers to fill and read surfaces in it and
// fences released at the end. GPU test programs run in processes of their own.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "graphicsdriverinterface/gl/testing/GLTestSupport.h"

namespace qvtest {

class GLResourceTest : public GLDriverTest {
protected:
    using TextureFormat = di::TextureFormat;
    using SurfacePtr = std::shared_ptr<di::SurfaceResource>;

    void TearDown() override;

    // A surface filled with the texels, with the work flushed; its fence, when asked for, marks the upload.
    SurfacePtr FilledSurface(uint32_t width, uint32_t height, TextureFormat format, uint32_t layers,
                             const std::vector<uint8_t>& texels, std::shared_ptr<di::FenceResource>* fence = nullptr);
    // The surface's texels in the format, read in the device's context.
    std::vector<uint8_t> Read(const SurfacePtr& surface, TextureFormat format);

    std::vector<std::shared_ptr<di::FenceResource>> fences_;
};

// Texels that tell rows, layers and channels apart; depth texels are floats that survive a round trip exactly.
std::vector<uint8_t> TexelPattern(uint32_t width, uint32_t height, uint32_t layers, di::TextureFormat format,
                                  uint8_t seed = 0);

}  // namespace qvtest
