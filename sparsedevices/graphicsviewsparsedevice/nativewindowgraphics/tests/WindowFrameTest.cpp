// A client frame in the device window, under a virtual display: the graphics view device's thread (its own context,
// sharing the window's objects) begins a frame, submits a two-layer colour surface and ends the frame; the window's
// thread takes the newest frame, blits it and renders; a screenshot of the window shows the left layer in the left
// half and the right layer in the right half, upright or flipped as the client's flags say, and sRGB-encoded texels
// as they are.
#include <array>
#include <cstdlib>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <glad/gl.h>

#include <gtest/gtest.h>

#include "graphicsdriverinterface/gl/GLRenderDevice.h"
#include "graphicshelpers/graphicshelper/testing/WindowTestSupport.h"
#include "logging/testing/TestEnvironment.h"
#include "sparsedevices/graphicsviewsparsedevice/nativewindowgraphics/NativeWindowGraphics.h"
#include "sparsedevices/graphicsviewsparsedevice/nativewindowgraphics/WindowFrames.h"

namespace {

namespace di = qv::graphics::DriverInterface;
namespace gcp = qv::graphics_contract_provider;

using Colour = std::array<uint8_t, 4>;
const Colour kRed{255, 0, 0, 255};
const Colour kGreen{0, 255, 0, 255};
const Colour kBlue{0, 0, 255, 255};
const Colour kMagenta{255, 0, 255, 255};
const Colour kBlack{0, 0, 0, 255};

// Each eye of the rendered part of the surface (width and height times the scale) in two bands: the lower rows
// (texel row 0 up) one colour, the upper rows another. Outside the rendered part: black.
std::vector<uint8_t> TwoBandEyes(float scale, const Colour bands[2][2]) {
    const uint32_t width = NativeWindowGraphics::kEyeWidth;
    const uint32_t height = NativeWindowGraphics::kEyeHeight;
    const auto renderedWidth = static_cast<uint32_t>(width * scale);
    const auto renderedHeight = static_cast<uint32_t>(height * scale);
    std::vector<uint8_t> texels;
    texels.reserve(size_t{width} * height * 2 * 4);
    for (uint32_t layer = 0; layer < 2; ++layer) {
        for (uint32_t y = 0; y < height; ++y) {
            for (uint32_t x = 0; x < width; ++x) {
                const bool rendered = x < renderedWidth && y < renderedHeight;
                const Colour& colour = !rendered ? kBlack : bands[layer][y < renderedHeight / 2 ? 0 : 1];
                texels.insert(texels.end(), colour.begin(), colour.end());
            }
        }
    }
    return texels;
}

std::string Srgb(const Colour& colour) {
    return "srgb(" + std::to_string(colour[0]) + "," + std::to_string(colour[1]) + "," + std::to_string(colour[2]) +
           ")";
}

class WindowFrameTest : public qvtest::WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_TRUE(InitWindow());
        graphics_.InitFrameTextures();
        renderDevice_ = di::CreateGLRenderDevice();
        windowContext_ = renderDevice_->CreateRenderDeviceContextFromNative(nullptr);
        ASSERT_NE(windowContext_, nullptr);
    }

    void TearDown() override {
        if (windowContext_) {
            (void)windowContext_->Release();
        }
    }

    // As the graphics view device does for a client with these flags and a frame of this surface scale, on a thread
    // of its own whose context shares the window's objects.
    void SubmitFrame(uint32_t clientFlags, float scale, const std::vector<uint8_t>& texels,
                     di::TextureFormat format = di::TextureFormat::RGBA8) {
        std::shared_ptr<di::RenderDeviceContext> deviceContext = windowContext_->CreateSharedContext();
        ASSERT_NE(deviceContext, nullptr);
        std::thread device([&] {
            ASSERT_TRUE(deviceContext->MakeCurrent());
            gcp::GraphicsAPIInterface* api = graphics_.GetGraphicsAPI();
            const gcp::GraphicsClientOptions options{clientFlags, SdkSurfaceFormat_Color, SdkSurfaceFormat_Depth};
            ASSERT_EQ(api->CreateClient(&options), gcp::kResultOk);
            gcp::GraphicsFrameParams params{};
            params.near_clip = 0.1f;
            params.far_clip = 100.0f;
            params.surface_scale = scale;
            gcp::GraphicsFrameInfo frame{};
            ASSERT_EQ(api->BeginFrame(&params, &frame), gcp::kResultOk);

            auto colour = deviceContext->CreateSurfaceResource(NativeWindowGraphics::kEyeWidth,
                                                               NativeWindowGraphics::kEyeHeight, format, 2);
            ASSERT_NE(colour, nullptr);
            ASSERT_TRUE(deviceContext->CreateTextureUploadTask()->Upload(colour, texels.data(), format));
            EXPECT_TRUE(graphics_.SubmitFrame(frame, {colour, nullptr}));
            EXPECT_EQ(api->EndFrame(frame.frame_handle), gcp::kResultOk);
            (void)colour->Release();
            (void)deviceContext->Release();
        });
        device.join();
    }

    // The colours of the window's screenshot at the top and bottom of the left and right halves.
    std::string Screenshot(const std::string& name) {
        const char* keepDir = std::getenv("QV_SCREENSHOT_DIR");
        const std::string shot = std::string(keepDir != nullptr ? keepDir : temp_.Path().c_str()) + "/" + name + ".png";
        const std::string window = std::to_string(qvtest::X11WindowId(render_.GetWindow()));
        qvtest::SyncWindowConnection();
        if (qvtest::RunTool({"import", "-window", window, shot}).exitCode != 0) {
            return "no screenshot";
        }
        return qvtest::RunTool({"convert", shot, "-format",
                                "%[pixel:p{320,40}] %[pixel:p{320,440}] %[pixel:p{960,40}] %[pixel:p{960,440}]",
                                "info:"})
            .output;
    }

    NativeWindowGraphics graphics_;
    std::shared_ptr<di::GLRenderDevice> renderDevice_;
    std::shared_ptr<di::RenderDeviceContext> windowContext_;
    qvtest::TempDir temp_;
};

