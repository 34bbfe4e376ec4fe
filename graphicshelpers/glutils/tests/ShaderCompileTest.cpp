// Shader and program compilation: results, the error log layout, and no objects left after a failure.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "graphicshelpers/glutils/GLUtils.h"
#include "graphicshelpers/glutils/tests/GLTestContext.h"
#include "logging/testing/LogCapture.h"

namespace {

using qvtest::CapturedProcessLog;
using qvtest::GLContextTest;
using qvtest::LivePrograms;
using qvtest::LiveShaders;

const char* const kVertex = R"(#version 410 core
layout(location = 0) in vec3 position;
out vec2 uv;
void main() {
    uv = position.xy;
    gl_Position = vec4(position, 1.0);
}
)";

const char* const kFragment = R"(#version 410 core
in vec2 uv;
out vec4 color;
void main() {
    color = vec4(uv, 0.0, 1.0);
}
)";

// Nine lines; line 7 uses a name that is not declared.
const char* const kBrokenFragment =
    "#version 410 core\n"
    "in vec2 uv;\n"
    "out vec4 color;\n"
    "uniform float gain;\n"
    "void main() {\n"
    "    vec2 scaled = uv * gain;\n"
    "    color = vec4(scaled, 0.0, 1.0) * brightness;\n"
    "    color.a = 1.0;\n"
    "}\n";

// Passes each triangle through unchanged but hands uv on as uvOut, so a fragment shader linked
// after it has to read uvOut.
const char* const kGeometry = R"(#version 410 core
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;
in vec2 uv[];
out vec2 uvOut;
void main() {
    for (int i = 0; i < 3; ++i) {
        uvOut = uv[i];
        gl_Position = gl_in[i].gl_Position;
        EmitVertex();
    }
    EndPrimitive();
}
)";

// Fails in the compiler, not in the linker, because the called function has no declaration at all.
const char* const kBrokenGeometry = R"(#version 410 core
layout(triangles) in;
layout(triangle_strip, max_vertices = 3) out;
void main() {
    undeclared_call();
}
)";

// A fragment stage split over two shaders: the extra one defines what the main one calls.
const char* const kFragmentLibrary = R"(#version 410 core
vec4 Shade(vec2 uv) {
    return vec4(uv, 1.0, 1.0);
}
)";
// The prototype alone is enough to compile; linking succeeds only when another attached shader
// defines Shade.
const char* const kFragmentUsingLibrary = R"(#version 410 core
vec4 Shade(vec2 uv);
in vec2 uv;
out vec4 color;
void main() {
    color = Shade(uv);
}
)";

// Every test has a fresh context, so LiveShaders and LivePrograms report only what that test made.
class ShaderCompileTest : public GLContextTest {};

TEST_F(ShaderCompileTest, LinkedProgramKeepsItsShadersOnlyWhileItLives) {
    GLuint program = qv::GLCompileProgram(kVertex, kFragment);
    ASSERT_NE(program, 0u);
    GLint linked = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    EXPECT_EQ(linked, GL_TRUE);
    GLint attached = 0;
    glGetProgramiv(program, GL_ATTACHED_SHADERS, &attached);
    // GLCompileProgram has already called glDeleteShader on both stages, but an attached shader is
    // only flagged. Deleting the program detaches them, and then they really go.
    EXPECT_EQ(attached, 2);

    qv::GLDeleteProgram(program);
    EXPECT_EQ(program, 0u);
    EXPECT_TRUE(LiveShaders().empty());
    EXPECT_TRUE(LivePrograms().empty());
}

TEST_F(ShaderCompileTest, CompileErrorLogsTheMessageAndTheNumberedSource) {
    CapturedProcessLog log;
    // The vertex stage compiles first and logs nothing, so the first message comes from the
    // fragment stage. The vertex shader must then be deleted by GLCompileProgram.
    GLuint program = qv::GLCompileProgram(kVertex, kBrokenFragment);
    EXPECT_EQ(program, 0u);

    std::vector<std::string> messages = log.Handler().Messages();
    // One compiler message, one heading and nine source lines make 11.
    ASSERT_EQ(messages.size(), 11u) << ::testing::PrintToString(messages);
    // rfind with position 0 can match only at the start, so this tests for a prefix.
    EXPECT_EQ(messages[0].rfind("Error compiling shader: ", 0), 0u) << messages[0];
    // Expects the position in the form 0:7(column), as Mesa writes it; a compiler with another
    // layout fails this check.
    EXPECT_NE(messages[0].find(":7("), std::string::npos) << "the compiler names line 7: " << messages[0];
    EXPECT_EQ(messages[1], "Shader source:");
    const char* const expectedLines[] = {
        "1:  #version 410 core",
        "2:  in vec2 uv;",
        "3:  out vec4 color;",
        "4:  uniform float gain;",
        "5:  void main() {",
        "6:      vec2 scaled = uv * gain;",
        "7:      color = vec4(scaled, 0.0, 1.0) * brightness;",
        "8:      color.a = 1.0;",
        "9:  }",
    };
    for (size_t i = 0; i < 9; ++i) {
        EXPECT_EQ(messages[2 + i], expectedLines[i]);
    }
    for (const auto& record : log.Handler().Records()) {
        EXPECT_EQ(record.level, kLogLevelError);
    }
    EXPECT_TRUE(LiveShaders().empty());
    EXPECT_TRUE(LivePrograms().empty());
}

