// Copies between surfaces: glCopyImageSubData from OpenGL 4.3 on, framebuffer blits below (run again at 4.1), with
// regions, layers, depth, and the caller's framebuffer state left as it was.
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "graphicsdriverinterface/gl/GLCopyImageSubData.h"
#include "graphicsdriverinterface/gl/testing/GLTestSupport.h"

namespace {

using qv::graphics::GLCopyMode;
using qvtest::GLDriverTest;
namespace di = qv::graphics::DriverInterface;

// Compares copies on the GPU with the same copies computed on the host. Tests fill surfaces
// through PatternSurface, copy, and read back with Texels; since both go through the upload and
// download tasks, a fault in those would show here too.
class GLCopyTest : public GLDriverTest {
protected:
    // The version is major * 10 + minor, so 45 expects CopyImage and 41 expects Blit.
    GLCopyMode ExpectedMode() const { return Version() >= 43 ? GLCopyMode::CopyImage : GLCopyMode::Blit; }

    std::vector<uint8_t> Texels(const std::shared_ptr<di::SurfaceResource>& surface) {
        // The buffer holds all layers, so comparing it whole also catches a copy that writes
        // outside its region.
        std::vector<uint8_t> texels(surface->GetSize());
        EXPECT_TRUE(context_->CreateTextureDownloadTask()->Download(surface, texels.data(), surface->GetFormat()));
        return texels;
    }

