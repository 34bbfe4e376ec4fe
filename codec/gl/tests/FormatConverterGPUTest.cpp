// The OpenGL conversion base: its objects made once, a failed compilation or a pending error, uniforms the program
// does not declare, the quad's orientation and the binding of input slots to texture units.
#include <string>
#include <vector>

#include "codec/gl/ConverterShaderSources.h"
#include "codec/gl/FormatConverterGPU.h"
#include "graphicsdriverinterface/gl/testing/GLTestSupport.h"
#include "logging/testing/LogCapture.h"

namespace {

namespace di = qv::graphics::DriverInterface;

// A converter base with a fragment source of the test's choice.
class TestPass : public qv::codec::FormatConverterGPU {
public:
    // An empty fragment skips SetFragmentSource, so a plain TestPass draws with the fragment
    // source that the base supplies.
    explicit TestPass(std::string fragment = {}) : fragment_(std::move(fragment)) {
        if (!fragment_.empty()) {
            SetFragmentSource(fragment_);
        }
    }

private:
    std::string fragment_;
};

// Red and green: the first input's red and the second input's red, at the interpolated coordinate.
const std::string kTwoInputs = R"(#version 400 core
in vec3 uv;
layout(location = 0) out vec4 out_color;
uniform sampler2D first_tex;
uniform sampler2D second_tex;
void main() {
    out_color = vec4(texture(first_tex, uv.xy).r, texture(second_tex, uv.xy).r, 0.0, 1.0);
}
)";

class FormatConverterGPUTest : public qvtest::GLDriverTest {
protected:
    // The caller's format sets both the host layout and the buffer size: a 5x3 surface read as RG8
    // gives 30 bytes, two per texel, row after row.
    std::vector<uint8_t> Download(const std::shared_ptr<di::SurfaceResource>& surface, di::TextureFormat format) {
        std::vector<uint8_t> bytes(size_t{surface->GetWidth()} * surface->GetHeight() * di::BytesPerTexel(format));
        auto task = context_->CreateTextureDownloadTask();
        EXPECT_TRUE(task->Download(surface, bytes.data(), format));
        (void)task->Release();
        return bytes;
    }
    // The vector must hold width times height times the bytes per texel of the format; its length
    // is not checked here.
    void Upload(const std::shared_ptr<di::SurfaceResource>& surface, const std::vector<uint8_t>& bytes,
                di::TextureFormat format) {
        auto task = context_->CreateTextureUploadTask();
        EXPECT_TRUE(task->Upload(surface, bytes.data(), format));
        (void)task->Release();
    }
};

TEST_F(FormatConverterGPUTest, MakesItsObjectsOnceAndAgainAfterARelease) {
    TestPass pass(qv::codec::kI420ToRGBAFrag.source);
    // Construction alone makes no OpenGL objects; that is left to InitGfx, which needs the
    // context.
    EXPECT_FALSE(pass.IsInitialized());
    pass.InitGfx();
    ASSERT_TRUE(pass.IsInitialized());
    const GLuint program = pass.GetProgram();
    EXPECT_NE(program, 0u);
    // A repeated InitGfx has to keep the program it has. A second compilation would give another
    // name while the first program still exists.
    pass.InitGfx();
    EXPECT_EQ(pass.GetProgram(), program);
    pass.ReleaseGfx();
    EXPECT_FALSE(pass.IsInitialized());
    EXPECT_EQ(pass.GetProgram(), 0u);
    // A program that is still current is only marked for deletion and remains a program, so this
    // also shows that the pass did not leave it in use.
    EXPECT_FALSE(glIsProgram(program));
    pass.InitGfx();
    EXPECT_TRUE(pass.IsInitialized());
    // Compared with 0 and not with the old name, since OpenGL may hand a freed name out again.
    EXPECT_NE(pass.GetProgram(), 0u);
}

