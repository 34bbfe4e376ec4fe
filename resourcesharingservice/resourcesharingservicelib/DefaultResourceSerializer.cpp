/*
 * Moves surface pixels to and from host memory on one worker thread, so that the posting threads
 * do no GPU transfers themselves. A caller fills the slot for its kind of request under the mutex,
 * wakes the worker and gets a future; the worker runs the transfer, fulfils the promise and clears
 * the slot. Init has to succeed before requests are accepted, and Release turns later ones into
 * immediate failures. The staging buffer and the two transfer tasks are kept between requests and
 * touched by the worker alone.
 */
#include "resourcesharingservice/resourcesharingservicelib/DefaultResourceSerializer.h"

#include <system_error>

#include "logging/LogRepeatLimiter.h"
#include "logging/Logger.h"
#include "resourcesharingservice/resourcesharingservicelib/SerializationResults.h"
#include "resourcesharingservice/resourcesharingservicelib/SurfaceFormatMapping.h"

namespace qv::graphics::ResourceSharingService {

// Destroying a std::thread that is still joinable ends the program, so the worker has to be joined
// before the members go.
DefaultResourceSerializer::~DefaultResourceSerializer() {
    (void)Release();
}

bool DefaultResourceSerializer::Init(const qv::rss::ResourceSerializer& config,
                                     std::shared_ptr<di::RenderDeviceContext> context) {
    // The worker stays joinable until Release has joined it, so a second Init cannot replace a
    // running thread or its context.
    if (worker_.joinable() || !context) {
        return false;
    }
    workerContext_ = context->CreateSharedContext();
    if (!workerContext_) {
        return false;
    }
    {
        // Set before the thread starts: a worker that found running_ false would leave its loop at
        // once and give up the context.
        std::lock_guard<std::mutex> lock(mutex_);
        serialize_.pending = false;
        deserialize_.pending = false;
        running_ = true;
    }
    config_ = config;
    try {
        worker_ = std::thread(&DefaultResourceSerializer::AsyncWorker, this);
    } catch (const std::system_error& error) {
        // Out of threads (a pids limit): this serializer is not made, the caller's thread goes on.
        QV_LOG_ERROR("Unable to start the serializer's worker: %s", error.what());
        {
            std::lock_guard<std::mutex> lock(mutex_);
            // Puts the flag back, so that later posts get a ready failure instead of a future that
            // no worker would fulfil.
            running_ = false;
        }
        (void)workerContext_->Release();
        workerContext_.reset();
        return false;
    }
    return true;
}

bool DefaultResourceSerializer::Release() {
    {
        // The worker tests running_ under this mutex, so the change cannot slip in between its
        // test and its sleep and be missed. It also means that Release waits for a request being
        // served to finish.
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
    }
    if (worker_.joinable()) {
        wakeUp_.notify_all();
        // Joined without holding the mutex, which the worker needs to wake up and leave its loop.
        worker_.join();
    }
    return true;
}

std::future<qv::rss::SerializationResult> DefaultResourceSerializer::AsyncSerialize(
    std::shared_ptr<SharedResource> resource, qv::rss::SharedResource* description, const uint8_t** data,
    uint64_t* size) {
    std::future<qv::rss::SerializationResult> future;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_ || !resource) {
            return ReadyResult(qv::rss::Result_Failure, resource ? resource->GetId() : Uuid::Null());
        }
        // There is one slot per kind. Posting again before the earlier future is ready would
        // replace its promise and leave that future with a broken promise error.
        serialize_.resource = std::move(resource);
        // The three output pointers are kept as they are and written later by the worker, so what
        // they point to must live until the future is ready.
        serialize_.description = description;
        serialize_.data = data;
        serialize_.size = size;
        serialize_.pending = true;
        // A promise can be fulfilled only once, so each request needs a new one.
        serialize_.promise = {};
        future = serialize_.promise.get_future();
    }
    wakeUp_.notify_all();
    return future;
}