TEST_F(WindowFrameTest, SubmittedEyesShowInTheirHalvesUprightOrFlippedByTheClientsFlag) {
    // Left eye: red below, green above; right eye: blue below, magenta above (texel rows from the bottom).
    const Colour bands[2][2] = {{kRed, kGreen}, {kBlue, kMagenta}};
    struct Case {
        const char* name;
        uint32_t clientFlags;
        float scale;
        Colour leftTop, leftBottom, rightTop, rightBottom;
    } cases[] = {
        // The images of a client without the flag are shown with texel row 0 at the bottom.
        {"flipped", 0, 1.0f, kGreen, kRed, kMagenta, kBlue},
        {"upright", NativeWindowGraphics::kUprightClientFlag, 1.0f, kRed, kGreen, kBlue, kMagenta},
        {"half the surface rendered, flipped", 0, 0.5f, kGreen, kRed, kMagenta, kBlue},
        {"half the surface rendered, upright", 3, 0.5f, kRed, kGreen, kBlue, kMagenta},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubmitFrame(c.clientFlags, c.scale, TwoBandEyes(c.scale, bands));
        ASSERT_TRUE(BlitLatestFrame(graphics_, render_));
        EXPECT_FALSE(BlitLatestFrame(graphics_, render_)) << "one frame published, one taken";
        EXPECT_EQ(render_.GetTexCoordScale(), c.scale);
        render_.PollEvents();
        glFinish();
        EXPECT_EQ(Screenshot("frame" + std::to_string(&c - cases)),
                  Srgb(c.leftTop) + " " + Srgb(c.leftBottom) + " " + Srgb(c.rightTop) + " " + Srgb(c.rightBottom));
    }
}

// A client's sRGB-encoded texels show as they are; linear ones are encoded for the display by the window's framebuffer
// (grey 64 shows as 137), as everything else the window draws. Each frame's own format counts.
TEST_F(WindowFrameTest, SrgbTexelsShowAsTheyAreAndLinearOnesAreEncoded) {
    const Colour grey{64, 64, 64, 255};
    const Colour darkGreen{0, 128, 0, 255};
    const Colour bands[2][2] = {{grey, grey}, {darkGreen, darkGreen}};
    struct Case {
        const char* name;
        di::TextureFormat format;
        Colour left, right;
    } cases[] = {
        {"sRGB", di::TextureFormat::SRGBA8, grey, darkGreen},
        {"linear", di::TextureFormat::RGBA8, {137, 137, 137, 255}, {0, 188, 0, 255}},
        {"sRGB after linear", di::TextureFormat::SRGBA8, grey, darkGreen},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        SubmitFrame(0, 1.0f, TwoBandEyes(1.0f, bands), c.format);
        ASSERT_TRUE(BlitLatestFrame(graphics_, render_));
        render_.PollEvents();
        glFinish();
        EXPECT_EQ(Screenshot("colour" + std::to_string(&c - cases)),
                  Srgb(c.left) + " " + Srgb(c.left) + " " + Srgb(c.right) + " " + Srgb(c.right));
    }
}

}  // namespace
