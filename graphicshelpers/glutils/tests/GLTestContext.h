// Test helpers: a headless OpenGL context current for the life of a fixture, and an offscreen target.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include <gtest/gtest.h>

#include "graphicshelpers/glutils/EglContext.h"
#include "graphicshelpers/glutils/GLUtils.h"

namespace qvtest {

using Rgba = std::array<uint8_t, 4>;

// Each test gets a fresh headless context, so object names start over and leftovers are visible.
class GLContextTest : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;

    std::unique_ptr<qv::EglContext> context_;
};

// A colour texture attached to a framebuffer object, bound for drawing with a matching viewport.
class OffscreenTarget {
public:
    OffscreenTarget(int width, int height);
    ~OffscreenTarget();
    void Clear(float r, float g, float b, float a);
    Rgba Pixel(int x, int y) const;  // x, y from the bottom-left corner
    int Width() const { return width_; }
    int Height() const { return height_; }

private:
    int width_;
    int height_;
    GLuint texture_ = 0;
    GLuint framebuffer_ = 0;
};

// Reads one RGBA8 pixel of the framebuffer bound for reading.
Rgba ReadPixel(int x, int y);

// Every texel of level 0 of an RGBA8 texture, bottom row first.
std::vector<uint8_t> ReadTextureRgba(GLuint texture, int width, int height);

// Names below the limit that are live shaders or programs; names are handed out from 1 upwards, so in a
// fresh context this finds every object that was made.
std::vector<GLuint> LiveShaders(GLuint limit = 64);
std::vector<GLuint> LivePrograms(GLuint limit = 64);

}  // namespace qvtest

std::ostream& operator<<(std::ostream& out, const qvtest::Rgba& pixel);