TEST_F(FormatConverterGPUTest, AFailedCompilationStillInitialisesAndDrawsWithProgramZero) {
    qvtest::LogCapture log;
    TestPass pass("#version 400 core\nvoid main() { this is not glsl; }\n");
    pass.InitGfx();
    EXPECT_TRUE(pass.IsInitialized());
    // Being initialised does not imply having a program, so a caller who must know whether the
    // shader compiled has to look at GetProgram.
    EXPECT_EQ(pass.GetProgram(), 0u);
    EXPECT_TRUE(log.Mentions("Error compiling shader")) << log.Dump();

    auto target = Surface(4, 4, di::TextureFormat::R8);
    // Program 0 has no uniforms to set. The call, and the draw after it, must still leave no
    // OpenGL error behind.
    pass.SetUniform("convert_mat_index", 1);
    pass.SetViewport(4, 4);
    pass.SetRenderTargets(static_cast<GLuint>(target->GetNativeHandle()), 0);
    EXPECT_TRUE(pass.Draw());
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(FormatConverterGPUTest, APendingErrorIsReportedAndInitialisationGoesOn) {
    qvtest::LogCapture log;
    // The error stays pending until glGetError reads it, so InitGfx meets it before doing any work
    // of its own. The expected warning carries the code in decimal, 1282.
    glBindTexture(GL_TEXTURE_2D, 0xFFFFFF);  // not a name: GL_INVALID_OPERATION
    TestPass pass;
    pass.InitGfx();
    EXPECT_TRUE(pass.IsInitialized());
    EXPECT_TRUE(log.Has(kLogLevelWarning,
                        "Found gl error before the initialization (" + std::to_string(GL_INVALID_OPERATION) + ")"))
        << log.Dump();
    // Also shows that InitGfx took the pending error off; otherwise it would turn up here.
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
}

TEST_F(FormatConverterGPUTest, TheDefaultFragmentWritesZeroAndUndeclaredUniformsAreIgnored) {
    TestPass pass;
    pass.InitGfx();
    auto target = Surface(3, 2, di::TextureFormat::RGBA8);
    // The non-zero fill makes the final check meaningful: a draw that missed a texel would leave
    // 0xAB there.
    Upload(target, std::vector<uint8_t>(3 * 2 * 4, 0xAB), di::TextureFormat::RGBA8);
    pass.SetUniform("nothing_of_that_name", 7);
    pass.SetViewport(3, 2);
    pass.SetRenderTargets(static_cast<GLuint>(target->GetNativeHandle()), 0);
    EXPECT_TRUE(pass.Draw());
    EXPECT_TRUE(pass.Draw());  // the location now comes from the cache
    EXPECT_EQ(glGetError(), static_cast<GLenum>(GL_NO_ERROR));
    EXPECT_EQ(Download(target, di::TextureFormat::RGBA8), std::vector<uint8_t>(3 * 2 * 4, 0));
}

TEST_F(FormatConverterGPUTest, RowsAreNotFlippedAndSlotsNameTheirUnits) {
    // Three rows make a vertical flip visible: texel 0 would then receive the input's texel 10,
    // the first of the last row.
    constexpr uint32_t kWidth = 5;
    constexpr uint32_t kHeight = 3;
    auto first = Surface(kWidth, kHeight, di::TextureFormat::R8);
    auto second = Surface(kWidth, kHeight, di::TextureFormat::R8);
    const std::vector<uint8_t> firstBytes = qvtest::PatternBytes(kWidth * kHeight, 1);
    const std::vector<uint8_t> secondBytes = qvtest::PatternBytes(kWidth * kHeight, 90);
    Upload(first, firstBytes, di::TextureFormat::R8);
    Upload(second, secondBytes, di::TextureFormat::R8);
    // RG8 keeps just the red and green that kTwoInputs writes, so the two inputs land side by side
    // in each texel.
    auto target = Surface(kWidth, kHeight, di::TextureFormat::RG8);

    TestPass pass(kTwoInputs);
    pass.InitGfx();
    ASSERT_NE(pass.GetProgram(), 0u);
    // The slot number is the texture unit that the named sampler has to read. If both samplers
    // read one unit, red and green would come out equal.
    pass.SetInputTexture("first_tex", 0, static_cast<GLuint>(first->GetNativeHandle()));
    pass.SetInputTexture("second_tex", 1, static_cast<GLuint>(second->GetNativeHandle()));
    pass.SetViewport(kWidth, kHeight);
    pass.SetRenderTargets(static_cast<GLuint>(target->GetNativeHandle()), 0);
    ASSERT_TRUE(pass.Draw());

    // Each target texel takes the input texels at its own row and column, first input in red.
    const std::vector<uint8_t> texels = Download(target, di::TextureFormat::RG8);
    // Texel 7, at row 1 and column 2, is checked through bytes 14 and 15 of the download.
    for (uint32_t i = 0; i < kWidth * kHeight; ++i) {
        EXPECT_EQ(texels[2 * i], firstBytes[i]) << "texel " << i;
        EXPECT_EQ(texels[2 * i + 1], secondBytes[i]) << "texel " << i;
    }
}

}  // namespace
