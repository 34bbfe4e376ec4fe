#include "codec/encoder/EncoderH264.h"

#include <algorithm>
#include <new>
#include <string>
#include <thread>

#include "logging/Logger.h"

namespace qv::codec {

namespace {

// openh264 reports through this: its errors are warnings here (ours follow with the step that failed), its
// warnings (a picture larger than its level expects, say) verbose.
void LogOpenH264(void* /*context*/, int level, const char* text) {
    std::string message = text ? text : "";
    while (!message.empty() && (message.back() == '\n' || message.back() == '\r')) {
        message.pop_back();
    }
    if (level <= WELS_LOG_ERROR) {
        QV_LOG_WARNING("openh264: %s", message.c_str());
    } else {
        QV_LOG_VERBOSE("openh264: %s", message.c_str());
    }
}

// Slices are encoded in parallel, one per thread: a few threads, whatever the machine.
int EncodingThreads() {
    const unsigned cores = std::thread::hardware_concurrency();
    return static_cast<int>(std::clamp(cores, 1u, 4u));
}

void DestroyOpenH264Instance(ISVCEncoder* instance) {
    WelsDestroySVCEncoder(instance);
}

}  // namespace

int MakeOpenH264Instance(OpenH264Instance& instance) {
    ISVCEncoder* made = nullptr;
    const int result = WelsCreateSVCEncoder(&made);
    instance = OpenH264Instance(made, DestroyOpenH264Instance);
    return result;
}

EncoderH264::EncoderH264(uint32_t width, uint32_t height, OpenH264InstanceMaker makeInstance)
    : width_(width), height_(height), makeInstance_(std::move(makeInstance)) {}

EncoderH264::~EncoderH264() {
    if (instance_ && initialised_) {
        instance_->Uninitialize();
    }
}

bool EncoderH264::Init(std::shared_ptr<RenderDeviceContext> context) {
    context_ = std::move(context);
    return InitInstance() && InitOutputStream() && InitInputStream() && InitBuffer() && FinisInit();
}

bool EncoderH264::InitInstance() {
    const int result = makeInstance_ ? makeInstance_(instance_) : cmInitExpected;
    if (result != cmResultSuccess) {
        QV_LOG_ERROR("Can't create encoder instance 0x%x", result);
        instance_.reset();
        return false;
    }
    if (!instance_) {
        QV_LOG_ERROR("Unable to create encoder instance");
        return false;
    }
    int traceLevel = WELS_LOG_WARNING;
    WelsTraceCallback trace = LogOpenH264;
    instance_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &traceLevel);
    instance_->SetOption(ENCODER_OPTION_TRACE_CALLBACK, &trace);
    // The encoder reads pictures from host memory only: no device of its own, no asynchronous events.
    return true;
}

bool EncoderH264::InitOutputStream() {
    // 4:2:0 pictures need even sizes: the chroma planes are halves.
    if (width_ == 0 || height_ == 0 || width_ % 2 != 0 || height_ % 2 != 0 || width_ > INT32_MAX ||
        height_ > INT32_MAX) {
        QV_LOG_ERROR("Can't set the output type 0x%x", cmInitParaError);
        return false;
    }
    SEncParamExt params{};
    int result = instance_->GetDefaultParams(&params);
    if (result != cmResultSuccess) {
        QV_LOG_ERROR("Can't get the output type 0x%x", result);
        return false;
    }
    params.iUsageType = CAMERA_VIDEO_REAL_TIME;
    params.iPicWidth = static_cast<int>(width_);
    params.iPicHeight = static_cast<int>(height_);
    params.fMaxFrameRate = kFrameRate;
    // Quality first: the finest quantiser the quality allows, coarser only where a picture would not fit the rate.
    // Frames are never skipped, so that every Encode returns its picture.
    params.iRCMode = RC_QUALITY_MODE;
    params.iTargetBitrate = kTargetBitsPerSecond;
    params.iMaxBitrate = kTargetBitsPerSecond;
    params.iMinQp = kFinestQuantiser;
    params.iMaxQp = kCoarsestQuantiser;
    params.bEnableFrameSkip = false;
    // Every picture an IDR picture with its SPS and PPS (constant ids), one reference, no temporal or spatial layers,
    // CAVLC (baseline).
    params.uiIntraPeriod = 1;
    params.iNumRefFrame = 1;
    params.iTemporalLayerNum = 1;
    params.iSpatialLayerNum = 1;
    params.eSpsPpsIdStrategy = CONSTANT_ID;
    params.bPrefixNalAddingCtrl = false;
    params.bEnableSSEI = false;
    params.iEntropyCodingModeFlag = 0;
    params.bEnableLongTermReference = false;
    // Low latency: the fastest mode, no pre-processing that looks across pictures.
    params.iComplexityMode = LOW_COMPLEXITY;
    params.bEnableDenoise = false;
    params.bEnableBackgroundDetection = false;
    params.bEnableSceneChangeDetect = false;
    params.bEnableAdaptiveQuant = false;
    params.iMultipleThreadIdc = static_cast<unsigned short>(EncodingThreads());
    params.bUseLoadBalancing = false;

    SSpatialLayerConfig& layer = params.sSpatialLayers[0];
    layer.iVideoWidth = params.iPicWidth;
    layer.iVideoHeight = params.iPicHeight;
    layer.fFrameRate = kFrameRate;
    layer.iSpatialBitrate = kTargetBitsPerSecond;
    layer.iMaxSpatialBitrate = kTargetBitsPerSecond;
    layer.uiProfileIdc = PRO_BASELINE;
    layer.iDLayerQp = kFinestQuantiser;
    layer.sSliceArgument.uiSliceMode = params.iMultipleThreadIdc > 1 ? SM_FIXEDSLCNUM_SLICE : SM_SINGLE_SLICE;
    layer.sSliceArgument.uiSliceNum = params.iMultipleThreadIdc;
    // BT.709 primaries, transfer and matrix, limited range.
    layer.bVideoSignalTypePresent = true;
    layer.uiVideoFormat = VF_UNDEF;
    layer.bFullRange = false;
    layer.bColorDescriptionPresent = true;
    layer.uiColorPrimaries = CP_BT709;
    layer.uiTransferCharacteristics = TRC_BT709;
    layer.uiColorMatrix = CM_BT709;

    result = instance_->InitializeExt(&params);
    if (result != cmResultSuccess) {
        QV_LOG_ERROR("Can't set the output type 0x%x", result);
        return false;
    }
    initialised_ = true;
    // openh264 writes into memory of its own; each frame is copied out of it.
    QV_LOG_INFO("Allocating memory for encoder");
    return true;
}

