/*
 * Turns a shared surface into encoded video bytes plus a description for the receiver;
 * deserializing is only answered with a not-implemented result. Init must succeed first, as it
 * creates the encoder that each serialization needs. A surface then passes through the stacker,
 * the format converter and the encoder. If the encoder's input is not a device surface, the
 * converter writes into staging surfaces, whose planes are then downloaded into the encoder's
 * memory. Converter and staging surfaces are made on first use and shared by later calls until
 * Release, which is final.
 */
#include "resourcesharingservice/codecserializer/CodecResourceSerializer.h"

#include "codec/registry/FormatConverterRegistry.h"
#include "logging/Logger.h"
#include "resourcesharingservice/resourcesharingservicelib/CodecReceivingSerializer.h"
#include "resourcesharingservice/resourcesharingservicelib/SurfaceFormatMapping.h"

namespace qv::graphics::ResourceSharingService {

namespace {

// The plane surfaces of a YUV picture: the luma plane, then the U and V planes (I420) or the interleaved UV plane
// (NV12), chroma halved in both directions (halves rounded down).
struct PlaneLayout {
    uint32_t width;
    uint32_t height;
    di::TextureFormat format;
};

// Any format other than I420 is treated as interleaved. A 1281x721 picture gives a 1281x721 R8
// plane 0; its plane 1 is 640x360, RG8 when interleaved and R8 for I420. Plane 2 has meaning for
// I420 only.
PlaneLayout PlaneOf(const codec::ImageBuffer& picture, int plane) {
    if (plane == 0) {
        return {picture.width, picture.height, di::TextureFormat::R8};
    }
    const bool interleaved = picture.format != di::TextureFormat::I420;
    return {picture.width / 2, picture.height / 2,
            plane == 1 && interleaved ? di::TextureFormat::RG8 : di::TextureFormat::R8};
}

// Size of the plane with tightly packed rows. The width is widened first so that the product is
// formed in 64 bits and cannot wrap at 32.
uint64_t PlaneBytes(const PlaneLayout& plane) {
    return uint64_t{plane.width} * plane.height * di::BytesPerTexel(plane.format);
}

}  // namespace

// The factory may be null; Init then creates the default one.
CodecResourceSerializer::CodecResourceSerializer(std::unique_ptr<codec::CodecFactory> factory)
    : factory_(std::move(factory)) {}

// Harmless after an explicit Release, because released_ makes the second call return at once.
CodecResourceSerializer::~CodecResourceSerializer() {
    (void)Release();
}

// Returns false when no factory or encoder can be had. The context may be null: then there is no
// download task and no staging surface can be made, so only an encoder that takes device surfaces
// can be fed. released_ is not cleared here, so Init does not revive a released serializer.
bool CodecResourceSerializer::Init(const qv::rss::ResourceSerializer& config,
                                   std::shared_ptr<di::RenderDeviceContext> context) {
    context_ = std::move(context);
    config_ = config;
    if (!factory_) {
        factory_ = codec::CodecFactory::Create();
    }
    if (!factory_) {
        QV_LOG_ERROR("Failed to create codec factory");
        return false;
    }
    codec::EncoderDescription description;
    description.context = context_;
    description.reserved = 0;
    description.width = config_.codec_info().width();
    description.height = config_.codec_info().height();
    encoder_ = factory_->CreateEncoder(description);
    if (!encoder_) {
        QV_LOG_ERROR("Failed to create encoder");
        return false;
    }
    if (context_) {
        downloadTask_ = context_->CreateTextureDownloadTask();
    }
    stacker_ = std::make_unique<LayerStacker>(context_);
    return true;
}

bool CodecResourceSerializer::Release() {
    if (released_) {
        return true;
    }
    // Set before the teardown, so that later calls return early and Serialize refuses further
    // work.
    released_ = true;
    encoder_.reset();
    factory_.reset();
    if (converter_) {
        converter_->Release();
        converter_.reset();
    }
    if (downloadTask_) {
        (void)downloadTask_->Release();
        downloadTask_.reset();
    }
    // The surfaces of a GPU context are freed by their Release only, on the context's thread: the transport's.
    if (stacker_) {
        stacker_->Release();
    }
    ReleaseStagingPlanes();
    return true;
}

// Each surface is released explicitly before its pointer is dropped, since dropping the pointer
// alone does not free a GPU surface. Empty slots are skipped, so this also works when no staging
// was ever made.
void CodecResourceSerializer::ReleaseStagingPlanes() {
    for (auto& plane : staging_.surfaces) {
        if (plane) {
            (void)plane->Release();
            plane.reset();
        }
    }
}

// The whole serialization runs on the calling thread before the future is returned. A null
// resource fails with the null id, as there is no id to report.
std::future<qv::rss::SerializationResult> CodecResourceSerializer::AsyncSerialize(
    std::shared_ptr<SharedResource> resource, qv::rss::SharedResource* description, const uint8_t** data,
    uint64_t* size) {
    if (!resource) {
        return ReadyResult(qv::rss::Result_Failure, Uuid::Null());
    }
    return ReadyResult(Serialize(*resource, description, data, size), resource->GetId());
}

// The description, data and size are written only after encoding has succeeded; a failure leaves
// all three as the caller passed them.
qv::rss::Result CodecResourceSerializer::Serialize(SharedResource& resource, qv::rss::SharedResource* description,
                                                   const uint8_t** data, uint64_t* size) {
    // A missing encoder also covers a serializer whose Init failed or was never called.
    if (released_ || !encoder_) {
        QV_LOG_ERROR("The codec serializer was released");
        return qv::rss::Result_Failure;
    }
    const std::shared_ptr<di::SurfaceResource> source = resource.GetSurface();
    const std::shared_ptr<di::SurfaceResource> frame = stacker_->Stack(source);
    if (!frame) {
        return qv::rss::Result_Failure;
    }
    // Checked before any work: a description never carries a format outside its table.
    const std::optional<qv::rss::SurfaceResourceFormat> described = GetFormatPb(source->GetFormat());
    if (!described) {
        return qv::rss::Result_Failure;
    }
    codec::ImageBuffer input = encoder_->LockInputImageBuffer();
    codec::ImageBuffer picture;
    InitImageBufferWithDeviceSurface(picture, frame->GetFormat(), {frame});
    // Made at the first frame, when the source format is known, and kept until Release. A failed
    // creation leaves it null, so the next call tries again.
    if (!converter_) {
        codec::FormatConverterRequest request;
        request.context = context_;
        request.from = frame->GetFormat();
        request.to = encoder_->GetInputFormat();
        request.useGPU = 1;
        converter_ = codec::CreateFormatConverter(request);
        if (!converter_) {
            QV_LOG_ERROR("Failed to initialize format converter");
            return qv::rss::Result_Failure;
        }
    }
    // The encoder's own input decides the path: a device surface is converted into directly, while
    // other memory needs the detour through staging.
    if (input.memoryType == codec::MemoryType::DeviceSurface) {
        if (!converter_->Convert(picture, input)) {
            QV_LOG_ERROR("Failed to convert texture");
            return qv::rss::Result_Failure;
        }
    } else {
        if (!PrepareStagingBuffer(input)) {
            QV_LOG_ERROR("Failed to prepare staging buffer");
            return qv::rss::Result_Failure;
        }
        if (!converter_->Convert(picture, staging_)) {
            QV_LOG_ERROR("Failed to convert texture");
            return qv::rss::Result_Failure;
        }
        if (!DownloadStagingBuffer(input)) {
            QV_LOG_ERROR("Failed to download staging buffer");
            return qv::rss::Result_Failure;
        }
    }
    // The encoder's pointer is passed on to the caller without a copy, and nothing here frees it.
    uint8_t* encoded = nullptr;
    uint64_t encodedSize = 0;
    if (!encoder_->Encode(&encoded, &encodedSize, 0)) {
        QV_LOG_ERROR("Failed to encode");
        return qv::rss::Result_Failure;
    }
    *data = encoded;
    *size = encodedSize;
    DescribeSurface(resource.GetId(), *source, *described, GetType(), description);
    qv::rss::CodecResourceSerializerInfo* info = description->mutable_serializer()->mutable_codec_info();
    info->mutable_codec()->set_type(qv::rss::Codec_CodecType_CodecType_H264);
    // This is the size of the stacked frame that was converted, while DescribeSurface above is
    // given the original source surface.
    info->set_width(static_cast<int32_t>(frame->GetWidth()));
    info->set_height(static_cast<int32_t>(frame->GetHeight()));
    return qv::rss::Result_Success;
}

std::future<qv::rss::SerializationResult> CodecResourceSerializer::AsyncDeserialize(
    const qv::rss::SharedResource& description, std::shared_ptr<SharedResource> /*resource*/, const uint8_t* /*data*/,
    uint64_t /*size*/) {
    return CodecDeserializeNotImplemented(description);
}

bool CodecResourceSerializer::PrepareStagingBuffer(const codec::ImageBuffer& input) {
    // The first slot stands for the whole set, because staging_ is filled only once every plane
    // exists. Reuse relies on the encoder's input keeping its format and size.
    if (staging_.surfaces[0]) {
        return true;
    }
    if (!context_ || input.planeCount < 1 || input.planeCount > 3) {
        return false;
    }
    codec::ImagePlanes planes;
    for (int p = 0; p < input.planeCount; ++p) {
        const PlaneLayout layout = PlaneOf(input, p);
        planes[p] = context_->CreateSurfaceResource(layout.width, layout.height, layout.format, 1);
        if (!planes[p]) {
            // Planes made before the failing one are released here, as staging_ does not hold them
            // yet. It stays empty, so a later call starts afresh.
            for (auto& made : planes) {
                if (made) {
                    (void)made->Release();
                }
            }
            return false;
        }
    }
    InitImageBufferWithDeviceSurface(staging_, input.format, planes);
    return true;
}

bool CodecResourceSerializer::DownloadStagingBuffer(const codec::ImageBuffer& input) {
    // The row is chosen by planar and the column by plane. The empty text only fills the table:
    // the two-plane loop never reaches it.
    static constexpr const char* kFailures[2][3] = {
        {"Failed to download Y plane", "Failed to download UV plane", ""},
        {"Failed to download Y plane", "Failed to download U plane", "Failed to download V plane"},
    };
    const bool planar = input.format == di::TextureFormat::I420;
    const int planes = planar ? 3 : 2;
    // For 1280x720 NV12 this adds 921600 and 640 * 360 * 2 = 460800, giving 1382400 bytes. I420
    // reaches the same total with two chroma planes of 230400 each.
    uint64_t needed = 0;
    for (int p = 0; p < planes; ++p) {
        needed += PlaneBytes(PlaneOf(input, p));
    }
    // The encoder's buffer must hold every plane: nothing is written past it.
    if (input.data == nullptr || input.size < needed || !downloadTask_) {
        QV_LOG_ERROR("The encoder's input of %llu bytes cannot take %llu bytes of planes",
                     static_cast<unsigned long long>(input.data == nullptr ? 0 : input.size),
                     static_cast<unsigned long long>(needed));
        return false;
    }
    uint8_t* destination = input.data;
    for (int p = 0; p < planes; ++p) {
        const PlaneLayout layout = PlaneOf(input, p);
        if (!staging_.surfaces[p] || !downloadTask_->Download(staging_.surfaces[p], destination, layout.format)) {
            QV_LOG_ERROR("%s", kFailures[planar ? 1 : 0][p]);
            return false;
        }
        // Planes lie back to back without padding. In a 1280x720 I420 picture, U starts at byte
        // 921600 and V at 1152000.
        destination += PlaneBytes(layout);
    }
    return true;
}

}  // namespace qv::graphics::ResourceSharingService
