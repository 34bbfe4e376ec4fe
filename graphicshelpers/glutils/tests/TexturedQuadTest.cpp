// The textured quad: where and which way up it draws, and when it uploads its vertices.
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

#include "graphicshelpers/glutils/GLUtils.h"
#include "graphicshelpers/glutils/TexturedQuad.h"
#include "graphicshelpers/glutils/tests/GLTestContext.h"

namespace {

using qvtest::GLContextTest;
using qvtest::OffscreenTarget;
using qvtest::Rgba;

// The fixture draws a 2 x 2 texture of four distinct colours into an 8 x 8 offscreen target, so a
// few sampled pixels tell both where a quad lies and how its texture is turned. Upload tests look
// past the picture: they read the quad's vertex buffer back, or plant a sentinel in it and see
// whether a draw replaces it. The quad makes its OpenGL objects on the first Draw, so buffer
// checks come after one. The fixture owns the texture, and the quad only refers to it by name.
const Rgba kRed{255, 0, 0, 255};
const Rgba kGreen{0, 255, 0, 255};
const Rgba kBlue{0, 0, 255, 255};
const Rgba kWhite{255, 255, 255, 255};
const Rgba kClear{0, 0, 0, 255};

// Six vertices of six floats each: 36 floats, or 144 bytes with 4-byte floats.
constexpr GLint kQuadBufferBytes = 6 * 6 * sizeof(float);

class TexturedQuadTest : public GLContextTest {
protected:
    void SetUp() override {
        GLContextTest::SetUp();
        // A fatal assertion in the base SetUp only leaves that function, so without this check the
        // OpenGL calls below would run after a failed set-up.
        if (HasFatalFailure()) {
            return;
        }
        // 2 x 2 texels, bottom row first: red, green / blue, white.
        const uint8_t texels[] = {255, 0, 0, 255, 0, 255, 0, 255, 0, 0, 255, 255, 255, 255, 255, 255};
        texture_ = qv::GLCreateTexture(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 2, 2, texels);
        target_ = std::make_unique<OffscreenTarget>(8, 8);
        target_->Clear(0, 0, 0, 1);
    }
    // This also runs when SetUp returned early, so the target may be null and the texture 0. Both
    // go before the base class's teardown, while the context they were made in is still there.
    void TearDown() override {
        target_.reset();
        if (texture_ != 0) {
            glDeleteTextures(1, &texture_);
        }
        GLContextTest::TearDown();
    }

    // Colours at the centres of the four quarters of the target: bottom-left, bottom-right, top-left,
    // top-right.
    std::vector<Rgba> Quarters() const {
        // Stretched over the whole target, each texel covers 4 x 4 pixels, so these samples lie
        // inside a texel's area rather than on a border between two colours.
        return {target_->Pixel(2, 2), target_->Pixel(6, 2), target_->Pixel(2, 6), target_->Pixel(6, 6)};
    }

    std::vector<float> BufferContent(GLuint buffer) const {
        std::vector<float> content(kQuadBufferBytes / sizeof(float));
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glGetBufferSubData(GL_ARRAY_BUFFER, 0, kQuadBufferBytes, content.data());
        glBindBuffer(GL_ARRAY_BUFFER, 0);
        return content;
    }

    // Writes behind the quad's back: the storage keeps its size and the quad's dirty flag does not
    // change, so only a real upload by the quad can remove the value.
    void OverwriteBuffer(GLuint buffer, float value) const {
        std::vector<float> sentinel(kQuadBufferBytes / sizeof(float), value);
        glBindBuffer(GL_ARRAY_BUFFER, buffer);
        glBufferSubData(GL_ARRAY_BUFFER, 0, kQuadBufferBytes, sentinel.data());
        glBindBuffer(GL_ARRAY_BUFFER, 0);
    }

