// The OpenGL format converters: RGBA and depth surfaces to I420 or NV12 for the encoder, and I420 or NV12 back to
// RGBA. Each draws with the OpenGL context current on the calling thread into the target's plane textures, one pass
// per target plane, and returns without waiting: the caller synchronises before it reads the planes. Both pictures
// are device pictures whose planes are OpenGL 2D textures of that context; the target's fields are not changed. A
// target plane that stores red and blue swapped (BGRA8 over Vulkan memory) is refused: a draw would exchange them.
#pragma once

#include "codec/FormatConverter.h"
#include "codec/gl/FormatConverterGPU.h"

namespace qv::codec {

// Y, U, V planes (R8) to an RGBA or sRGB RGBA plane 0.
class FormatConverterI420ToRGBAGPU : public FormatConverterGPU, public FormatConverter {
public:
    bool Convert(const ImageBuffer& source, ImageBuffer& target) override;
};

// Y (R8) and UV (RG8) planes to an RGBA or sRGB RGBA plane 0.
class FormatConverterNV12ToRGBAGPU : public FormatConverterGPU, public FormatConverter {
public:
    bool Convert(const ImageBuffer& source, ImageBuffer& target) override;
};

// An RGBA or sRGB RGBA plane 0 to Y, U and V planes (R8); the chroma planes at their own (halved) size.
class FormatConverterRGBAToI420GPU : public FormatConverterGPU, public FormatConverter {
public:
    bool Convert(const ImageBuffer& source, ImageBuffer& target) override;
};

// An RGBA or sRGB RGBA plane 0 to a Y plane (R8) and a UV plane (RG8, U in red, V in green).
class FormatConverterRGBAToNV12GPU : public FormatConverterGPU, public FormatConverter {
public:
    bool Convert(const ImageBuffer& source, ImageBuffer& target) override;
};

// A depth plane 0 (packed into three bytes) to Y, U and V planes (R8).
class FormatConverterDEPTHToI420GPU : public FormatConverterGPU, public FormatConverter {
public:
    bool Convert(const ImageBuffer& source, ImageBuffer& target) override;
};

// A depth plane 0 (packed into three bytes) to a Y plane (R8) and a UV plane (RG8).
class FormatConverterDEPTHToNV12GPU : public FormatConverterGPU, public FormatConverter {
public:
    bool Convert(const ImageBuffer& source, ImageBuffer& target) override;
};

}  // namespace qv::codec
