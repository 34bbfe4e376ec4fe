// The GPU serializer (type 2) shares an image without copying it through host memory. The sender keeps an exportable
// surface (memory and a semaphore that other processes import by their handle tokens), copies each frame into it on
// the GPU and describes it by its handles; the receiver imports that memory into a surface of its own context once
// and copies each frame out of it on the GPU, importing again only when the sender's memory or the shape changes.
//
// The shared semaphore hands the right to touch the shared memory back and forth: each side waits on it before its
// copy and signals it after. A receiver's wait is bounded (a second with OpenGL); a semaphore it timed out on is barred
// for every serializer of the process (the newest kMaxBarredSemaphores are remembered), so that a peer that never
// signals costs the receiving thread one wait and its later frames naming that semaphore are refused at once (1),
// while memory that comes with a new semaphore is imported as usual. Both sides must run on the same GPU: a
// description carries the hash of the sender's GPU name, and one from another GPU is refused for good (501).
//
// The work runs on the calling thread, with the context given to Init current, and every future is ready when
// returned. Release (with that context current) must run before the serializer goes: GPU objects are freed only
// there.
#pragma once

#include <array>
#include <memory>
#include <optional>

#include "resourcesharingservice/resourcesharingservicelib/ResourceSerializer.h"
#include "resourcesharingservice/resourcesharingservicelib/SerializationResults.h"

namespace qv::graphics::ResourceSharingService {

class GPUResourceSerializer : public ResourceSerializer {
public:
    static constexpr size_t kMaxBarredSemaphores = 256;

    GPUResourceSerializer() = default;
    GPUResourceSerializer(const GPUResourceSerializer&) = delete;
    GPUResourceSerializer& operator=(const GPUResourceSerializer&) = delete;

    // False when GPU sharing is switched off or not supported on the context's device.
    [[nodiscard]] bool Init(const qv::rss::ResourceSerializer& config,
                            std::shared_ptr<di::RenderDeviceContext> context) override;
    // Releases the shared surface (exported or imported); true when there is none.
    [[nodiscard]] bool Release() override;
    qv::rss::ResourceSerializerType GetType() const override { return qv::rss::ResourceSerializerType_GPU; }
    const qv::rss::ResourceSerializer& GetConfig() const override { return config_; }

    std::future<qv::rss::SerializationResult> AsyncSerialize(std::shared_ptr<SharedResource> resource,
                                                             qv::rss::SharedResource* description, const uint8_t** data,
                                                             uint64_t* size) override;
    // The payload is not read.
    std::future<qv::rss::SerializationResult> AsyncDeserialize(const qv::rss::SharedResource& description,
                                                               std::shared_ptr<SharedResource> resource,
                                                               const uint8_t* data, uint64_t size) override;

    // The hash of the GPU that Init found.
    uint64_t GetGPUHash() const { return gpuInfo_.GetHash(); }
    // The shared surface: exported by a sender, imported by a receiver; empty until first use.
    std::shared_ptr<di::SurfaceResource> GetExternalSurface() const { return externalSurface_; }

private:
    qv::rss::Result Serialize(SharedResource& resource, qv::rss::SharedResource* description, const uint8_t** data,
                              uint64_t* size);
    qv::rss::Result Deserialize(const qv::rss::SharedResource& description, SharedResource& resource);
    // A new exportable surface of the shape, signalled once so that the first wait passes; empty when none is made.
    std::shared_ptr<di::SurfaceResource> CreateExportedSurface(const SurfaceShape& shape);
    void ReleaseExternalSurface();

    std::shared_ptr<di::RenderDeviceContext> context_;
    qv::rss::ResourceSerializer config_;
    std::shared_ptr<di::SurfaceResource> externalSurface_;
    di::GPUInfo gpuInfo_;
    std::array<uint8_t, 8> payload_{};  // the entry's payload: the receiver does not read it
};

}  // namespace qv::graphics::ResourceSharingService