    GLuint texture_ = 0;
    std::unique_ptr<OffscreenTarget> target_;
};

TEST_F(TexturedQuadTest, DefaultQuadShowsTheTextureUprightOverTheWholeViewport) {
    qv::TexturedQuad quad;
    quad.SetTexture(texture_);
    quad.Draw();
    EXPECT_EQ(Quarters(), (std::vector<Rgba>{kRed, kGreen, kBlue, kWhite}));
}

TEST_F(TexturedQuadTest, TexCoordsAndPositionPlaceAndFlipTheTexture) {
    struct Sample {
        int x;
        int y;  // from the bottom of the 8 x 8 target
        Rgba expected;
    };
    struct Case {
        const char* name;
        // Order is x0, y0, x1, y1 in clip coordinates; in these cases (x0, y0) is the top-left
        // corner and (x1, y1) the bottom-right one.
        float position[4];
        // Order is tu0, tv0, tu1, tv1, the first pair belonging to corner (x0, y0). {0, 1, 1, 0}
        // is upright; {0, 0, 1, 1} puts v = 0 at the top, so the red and green bottom row appears
        // there.
        float texCoords[4];
        // Sample points follow the quad's size. In the left half of the viewport a texel is only 2
        // pixels wide, so x = 1 hits the left column, x = 3 the right one, and x = 6 must still
        // show the clear colour.
        std::vector<Sample> samples;
    };
    const Case cases[] = {
        {"v reversed", {-1, 1, 1, -1}, {0, 0, 1, 1}, {{2, 2, kBlue}, {6, 2, kWhite}, {2, 6, kRed}, {6, 6, kGreen}}},
        {"u reversed", {-1, 1, 1, -1}, {1, 1, 0, 0}, {{2, 2, kGreen}, {6, 2, kRed}, {2, 6, kWhite}, {6, 6, kBlue}}},
        {"left half of the texture",
         {-1, 1, 1, -1},
         {0, 1, 0.5f, 0},
         {{2, 2, kRed}, {6, 2, kRed}, {2, 6, kBlue}, {6, 6, kBlue}}},
        {"left half of the viewport",
         {-1, 1, 0, -1},
         {0, 1, 1, 0},
         {{1, 1, kRed}, {3, 1, kGreen}, {1, 6, kBlue}, {3, 6, kWhite}, {6, 2, kClear}, {6, 6, kClear}}},
        {"top-right quarter",
         {0, 1, 1, 0},
         {0, 1, 1, 0},
         {{4, 4, kRed}, {7, 4, kGreen}, {4, 7, kBlue}, {7, 7, kWhite}, {2, 2, kClear}, {2, 6, kClear}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Without a fresh clear, pixels left by the previous case could satisfy or spoil the
        // samples outside a smaller quad.
        target_->Clear(0, 0, 0, 1);
        qv::TexturedQuad quad(c.position[0], c.position[1], c.position[2], c.position[3]);
        quad.SetTexCoords(c.texCoords[0], c.texCoords[1], c.texCoords[2], c.texCoords[3]);
        quad.SetTexture(texture_);
        quad.Draw();
        for (const Sample& sample : c.samples) {
            EXPECT_EQ(target_->Pixel(sample.x, sample.y), sample.expected) << "at " << sample.x << ", " << sample.y;
        }
    }
}

TEST_F(TexturedQuadTest, QuadWithoutTextureMakesItsObjectsButDrawsNothing) {
    qv::TexturedQuad quad;
    EXPECT_FALSE(quad.IsInitialised());
    // The missing texture stops only the drawing: this call still creates the vertex array, buffer
    // and program and uploads the vertices, which clears the dirty flag.
    quad.Draw();
    EXPECT_TRUE(quad.IsInitialised());
    EXPECT_FALSE(quad.IsDirty());
    EXPECT_TRUE(glIsVertexArray(quad.GetVertexArray()));
    EXPECT_TRUE(glIsBuffer(quad.GetVertexBuffer()));
    EXPECT_TRUE(glIsProgram(quad.GetProgram()));

    GLint size = 0;
    glBindBuffer(GL_ARRAY_BUFFER, quad.GetVertexBuffer());
    glGetBufferParameteriv(GL_ARRAY_BUFFER, GL_BUFFER_SIZE, &size);
    glBindBuffer(GL_ARRAY_BUFFER, 0);
    EXPECT_EQ(size, kQuadBufferBytes);
    EXPECT_EQ(Quarters(), (std::vector<Rgba>(4, kClear)));
}

TEST_F(TexturedQuadTest, UnchangedValuesUploadNothing) {
    qv::TexturedQuad quad(-1, 1, 0, -1);
    quad.SetTexCoords(0, 0.5f, 0.5f, 0);
    quad.SetTexture(texture_);
    quad.Draw();
    const std::vector<float> uploaded = BufferContent(quad.GetVertexBuffer());
    // The first vertex: corner (x0, y0) with texture coordinate (tu0, tv0).
    EXPECT_EQ((std::vector<float>(uploaded.begin(), uploaded.begin() + 6)), (std::vector<float>{-1, 1, 0, 0, 0.5f, 0}));

    // A sentinel in the buffer survives draws as long as nothing changes.
    OverwriteBuffer(quad.GetVertexBuffer(), 42.0f);
    // The same values again: the setters compare with what is stored and must not mark the quad
    // dirty, so the sentinel outlives the next draw.
    quad.SetPosition(-1, 1, 0, -1);
    quad.SetTexCoords(0, 0.5f, 0.5f, 0);
    EXPECT_FALSE(quad.IsDirty());
    quad.Draw();
    EXPECT_EQ(BufferContent(quad.GetVertexBuffer()), std::vector<float>(uploaded.size(), 42.0f));

    // Only tv1 differs, 0.25 instead of 0, and one changed value is enough to bring the upload
    // back.
    quad.SetTexCoords(0, 0.5f, 0.5f, 0.25f);
    EXPECT_TRUE(quad.IsDirty());
    quad.Draw();
    EXPECT_NE(BufferContent(quad.GetVertexBuffer()), std::vector<float>(uploaded.size(), 42.0f));
    EXPECT_FALSE(quad.IsDirty());
}

// NaN is unequal even to itself, so comparing a new value with the stored one reports a change
// although the caller passed the same arguments.
TEST_F(TexturedQuadTest, NaNAlwaysCountsAsAChange) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    qv::TexturedQuad quad;
    // Creates the objects and clears the dirty flag, so the checks that follow can only see what
    // the setters did.
    quad.Draw();
    quad.SetTexCoords(0, nan, 1, 0);
    EXPECT_TRUE(quad.IsDirty());
    quad.Draw();
    quad.SetTexCoords(0, nan, 1, 0);
    EXPECT_TRUE(quad.IsDirty());
    quad.Draw();
    quad.SetPosition(nan, 1, 1, -1);
    EXPECT_TRUE(quad.IsDirty());
}

TEST_F(TexturedQuadTest, ReleasedObjectsAreRemadeAndTheDestructorLeavesNothing) {
    {
        qv::TexturedQuad quad;
        quad.SetTexture(texture_);
        quad.Draw();
        // Kept beforehand, since the quad forgets its names on release and the old program could
        // not be looked up afterwards.
        const GLuint program = quad.GetProgram();
        quad.ReleaseGLObjects();
        EXPECT_FALSE(glIsProgram(program));
        EXPECT_EQ(quad.GetVertexArray(), 0u);
        EXPECT_FALSE(quad.IsInitialised());

        // Wipes the first picture, so the colours below can only come from the second draw. That
        // draw rebuilds the objects and still uses the texture set before the release.
        target_->Clear(0, 0, 0, 1);
        quad.Draw();
        EXPECT_EQ(Quarters(), (std::vector<Rgba>{kRed, kGreen, kBlue, kWhite}));
    }
    // Checked after the scope has ended, so it covers the objects made by the second draw, which
    // only the destructor released.
    EXPECT_TRUE(qvtest::LivePrograms().empty());
    EXPECT_TRUE(qvtest::LiveShaders().empty());
}

}  // namespace