bool EncoderH264::InitInputStream() {
    int layout = videoFormatI420;
    const int result = instance_->SetOption(ENCODER_OPTION_DATAFORMAT, &layout);
    if (result != cmResultSuccess) {
        QV_LOG_ERROR("Can't set the input type 0x%x", result);
        return false;
    }
    inputFormat_ = TextureFormat::I420;
    return true;
}

bool EncoderH264::InitBuffer() {
    InitImageBufferWithHostMemory(inputImage_, width_, height_, inputFormat_, nullptr);
    try {
        inputBuffer_.assign(inputImage_.size, 0);
    } catch (const std::bad_alloc&) {
        QV_LOG_ERROR("Can't create the buffer for the encoder 0x%x", cmMallocMemeError);
        return false;
    }
    return true;
}

bool EncoderH264::FinisInit() {
    frameCounter_ = 0;
    return true;
}

ImageBuffer EncoderH264::LockInputImageBuffer() {
    inputImage_.data = inputBuffer_.empty() ? nullptr : inputBuffer_.data();
    return inputImage_;
}

bool EncoderH264::Encode(uint8_t** data, uint64_t* size, int32_t /*option*/) {
    if (data) {
        *data = nullptr;
    }
    if (size) {
        *size = 0;
    }
    if (!data || !size) {
        return false;
    }
    return StartEncoding() && ProcessInput() && ProcessOutput(data, size);
}

bool EncoderH264::StartEncoding() {
    outputBuffer_.clear();
    if (!initialised_ || inputBuffer_.empty()) {
        QV_LOG_ERROR("Can't start the encoder 0x%x", cmInitExpected);
        return false;
    }
    // The picture's number is its time; each picture lasts one unit.
    sampleTime_ = frameCounter_++;
    return true;
}

bool EncoderH264::ProcessInput() {
    SSourcePicture picture{};
    picture.iColorFormat = videoFormatI420;
    picture.iPicWidth = static_cast<int>(width_);
    picture.iPicHeight = static_cast<int>(height_);
    picture.iStride[0] = static_cast<int>(inputImage_.pitches[0]);
    picture.iStride[1] = static_cast<int>(inputImage_.pitches[1]);
    picture.iStride[2] = static_cast<int>(inputImage_.pitches[2]);
    const size_t lumaBytes = size_t{width_} * height_;
    const size_t chromaBytes = size_t{width_ / 2} * (height_ / 2);
    picture.pData[0] = inputBuffer_.data();
    picture.pData[1] = picture.pData[0] + lumaBytes;
    picture.pData[2] = picture.pData[1] + chromaBytes;
    picture.uiTimeStamp = sampleTime_;

    instance_->ForceIntraFrame(true);
    frameInfo_ = SFrameBSInfo{};
    const int result = instance_->EncodeFrame(&picture, &frameInfo_);
    if (result != cmResultSuccess) {
        QV_LOG_ERROR("Can't process the input 0x%x", result);
        return false;
    }
    return true;
}

bool EncoderH264::ProcessOutput(uint8_t** data, uint64_t* size) {
    if (frameInfo_.eFrameType == videoFrameTypeInvalid) {
        QV_LOG_ERROR("Can't process the output 0x%x", cmUnknownReason);
        return false;
    }
    // A skipped picture has no layers.
    const int layers =
        frameInfo_.eFrameType == videoFrameTypeSkip ? 0 : std::clamp(frameInfo_.iLayerNum, 0, MAX_LAYER_NUM_OF_FRAME);
    for (int l = 0; l < layers; ++l) {
        const SLayerBSInfo& layer = frameInfo_.sLayerInfo[l];
        size_t layerBytes = 0;
        for (int n = 0; n < layer.iNalCount; ++n) {
            layerBytes += static_cast<size_t>(std::max(layer.pNalLengthInByte[n], 0));
        }
        if (layerBytes > 0 && layer.pBsBuf) {
            outputBuffer_.insert(outputBuffer_.end(), layer.pBsBuf, layer.pBsBuf + layerBytes);
        }
    }
    if (outputBuffer_.empty()) {
        QV_LOG_ERROR("Encoded size is zero");
        return false;
    }
    *data = outputBuffer_.data();
    *size = outputBuffer_.size();
    return true;
}

}  // namespace qv::codec
