// Frames into the window's eye textures, on headless contexts: the frame textures of the three slots, a submitted
// colour surface copied layer by layer on the device's context into the back slot, and the window's context taking
// the published slot. Surfaces that are smaller, larger or have fewer layers than the eyes give what they have.
#include <algorithm>
#include <cstring>
#include <memory>
#include <set>
#include <vector>

#include <glad/gl.h>

#include <gtest/gtest.h>

#include "logging/testing/LogCapture.h"
#include "sparsedevices/graphicsviewsparsedevice/nativewindowgraphics/NativeWindowGraphics.h"
#include "sparsedevices/graphicsviewsparsedevice/nativewindowgraphics/tests/HeadlessWindow.h"

namespace {

namespace di = qv::graphics::DriverInterface;
namespace gcp = qv::graphics_contract_provider;

// The expected images and read-back buffers are sized from these two, while the first test checks
// the textures against the literals 1280 and 960, so a changed constant shows up there.
constexpr uint32_t kEyeWidth = NativeWindowGraphics::kEyeWidth;
constexpr uint32_t kEyeHeight = NativeWindowGraphics::kEyeHeight;

// Texel (x, y) of a layer: red and green tell the position apart, blue the layer; rows bottom first.
std::vector<uint8_t> Pattern(uint32_t width, uint32_t height, uint32_t layers) {
    std::vector<uint8_t> texels(size_t{width} * height * layers * 4);
    size_t at = 0;
    for (uint32_t layer = 0; layer < layers; ++layer) {
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                // The moduli keep each value within a byte and make the pattern repeat at
                // different distances across and up: column 300 gives 300 - 251 = 49, row 300
                // gives 300 - 241 = 59.
                texels[at++] = static_cast<uint8_t>(x % 251);
                texels[at++] = static_cast<uint8_t>(y % 241);
                // Layers 0, 1 and 2 get blue 40, 140 and 240, so swapped layers cannot compare
                // equal. A fourth layer would give 340, which wraps to 84.
                texels[at++] = static_cast<uint8_t>(40 + 100 * layer);
                texels[at++] = 255;
            }
        }
    }
    return texels;
}

// What an eye texture (zero at first) holds after the copy of `layer` of a width x height surface.
std::vector<uint8_t> ExpectedEye(const std::vector<uint8_t>& source, uint32_t width, uint32_t height, uint32_t layer) {
    std::vector<uint8_t> eye(size_t{kEyeWidth} * kEyeHeight * 4, 0);
    // The copy is clipped to the smaller of the two sizes and starts at column 0, row 0. A 640 x
    // 480 surface fills that corner and leaves zeros around it; a 1300 x 1000 one loses its last
    // 20 columns and 40 rows.
    const uint32_t copiedWidth = std::min(width, kEyeWidth);
    const uint32_t copiedHeight = std::min(height, kEyeHeight);
    for (uint32_t y = 0; y < copiedHeight; ++y) {
        // Source rows are `width` texels apart but eye rows are kEyeWidth apart, so the two
        // offsets must be computed separately. For row 2 of layer 1 at 1300 x 1000, the source
        // offset is (1000 + 2) * 1300 * 4 = 5,210,400 and the eye offset 2 * 1280 * 4 = 10,240.
        const size_t from = ((size_t{layer} * height + y) * width) * 4;
        std::memcpy(eye.data() + size_t{y} * kEyeWidth * 4, source.data() + from, size_t{copiedWidth} * 4);
    }
    return eye;
}

class SubmitFrameTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A fatal failure inside Open() returns only from Open(), so this wrapper is what stops
        // SetUp before it uses a window that was not made.
        ASSERT_NO_FATAL_FAILURE(headless_.Open());
        window_ = headless_.window.get();
        windowContext_ = headless_.windowContext;
        deviceContext_ = headless_.deviceContext;
    }

    void TearDown() override {
        // TearDown also runs when SetUp failed part way, hence the null checks here and for the
        // window. The surfaces are released first, with their own context current, and the context
        // after them.
        if (deviceContext_) {
            deviceContext_->MakeCurrent();
            for (const auto& surface : surfaces_) {
                (void)surface->Release();
            }
            (void)deviceContext_->Release();
        }
        if (window_) {
            window_->MakeCurrent();
            // Deleting a slot texture that is a view does not delete the texture behind it, so
            // both lists are walked.
            for (const std::vector<GLuint>* names : {&textures_, &storages_}) {
                for (GLuint texture : *names) {
                    glDeleteTextures(1, &texture);
                }
            }
            // The error state belongs to the current context, so this has to run before
            // ReleaseCurrent. It also catches errors that the test body left unread in the
            // window's context.
            EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
            if (windowContext_) {
                (void)windowContext_->Release();
            }
            window_->ReleaseCurrent();
        }
    }

    // The window's side: frame textures made in the window's context (and deleted by the test at its end).
    std::unique_ptr<NativeWindowGraphics> MakeGraphics() {
        auto graphics = std::make_unique<NativeWindowGraphics>();
        EXPECT_TRUE(window_->MakeCurrent());
        graphics->InitFrameTextures();
        // The names are recorded here because the textures stay until TearDown, after the returned
        // object is gone. A test that calls this in a loop therefore adds six slot textures per
        // call.
        for (uint32_t slot = 0; slot < FrameTripleBuffer::kSlotCount; ++slot) {
            for (uint32_t eye = 0; eye < NativeWindowGraphics::kEyeCount; ++eye) {
                textures_.push_back(graphics->GetSlotTexture(slot, eye));
                // A storage name of 0 means there is no separate texture behind the slot's, so
                // there is nothing more to delete.
                if (const uint32_t storage = graphics->GetSlotStorageTexture(slot, eye); storage != 0) {
                    storages_.push_back(storage);
                }
            }
        }
        return graphics;
    }

    // The device's side: a surface of its context holding the texels.
    std::shared_ptr<di::SurfaceResource> Surface(uint32_t width, uint32_t height, uint32_t layers,
                                                 di::TextureFormat format, const std::vector<uint8_t>& texels) {
        // Leaves the device's context current, as ReadEye and MakeGraphics leave the window's.
        // Tests therefore make the context they need current again before each side's work.
        EXPECT_TRUE(deviceContext_->MakeCurrent());
        auto surface = deviceContext_->CreateSurfaceResource(width, height, format, layers);
        EXPECT_NE(surface, nullptr);
        if (surface) {
            // Recorded before the upload, so that TearDown releases the surface even when the
            // upload fails.
            surfaces_.push_back(surface);
            EXPECT_TRUE(deviceContext_->CreateTextureUploadTask()->Upload(surface, texels.data(), format));
        }
        return surface;
    }

    // Level 0 of an eye texture, read in the window's context.
    std::vector<uint8_t> ReadEye(GLuint texture) {
        EXPECT_TRUE(window_->MakeCurrent());
        std::vector<uint8_t> texels(size_t{kEyeWidth} * kEyeHeight * 4);
        glBindTexture(GL_TEXTURE_2D, texture);
        glPixelStorei(GL_PACK_ALIGNMENT, 1);
        glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, texels.data());
        glBindTexture(GL_TEXTURE_2D, 0);
        return texels;
    }

    // Declared first and so destroyed last, after the shared pointers to contexts and surfaces
    // below.
    windowtest::HeadlessWindow headless_;
    qv::EglContext* window_ = nullptr;  // stands for the device window's context
    std::shared_ptr<di::RenderDeviceContext> windowContext_;
    std::shared_ptr<di::RenderDeviceContext> deviceContext_;  // the graphics view device's
    std::vector<std::shared_ptr<di::SurfaceResource>> surfaces_;
    std::vector<GLuint> textures_;
    std::vector<GLuint> storages_;  // behind the slot textures, where they are views
};

