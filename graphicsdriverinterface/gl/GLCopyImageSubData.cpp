/*
 * Copies texture regions on the GPU by one of three routes. GLCopyImageSubData checks the current
 * context on each call and either hands its arguments to the driver or blits layer by layer
 * through two temporary framebuffers. GLCopyColourExchangingRedAndBlue goes through a pixel buffer
 * instead, because the exchange comes from reading and writing with different channel orders. In
 * both fallback routes, scope objects declared ahead of the temporaries restore the caller's state
 * after the temporaries are gone.
 */
#include "graphicsdriverinterface/gl/GLCopyImageSubData.h"

#include "graphicsdriverinterface/gl/GLStateScopes.h"
#include "logging/Logger.h"

namespace qv::graphics {

namespace {

// Framebuffers of the blit path, made for one copy in the current context and deleted after it: framebuffers are
// not shared between contexts, and names kept per context would outlive a context destroyed behind this layer's
// back (the window's) and be taken for another's that EGL gives the same handle.
class BlitFramebuffers {
public:
    BlitFramebuffers() { glGenFramebuffers(2, names_); }
    // Deleting a bound framebuffer resets its binding to 0, so the scope that restores the
    // caller's bindings has to outlive this object.
    ~BlitFramebuffers() { glDeleteFramebuffers(2, names_); }
    // A copy would delete the same two names a second time.
    BlitFramebuffers(const BlitFramebuffers&) = delete;
    BlitFramebuffers& operator=(const BlitFramebuffers&) = delete;
    GLuint Read() const { return names_[0]; }
    GLuint Draw() const { return names_[1]; }

private:
    GLuint names_[2] = {};
};

bool IsRectangle(GLenum target) {
    return target == GL_TEXTURE_RECTANGLE;
}

// Attaches one layer of the texture to the bound framebuffer.
bool Attach(GLenum framebuffer, GLenum attachment, GLenum target, GLuint name, GLint level, GLint layer) {
    // The layer is ignored for these targets: a 2D texture has just one, and Blit reaches the
    // layers of a rectangle texture by shifting y instead.
    if (target == GL_TEXTURE_2D || target == GL_TEXTURE_RECTANGLE) {
        glFramebufferTexture2D(framebuffer, attachment, target, name, level);
        return true;
    }
    if (target == GL_TEXTURE_2D_ARRAY) {
        glFramebufferTextureLayer(framebuffer, attachment, name, level, layer);
        return true;
    }
    // Other targets, such as cube maps, attach nothing; the caller must stop on false.
    QV_LOG_ERROR("Unexpected target %d", static_cast<int>(target));
    return false;
}

// The framebuffer bindings and the sRGB switch of the caller, restored when the copy ends however it ends.
class BlitStateScope {
public:
    BlitStateScope() : srgb_(glIsEnabled(GL_FRAMEBUFFER_SRGB)) {}
    ~BlitStateScope() {
        if (srgb_) {
            glEnable(GL_FRAMEBUFFER_SRGB);
        } else {
            glDisable(GL_FRAMEBUFFER_SRGB);
        }
    }
    BlitStateScope(const BlitStateScope&) = delete;
    BlitStateScope& operator=(const BlitStateScope&) = delete;

private:
    // Being a member, it is destroyed after the destructor body above has run, so the sRGB switch
    // is put back first and the bindings second.
    DriverInterface::GLFramebufferBindingScope bindings_;
    GLboolean srgb_;
};

// Every layer of the range, one blit each.
void Blit(GLuint sourceName, GLenum sourceTarget, GLint sourceLevel, GLint sourceX, GLint sourceY, GLint sourceZ,
          GLuint destinationName, GLenum destinationTarget, GLint destinationLevel, GLint destinationX,
          GLint destinationY, GLint destinationZ, GLsizei width, GLsizei height, GLsizei depth, bool depthAttachment,
          bool srgb) {
    // Declared before the framebuffers and so destroyed after them; in the opposite order,
    // deleting them could undo the restored bindings.
    BlitStateScope restore;
    BlitFramebuffers framebuffers;
    const GLenum attachment = depthAttachment ? GL_DEPTH_ATTACHMENT : GL_COLOR_ATTACHMENT0;
    // The switch is set either way because the caller may have left it in either state, and writes
    // to an sRGB texture are encoded only while it is on.
    if (srgb) {
        glEnable(GL_FRAMEBUFFER_SRGB);
    } else {
        glDisable(GL_FRAMEBUFFER_SRGB);
    }
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffers.Read());
    glBindFramebuffer(GL_DRAW_FRAMEBUFFER, framebuffers.Draw());
    // The read and draw buffer choices belong to the bound framebuffers, so these calls must
    // follow the binds or they would alter the caller's.
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    glDrawBuffer(GL_COLOR_ATTACHMENT0);
    // A depth of 0 or less still copies one layer. With depth 3, sourceZ 2 and destinationZ 0, the
    // pairs are 2 to 0, 3 to 1 and 4 to 2.
    for (GLsizei i = 0; i < (depth > 1 ? depth : 1); ++i) {
        const GLint sourceLayer = sourceZ + i;
        const GLint destinationLayer = destinationZ + i;
        // The targets are the same on every turn, so an unsupported one ends the loop on the
        // first, before anything is copied.
        if (!Attach(GL_READ_FRAMEBUFFER, attachment, sourceTarget, sourceName, sourceLevel, sourceLayer) ||
            !Attach(GL_DRAW_FRAMEBUFFER, attachment, destinationTarget, destinationName, destinationLevel,
                    destinationLayer)) {
            break;
        }
        const GLenum readStatus = glCheckFramebufferStatus(GL_READ_FRAMEBUFFER);
        if (readStatus != GL_FRAMEBUFFER_COMPLETE) {
            QV_LOG_ERROR("Incomplete read %d", static_cast<int>(readStatus));
        }
        const GLenum drawStatus = glCheckFramebufferStatus(GL_DRAW_FRAMEBUFFER);
        if (drawStatus != GL_FRAMEBUFFER_COMPLETE) {
            QV_LOG_ERROR("Incomplete write %d", static_cast<int>(drawStatus));
        }
        // A rectangle texture holds its layers one above the other.
        const GLint readY = IsRectangle(sourceTarget) ? sourceY + sourceLayer * height : sourceY;
        // With destinationY 0 and height 256, layer 2 starts at row 512. The step is the height of
        // the copied region, which matches the stacking when the region spans a whole layer.
        const GLint writeY = IsRectangle(destinationTarget) ? destinationY + destinationLayer * height : destinationY;
        // The call takes opposite corners, not sizes. Both rectangles are equally large, so
        // nothing is scaled, and OpenGL accepts no filter but GL_NEAREST for depth.
        glBlitFramebuffer(sourceX, readY, sourceX + width, readY + height, destinationX, writeY, destinationX + width,
                          writeY + height, depthAttachment ? GL_DEPTH_BUFFER_BIT : GL_COLOR_BUFFER_BIT, GL_NEAREST);
    }
}

}  // namespace

