/*
 * Stands in for an encoder by copying bytes: the constructor records the description and lays out
 * a host picture, the caller locks it and writes the planes, and Encode hands out a copy. The
 * shared script switches failures on and counts the encodes that succeed.
 */
#include "resourcesharingservice/codecserializer/tests/FakeEncoder.h"

namespace codecsertest {

FakeEncoder::FakeEncoder(const qv::codec::EncoderDescription& description, std::shared_ptr<FakeEncoderScript> script)
    : script_(std::move(script)) {
    script_->description = description;
    qv::codec::InitImageBufferWithHostMemory(input_, static_cast<uint32_t>(description.width),
                                             static_cast<uint32_t>(description.height), script_->inputFormat, nullptr);
    // 0x5A is 90, none of the 0, 128 and 255 that the tests expect, so a plane left unwritten
    // shows.
    picture_.assign(input_.size, 0x5A);
}

qv::codec::ImageBuffer FakeEncoder::LockInputImageBuffer() {
    input_.data = script_->lockGivesMemory ? picture_.data() : nullptr;
    return input_;
}

bool FakeEncoder::Encode(uint8_t** data, uint64_t* size, int32_t /*option*/) {
    *data = nullptr;
    *size = 0;
    if (!script_->encodes) {
        return false;
    }
    ++script_->encoded;
    output_ = picture_;
    *data = output_.data();
    *size = output_.size();
    return true;
}

std::unique_ptr<qv::codec::Encoder> FakeCodecFactory::CreateEncoder(const qv::codec::EncoderDescription& description) {
    if (!script_->created) {
        return nullptr;
    }
    return std::make_unique<FakeEncoder>(description, script_);
}

}  // namespace codecsertest