TEST_F(SubmitFrameTest, FrameTexturesGiveEachSlotItsOwnPairAndLeaveTheStateAsItWas) {
    std::unique_ptr<NativeWindowGraphics> graphics = MakeGraphics();
    EXPECT_EQ(graphics->GetFrameState(), FrameTripleBuffer::kInitialState);
    // The set drops duplicates: six names left from three slots of two eyes prove that no texture
    // is shared. Name 0 is ruled out separately, since it would count as a distinct name too.
    std::set<uint32_t> names(textures_.begin(), textures_.end());
    EXPECT_EQ(names.size(), 6u);
    EXPECT_EQ(names.count(0), 0u);
    for (GLuint texture : textures_) {
        GLint width = 0;
        GLint height = 0;
        glBindTexture(GL_TEXTURE_2D, texture);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
        glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
        EXPECT_EQ(width, 1280);
        EXPECT_EQ(height, 960);
    }
    glBindTexture(GL_TEXTURE_2D, 0);
    NativeWindowGraphics::FrameView views[2];
    EXPECT_FALSE(graphics->AcquireLatestFrame(views)) << "no frame was published yet";
}

TEST_F(SubmitFrameTest, SubmittedLayersReachTheWindowAsFarAsTheSurfaceReaches) {
    struct Case {
        const char* name;
        uint32_t width;
        uint32_t height;
        uint32_t layers;
        di::TextureFormat format;
    } cases[] = {
        {"two eye-sized layers", kEyeWidth, kEyeHeight, 2, di::TextureFormat::RGBA8},
        {"sRGB layers, copied as they are", kEyeWidth, kEyeHeight, 2, di::TextureFormat::SRGBA8},
        {"smaller than an eye", 640, 480, 2, di::TextureFormat::RGBA8},
        {"larger than an eye", 1300, 1000, 2, di::TextureFormat::RGBA8},
        {"one layer: the right eye is left alone", kEyeWidth, kEyeHeight, 1, di::TextureFormat::RGBA8},
        {"three layers: the third is not shown", 320, 240, 3, di::TextureFormat::RGBA8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case starts with new textures and the initial frame state. The zeros expected
        // around a small surface, or in an eye without a layer, would otherwise be texels of the
        // case before.
        std::unique_ptr<NativeWindowGraphics> graphics = MakeGraphics();
        const std::vector<uint8_t> texels = Pattern(c.width, c.height, c.layers);
        auto colour = Surface(c.width, c.height, c.layers, c.format, texels);
        ASSERT_NE(colour, nullptr);
        // Read before publishing, because PublishFrame hands this slot over and the state then
        // names another one as the back.
        const uint32_t back = FrameTripleBuffer::Back(graphics->GetFrameState());

        ASSERT_TRUE(deviceContext_->MakeCurrent());
        gcp::GraphicsFrameInfo frame{};
        ASSERT_TRUE(graphics->SubmitFrame(frame, {colour, nullptr}));
        graphics->PublishFrame(1);
        // Checked while the device's context is still current, as an error raised by the copy
        // would not show in the window's context.
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

        ASSERT_TRUE(window_->MakeCurrent());
        NativeWindowGraphics::FrameView views[2];
        ASSERT_TRUE(graphics->AcquireLatestFrame(views));
        for (uint32_t eye = 0; eye < 2; ++eye) {
            SCOPED_TRACE(eye);
            EXPECT_EQ(views[eye].eyeIndex, eye);
            ASSERT_NE(views[eye].texture, nullptr);
            EXPECT_EQ(*views[eye].texture, graphics->GetSlotTexture(back, eye)) << "the slot written is the one shown";
            // With one layer, eye 1 has no source and must still hold its 1280 * 960 * 4 =
            // 4,915,200 zero bytes.
            const std::vector<uint8_t> expected = eye < c.layers ? ExpectedEye(texels, c.width, c.height, eye)
                                                                 : std::vector<uint8_t>(kEyeWidth * kEyeHeight * 4);
            EXPECT_TRUE(ReadEye(*views[eye].texture) == expected);
        }
    }
}

// sRGB and linear frames land in storage of their own format that the window reads through one texture: frames of
// the two formats in turn, through every slot, each shown as it is and with its encoding.
TEST_F(SubmitFrameTest, FramesOfEitherFormatInTurnAreShownAsTheyAre) {
    std::unique_ptr<NativeWindowGraphics> graphics = MakeGraphics();
    // Six frames go through one object with three slots, so slots are reused. The order has
    // changes in both directions and one linear frame straight after another.
    const di::TextureFormat formats[] = {di::TextureFormat::SRGBA8, di::TextureFormat::RGBA8,
                                         di::TextureFormat::SRGBA8, di::TextureFormat::RGBA8,
                                         di::TextureFormat::RGBA8,  di::TextureFormat::SRGBA8};
    for (size_t frame = 0; frame < std::size(formats); ++frame) {
        SCOPED_TRACE(frame);
        std::vector<uint8_t> texels = Pattern(kEyeWidth, kEyeHeight, 2);
        for (uint8_t& texel : texels) {
            // Shifts all four channels, wrapping at 256, by a different amount for each frame:
            // frame 5 adds 185, so alpha 255 becomes 184. A slot still holding an earlier frame
            // then fails the comparison.
            texel = static_cast<uint8_t>(texel + 37 * frame);
        }
        auto colour = Surface(kEyeWidth, kEyeHeight, 2, formats[frame], texels);
        ASSERT_NE(colour, nullptr);
        ASSERT_TRUE(deviceContext_->MakeCurrent());
        gcp::GraphicsFrameInfo info{};
        ASSERT_TRUE(graphics->SubmitFrame(info, {colour, nullptr}));
        graphics->PublishFrame(frame + 1);

        ASSERT_TRUE(window_->MakeCurrent());
        NativeWindowGraphics::FrameView views[2];
        ASSERT_TRUE(graphics->AcquireLatestFrame(views));
        // Asked after AcquireLatestFrame, since the answer concerns the frame that was just taken
        // to the front.
        EXPECT_EQ(graphics->IsFrontFrameSrgbEncoded(), formats[frame] == di::TextureFormat::SRGBA8);
        for (uint32_t eye = 0; eye < 2; ++eye) {
            // The same bytes are expected for both formats, so any sRGB conversion during the copy
            // would fail here.
            EXPECT_TRUE(ReadEye(*views[eye].texture) == ExpectedEye(texels, kEyeWidth, kEyeHeight, eye)) << eye;
        }
    }
}

TEST_F(SubmitFrameTest, RefusesWhatItCannotCopy) {
    qvtest::LogCapture log;
    // InitFrameTextures is deliberately not called on this one, so even a valid surface has
    // nowhere to go.
    NativeWindowGraphics withoutTextures;
    auto colour = Surface(64, 32, 2, di::TextureFormat::RGBA8, Pattern(64, 32, 2));
    ASSERT_TRUE(deviceContext_->MakeCurrent());
    gcp::GraphicsFrameInfo frame{};
    EXPECT_FALSE(withoutTextures.SubmitFrame(frame, {colour, nullptr}));
    EXPECT_TRUE(log.Has(kLogLevelError, "SubmitFrame: the window's frame textures do not exist")) << log.Dump();

    std::unique_ptr<NativeWindowGraphics> graphics = MakeGraphics();
    // MakeGraphics has switched to the window's context, so the device's is made current again.
    ASSERT_TRUE(deviceContext_->MakeCurrent());
    // The colour surface comes first in the pair; a surface in the second place does not make up
    // for a null first one.
    EXPECT_FALSE(graphics->SubmitFrame(frame, {nullptr, colour}));
    EXPECT_TRUE(log.Has(kLogLevelError, "SubmitFrame takes OpenGL surfaces only")) << log.Dump();
    EXPECT_EQ(graphics->GetFrameState(), FrameTripleBuffer::kInitialState) << "nothing was published";
}

}  // namespace
