// The codec serializer (type 1) of a sender: each serialisation stacks the resource's layers into one picture (layer
// 0 on top), converts it on the GPU into the planar YUV input of the H.264 encoder (through host memory when the
// encoder takes its input there: only the converted planes, 1.5 bytes a pixel, are downloaded), encodes it, and makes
// the encoded picture the entry's payload. The whole serialisation runs on the calling thread, with the context given
// to Init current; the future it returns is ready.
//
// The encoder's picture size is fixed at Init from the config's codec_info; the first frame fixes the shape of the
// source (size, layers, format) and a frame of another shape is refused with result 1. Receiving is not
// implemented: every deserialisation answers 502.
#pragma once

#include <memory>

#include "codec/FormatConverter.h"
#include "codec/encoder/CodecFactory.h"
#include "resourcesharingservice/codecserializer/LayerStacker.h"
#include "resourcesharingservice/resourcesharingservicelib/ResourceSerializer.h"

namespace qv::graphics::ResourceSharingService {

class CodecResourceSerializer : public ResourceSerializer {
public:
    // The platform's codec factory (CodecFactory::Create) unless a factory is given.
    explicit CodecResourceSerializer(std::unique_ptr<codec::CodecFactory> factory = nullptr);
    // Releases a serializer whose owner did not.
    ~CodecResourceSerializer() override;
    CodecResourceSerializer(const CodecResourceSerializer&) = delete;
    CodecResourceSerializer& operator=(const CodecResourceSerializer&) = delete;

    // Makes the encoder of codec_info's width and height and the download task; false, after an error record, when
    // the codec factory or the encoder cannot be made (an odd size, say).
    [[nodiscard]] bool Init(const qv::rss::ResourceSerializer& config,
                            std::shared_ptr<di::RenderDeviceContext> context) override;
    // Frees the encoder, the factory, the converter, the download task and the surfaces made here. True; again does
    // nothing.
    [[nodiscard]] bool Release() override;
    qv::rss::ResourceSerializerType GetType() const override { return qv::rss::ResourceSerializerType_Codec; }
    const qv::rss::ResourceSerializer& GetConfig() const override { return config_; }

    std::future<qv::rss::SerializationResult> AsyncSerialize(std::shared_ptr<SharedResource> resource,
                                                             qv::rss::SharedResource* description, const uint8_t** data,
                                                             uint64_t* size) override;
    // "Not implemented" and 502.
    std::future<qv::rss::SerializationResult> AsyncDeserialize(const qv::rss::SharedResource& description,
                                                               std::shared_ptr<SharedResource> resource,
                                                               const uint8_t* data, uint64_t size) override;

    // The converter's target when the encoder takes its input in host memory: one surface per plane of the input's
    // format, made once. False when a plane cannot be made.
    bool PrepareStagingBuffer(const codec::ImageBuffer& input);
    // Reads the converted planes into the input's host memory, one after the other (Y, U, V or Y, UV). False, after
    // an error record, when a plane cannot be read or the input has no room for them.
    bool DownloadStagingBuffer(const codec::ImageBuffer& input);

private:
    // The work of one serialisation; the result's code, with the id already in it.
    qv::rss::Result Serialize(SharedResource& resource, qv::rss::SharedResource* description, const uint8_t** data,
                              uint64_t* size);
    void ReleaseStagingPlanes();

    qv::rss::ResourceSerializer config_;
    std::unique_ptr<codec::FormatConverter> converter_;
    std::shared_ptr<di::TextureDownloadTask> downloadTask_;
    codec::ImageBuffer staging_;  // planes made by PrepareStagingBuffer
    std::unique_ptr<LayerStacker> stacker_;
    std::shared_ptr<di::RenderDeviceContext> context_;
    std::unique_ptr<codec::CodecFactory> factory_;
    std::unique_ptr<codec::Encoder> encoder_;  // made by the factory, which outlives it
    bool released_ = false;
};

}  // namespace qv::graphics::ResourceSharingService
