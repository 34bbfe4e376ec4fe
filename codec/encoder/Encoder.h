// The video encoder the codec serializer feeds: it hands out the picture to write the next frame into, names the
// planar layout it takes, and encodes that picture.
#pragma once

#include <cstdint>
#include <memory>

#include "codec/ImageBuffer.h"

namespace qv::codec {

using graphics::DriverInterface::RenderDeviceContext;

// What an encoder is made for.
struct EncoderDescription {
    // The context whose surfaces the format converters render into.
    std::shared_ptr<RenderDeviceContext> context;
    int32_t reserved = 0;  // 0; no factory reads it
    int32_t width = 0;     // picture size in pixels
    int32_t height = 0;
};

// Calling order: Init once; then per frame LockInputImageBuffer, write the picture into the image it returns (with a
// format converter or a copy into its host memory), Encode.
class Encoder {
public:
    virtual ~Encoder() = default;
    virtual bool Init(std::shared_ptr<RenderDeviceContext> context) = 0;
    // The picture into which the next frame must be written.
    virtual ImageBuffer LockInputImageBuffer() = 0;
    // I420 or NV12: the planar layout the encoder takes.
    virtual TextureFormat GetInputFormat() = 0;
    // Encodes the picture written since the last lock. The bytes stay valid until the next Encode or the encoder's
    // destruction. The serializer passes 0 as option.
    virtual bool Encode(uint8_t** data, uint64_t* size, int32_t option) = 0;
};

// No decoder exists; the type only gives the factory's decoder operation its result.
class Decoder {
public:
    virtual ~Decoder() = default;
};

}  // namespace qv::codec
