/*
 * Replaces the serializer, its builder and the link with versions that a test steers through
 * public fields and then inspects through counters and records. The builder passes its settings to
 * each serializer it makes; the serializer answers at once or from a thread after a delay, with
 * the result code it was given. The link works on a state object under a mutex: Send stores copies
 * of the entries there, and Receive takes the oldest queued package and lends out pointers into
 * it.
 */
#include "resourcesharingservice/resourcesharingservicelib/testing/FakeSharing.h"

#include <thread>

#include "resourcesharingservice/resourcesharingservicelib/SerializationResults.h"
#include "resourcesharingservice/resourcesharingservicelib/SurfaceFormatMapping.h"
#include "resourcesharingservice/resourcesharingservicelib/testing/FakeSurface.h"

namespace qvtest {

// The late threads use this object's members through their captured pointer, so they must finish
// before any member is destroyed.
FakeSerializer::~FakeSerializer() {
    for (auto& late : late_) {
        late.wait();
    }
}

// The config is kept even when Init is told to fail; the context is ignored.
bool FakeSerializer::Init(const qv::rss::ResourceSerializer& config,
                          std::shared_ptr<qv::graphics::DriverInterface::RenderDeviceContext>) {
    config_ = config;
    initialised = initSucceeds;
    return initSucceeds;
}

// Counts every call, so a double release shows as 2.
bool FakeSerializer::Release() {
    ++releases;
    return true;
}

// Without a delay the work runs on the caller's thread and the future is ready on return;
// otherwise it runs on a thread of its own after the delay.
std::future<qv::rss::SerializationResult> FakeSerializer::Answer(std::function<qv::rss::SerializationResult()> work) {
    if (delay.count() == 0) {
        std::promise<qv::rss::SerializationResult> promise;
        promise.set_value(work());
        ++finished;
        return promise.get_future();
    }
    auto promise = std::make_shared<std::promise<qv::rss::SerializationResult>>();
    auto future = promise->get_future();
    // The future of std::async is kept in late_ because destroying it would block right here until
    // the work is done. The caller gets the promise's future instead, which can be dropped without
    // waiting.
    late_.push_back(std::async(std::launch::async, [this, promise, work, wait = delay] {
        std::this_thread::sleep_for(wait);
        auto result = work();
        // Counted before the value is set, so whoever has waited for the result sees this work in
        // the count.
        ++finished;
        promise->set_value(result);
    }));
    return future;
}

// The description, data and size pointers are written when the work runs, so with a delay they
// must stay valid until the future is ready. They are filled even when the code is a failure, and
// data points into the payload member, not at a copy.
std::future<qv::rss::SerializationResult> FakeSerializer::AsyncSerialize(std::shared_ptr<rss::SharedResource> resource,
                                                                         qv::rss::SharedResource* description,
                                                                         const uint8_t** data, uint64_t* size) {
    ++serializations;
    // Read at the call, so a change of serializeCode does not affect work already started.
    const auto code = static_cast<qv::rss::Result>(serializeCode.load());
    return Answer([this, resource, description, data, size, code] {
        const auto surface = resource->GetSurface();
        // Stands in for a resource without a surface, which is then described as 1 x 1 RGBA8.
        const FakeSurface shape(1, 1, qv::graphics::DriverInterface::TextureFormat::RGBA8);
        const auto& described =
            surface ? *surface : static_cast<const qv::graphics::DriverInterface::SurfaceResource&>(shape);
        // A format without a protocol counterpart is described as RGBA8 and does not fail the
        // call.
        rss::DescribeSurface(resource->GetId(), described,
                             rss::GetFormatPb(described.GetFormat()).value_or(qv::rss::SurfaceResourceFormat_RGBA8),
                             type_, description);
        *data = payload.data();
        *size = payload.size();
        return rss::MakeResult(code, resource->GetId());
    });
}

// The description is captured by value, so delayed work does not depend on the caller's copy. The
// payload bytes are ignored.
std::future<qv::rss::SerializationResult> FakeSerializer::AsyncDeserialize(
    const qv::rss::SharedResource& description, std::shared_ptr<rss::SharedResource> resource, const uint8_t*,
    uint64_t) {
    ++deserializations;
    const auto code = static_cast<qv::rss::Result>(deserializeCode.load());
    return Answer([this, description, resource, code] {
        // Runs before the resource is touched, whatever the code, on the thread that does the
        // work.
        if (whileDeserializing) {
            whileDeserializing();
        }
        // A failure code leaves the surface and fence as they were.
        if (code == qv::rss::Result_Success) {
            if (auto shape = rss::ReadSurfaceShape(description)) {
                const auto surface = resource->GetSurface();
                // A matching surface is kept: 1 x 1 RGBA8 described twice makes one surface, while
                // a change to 2 x 1 releases it and makes another.
                if (!surface || !shape->Matches(*surface)) {
                    if (surface) {
                        (void)surface->Release();
                    }
                    resource->SetSurface(FakeSurface::Make(shape->width, shape->height, shape->format, shape->layers));
                }
            }
            // The fence, unlike the surface, is replaced on every success, even when the
            // description has no readable shape.
            if (const auto fence = resource->GetFence()) {
                (void)fence->Release();
            }
            resource->SetFence(std::make_shared<FakeFence>());
        }
        return rss::MakeResult(code, rss::IdOf(description));
    });
}

std::shared_ptr<rss::ResourceSerializer> FakeBuilder::CreateSerializer(qv::rss::ResourceSerializerType type) {
    // A type missing from the available set gives null, which lets a test play a serializer that
    // cannot be built.
    if (available.count(type) == 0) {
        return nullptr;
    }
    auto serializer = std::make_shared<FakeSerializer>(type);
    // The settings are applied at building time, so changing the builder's result code later does
    // not reach serializers already built.
    serializer->initSucceeds = failingInit.count(type) == 0;
    serializer->deserializeCode = deserializeCode;
    serializer->whileDeserializing = whileDeserializing;
    built.push_back(serializer);
    return serializer;
}

bool FakeLink::Send(const std::string& target, const rss::Package* entries) {
    std::lock_guard<std::mutex> lock(state->mutex);
    Sent sent{target, {}};
    for (const rss::SerializedResource& entry : *entries) {
        // The bytes are copied because the entry only points at them. A null pointer becomes an
        // empty vector, whatever size the entry states.
        sent.entries.push_back({entry.description, entry.data
                                                       ? std::vector<uint8_t>(entry.data, entry.data + entry.size)
                                                       : std::vector<uint8_t>()});
    }
    state->sent.push_back(std::move(sent));
    // The package has been recorded by now, so a send told to fail can still be inspected.
    return state->sendSucceeds;
}

bool FakeLink::Receive(const std::string& source, rss::Package* entries) {
    std::lock_guard<std::mutex> lock(state->mutex);
    // Recorded before the queue is looked at, so attempts that yield nothing count too.
    state->receiveSources.push_back(source);
    if (state->queued.empty()) {
        return false;
    }
    // The entries point into current_, so they are valid only until the next Receive that finds a
    // package replaces it.
    current_ = std::move(state->queued.front());
    state->queued.pop_front();
    for (const OwnedEntry& owned : current_) {
        entries->push_back({owned.description, owned.bytes.data(), owned.bytes.size()});
    }
    return true;
}

// The 1 x 1 RGBA8 shape with one layer equals what FakeSerializer describes for a resource without
// a surface.
qv::rss::SharedResource FakeDescription(const Uuid& id, qv::rss::ResourceSerializerType type, uint64_t contractId) {
    qv::rss::SharedResource description;
    rss::SetId(id, &description);
    auto* info = description.mutable_surface_info();
    info->set_format(qv::rss::SurfaceResourceFormat_RGBA8);
    info->set_width(1);
    info->set_height(1);
    info->set_layers(1);
    description.mutable_serializer()->set_type(type);
    description.mutable_context()->mutable_contract_info()->set_contract_id(contractId);
    return description;
}

}  // namespace qvtest
