// The codec factory of this platform: it builds the H.264 encoder on openh264, which needs no library-wide start,
// and counts the factories alive in the process.
#pragma once

#include "codec/encoder/CodecFactory.h"

namespace qv::codec {

class CodecFactoryLinux final : public CodecFactory {
public:
    CodecFactoryLinux();
    ~CodecFactoryLinux() override;
    CodecFactoryLinux(const CodecFactoryLinux&) = delete;
    CodecFactoryLinux& operator=(const CodecFactoryLinux&) = delete;

    // Builds the H.264 encoder of the description's size and initialises it with the description's context; empty
    // when that fails.
    std::unique_ptr<Encoder> CreateEncoder(const EncoderDescription& description) override;
    // Logs "No implementation for Windows" and returns empty.
    std::unique_ptr<Decoder> CreateDecoder() override;

    // Factories alive in the process, counted under a process-wide mutex.
    static int LiveCount();
};

}  // namespace qv::codec
