/*
 * Creates initialised H.264 encoders and keeps a process-wide count of live factories, raised in
 * the constructor and lowered in the destructor under one mutex. The count has no influence on
 * encoder creation.
 */
#include "codec/encoder/CodecFactoryLinux.h"

#include <mutex>

#include "codec/encoder/EncoderH264.h"
#include "logging/Logger.h"

namespace qv::codec {

namespace {

std::mutex liveMutex;
int liveFactories = 0;

}  // namespace

std::unique_ptr<CodecFactory> CodecFactory::Create() {
    return std::make_unique<CodecFactoryLinux>();
}

CodecFactoryLinux::CodecFactoryLinux() {
    std::lock_guard lock(liveMutex);
    ++liveFactories;
}

CodecFactoryLinux::~CodecFactoryLinux() {
    std::lock_guard lock(liveMutex);
    --liveFactories;
}

int CodecFactoryLinux::LiveCount() {
    std::lock_guard lock(liveMutex);
    return liveFactories;
}

std::unique_ptr<Encoder> CodecFactoryLinux::CreateEncoder(const EncoderDescription& description) {
    auto encoder = std::make_unique<EncoderH264>(description.width, description.height);
    // On failure the unique_ptr destroys the partly set up encoder, whose destructor uninitialises
    // openh264 only if InitializeExt had succeeded.
    if (!encoder->Init(description.context)) {
        return nullptr;
    }
    return encoder;
}

std::unique_ptr<Decoder> CodecFactoryLinux::CreateDecoder() {
    QV_LOG_ERROR("No implementation for Windows");
    return nullptr;
}

}  // namespace qv::codec