std::future<qv::rss::SerializationResult> DefaultResourceSerializer::AsyncDeserialize(
    const qv::rss::SharedResource& description, std::shared_ptr<SharedResource> resource, const uint8_t* data,
    uint64_t size) {
    std::future<qv::rss::SerializationResult> future;
    {
        std::lock_guard<std::mutex> lock(mutex_);
        if (!running_ || !resource) {
            return ReadyResult(qv::rss::Result_Failure, IdOf(description));
        }
        deserialize_.entry.description = description;
        // Only the pointer is kept: the payload must stay valid and unchanged until the future is
        // ready.
        deserialize_.entry.data = data;
        deserialize_.entry.size = size;
        deserialize_.resource = std::move(resource);
        deserialize_.pending = true;
        deserialize_.promise = {};
        future = deserialize_.promise.get_future();
    }
    wakeUp_.notify_all();
    return future;
}

void DefaultResourceSerializer::AsyncWorker() {
    std::unique_lock<std::mutex> lock(mutex_);
    // A context is current per thread, so this is done here and not in Init, which runs on the
    // caller's thread.
    if (!workerContext_->MakeCurrent()) {
        QV_LOG_FATAL("Unable to activate context");
    }
    while (running_) {
        // The condition is tested before sleeping, so a request posted before the worker got here
        // is not lost, and a spurious wake-up goes back to sleep.
        wakeUp_.wait(lock, [this] { return serialize_.pending || deserialize_.pending || !running_; });
        if (!running_) {
            break;
        }
        if (serialize_.pending) {
            // The future becomes ready while the mutex is still held. A caller that posts its next
            // request at once therefore blocks until the slot is cleared, and the two lines below
            // cannot wipe out the new request.
            serialize_.promise.set_value(SyncSerialize());
            serialize_.pending = false;
            serialize_.resource.reset();
        }
        if (deserialize_.pending) {
            deserialize_.promise.set_value(SyncDeserialize());
            deserialize_.pending = false;
            deserialize_.resource.reset();
        }
    }
    // A request that arrived with the stop is answered, so that no caller waits for good.
    if (serialize_.pending) {
        Fail(serialize_);
    }
    if (deserialize_.pending) {
        Fail(deserialize_);
    }
    // The tasks were made from the worker's context, so they are released on this thread before
    // the context goes.
    if (uploadTask_) {
        (void)uploadTask_->Release();
        uploadTask_.reset();
    }
    if (downloadTask_) {
        (void)downloadTask_->Release();
        downloadTask_.reset();
    }
    (void)workerContext_->Release();
    workerContext_.reset();
}

void DefaultResourceSerializer::Fail(SerializeRequest& request) {
    // The id is read from the resource, so the answer has to come before the reset.
    request.promise.set_value(MakeResult(qv::rss::Result_Failure, request.resource->GetId()));
    request.pending = false;
    request.resource.reset();
}

void DefaultResourceSerializer::Fail(DeserializeRequest& request) {
    request.promise.set_value(MakeResult(qv::rss::Result_Failure, IdOf(request.entry.description)));
    request.pending = false;
    request.resource.reset();
}

