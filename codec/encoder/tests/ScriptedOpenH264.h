// An openh264 instance whose answers the test sets and whose calls it records, so that the encoder's handling of
// failures, skipped pictures and sample times can be shown without depending on what openh264 does with a picture.
#pragma once

#include <memory>
#include <vector>

#include "codec/encoder/EncoderH264.h"

namespace qvtest {

struct OpenH264Script {
    // Answers.
    int makeResult = 0;
    bool makeNothing = false;
    int initializeResult = 0;
    int dataFormatResult = 0;
    std::vector<int> encodeResults;                              // per call; 0 once they run out
    std::vector<EVideoFrameType> frameTypes;                     // per call; IDR once they run out
    std::vector<unsigned char> payload{0, 0, 0, 1, 0x65, 0x88};  // the one NAL of each picture
    // Records.
    SEncParamExt params{};
    int initialized = 0;
    int uninitialized = 0;
    int destroyed = 0;
    int forcedIntra = 0;
    std::vector<long long> timeStamps;
};

class ScriptedOpenH264 final : public ISVCEncoder {
public:
    explicit ScriptedOpenH264(std::shared_ptr<OpenH264Script> script) : script_(std::move(script)) {}
    ~ScriptedOpenH264() override { ++script_->destroyed; }

    int Initialize(const SEncParamBase*) override { return cmUnsupportedData; }
    int InitializeExt(const SEncParamExt* params) override {
        script_->params = *params;
        ++script_->initialized;
        return script_->initializeResult;
    }
    int GetDefaultParams(SEncParamExt* params) override {
        *params = SEncParamExt{};
        return 0;
    }
    int Uninitialize() override {
        ++script_->uninitialized;
        return 0;
    }
    int EncodeFrame(const SSourcePicture* picture, SFrameBSInfo* info) override {
        const size_t call = script_->timeStamps.size();
        script_->timeStamps.push_back(picture->uiTimeStamp);
        const int result = call < script_->encodeResults.size() ? script_->encodeResults[call] : 0;
        if (result != 0) {
            return result;
        }
        info->eFrameType = call < script_->frameTypes.size() ? script_->frameTypes[call] : videoFrameTypeIDR;
        if (info->eFrameType == videoFrameTypeSkip) {
            info->iLayerNum = 0;
            return 0;
        }
        nalLength_ = static_cast<int>(script_->payload.size());
        info->iLayerNum = 1;
        info->sLayerInfo[0].iNalCount = 1;
        info->sLayerInfo[0].pNalLengthInByte = &nalLength_;
        info->sLayerInfo[0].pBsBuf = script_->payload.data();
        return 0;
    }
    int EncodeParameterSets(SFrameBSInfo*) override { return cmUnsupportedData; }
    int ForceIntraFrame(bool, int) override {
        ++script_->forcedIntra;
        return 0;
    }
    int SetOption(ENCODER_OPTION option, void*) override {
        return option == ENCODER_OPTION_DATAFORMAT ? script_->dataFormatResult : 0;
    }
    int GetOption(ENCODER_OPTION, void*) override { return cmUnsupportedData; }

private:
    std::shared_ptr<OpenH264Script> script_;
    int nalLength_ = 0;
};

// The maker the encoder is given: the script's instance (or none, or a failure).
inline qv::codec::OpenH264InstanceMaker ScriptedMaker(std::shared_ptr<OpenH264Script> script) {
    return [script](qv::codec::OpenH264Instance& instance) {
        if (!script->makeNothing) {
            instance =
                qv::codec::OpenH264Instance(new ScriptedOpenH264(script), [](ISVCEncoder* made) { delete made; });
        }
        return script->makeResult;
    };
}

}  // namespace qvtest
