/*
 * Wraps the OpenGL calls that build shaders, programs and 2D textures, so that a failure comes
 * back as a 0 name or false. GLCompileProgram sends each stage through GLCompileShader, links the
 * result and gives up its own claim on the shaders; the info-log helpers turn the driver's
 * messages into strings for the log. Functions that bind a texture use GL_TEXTURE_2D on the active
 * unit and leave 0 there, so a caller must bind its own texture again afterwards.
 */
#include "graphicshelpers/glutils/GLUtils.h"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>

#include "logging/Logger.h"
#include "shared/utils/StringUtils.h"

namespace qv {

namespace {

std::mutex g_loadMutex;
// Goes from false to true once, after a successful load, and is not cleared again.
std::atomic<bool> g_functionsLoaded{false};

std::string ShaderInfoLog(GLuint shader) {
    GLint length = 0;
    glGetShaderiv(shader, GL_INFO_LOG_LENGTH, &length);
    if (length <= 0) {
        return {};
    }
    std::string log(static_cast<size_t>(length), '\0');
    GLsizei written = 0;
    glGetShaderInfoLog(shader, length, &written, log.data());
    // GL_INFO_LOG_LENGTH counts the terminating null but written does not: a message of 20
    // characters reports 21, and this cuts the string back to 20.
    log.resize(static_cast<size_t>(written > 0 ? written : 0));
    return log;
}

std::string ProgramInfoLog(GLuint program) {
    GLint length = 0;
    glGetProgramiv(program, GL_INFO_LOG_LENGTH, &length);
    if (length <= 0) {
        return {};
    }
    std::string log(static_cast<size_t>(length), '\0');
    GLsizei written = 0;
    glGetProgramInfoLog(program, length, &written, log.data());
    log.resize(static_cast<size_t>(written > 0 ? written : 0));
    return log;
}

}  // namespace

bool GLLoadFunctions(GLADloadfunc lookup) {
    // The acquire pairs with the release store below: a thread that sees true also sees the
    // function pointers that gladLoadGL wrote.
    if (g_functionsLoaded.load(std::memory_order_acquire)) {
        return true;
    }
    std::lock_guard<std::mutex> lock(g_loadMutex);
    // Another thread may have finished loading while this one waited for the lock. The mutex
    // already orders the two, so a relaxed read is enough.
    if (g_functionsLoaded.load(std::memory_order_relaxed)) {
        return true;
    }
    if (lookup == nullptr || gladLoadGL(lookup) == 0) {
        return false;
    }
    g_functionsLoaded.store(true, std::memory_order_release);
    return true;
}

GLuint GLCompileShader(const char* source, GLenum type) {
    if (source == nullptr) {
        // A null source is compiled as empty text, so glShaderSource and SplitLines get a valid
        // string.
        source = "";
    }
    GLuint shader = glCreateShader(type);
    if (shader == 0) {
        // glGetError also clears the error flag, so the caller does not find this error again.
        QV_LOG_ERROR("glCreateShader failed. glError: %d", static_cast<int>(glGetError()));
        return 0;
    }
    glShaderSource(shader, 1, &source, nullptr);
    glCompileShader(shader);
    GLint compiled = GL_FALSE;
    glGetShaderiv(shader, GL_COMPILE_STATUS, &compiled);
    if (compiled == GL_TRUE) {
        return shader;
    }

    QV_LOG_ERROR("Error compiling shader: %s", ShaderInfoLog(shader).c_str());
    QV_LOG_ERROR("Shader source:");
    int lineNumber = 1;
    for (const std::string& line : SplitLines(source, false)) {
        QV_LOG_ERROR("%d:  %s", lineNumber++, line.c_str());
    }
    glDeleteShader(shader);
    return 0;
}

GLuint GLCompileProgram(const char* vertexSource, const char* fragmentSource, const char* geometrySource,
                        const std::vector<GLuint>& extraShaders) {
    // From here on, each early return first deletes the objects made so far, because their names
    // are known only to this function.
    GLuint vs = GLCompileShader(vertexSource, GL_VERTEX_SHADER);
    if (vs == 0) {
        return 0;
    }
    GLuint fs = GLCompileShader(fragmentSource, GL_FRAGMENT_SHADER);
    if (fs == 0) {
        glDeleteShader(vs);
        return 0;
    }
    GLuint program = glCreateProgram();
    if (program == 0) {
        GLDeleteShaders(vs, fs, 0);
        return 0;
    }
    GLuint gs = 0;
    // Null leaves the stage out; an empty string would still be compiled as a geometry shader.
    if (geometrySource != nullptr) {
        gs = GLCompileShader(geometrySource, GL_GEOMETRY_SHADER);
        if (gs == 0) {
            GLDeleteShaders(vs, fs, 0);
            GLDeleteProgram(program);
            return 0;
        }
    }

    for (GLuint extra : extraShaders) {
        glAttachShader(program, extra);
    }
    if (gs != 0) {
        glAttachShader(program, gs);
    }
    glAttachShader(program, vs);
    glAttachShader(program, fs);
    glLinkProgram(program);

    GLint linked = GL_FALSE;
    glGetProgramiv(program, GL_LINK_STATUS, &linked);
    if (linked == GL_TRUE) {
        // Still attached, so they live as long as the program does.
        GLDeleteShaders(vs, fs, gs);
        return program;
    }
    // The log belongs to the program object, so it is read before the program is deleted.
    QV_LOG_ERROR("Error linking program: %s", ProgramInfoLog(program).c_str());
    GLDeleteProgram(program);
    GLDeleteShaders(vs, fs, gs);
    return 0;
}

bool GLCreateSrgbStorageWithRgbaView(GLsizei width, GLsizei height, GLuint& view, GLuint& storage) {
    // Sizes are checked before the casts to size_t, where -1 would become a huge allocation. On
    // false, view and storage keep their old values.
    if ((!GLAD_GL_VERSION_4_3 && !GLAD_GL_ARB_texture_view) || width < 0 || height < 0) {
        return false;
    }
    GLuint names[2] = {0, 0};
    glGenTextures(2, names);
    glBindTexture(GL_TEXTURE_2D, names[0]);
    // glTextureView accepts only immutable storage, which glTexStorage2D makes and glTexImage2D
    // does not.
    glTexStorage2D(GL_TEXTURE_2D, 1, GL_SRGB8_ALPHA8, width, height);
    const std::vector<uint8_t> zeros(static_cast<size_t>(width) * static_cast<size_t>(height) * 4, 0);
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, width, height, GL_RGBA, GL_UNSIGNED_BYTE, zeros.data());
    GLSetTextureSampling(GL_TEXTURE_2D, GL_NEAREST);
    // names[1] must not have been bound before this call, which gives it its target. The view
    // covers level 0 and layer 0, one of each; both formats have 32 bits per texel, so the bytes
    // are reinterpreted and not converted.
    glTextureView(names[1], GL_TEXTURE_2D, names[0], GL_RGBA8, 0, 1, 0, 1);
    glBindTexture(GL_TEXTURE_2D, names[1]);
    // Filter and wrap settings belong to each texture object, so the view needs its own.
    GLSetTextureSampling(GL_TEXTURE_2D, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, 0);
    storage = names[0];
    view = names[1];
    return true;
}

