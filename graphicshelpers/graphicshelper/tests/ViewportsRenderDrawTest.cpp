// What the device window shows: both eyes side by side, the texture-coordinate scale and flip, frames
// made on another thread's shared context, and what it refuses.
#include <cmath>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <glad/gl.h>

#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include "graphicshelpers/glutils/EglContext.h"
#include "graphicshelpers/glutils/GLUtils.h"
#include "graphicshelpers/graphicshelper/testing/WindowTestSupport.h"
#include "logging/testing/LogCapture.h"
#include "logging/testing/TestEnvironment.h"

namespace {

using qvtest::Rgba;
using qvtest::WindowTest;

// Fills source textures with known colours, hands them to the eyes through BlitTexture and reads
// back what the window shows. The fixture opens a window for every test and remembers the textures
// it made so that TearDown can delete them. RenderAndSample draws one frame through PollEvents and
// reads the pixels from a post-draw callback, while the frame is still in the framebuffer. For the
// patterned tests Cell gives the texel colour and ShownCell the same colour after the window's
// sRGB encoding.
const Rgba kBlack{0, 0, 0, 255};
const Rgba kEmpty{0, 0, 0, 0};  // an eye texture that nothing was copied into
const Rgba kRed{255, 0, 0, 255};
const Rgba kBlue{0, 0, 255, 255};

Rgba Solid(const Rgba& colour, int, int) {
    return colour;
}

class ViewportsRenderDrawTest : public WindowTest {
protected:
    void SetUp() override {
        WindowTest::SetUp();
        ASSERT_TRUE(InitWindow());
    }
    void TearDown() override {
        // gtest runs this even when SetUp failed; the list is empty then, so no GL function is
        // called without a context.
        for (GLuint texture : textures_) {
            glDeleteTextures(1, &texture);
        }
    }

    // The pattern receives texel coordinates with row 0 at the bottom. The name is recorded at
    // once, so callers never delete it; the default size equals that of an eye texture.
    uint32_t Texture(const std::function<Rgba(int, int)>& pattern, int width = 1280, int height = 960) {
        textures_.push_back(qvtest::MakePatternTexture(width, height, pattern));
        return textures_.back();
    }

    // Renders one frame and returns the colours at the given window points (x, y from the top-left).
    std::vector<Rgba> RenderAndSample(const std::vector<std::pair<int, int>>& points) {
        std::vector<Rgba> seen;
        // The callback holds references to locals of this method, so it has to leave the list
        // again before the method returns.
        render_.PostDrawCallbacks().push_back([&] {
            for (const auto& [x, y] : points) {
                // Points count rows from the top, OpenGL from the bottom: in a framebuffer 480
                // high, y = 2 reads row 477.
                seen.push_back(qvtest::ReadPixel(x, render_.GetFramebufferHeight() - 1 - y));
            }
        });
        render_.PollEvents();
        // Removes just the entry added above; callbacks a test registered earlier stay in place.
        render_.PostDrawCallbacks().pop_back();
        return seen;
    }

