// A converter between two picture formats (packed RGBA or depth and planar YUV), on the CPU or on a GPU context.
#pragma once

#include "codec/ImageBuffer.h"

namespace qv::codec {

class FormatConverter {
public:
    virtual ~FormatConverter() = default;
    // Frees what the converter holds before it is destroyed; callers call it first. No converter here holds
    // anything that needs it.
    virtual void Release() {}
    // Converts the source picture into the target; true when it was converted. GPU converters record or issue the
    // work on the calling thread's context and return without waiting for it.
    virtual bool Convert(const ImageBuffer& source, ImageBuffer& target) = 0;
};

}  // namespace qv::codec
