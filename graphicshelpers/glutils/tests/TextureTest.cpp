// 2D texture creation, size queries and the non-owning texture wrapper.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "graphicshelpers/glutils/GLTexture.h"
#include "graphicshelpers/glutils/GLUtils.h"
#include "graphicshelpers/glutils/tests/GLTestContext.h"
#include "logging/testing/LogCapture.h"

namespace {

using qvtest::GLContextTest;

// Each test makes textures through GLCreateTexture or GLTexture in the fixture's OpenGL context,
// then asks OpenGL itself what came out. ReadTexels and TextureParameter bind the texture, read
// its level 0 or one parameter, and leave binding 0 behind. No wrapper frees a texture here, so
// every test that makes one ends by deleting it.
class TextureTest : public GLContextTest {};

std::vector<uint8_t> ReadTexels(GLuint texture, GLenum format, GLenum type, size_t bytes) {
    // The filler is not zero, so a read-back that writes nothing or stops early cannot pass for a
    // zero-filled texture.
    std::vector<uint8_t> texels(bytes, 0xCD);
    // Rows are packed without padding. With OpenGL's default alignment of 4, the 3 x 3 R8 case
    // would need 4 + 4 + 3 = 11 bytes and overrun its 9-byte vector.
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexImage(GL_TEXTURE_2D, 0, format, type, texels.data());
    glBindTexture(GL_TEXTURE_2D, 0);
    return texels;
}

GLint TextureParameter(GLuint texture, GLenum name) {
    GLint value = 0;
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexParameteriv(GL_TEXTURE_2D, name, &value);
    glBindTexture(GL_TEXTURE_2D, 0);
    return value;
}

TEST_F(TextureTest, TextureWithoutDataIsZeroFilledInEveryFormat) {
    struct Case {
        const char* name;
        GLint internalFormat;
        GLenum format;
        GLenum type;
        GLsizei width;
        GLsizei height;
        size_t bytesPerTexel;
    };
    const Case cases[] = {
        {"RGBA8", GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 5, 3, 4},
        {"R8 with rows that are not 4-byte aligned", GL_R8, GL_RED, GL_UNSIGNED_BYTE, 3, 3, 1},
        {"RG8", GL_RG8, GL_RG, GL_UNSIGNED_BYTE, 7, 2, 2},
        {"RGBA32F, 16 bytes per texel", GL_RGBA32F, GL_RGBA, GL_FLOAT, 4, 2, 16},
        {"R32F", GL_R32F, GL_RED, GL_FLOAT, 3, 5, 4},
        {"SRGB8_ALPHA8", GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, 2, 2, 4},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        GLuint texture = qv::GLCreateTexture(c.internalFormat, c.format, c.type, c.width, c.height);
        ASSERT_NE(texture, 0u);
        EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));

        // Starting at -1 makes a query that leaves its outputs alone fail the comparison.
        GLint width = -1;
        GLint height = -1;
        qv::GLGetTextureSize(texture, width, height);
        EXPECT_EQ(width, c.width);
        EXPECT_EQ(height, c.height);

        // The size of the tightly packed image: the 5 x 3 RGBA8 case gives 15 * 4 = 60 bytes.
        size_t bytes = static_cast<size_t>(c.width * c.height) * c.bytesPerTexel;
        EXPECT_EQ(ReadTexels(texture, c.format, c.type, bytes), std::vector<uint8_t>(bytes, 0));

        EXPECT_EQ(TextureParameter(texture, GL_TEXTURE_MIN_FILTER), GL_NEAREST);
        EXPECT_EQ(TextureParameter(texture, GL_TEXTURE_MAG_FILTER), GL_NEAREST);
        EXPECT_EQ(TextureParameter(texture, GL_TEXTURE_WRAP_S), GL_CLAMP_TO_EDGE);
        EXPECT_EQ(TextureParameter(texture, GL_TEXTURE_WRAP_T), GL_CLAMP_TO_EDGE);
        glDeleteTextures(1, &texture);
    }
    GLint bound = -1;
    glGetIntegerv(GL_TEXTURE_BINDING_2D, &bound);
    EXPECT_EQ(bound, 0);
}

TEST_F(TextureTest, GivenDataIsUploaded) {
    std::vector<uint8_t> data(3 * 2 * 4);
    for (size_t i = 0; i < data.size(); ++i) {
        // The 24 bytes run from 1 to 162 without wrapping, so no two are equal and swapped rows,
        // texels or channels would show.
        data[i] = static_cast<uint8_t>(i * 7 + 1);
    }
    GLuint texture = qv::GLCreateTexture(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 3, 2, data.data());
    EXPECT_EQ(ReadTexels(texture, GL_RGBA, GL_UNSIGNED_BYTE, data.size()), data);
    glDeleteTextures(1, &texture);
}

TEST_F(TextureTest, NegativeSizeIsRefusedWithoutTouchingOpenGL) {
    qvtest::CapturedProcessLog log;
    EXPECT_EQ(qv::GLCreateTexture(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, -1, 4), 0u);
    EXPECT_EQ(qv::GLCreateTexture(GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, 4, -65536), 0u);
    // One record for each refused call: the first has a negative width, the second a negative
    // height.
    EXPECT_EQ(log.Handler().Messages().size(), 2u);
}

TEST_F(TextureTest, WrapperNeverDeletesTheTexture) {
    GLuint made = 0;
    {
        qv::GLTexture texture(6, 4, GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE);
        // The name is kept outside the scope, because the check that matters comes after the
        // wrapper's destructor has run.
        made = texture.GetName();
        ASSERT_NE(made, 0u);
        EXPECT_EQ(texture.GetWidth(), 6);
        EXPECT_EQ(texture.GetHeight(), 4);
        EXPECT_FALSE(texture.IsOwned());
    }
    EXPECT_TRUE(glIsTexture(made));

    GLint width = 0;
    GLint height = 0;
    {
        // This constructor takes an existing name and fills width and height with the size it
        // finds, which is why both start at 0 and are compared with 6 and 4 below.
        qv::GLTexture wrapped(made, width, height);
        EXPECT_EQ(wrapped.GetName(), made);
        EXPECT_FALSE(wrapped.IsOwned());
    }
    EXPECT_EQ(width, 6);
    EXPECT_EQ(height, 4);
    EXPECT_TRUE(glIsTexture(made));
    glDeleteTextures(1, &made);
}

}  // namespace
