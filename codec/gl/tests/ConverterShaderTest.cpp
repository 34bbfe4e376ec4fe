// The conversion shaders as sources: each starts with the version and precision header, compiles and links with
// the vertex shader, and declares the inputs and uniforms that its converters set.
#include <string>
#include <vector>

#include "codec/gl/ConverterShaderSources.h"
#include "graphicsdriverinterface/gl/testing/GLTestSupport.h"
#include "graphicshelpers/glutils/GLUtils.h"

namespace {

using qv::codec::ConverterShaderSource;

// One shader record with the file name it must carry and the uniforms that must still be active
// after linking.
struct ShaderCase {
    const ConverterShaderSource* shader;
    const char* name;
    std::vector<const char*> uniforms;
};

// The table is built on the first call and shared by both tests. A name does not identify a row:
// the I420 and NV12 records of the RGBA and depth shaders share one file name.
const std::vector<ShaderCase>& Cases() {
    static const std::vector<ShaderCase> cases = {
        {&qv::codec::kDefaultNoOPFrag, "DefaultNoOP.frag", {}},
        {&qv::codec::kI420ToRGBAFrag, "I420ToRGBA.frag", {"i420Y_tex", "i420U_tex", "i420V_tex"}},
        {&qv::codec::kNV12ToRGBAFrag, "NV12ToRGBA.frag", {"i420Y_tex", "i420UV_tex"}},
        {&qv::codec::kRGBAToI420Frag, "RGBAToI420NV12.frag", {"rgba_tex", "convert_mat_index"}},
        {&qv::codec::kRGBAToNV12Frag, "RGBAToI420NV12.frag", {"rgba_tex", "convert_mat_index"}},
        {&qv::codec::kDEPTHToI420Frag, "DEPTHToI420NV12.frag", {"depth_tex", "is_uv"}},
        {&qv::codec::kDEPTHToNV12Frag, "DEPTHToI420NV12.frag", {"depth_tex", "is_uv"}},
    };
    return cases;
}

// The three empty defines erase the precision qualifiers from the text below them. The version
// line comes first because GLSL allows nothing but comments and white space ahead of it.
constexpr const char* kHeader = "#version 400 core\n#define lowp\n#define mediump\n#define highp\n";

class ConverterShaderTest : public qvtest::GLDriverTest {};

TEST_F(ConverterShaderTest, EverySourceStartsWithTheVersionAndPrecisionHeader) {
    EXPECT_EQ(qv::codec::kDefaultPassthroughVert.name, "DefaultPassthrough.vert");
    EXPECT_EQ(qv::codec::kDefaultPassthroughVert.type, static_cast<GLenum>(GL_VERTEX_SHADER));
    // With a start position of 0, rfind can match only at the very beginning, so 0 means the
    // source has the prefix and npos means it does not.
    EXPECT_EQ(qv::codec::kDefaultPassthroughVert.source.rfind(kHeader, 0), 0u);
    for (const ShaderCase& shaderCase : Cases()) {
        SCOPED_TRACE(shaderCase.name);
        EXPECT_EQ(shaderCase.shader->name, shaderCase.name);
        EXPECT_EQ(shaderCase.shader->type, static_cast<GLenum>(GL_FRAGMENT_SHADER));
        EXPECT_EQ(shaderCase.shader->source.rfind(kHeader, 0), 0u);
    }
    // The two records of one shader carry the same text.
    EXPECT_EQ(qv::codec::kRGBAToI420Frag.source, qv::codec::kRGBAToNV12Frag.source);
    EXPECT_EQ(qv::codec::kDEPTHToI420Frag.source, qv::codec::kDEPTHToNV12Frag.source);
}

TEST_F(ConverterShaderTest, EveryFragmentShaderLinksWithThePassthroughAndDeclaresItsUniforms) {
    for (const ShaderCase& shaderCase : Cases()) {
        SCOPED_TRACE(shaderCase.name);
        GLuint program =
            qv::GLCompileProgram(qv::codec::kDefaultPassthroughVert.source.c_str(), shaderCase.shader->source.c_str());
        // Fatal, because the location queries below need a linked program.
        ASSERT_NE(program, 0u);
        EXPECT_EQ(glGetAttribLocation(program, "in_position"), 0);
        // The linker may drop an input that nothing reads, and its location is then -1, so in_uv
        // is checked only for shaders that list uniforms.
        if (!shaderCase.uniforms.empty()) {  // the no-op shader reads no coordinate
            EXPECT_EQ(glGetAttribLocation(program, "in_uv"), 1);
        }
        for (const char* uniform : shaderCase.uniforms) {
            // OpenGL also returns -1 for a uniform that is declared but not active, so a
            // declaration alone does not satisfy this check.
            EXPECT_NE(glGetUniformLocation(program, uniform), -1) << uniform;
        }
        qv::GLDeleteProgram(program);
    }
}

}  // namespace