    // Different seeds give surfaces different bytes at the same place, so a texel that was not
    // copied does not match by chance.
    std::shared_ptr<di::SurfaceResource> PatternSurface(uint32_t width, uint32_t height, uint32_t layers,
                                                        uint8_t seed) {
        auto surface = Surface(width, height, di::TextureFormat::RGBA8, layers);
        const std::vector<uint8_t> texels = qvtest::PatternBytes(surface->GetSize(), seed);
        EXPECT_TRUE(context_->CreateTextureUploadTask()->Upload(surface, texels.data(), di::TextureFormat::RGBA8));
        return surface;
    }
};

// What a copy of a region gives, computed on the host (RGBA8, rows bottom first, layers one after the other).
void CopyOnHost(const std::vector<uint8_t>& source, uint32_t sourceWidth, uint32_t sourceHeight,
                std::vector<uint8_t>& destination, uint32_t destinationWidth, uint32_t destinationHeight,
                uint32_t sourceX, uint32_t sourceY, uint32_t sourceLayer, uint32_t destinationX, uint32_t destinationY,
                uint32_t destinationLayer, uint32_t width, uint32_t height, uint32_t layers) {
    for (uint32_t layer = 0; layer < layers; ++layer) {
        for (uint32_t y = 0; y < height; ++y) {
            // Offsets count whole rows through the layers before, then texels, then four bytes
            // each. For the first copy of the test below, from (3, 2) in layer 1 of a 9 x 7
            // source, this is ((1 * 7 + 2) * 9 + 3) * 4 = 336; the target (1, 4) in layer 0 of 8 x
            // 6 is (4 * 8 + 1) * 4 = 132.
            const size_t from =
                ((size_t{sourceLayer + layer} * sourceHeight + sourceY + y) * sourceWidth + sourceX) * 4;
            const size_t to =
                ((size_t{destinationLayer + layer} * destinationHeight + destinationY + y) * destinationWidth +
                 destinationX) *
                4;
            // One row at a time, because the rows of a region do not follow each other in memory
            // when it is narrower than its surface.
            std::memcpy(destination.data() + to, source.data() + from, size_t{width} * 4);
        }
    }
}

TEST_F(GLCopyTest, CopiesRegionsAndLayersOnThePathOfTheVersion) {
    // Source and destination differ in width and height, so a copy that used the size of one for
    // the other would land in the wrong place.
    auto source = PatternSurface(9, 7, 3, 1);
    auto destination = PatternSurface(8, 6, 3, 2);
    // The expectation starts from what the destination holds and is carried through the whole
    // test, so each comparison also checks that earlier copies are still there.
    std::vector<uint8_t> expected = Texels(destination);
    const std::vector<uint8_t> sourceTexels = Texels(source);

    // The arguments are the source's x, y and layer, the destination's x, y and layer, then width,
    // height and layer count, in the same order as CopyOnHost takes them. Here 5 x 2 texels go
    // from (3, 2) of layer 1 to (1, 4) of layer 0, which reaches the destination's top row.
    ASSERT_TRUE(destination->CopyFrom(source, 3, 2, 1, 1, 4, 0, 5, 2, 1));
    EXPECT_EQ(qv::graphics::GLCopyModeOfCurrentContext(), ExpectedMode()) << "version " << Version();
    CopyOnHost(sourceTexels, 9, 7, expected, 8, 6, 3, 2, 1, 1, 4, 0, 5, 2, 1);
    EXPECT_EQ(Texels(destination), expected);

    // Several layers in one call, on either path.
    ASSERT_TRUE(destination->CopyFrom(source, 0, 0, 1, 0, 0, 1, 8, 6, 2));
    // Layers 1 and 2 go to layers 1 and 2, while layer 0 must keep the result of the copy before.
    CopyOnHost(sourceTexels, 9, 7, expected, 8, 6, 0, 0, 1, 0, 0, 1, 8, 6, 2);
    EXPECT_EQ(Texels(destination), expected);

    // A layer of an array into a plain texture (the window's eye textures) and back.
    auto plain = Surface(8, 6, di::TextureFormat::RGBA8);
    ASSERT_TRUE(plain->CopyFrom(source, 1, 1, 2, 0, 0, 0, 8, 6, 1));
    // This copy covers all of the plain texture, so the zeros it starts with are all overwritten.
    // The region from (1, 1), 8 x 6 in size, ends exactly at the far corner of the 9 x 7 source.
    std::vector<uint8_t> plainExpected(plain->GetSize());
    CopyOnHost(sourceTexels, 9, 7, plainExpected, 8, 6, 1, 1, 2, 0, 0, 0, 8, 6, 1);
    EXPECT_EQ(Texels(plain), plainExpected);
    ASSERT_TRUE(destination->CopyFrom(plain, 0, 0, 0, 0, 0, 2, 8, 6, 1));
    CopyOnHost(plainExpected, 8, 6, expected, 8, 6, 0, 0, 0, 0, 0, 2, 8, 6, 1);
    EXPECT_EQ(Texels(destination), expected);
}

TEST_F(GLCopyTest, CopiesDepth) {
    auto source = Surface(4, 3, di::TextureFormat::Depth32F);
    auto destination = Surface(4, 3, di::TextureFormat::Depth32F);
    std::vector<float> depths(12);
    for (size_t i = 0; i < depths.size(); ++i) {
        // Sixteenths from 0 to 11 / 16 = 0.6875 lie within the range of depth and are exact in a
        // float, so the result can be compared for equality.
        depths[i] = static_cast<float>(i) / 16.0f;
    }
    ASSERT_TRUE(context_->CreateTextureUploadTask()->Upload(source, depths.data(), di::TextureFormat::Depth32F));
    ASSERT_TRUE(destination->CopyFrom(source, 0, 0, 0, 0, 0, 0, 4, 3, 1));
    // Filled with -1, which no source texel holds, so that texels the download missed would show.
    std::vector<float> seen(12, -1.0f);
    ASSERT_TRUE(context_->CreateTextureDownloadTask()->Download(destination, seen.data(), di::TextureFormat::Depth32F));
    EXPECT_EQ(seen, depths);
}

// Calls the copy function directly, with the sRGB switch on and off before the call and each value
// of the function's last argument, and checks that the bindings and the switch come back in all
// four cases.
TEST_F(GLCopyTest, TheCallersFramebuffersAndSrgbSwitchStayAsTheyWere) {
    auto source = PatternSurface(4, 4, 1, 3);
    auto destination = Surface(4, 4, di::TextureFormat::RGBA8);
    GLuint framebuffers[2] = {};
    // Two different names, so that a copy which restored the draw binding to the read target, or
    // the other way round, would be noticed.
    glGenFramebuffers(2, framebuffers);
    for (bool srgbBefore : {false, true}) {
        for (bool srgbCopy : {false, true}) {
            SCOPED_TRACE(std::to_string(srgbBefore) + " " + std::to_string(srgbCopy));
            // The state is set anew for each case, so that one failing case does not spoil the
            // next.
            glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffers[0]);
            glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffers[1]);
            if (srgbBefore) {
                glEnable(GL_FRAMEBUFFER_SRGB);
            } else {
                glDisable(GL_FRAMEBUFFER_SRGB);
            }
            qv::graphics::GLCopyImageSubData(static_cast<GLuint>(source->GetNativeHandle()), GL_TEXTURE_2D, 0, 0, 0, 0,
                                             static_cast<GLuint>(destination->GetNativeHandle()), GL_TEXTURE_2D, 0, 0,
                                             0, 0, 4, 4, 1, false, srgbCopy);
            GLint binding = 0;
            glGetIntegerv(GL_DRAW_FRAMEBUFFER_BINDING, &binding);
            EXPECT_EQ(static_cast<GLuint>(binding), framebuffers[0]);
            glGetIntegerv(GL_READ_FRAMEBUFFER_BINDING, &binding);
            EXPECT_EQ(static_cast<GLuint>(binding), framebuffers[1]);
            EXPECT_EQ(glIsEnabled(GL_FRAMEBUFFER_SRGB), srgbBefore ? GL_TRUE : GL_FALSE);
        }
    }
    EXPECT_EQ(Texels(destination), Texels(source)) << "RGBA8 has no sRGB encoding to apply";
    glDisable(GL_FRAMEBUFFER_SRGB);
    // Unbound before they are deleted, so that the default framebuffer is current again for the
    // download tasks and the tear-down.
    glBindFramebuffer(GL_FRAMEBUFFER, 0);
    glDeleteFramebuffers(2, framebuffers);
}

