// OpenGL surfaces: what a new surface is made of, the formats and sizes it refuses, and what a wrapped texture
// answers.
#include <string>
#include <vector>

#include "graphicsdriverinterface/gl/GLSurfaceResource.h"
#include "graphicsdriverinterface/gl/testing/GLTestSupport.h"
#include "logging/testing/LogCapture.h"

namespace {

using qvtest::GLDriverTest;
namespace di = qv::graphics::DriverInterface;

// The target has to be the one the texture was first bound to, or OpenGL refuses the bind.
// Afterwards the target has no texture bound, whatever was bound before. The value starts at 0, so
// a query that fails doesn't return garbage.
GLint TextureParameter(GLenum target, GLuint texture, GLenum parameter) {
    GLint value = 0;
    glBindTexture(target, texture);
    glGetTexParameteriv(target, parameter, &value);
    glBindTexture(target, 0);
    return value;
}

// Asks about level 0, the full-size image, and like TextureParameter leaves the target unbound.
GLint LevelParameter(GLenum target, GLuint texture, GLenum parameter) {
    GLint value = 0;
    glBindTexture(target, texture);
    glGetTexLevelParameteriv(target, 0, parameter, &value);
    glBindTexture(target, 0);
    return value;
}

class GLSurfaceResourceTest : public GLDriverTest {};

TEST_F(GLSurfaceResourceTest, NewSurfacesAreZeroTexturesOfTheirFormat) {
    struct Case {
        di::TextureFormat format;
        uint32_t width;
        uint32_t height;
        uint32_t layers;
        GLenum internalFormat;
        // Width x height x layers x bytes per texel: the R8 case gives 7 x 3 x 2 x 1 = 42, with no
        // padding of its 7-byte rows.
        uint64_t size;
    };
    // BGRA8 is stored as GL_RGBA8, so the native format alone can't tell it from RGBA8. The
    // surface has to remember its format itself, which the GetFormat check below covers.
    const Case cases[] = {
        {di::TextureFormat::RGBA8, 5, 3, 1, GL_RGBA8, 60},
        {di::TextureFormat::R8, 7, 3, 2, GL_R8, 42},
        {di::TextureFormat::RG8, 4, 2, 1, GL_RG8, 16},
        {di::TextureFormat::Depth32F, 3, 3, 1, GL_DEPTH_COMPONENT32F, 36},
        {di::TextureFormat::BGRA8, 2, 2, 3, GL_RGBA8, 48},
        {di::TextureFormat::SRGBA8, 9, 1, 1, GL_SRGB8_ALPHA8, 36},
    };
    // Surfaces made after one that was written still start at zero.
    auto written = Surface(16, 16, di::TextureFormat::RGBA8, 2);
    // 16 x 16 texels in 2 layers of 4 bytes make 2048 bytes of pattern, more than any case below
    // needs.
    const std::vector<uint8_t> pattern = qvtest::PatternBytes(written->GetSize(), 1);
    ASSERT_TRUE(context_->CreateTextureUploadTask()->Upload(written, pattern.data(), di::TextureFormat::RGBA8));

    for (const Case& c : cases) {
        SCOPED_TRACE(di::TextureFormatName(c.format) + std::string(" x") + std::to_string(c.layers));
        auto surface = Surface(c.width, c.height, c.format, c.layers);
        ASSERT_NE(surface, nullptr);
        auto& gl = dynamic_cast<di::GLSurfaceResource&>(*surface);
        // One layer makes a plain 2D texture and more make an array. The helpers bind by this
        // target, so a wrong one would fail in OpenGL as well as in the GetTarget check.
        const GLenum target = c.layers == 1 ? GL_TEXTURE_2D : GL_TEXTURE_2D_ARRAY;
        const auto texture = static_cast<GLuint>(surface->GetNativeHandle());
        EXPECT_NE(texture, 0u);
        EXPECT_EQ(gl.GetTarget(), target);
        // A surface the driver made knows its own description. Wrapped textures answer false here
        // and have to ask OpenGL.
        EXPECT_TRUE(gl.IsDescribed());
        EXPECT_EQ(surface->GetWidth(), c.width);
        EXPECT_EQ(surface->GetHeight(), c.height);
        EXPECT_EQ(surface->GetLayers(), c.layers);
        EXPECT_EQ(surface->GetFormat(), c.format);
        EXPECT_EQ(surface->GetNativeFormat(), c.internalFormat);
        EXPECT_EQ(surface->GetSize(), c.size);
        EXPECT_EQ(surface->GetExternalMemory(), nullptr);
        EXPECT_EQ(static_cast<GLenum>(LevelParameter(target, texture, GL_TEXTURE_INTERNAL_FORMAT)), c.internalFormat);
        // OpenGL reports a depth of 1 for a 2D texture and the layer count for an array, so one
        // check serves both targets.
        EXPECT_EQ(LevelParameter(target, texture, GL_TEXTURE_DEPTH), static_cast<GLint>(c.layers));
        EXPECT_EQ(TextureParameter(target, texture, GL_TEXTURE_MIN_FILTER), GL_LINEAR);
        EXPECT_EQ(TextureParameter(target, texture, GL_TEXTURE_MAG_FILTER), GL_LINEAR);
        EXPECT_EQ(TextureParameter(target, texture, GL_TEXTURE_WRAP_S), GL_CLAMP_TO_EDGE);
        EXPECT_EQ(TextureParameter(target, texture, GL_TEXTURE_WRAP_T), GL_CLAMP_TO_EDGE);

        // Filled with a value other than zero, so a download that writes nothing, or too little,
        // can't pass for a zeroed texture.
        std::vector<uint8_t> texels(c.size, 0xCD);
        ASSERT_TRUE(context_->CreateTextureDownloadTask()->Download(surface, texels.data(), c.format));
        EXPECT_EQ(texels, std::vector<uint8_t>(c.size, 0));
    }
}

TEST_F(GLSurfaceResourceTest, RefusesFormatsAndSizesWithoutTexels) {
    struct Case {
        // Kept as a plain integer because some rows, such as 8 and -1, name no format. The cast to
        // the enum happens at the call.
        int32_t format;
        uint32_t width;
        uint32_t height;
        uint32_t layers;
        const char* message;
    };
    GLint maxSize = 0;
    glGetIntegerv(GL_MAX_TEXTURE_SIZE, &maxSize);
    // The smallest width beyond the driver's limit, taken from the running driver because the
    // limit differs between machines.
    const auto tooWide = static_cast<uint32_t>(maxSize) + 1;
    // The first four rows have a good size, so the format alone is refused. The others use formats
    // 0 and 1, which pass that check, so the size is what stops them: an empty side, no layers,
    // too wide, or too many layers at a size of 1 x 1.
    const Case cases[] = {
        {6, 4, 4, 1, "Planar format 6 shouldn't be used to create texture"},
        {7, 4, 4, 1, "Planar format 7 shouldn't be used to create texture"},
        {8, 4, 4, 1, "Unknown format 8"},
        {-1, 4, 4, 1, "Unknown format -1"},
        {0, 0, 4, 1, "Empty surface of 0 x 4 x 1"},
        {0, 4, 4, 0, "Empty surface of 4 x 4 x 0"},
        {0, tooWide, 1, 1, "larger than the driver allows"},
        {1, 1, 1, 100000, "larger than the driver allows"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        // A capture for each case, so that a message from an earlier row can't satisfy a later
        // one.
        qvtest::LogCapture log;
        EXPECT_EQ(
            context_->CreateSurfaceResource(c.width, c.height, static_cast<di::TextureFormat>(c.format), c.layers),
            nullptr);
        EXPECT_TRUE(log.Mentions(c.message));
    }
}

TEST_F(GLSurfaceResourceTest, WrappedTexturesAnswerFromOpenGL) {
    struct Case {
        GLint internalFormat;
        GLenum format;
        GLenum type;
        di::TextureFormat expectedFormat;
        uint64_t bytesPerTexel;  // 0: unknown to the table
    };
    // Several native formats fall on one surface format: GL_RGB8 answers as RGBA8 and counts 4
    // bytes per texel, the size a download in RGBA8 fills, not 3. GL_RGBA16F isn't in the table,
    // so it falls back to RGBA8 with a size of 0.
    const Case cases[] = {
        {GL_RGBA8, GL_RGBA, GL_UNSIGNED_BYTE, di::TextureFormat::RGBA8, 4},
        {GL_RGBA, GL_RGBA, GL_UNSIGNED_BYTE, di::TextureFormat::RGBA8, 4},
        {GL_RGB8, GL_RGB, GL_UNSIGNED_BYTE, di::TextureFormat::RGBA8, 4},
        {GL_R8, GL_RED, GL_UNSIGNED_BYTE, di::TextureFormat::R8, 1},
        {GL_RED, GL_RED, GL_UNSIGNED_BYTE, di::TextureFormat::R8, 1},
        {GL_RG8, GL_RG, GL_UNSIGNED_BYTE, di::TextureFormat::RG8, 2},
        {GL_SRGB8_ALPHA8, GL_RGBA, GL_UNSIGNED_BYTE, di::TextureFormat::SRGBA8, 4},
        {GL_DEPTH_COMPONENT32F, GL_DEPTH_COMPONENT, GL_FLOAT, di::TextureFormat::Depth32F, 4},
        {GL_DEPTH_COMPONENT24, GL_DEPTH_COMPONENT, GL_FLOAT, di::TextureFormat::Depth32F, 4},
        {GL_RGBA16F, GL_RGBA, GL_FLOAT, di::TextureFormat::RGBA8, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.internalFormat);
        GLuint texture = 0;
        glGenTextures(1, &texture);
        glBindTexture(GL_TEXTURE_2D, texture);
        // The null pointer allocates level 0 without filling it. That is enough here, as only the
        // texture's properties are asked for and no texel is read.
        glTexImage2D(GL_TEXTURE_2D, 0, c.internalFormat, 6, 5, 0, c.format, c.type, nullptr);
        glBindTexture(GL_TEXTURE_2D, 0);

        // The size given with the texture is not what a wrapped surface answers: OpenGL is asked.
        auto surface = context_->CreateSurfaceResourceFromNative(&texture, 100, 100);
        ASSERT_NE(surface, nullptr);
        surfaces_.push_back(surface);
        auto& gl = dynamic_cast<di::GLSurfaceResource&>(*surface);
        EXPECT_FALSE(gl.IsDescribed());
        EXPECT_EQ(gl.GetTarget(), static_cast<GLenum>(GL_TEXTURE_2D));
        EXPECT_EQ(surface->GetNativeHandle(), texture);
        EXPECT_EQ(surface->GetWidth(), 6u);
        EXPECT_EQ(surface->GetHeight(), 5u);
        EXPECT_EQ(surface->GetLayers(), 1u);
        // The native format is reported as it was given to glTexImage2D, so GL_RGBA and GL_RGBA8
        // stay apart although both map to RGBA8.
        EXPECT_EQ(surface->GetNativeFormat(), static_cast<uint32_t>(c.internalFormat));

        // Begun after the wrapping, so it holds only what the next two calls log.
        qvtest::LogCapture log;
        EXPECT_EQ(surface->GetFormat(), c.expectedFormat);
        EXPECT_EQ(surface->GetSize(), 6u * 5u * c.bytesPerTexel);
        // An unknown format is logged by each call that looks it up: once by GetFormat and once by
        // GetSize, hence two equal messages.
        if (c.bytesPerTexel == 0) {
            EXPECT_EQ(log.Messages(),
                      std::vector<std::string>(2, "Unknown format " + std::to_string(c.internalFormat)));
        } else {
            EXPECT_TRUE(log.Messages().empty());
            // For the 4-byte formats this is 30 x 4 = 120. It stands in this branch only, since an
            // unknown format has a size of 0 while its fallback RGBA8 has 4 bytes per texel.
            EXPECT_EQ(surface->GetSize(), 30u * di::BytesPerTexel(surface->GetFormat()))
                << "a download in the surface's format fills exactly its size";
        }
    }
    qvtest::LogCapture log;
    // A null pointer is refused before there is any texture to ask OpenGL about.
    EXPECT_EQ(context_->CreateSurfaceResourceFromNative(nullptr, 1, 1), nullptr);
    EXPECT_TRUE(log.Mentions("No texture to wrap in a surface"));
}

TEST_F(GLSurfaceResourceTest, ReleaseDeletesTheTexture) {
    auto surface = context_->CreateSurfaceResource(2, 2, di::TextureFormat::RGBA8, 1);
    ASSERT_NE(surface, nullptr);
    const auto texture = static_cast<GLuint>(surface->GetNativeHandle());
    // Shows that the name is a live texture first; otherwise the false answer after the release
    // would prove nothing.
    EXPECT_TRUE(glIsTexture(texture));
    // Nothing else is bound to or waiting on the texture, so its name is free as soon as the
    // release has deleted it, and glIsTexture says so at once.
    EXPECT_TRUE(surface->Release());
    EXPECT_FALSE(glIsTexture(texture));
}

}  // namespace
