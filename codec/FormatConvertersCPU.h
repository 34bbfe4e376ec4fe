// The converters between packed RGBA and I420 in host memory, with the integer ITU-R BT.601 limited-range
// arithmetic (luma 16 to 235, chroma 16 to 240) and no sRGB step. The GPU converters use BT.709 with sRGB steps
// instead; the two paths differ on purpose.
//
// Both take the picture size from the source and write into the target's data by the target's pitches, so the
// target must already be described as a host picture of the output format (InitImageBufferWithHostMemory) over at
// least its size in bytes; afterwards the target is described anew as the output. Neither checks its inputs.
#pragma once

#include "codec/FormatConverter.h"

namespace qv::codec {

// Y = (66 R + 129 G + 25 B + 4224) >> 8 for every pixel; U and V from the mean of each 2 x 2 block. A trailing odd
// row or column gets no chroma, and a trailing odd row no luma either.
class FormatConverterRGBAToI420CPU : public FormatConverter {
public:
    bool Convert(const ImageBuffer& source, ImageBuffer& target) override;
};

// Each chroma sample serves a 2 x 2 block; alpha is 255. A trailing odd column is not written; a trailing odd row
// takes the last chroma row, and a picture one row high (no chroma rows at all) is not written.
class FormatConverterI420ToRGBACPU : public FormatConverter {
public:
    bool Convert(const ImageBuffer& source, ImageBuffer& target) override;
};

}  // namespace qv::codec