TEST_F(GLCopyTest, CopiesOnSharedContextsOfOtherThreads) {
    auto source = PatternSurface(6, 2, 1, 4);
    auto destination = Surface(6, 2, di::TextureFormat::RGBA8);
    // The pattern must have reached the texture before a context on another thread reads it;
    // finishing here sees to that without a fence.
    glFinish();
    // Contexts come and go (the one after a release may get the same handle); each copies on its own.
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        auto clear = context_->CreateTextureClearTask();
        // Without the clear, the second round would find the first round's result and pass even if
        // nothing was copied.
        ASSERT_TRUE(clear->Clear(destination, 0, 0, 0, 0));
        (void)clear->Release();
        glFinish();
        auto shared = context_->CreateSharedContext();
        ASSERT_NE(shared, nullptr);
        bool copied = false;
        GLCopyMode mode = GLCopyMode::CopyImage;
        // The context is made current, used and released on the worker, since a context is current
        // on one thread at a time. The mode is asked for there as well, because it belongs to the
        // context current on the calling thread.
        std::thread worker([&] {
            if (shared->MakeCurrent()) {
                mode = qv::graphics::GLCopyModeOfCurrentContext();
                copied = destination->CopyFrom(source, 0, 0, 0, 0, 0, 0, 6, 2, 1);
                // Finishes the copy before the thread ends, so that the main context can read the
                // destination without a fence.
                glFinish();
            }
            (void)shared->Release();
        });
        // The worker writes copied and mode without a lock; the join is what makes them ready to
        // read here.
        worker.join();
        ASSERT_TRUE(copied);
        EXPECT_EQ(mode, ExpectedMode());
        EXPECT_EQ(Texels(destination), Texels(source));
    }
}

}  // namespace
