// An encoder that does not compress: its host picture is handed back as the "encoded" bytes, so that tests see the
// planes the codec serializer wrote; and the factory that makes it, with failures on demand.
#pragma once

#include <memory>
#include <vector>

#include "codec/encoder/CodecFactory.h"

namespace codecsertest {

struct FakeEncoderScript {
    qv::codec::TextureFormat inputFormat = qv::codec::TextureFormat::I420;
    bool created = true;          // else the factory makes none
    bool encodes = true;          // else Encode fails
    bool lockGivesMemory = true;  // else the host picture has no memory
    // What happened.
    int encoded = 0;
    qv::codec::EncoderDescription description;
};

class FakeEncoder : public qv::codec::Encoder {
public:
    FakeEncoder(const qv::codec::EncoderDescription& description, std::shared_ptr<FakeEncoderScript> script);
    bool Init(std::shared_ptr<qv::codec::RenderDeviceContext>) override { return true; }
    qv::codec::ImageBuffer LockInputImageBuffer() override;
    qv::codec::TextureFormat GetInputFormat() override { return script_->inputFormat; }
    bool Encode(uint8_t** data, uint64_t* size, int32_t option) override;

private:
    std::shared_ptr<FakeEncoderScript> script_;
    std::vector<uint8_t> picture_;
    std::vector<uint8_t> output_;
    qv::codec::ImageBuffer input_;
};

class FakeCodecFactory : public qv::codec::CodecFactory {
public:
    explicit FakeCodecFactory(std::shared_ptr<FakeEncoderScript> script) : script_(std::move(script)) {}
    std::unique_ptr<qv::codec::Encoder> CreateEncoder(const qv::codec::EncoderDescription& description) override;
    std::unique_ptr<qv::codec::Decoder> CreateDecoder() override { return nullptr; }

private:
    std::shared_ptr<FakeEncoderScript> script_;
};

}  // namespace codecsertest
