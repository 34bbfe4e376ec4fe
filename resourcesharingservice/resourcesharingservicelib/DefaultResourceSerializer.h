// The default serializer (type 0) shares an image by copying its pixels through host memory: serialising downloads
// the resource's surface into a staging buffer, which becomes the entry's payload; deserialising uploads a payload
// into a surface of the receiving process and gives the resource a fresh fence. It works with any GPU, and the
// builder falls back to it for senders.
//
// All GPU work runs on one worker thread per serializer, on a context of its own that shares objects with the
// context given to Init; callers post one request of each kind at a time and wait for its future. The mutex is held
// while the worker serves a request, so a caller that posts meanwhile waits until the worker has finished.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "resourcesharingservice/resourcesharingservicelib/ResourceSerializer.h"

namespace qv::graphics::ResourceSharingService {

class DefaultResourceSerializer : public ResourceSerializer {
public:
    DefaultResourceSerializer() = default;
    // Releases a serializer whose owner did not.
    ~DefaultResourceSerializer() override;
    DefaultResourceSerializer(const DefaultResourceSerializer&) = delete;
    DefaultResourceSerializer& operator=(const DefaultResourceSerializer&) = delete;

    // Makes the worker's context (shared with `context`) and starts the worker; false when the context cannot be
    // made, the thread cannot be started (nothing is left behind then) or the serializer was initialised before.
    [[nodiscard]] bool Init(const qv::rss::ResourceSerializer& config,
                            std::shared_ptr<di::RenderDeviceContext> context) override;
    // Stops and joins the worker; requests still pending are answered with failure. True; again does nothing.
    [[nodiscard]] bool Release() override;
    qv::rss::ResourceSerializerType GetType() const override { return qv::rss::ResourceSerializerType_Default; }
    const qv::rss::ResourceSerializer& GetConfig() const override { return config_; }

    // Posted to the worker. Without a running worker the future is ready at once with failure.
    std::future<qv::rss::SerializationResult> AsyncSerialize(std::shared_ptr<SharedResource> resource,
                                                             qv::rss::SharedResource* description, const uint8_t** data,
                                                             uint64_t* size) override;
    std::future<qv::rss::SerializationResult> AsyncDeserialize(const qv::rss::SharedResource& description,
                                                               std::shared_ptr<SharedResource> resource,
                                                               const uint8_t* data, uint64_t size) override;

    // The work of one request each, run by the worker with its context current.
    qv::rss::SerializationResult SyncSerialize();
    qv::rss::SerializationResult SyncDeserialize();

private:
    struct SerializeRequest {
        bool pending = false;
        std::promise<qv::rss::SerializationResult> promise;
        std::shared_ptr<SharedResource> resource;
        qv::rss::SharedResource* description = nullptr;
        const uint8_t** data = nullptr;
        uint64_t* size = nullptr;
    };
    struct DeserializeRequest {
        bool pending = false;
        std::promise<qv::rss::SerializationResult> promise;
        std::shared_ptr<SharedResource> resource;
        SerializedResource entry;
    };

    // The worker thread's body.
    void AsyncWorker();
    // Answers a request that the worker will not serve with failure, for its resource (or its description's) id.
    static void Fail(SerializeRequest& request);
    static void Fail(DeserializeRequest& request);

    qv::rss::ResourceSerializer config_;
    std::shared_ptr<di::TextureDownloadTask> downloadTask_;
    std::shared_ptr<di::TextureUploadTask> uploadTask_;
    std::vector<uint8_t> stagingBuffer_;  // the last downloaded image; grows, never shrinks
    SerializeRequest serialize_;
    DeserializeRequest deserialize_;
    std::thread worker_;
    bool running_ = false;
    std::mutex mutex_;
    std::condition_variable wakeUp_;
    std::shared_ptr<di::RenderDeviceContext> workerContext_;
};

}  // namespace qv::graphics::ResourceSharingService