void GLCopyImageSubData(GLuint sourceName, GLenum sourceTarget, GLint sourceLevel, GLint sourceX, GLint sourceY,
                        GLint sourceZ, GLuint destinationName, GLenum destinationTarget, GLint destinationLevel,
                        GLint destinationX, GLint destinationY, GLint destinationZ, GLsizei width, GLsizei height,
                        GLsizei depth, bool depthAttachment, bool srgb) {
    if (GLCopyModeOfCurrentContext() == GLCopyMode::CopyImage) {
        // The two flags play no part here: this call copies raw texels, with neither attachments
        // nor sRGB conversion.
        glCopyImageSubData(sourceName, sourceTarget, sourceLevel, sourceX, sourceY, sourceZ, destinationName,
                           destinationTarget, destinationLevel, destinationX, destinationY, destinationZ, width, height,
                           depth);
        return;
    }
    Blit(sourceName, sourceTarget, sourceLevel, sourceX, sourceY, sourceZ, destinationName, destinationTarget,
         destinationLevel, destinationX, destinationY, destinationZ, width, height, depth, depthAttachment, srgb);
}

bool GLCopyColourExchangingRedAndBlue(GLuint sourceName, GLenum sourceTarget, GLint sourceX, GLint sourceY,
                                      GLint sourceZ, GLuint destinationName, GLenum destinationTarget,
                                      GLint destinationX, GLint destinationY, GLint destinationZ, GLsizei width,
                                      GLsizei height, GLsizei depth) {
    // An empty region counts as copied and returns before any OpenGL object is made.
    if (width <= 0 || height <= 0) {
        return true;
    }
    DriverInterface::GLFramebufferBindingScope restoreFramebuffers;
    DriverInterface::GLPixelTransferScope pack(DriverInterface::GLPixelTransferScope::Direction::Pack);
    DriverInterface::GLPixelTransferScope unpack(DriverInterface::GLPixelTransferScope::Direction::Unpack);
    BlitFramebuffers framebuffers;
    GLuint buffer = 0;
    glGenBuffers(1, &buffer);
    glBindBuffer(GL_PIXEL_PACK_BUFFER, buffer);
    // Room for one layer at four bytes a texel, reused for each layer. Widening the width first
    // keeps the product out of 32-bit arithmetic: 32768 x 32768 x 4 is 2^32, too large for an int.
    glBufferData(GL_PIXEL_PACK_BUFFER, static_cast<GLsizeiptr>(width) * height * 4, nullptr, GL_STREAM_COPY);
    // The same buffer is bound for packing and unpacking, so what glReadPixels stores is what the
    // upload takes, without a trip through client memory.
    glBindBuffer(GL_PIXEL_UNPACK_BUFFER, buffer);
    glBindFramebuffer(GL_READ_FRAMEBUFFER, framebuffers.Read());
    glReadBuffer(GL_COLOR_ATTACHMENT0);
    GLint previousTexture = 0;
    // The loop binds the destination on the active texture unit, so the texture found there is
    // remembered and bound again at the end.
    glGetIntegerv(destinationTarget == GL_TEXTURE_2D_ARRAY ? GL_TEXTURE_BINDING_2D_ARRAY : GL_TEXTURE_BINDING_2D,
                  &previousTexture);
    bool copied = true;
    for (GLsizei i = 0; i < (depth > 1 ? depth : 1) && copied; ++i) {
        // Completeness is checked before reading, because a refused read would leave the buffer's
        // earlier contents to be uploaded as this layer. Source and destination are both accessed
        // at mip level 0.
        copied = Attach(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, sourceTarget, sourceName, 0, sourceZ + i) &&
                 glCheckFramebufferStatus(GL_READ_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
        if (!copied) {
            QV_LOG_ERROR("Unable to read layer %d of texture %u for a copy", static_cast<int>(sourceZ + i),
                         static_cast<unsigned>(sourceName));
            break;
        }
        // Read as RGBA and written as BGRA: red and blue change places whichever side stores them swapped.
        glReadPixels(sourceX, sourceY, width, height, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
        glBindTexture(destinationTarget, destinationName);
        if (destinationTarget == GL_TEXTURE_2D_ARRAY) {
            glTexSubImage3D(destinationTarget, 0, destinationX, destinationY, destinationZ + i, width, height, 1,
                            GL_BGRA, GL_UNSIGNED_BYTE, nullptr);
        } else {
            glTexSubImage2D(destinationTarget, 0, destinationX, destinationY, width, height, GL_BGRA, GL_UNSIGNED_BYTE,
                            nullptr);
        }
    }
    glBindTexture(destinationTarget, static_cast<GLuint>(previousTexture));
    glFramebufferTexture(GL_READ_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, 0, 0);
    // Deleting the buffer also unbinds it from both targets, and the driver keeps its storage
    // until the queued uploads have used it.
    glDeleteBuffers(1, &buffer);
    return copied;
}

GLCopyMode GLCopyModeOfCurrentContext() {
    GLint major = 0;
    GLint minor = 0;
    glGetIntegerv(GL_MAJOR_VERSION, &major);
    glGetIntegerv(GL_MINOR_VERSION, &minor);
    // Both conditions must hold: 4.3 and 5.0 qualify if the function was loaded, while 4.2 blits
    // even if it was. A failed version query leaves 0.0 and also selects the blit.
    const bool copyImage = (major > 4 || (major == 4 && minor >= 3)) && glad_glCopyImageSubData != nullptr;
    return copyImage ? GLCopyMode::CopyImage : GLCopyMode::Blit;
}

}  // namespace qv::graphics
