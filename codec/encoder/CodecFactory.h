// The platform's codec factory, from which the codec serializer obtains its video encoder.
#pragma once

#include <memory>

#include "codec/encoder/Encoder.h"

namespace qv::codec {

// An encoder holds no reference to its factory: the factory must outlive the encoders it made.
class CodecFactory {
public:
    virtual ~CodecFactory() = default;
    // An initialised encoder, or empty when it cannot be made or initialised.
    virtual std::unique_ptr<Encoder> CreateEncoder(const EncoderDescription& description) = 0;
    // Decoding is not implemented: always empty.
    virtual std::unique_ptr<Decoder> CreateDecoder() = 0;

    // The factory of this platform.
    static std::unique_ptr<CodecFactory> Create();
};

}  // namespace qv::codec