    std::vector<GLuint> textures_;
};

TEST_F(ViewportsRenderDrawTest, EyeTexturesShowSideBySideBetweenThePreAndPostDrawCallbacks) {
    render_.BlitTexture(0, Texture([](int x, int y) { return Solid(kRed, x, y); }));
    render_.BlitTexture(1, Texture([](int x, int y) { return Solid(kBlue, x, y); }));

    std::vector<uint8_t> left(1280 * 960 * 4);
    glBindTexture(GL_TEXTURE_2D, render_.GetEyeTexture(0));
    glGetTexImage(GL_TEXTURE_2D, 0, GL_RGBA, GL_UNSIGNED_BYTE, left.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    // The first four bytes are the bottom-left texel and the last four the top-right one, so a
    // copy that covered only part of the texture would show here.
    EXPECT_EQ(std::vector<uint8_t>(left.begin(), left.begin() + 4), std::vector<uint8_t>(kRed.begin(), kRed.end()));
    EXPECT_EQ(std::vector<uint8_t>(left.end() - 4, left.end()), std::vector<uint8_t>(kRed.begin(), kRed.end()));

    std::vector<std::string> order;
    Rgba beforeQuads{};
    render_.PreDrawCallbacks().push_back([&] {
        order.push_back("pre");
        beforeQuads = qvtest::ReadPixel(320, 240);
    });
    render_.PostDrawCallbacks().push_back([&] { order.push_back("post"); });
    // Each eye fills 640 of the 1280 columns. The outer points lie two pixels from the edges and
    // from the seam at 640, so a wrong quad size or a gap shows up while filtering at the border
    // does not matter.
    const std::vector<Rgba> seen = RenderAndSample({{2, 2}, {320, 240}, {637, 477}, {642, 2}, {960, 240}, {1277, 477}});
    EXPECT_EQ(seen, (std::vector<Rgba>{kRed, kRed, kRed, kBlue, kBlue, kBlue}));
    EXPECT_EQ(order, (std::vector<std::string>{"pre", "post"}));
    EXPECT_EQ(beforeQuads, kBlack) << "the pre-draw callbacks run after the clear";
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ViewportsRenderDrawTest, PresentedWindowShowsBothEyes) {
    render_.BlitTexture(0, Texture([](int x, int y) { return Solid(kRed, x, y); }));
    render_.BlitTexture(1, Texture([](int x, int y) { return Solid(kBlue, x, y); }));
    render_.PollEvents();
    glFinish();

    // What the X server shows, captured the way a person would take a screenshot.
    const char* keepDir = std::getenv("QV_SCREENSHOT_DIR");
    qvtest::TempDir temp;
    // With the variable set the picture outlives the test in that directory; otherwise it goes
    // into the temporary one.
    const std::string shot = std::string(keepDir != nullptr ? keepDir : temp.Path().c_str()) + "/viewports.png";
    const std::string window = std::to_string(qvtest::X11WindowId(render_.GetWindow()));
    // The capture tool is a separate X client, and the server promises no order between
    // connections, so the window's own requests have to be through first.
    qvtest::SyncWindowConnection();
    ASSERT_EQ(qvtest::RunTool({"import", "-window", window, shot}).exitCode, 0);
    qvtest::ToolResult pixels =
        qvtest::RunTool({"convert", shot, "-format", "%[pixel:p{320,240}] %[pixel:p{960,240}] %w %h", "info:"});
    ASSERT_EQ(pixels.exitCode, 0);
    // The output is the centre colour of the left half, that of the right half, then the window's
    // width and height.
    EXPECT_EQ(pixels.output, "srgb(255,0,0) srgb(0,0,255) 1280 480");
}

// Eye pattern in 4 x 4 cells of 320 x 240 texels: red grows with the cell column, green with the cell
// row (row 0 at the bottom, texel row 0), blue marks the cell parity. Cells are told apart in any order.
Rgba Cell(int cellX, int cellY) {
    // Column 2, row 3 gives 170, 255 and, as 2 + 3 is odd, 255. Indices must stay within 0 to 3: 3
    // * 85 is exactly 255, and 4 would wrap in a byte.
    return Rgba{static_cast<uint8_t>(cellX * 85), static_cast<uint8_t>(cellY * 85),
                static_cast<uint8_t>(((cellX + cellY) % 2) * 255), 255};
}

// The window's framebuffer is sRGB-encoded (GL_FRAMEBUFFER_SRGB): a linear texel value c shows as this.
uint8_t SrgbEncoded(uint8_t c) {
    const double linear = c / 255.0;
    // The curve is linear near black and a power function above. 0 and 255 map to themselves, so
    // the pure colours of the other tests need no encoding; 85 becomes 156 and 170 becomes 213.
    const double encoded = linear <= 0.0031308 ? 12.92 * linear : 1.055 * std::pow(linear, 1.0 / 2.4) - 0.055;
    return static_cast<uint8_t>(std::lround(encoded * 255.0));
}

Rgba ShownCell(int cellX, int cellY) {
    Rgba cell = Cell(cellX, cellY);
    // Alpha is copied as it is, because sRGB encoding applies to the colour channels only.
    return Rgba{SrgbEncoded(cell[0]), SrgbEncoded(cell[1]), SrgbEncoded(cell[2]), cell[3]};
}

// Allows a difference of 1 per channel, since the renderer may round the sRGB conversion
// differently from SrgbEncoded.
bool Near(const Rgba& a, const Rgba& b) {
    for (size_t i = 0; i < a.size(); ++i) {
        if (std::abs(int(a[i]) - int(b[i])) > 1) {
            return false;
        }
    }
    return true;
}

TEST_F(ViewportsRenderDrawTest, TexCoordScaleAndUprightFlagSelectAndOrientTheEyeImage) {
    // 1280 / 320 and 960 / 240 are both 4, so the cell indices run from 0 to 3 as Cell requires.
    uint32_t pattern = Texture([](int x, int y) { return Cell(x / 320, y / 240); });
    render_.BlitTexture(0, pattern);
    render_.BlitTexture(1, pattern);

    // Window points at 1/8 and 5/8 of each eye half, across and down: top-left, top-right, bottom-left,
    // bottom-right (inside cells for both scales); the right eye repeats the left one.
    const std::vector<std::pair<int, int>> points = {{80, 60},  {400, 60},  {80, 300},  {400, 300},
                                                     {720, 60}, {1040, 60}, {720, 300}, {1040, 300}};
    struct Case {
        const char* name;
        float scale;
        bool upright;
        Rgba topLeft, topRight, bottomLeft, bottomRight;
    };
    // Top-left point, not upright, scale 1: u = 1/8 is texel column 160, cell 0; v = 7/8 is texel
    // row 840, cell 3. With scale 0.5 the same v becomes 7/16, row 420, cell 1. Upright, v grows
    // downwards instead, so 1/8 is row 120, cell 0.
    const Case cases[] = {
        // Not upright: v runs from s at the top of the window to 0 at the bottom.
        {"whole texture", 1.0f, false, ShownCell(0, 3), ShownCell(2, 3), ShownCell(0, 1), ShownCell(2, 1)},
        {"whole texture, upright", 1.0f, true, ShownCell(0, 0), ShownCell(2, 0), ShownCell(0, 2), ShownCell(2, 2)},
        {"rendered half", 0.5f, false, ShownCell(0, 1), ShownCell(1, 1), ShownCell(0, 0), ShownCell(1, 0)},
        {"rendered half, upright", 0.5f, true, ShownCell(0, 0), ShownCell(1, 0), ShownCell(0, 1), ShownCell(1, 1)},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        render_.SetTexCoordScale(c.scale);
        render_.SetQuadTexCoords(c.upright);
        const std::vector<Rgba> quarter = {c.topLeft, c.topRight, c.bottomLeft, c.bottomRight};
        std::vector<Rgba> expected = quarter;
        expected.insert(expected.end(), quarter.begin(), quarter.end());
        const std::vector<Rgba> seen = RenderAndSample(points);
        // Stops before the indexing below if the draw callback did not run and left the list
        // empty.
        ASSERT_EQ(seen.size(), expected.size());
        for (size_t i = 0; i < seen.size(); ++i) {
            EXPECT_TRUE(Near(seen[i], expected[i])) << "point " << i << ": " << ::testing::PrintToString(seen[i])
                                                    << " not " << ::testing::PrintToString(expected[i]);
        }
    }
}

TEST_F(ViewportsRenderDrawTest, UnchangedTexCoordsUploadNoVertexData) {
    render_.SetTexCoordScale(0.75f);
    render_.SetQuadTexCoords(true);
    // One frame uploads the new coordinates and clears the dirty state; without it the passes
    // below would have a pending upload that overwrites the sentinel.
    render_.PollEvents();
    const qv::TexturedQuad& left = render_.GetQuad(0);
    ASSERT_FALSE(left.IsDirty());

    // A sentinel in the vertex buffer survives every pass that sets the same values.
    const std::vector<float> sentinel(36, 42.0f);
    glBindBuffer(GL_ARRAY_BUFFER, left.GetVertexBuffer());
    glBufferSubData(GL_ARRAY_BUFFER, 0, sentinel.size() * sizeof(float), sentinel.data());
    for (int pass = 0; pass < 3; ++pass) {
        render_.SetTexCoordScale(0.75f);
        render_.SetQuadTexCoords(true);
        EXPECT_FALSE(left.IsDirty());
        render_.PollEvents();
    }
    std::vector<float> content(36);
    // Bound again because drawing may have changed the binding. Reading the buffer itself catches
    // an upload that IsDirty would not reveal.
    glBindBuffer(GL_ARRAY_BUFFER, left.GetVertexBuffer());
    glGetBufferSubData(GL_ARRAY_BUFFER, 0, content.size() * sizeof(float), content.data());
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    EXPECT_EQ(content, sentinel);

    // The counter-check: a value that does change marks both quads, so the checks above do not
    // pass merely because nothing is ever marked.
    render_.SetQuadTexCoords(false);
    EXPECT_TRUE(left.IsDirty());
    EXPECT_TRUE(render_.GetQuad(1).IsDirty());
}

TEST_F(ViewportsRenderDrawTest, FrameMadeOnAnotherThreadsSharedContextShowsInTheWindow) {
    // Contexts that share objects see the same texture names, which lets a name made on the other
    // thread be used here.
    auto shared = qv::EglContext::CreateShared(qv::EglContext::GetCurrent());
    ASSERT_NE(shared, nullptr);
    GLuint frame = 0;
    std::thread device([&] {
        if (!shared->MakeCurrent()) {
            // Leaves frame at 0, which the main thread reports after the join.
            return;
        }
        std::vector<uint8_t> blue(1280 * 960 * 4);
        for (size_t i = 0; i < blue.size(); i += 4) {
            blue[i + 2] = 255;
            blue[i + 3] = 255;
        }
        frame = qv::GLCreateTexture(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 1280, 960, blue.data());
        glFinish();  // complete before the main thread uses it
        // A context can be current on one thread only, so it is given up before this thread ends.
        shared->ReleaseCurrent();
    });
    // The join also orders the write to frame before the read below, so no lock is needed.
    device.join();
    ASSERT_NE(frame, 0u);
    textures_.push_back(frame);

    render_.BlitTexture(0, frame);
    // The right eye got no frame: its quad shows zero texels with alpha 0, not the clear colour,
    // whose alpha is 255.
    EXPECT_EQ(RenderAndSample({{320, 240}, {960, 240}}), (std::vector<Rgba>{kBlue, kEmpty}));
}

TEST_F(ViewportsRenderDrawTest, EyeIndexOutsideTheTwoEyesIsIgnored) {
    uint32_t red = Texture([](int x, int y) { return Solid(kRed, x, y); });
    const uint32_t eyes[2] = {render_.GetEyeTexture(0), render_.GetEyeTexture(1)};
    qvtest::CapturedProcessLog log;
    // 2 is the first index past the end; 0xFFFFFFFF would turn into -1 if the check were made on a
    // signed value.
    for (uint32_t index : {2u, 3u, 0xFFFFFFFFu}) {
        render_.BlitTexture(index, red);
    }
    EXPECT_EQ(log.Handler().Records().size(), 3u);
    EXPECT_EQ(log.Handler().Records()[0].level, kLogLevelWarning);
    EXPECT_EQ(render_.GetEyeTexture(0), eyes[0]);
    EXPECT_EQ(render_.GetEyeTexture(1), eyes[1]);
    EXPECT_EQ(RenderAndSample({{320, 240}, {960, 240}}), (std::vector<Rgba>{kEmpty, kEmpty}));
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(ViewportsRenderDrawTest, PostCallHookReportsOnlyRealErrors) {
    qvtest::CapturedProcessLog log;
    qv::ViewportsRender::PostGlCall("glBindTexture", nullptr);
    glBindTexture(GL_TEXTURE_2D, 0xFFFFFF);  // a name never made: GL_INVALID_OPERATION
    // The hook must leave the pending error alone when the call was glGetError itself; the next
    // call below still finds it.
    qv::ViewportsRender::PostGlCall("glGetError", nullptr);
    EXPECT_TRUE(log.Handler().Records().empty());
#ifdef NDEBUG
    qv::ViewportsRender::PostGlCall("glBindTexture", nullptr);
    // In a release build the hook logs the error and carries on; GL_INVALID_OPERATION prints in
    // decimal, as 1282.
    EXPECT_EQ(log.Handler().Messages(),
              std::vector<std::string>{"Error: glBindTexture return " + std::to_string(GL_INVALID_OPERATION)});
#else
    // The death test runs the call in a child process, so the error stays pending in this one and
    // has to be cleared afterwards.
    EXPECT_DEATH(qv::ViewportsRender::PostGlCall("glBindTexture", nullptr), "OpenGL call failed");
    glGetError();
#endif
}

}  // namespace