GLuint GLCreateTexture(GLint internalFormat, GLenum format, GLenum type, GLsizei width, GLsizei height,
                       const void* data) {
    if (width < 0 || height < 0) {
        QV_LOG_ERROR("Invalid texture size %d x %d", static_cast<int>(width), static_cast<int>(height));
        return 0;
    }
    GLuint texture = 0;
    glGenTextures(1, &texture);
    glBindTexture(GL_TEXTURE_2D, texture);

    // Zeros for up to four 32-bit components per texel, whatever the format.
    std::vector<uint8_t> zeros;
    if (data == nullptr) {
        // 16 bytes are four components of four bytes, the largest texel: 2 x 2 texels get 64 zero
        // bytes, and smaller formats read only part of them. A zero width or height gives an empty
        // vector, from which nothing is read.
        zeros.assign(static_cast<size_t>(width) * static_cast<size_t>(height) * 16u, 0);
        data = zeros.data();
    }
    glTexImage2D(GL_TEXTURE_2D, 0, internalFormat, width, height, 0, format, type, data);
    // Only level 0 exists. The default minifying filter uses mipmaps, and with it the texture
    // would be incomplete when sampled.
    GLSetTextureSampling(GL_TEXTURE_2D, GL_NEAREST);
    glBindTexture(GL_TEXTURE_2D, 0);
    return texture;
}

void GLSetTextureSampling(GLenum target, GLint filter) {
    glTexParameteri(target, GL_TEXTURE_MIN_FILTER, filter);
    glTexParameteri(target, GL_TEXTURE_MAG_FILTER, filter);
    glTexParameteri(target, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(target, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
}

void GLGetTextureSize(GLuint texture, GLint& width, GLint& height) {
    glBindTexture(GL_TEXTURE_2D, texture);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_WIDTH, &width);
    glGetTexLevelParameteriv(GL_TEXTURE_2D, 0, GL_TEXTURE_HEIGHT, &height);
    glBindTexture(GL_TEXTURE_2D, 0);
}

void GLDeleteShaders(GLuint shader0, GLuint shader1, GLuint shader2) {
    for (GLuint shader : {shader0, shader1, shader2}) {
        if (shader != 0) {
            glDeleteShader(shader);
        }
    }
}

void GLDeleteProgram(GLuint& program) {
    if (program != 0) {
        glDeleteProgram(program);
        program = 0;
    }
}

}  // namespace qv