qv::rss::SerializationResult DefaultResourceSerializer::SyncSerialize() {
    SharedResource& resource = *serialize_.resource;
    qv::rss::SerializationResult result = MakeResult(qv::rss::Result_Failure, resource.GetId());
    // The wait comes before the download, so that work still pending on the surface can finish
    // before its pixels are read. A resource without a fence is read at once.
    if (auto fence = resource.GetFence(); fence && !fence->Wait()) {
        QV_LOG_WARNING("Fence wait failed");
    }
    const std::shared_ptr<di::SurfaceResource> surface = resource.GetSurface();
    if (!surface) {
        QV_LOG_ERROR("Resource has no surface to serialize");
        return result;
    }
    // A depth surface always travels as depth; colour may be asked for in another colour format.
    di::TextureFormat downloadFormat = surface->GetFormat();
    const qv::rss::ResourceSerializer& configured = resource.GetConfig().serializer();
    if (downloadFormat != di::TextureFormat::Depth32F && configured.has_default_info() &&
        configured.default_info().has_format()) {
        // A configured format with no counterpart here leaves the surface's own format in place.
        if (auto asked = GetFormatFromPb(configured.default_info().format())) {
            downloadFormat = *asked;
        }
    }
    // A format that a description cannot name is refused before any GPU work, as the receiver
    // could not be told how to read the pixels.
    const std::optional<qv::rss::SurfaceResourceFormat> described = GetFormatPb(downloadFormat);
    if (!described) {
        return result;
    }
    // Sized by the format the pixels are downloaded in, which may be wider than the surface's own.
    const uint64_t size =
        SurfaceShape{surface->GetWidth(), surface->GetHeight(), surface->GetLayers(), downloadFormat}.ByteSize();
    // The payload handed out points into this buffer, so the next serialisation overwrites it and
    // may move it. The caller must be done with the bytes before it posts again.
    if (stagingBuffer_.size() < size) {
        stagingBuffer_.resize(size);
    }
    if (!downloadTask_) {
        downloadTask_ = workerContext_->CreateTextureDownloadTask();
    }
    if (!downloadTask_ || !downloadTask_->Download(surface, stagingBuffer_.data(), downloadFormat)) {
        QV_LOG_ERROR("Failed to download texture");
        return result;
    }
    *serialize_.data = stagingBuffer_.data();
    *serialize_.size = size;
    // Reached only after a successful download; the earlier returns leave the caller's
    // description, data and size untouched. The format named is that of the downloaded bytes,
    // which can differ from the surface's.
    DescribeSurface(resource.GetId(), *surface, *described, GetType(), serialize_.description);
    result.set_result(qv::rss::Result_Success);
    return result;
}

qv::rss::SerializationResult DefaultResourceSerializer::SyncDeserialize() {
    const SerializedResource& entry = deserialize_.entry;
    SharedResource& resource = *deserialize_.resource;
    qv::rss::SerializationResult result = MakeResult(qv::rss::Result_Failure, IdOf(entry.description));
    const std::optional<SurfaceShape> shape = ReadSurfaceShape(entry.description);
    if (!shape) {
        return result;
    }
    // Checked before any surface is replaced, since the upload reads as many bytes as the shape
    // calls for. A longer payload is accepted and its tail ignored.
    if (entry.data == nullptr || entry.size < shape->ByteSize()) {
        QV_LOG_ERROR_LIMITED("Payload of %llu bytes is shorter than its %u x %u surface with %u layers",
                             static_cast<unsigned long long>(entry.size), shape->width, shape->height, shape->layers);
        return result;
    }
    std::shared_ptr<di::SurfaceResource> surface = resource.GetSurface();
    // A surface of the same shape is reused, so a steady stream of equal frames allocates nothing
    // here.
    if (!surface || !shape->Matches(*surface)) {
        // The new surface is made before the old one goes, so that a failure leaves the resource as it was.
        auto replacement =
            workerContext_->CreateSurfaceResource(shape->width, shape->height, shape->format, shape->layers);
        if (!replacement) {
            QV_LOG_ERROR("Failed to create a %u x %u surface with %u layers", shape->width, shape->height,
                         shape->layers);
            return result;
        }
        if (surface) {
            (void)surface->Release();
        }
        surface = replacement;
        resource.SetSurface(surface);
    }
    if (!uploadTask_) {
        uploadTask_ = workerContext_->CreateTextureUploadTask();
    }
    if (!uploadTask_ || !uploadTask_->Upload(surface, entry.data, shape->format)) {
        QV_LOG_ERROR("Failed to upload texture");
        return result;
    }
    // The old fence stood for earlier work on the resource; the new one is passed to Flush
    // together with this upload. Success is reported only once that submission went through.
    if (auto oldFence = resource.GetFence()) {
        (void)oldFence->Release();
    }
    auto fence = workerContext_->CreateFenceResource({});
    resource.SetFence(fence);
    if (!workerContext_->Flush(fence, {})) {
        QV_LOG_ERROR("Failed to submit the upload of a %u x %u surface with %u layers", shape->width, shape->height,
                     shape->layers);
        return result;
    }
    result.set_result(qv::rss::Result_Success);
    return result;
}

}  // namespace qv::graphics::ResourceSharingService