// Each case stops GLCompileProgram at a different point, so a different set of objects has to be
// cleaned up: nothing yet, the vertex shader, two shaders and the program, or everything after a
// failed link.
TEST_F(ShaderCompileTest, FailuresLeaveNoObjectsBehind) {
    struct Case {
        const char* name;
        const char* vertex;
        const char* fragment;
        const char* geometry;
        const char* expectedFirstLog;
    };
    // The broken fragment source also serves as the vertex source, since its undeclared name is an
    // error in either stage.
    const Case cases[] = {
        {"vertex", kBrokenFragment, kFragment, nullptr, "Error compiling shader: "},
        {"fragment", kVertex, kBrokenFragment, nullptr, "Error compiling shader: "},
        {"geometry", kVertex, kFragment, kBrokenGeometry, "Error compiling shader: "},
        {"link: a called function is defined nowhere", kVertex, kFragmentUsingLibrary, nullptr,
         "Error linking program: "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new capture for each case, so messages[0] is the first message of this case and not of
        // an earlier one.
        CapturedProcessLog log;
        EXPECT_EQ(qv::GLCompileProgram(c.vertex, c.fragment, c.geometry), 0u);
        std::vector<std::string> messages = log.Handler().Messages();
        ASSERT_FALSE(messages.empty());
        EXPECT_EQ(messages[0].rfind(c.expectedFirstLog, 0), 0u) << messages[0];
        EXPECT_TRUE(LiveShaders().empty());
        EXPECT_TRUE(LivePrograms().empty());
    }
}

TEST_F(ShaderCompileTest, GeometryStageAndExtraShadersJoinTheProgram) {
    // Reads uvOut, the name under which kGeometry passes the coordinates on.
    const char* const fragmentAfterGeometry = R"(#version 410 core
in vec2 uvOut;
out vec4 color;
void main() {
    color = vec4(uvOut, 0.0, 1.0);
}
)";
    GLuint program = qv::GLCompileProgram(kVertex, fragmentAfterGeometry, kGeometry);
    ASSERT_NE(program, 0u);
    GLint attached = 0;
    glGetProgramiv(program, GL_ATTACHED_SHADERS, &attached);
    // Vertex, fragment and geometry shader.
    EXPECT_EQ(attached, 3);
    qv::GLDeleteProgram(program);

    GLuint library = qv::GLCompileShader(kFragmentLibrary, GL_FRAGMENT_SHADER);
    ASSERT_NE(library, 0u);
    // The same fragment source fails to link in the test above; here the library supplies the body
    // of Shade.
    program = qv::GLCompileProgram(kVertex, kFragmentUsingLibrary, nullptr, {library});
    ASSERT_NE(program, 0u);
    glGetProgramiv(program, GL_ATTACHED_SHADERS, &attached);
    // The library plus the vertex and fragment shaders; no geometry stage this time.
    EXPECT_EQ(attached, 3);
    qv::GLDeleteProgram(program);
    // The extra shader still belongs to the caller.
    EXPECT_EQ(LiveShaders(), std::vector<GLuint>{library});
    // Nothing is attached to the library any more, so it is deleted at once. The zeros are
    // skipped.
    qv::GLDeleteShaders(library, 0, 0);
    EXPECT_TRUE(LiveShaders().empty());
    EXPECT_TRUE(LivePrograms().empty());
}

// GL_TEXTURE_2D is not a shader type, so glCreateShader returns 0 and sets GL_INVALID_ENUM, which
// is 1280 in the message. GLCompileShader returns before it would list the source, hence a single
// message. Its glGetError call also clears the flag, without which the check in TearDown would
// fail.
TEST_F(ShaderCompileTest, ShaderOfAnInvalidTypeReportsTheGlError) {
    CapturedProcessLog log;
    EXPECT_EQ(qv::GLCompileShader(kFragment, GL_TEXTURE_2D), 0u);
    EXPECT_EQ(log.Handler().Messages(),
              std::vector<std::string>{"glCreateShader failed. glError: " + std::to_string(GL_INVALID_ENUM)});
}

}  // namespace
