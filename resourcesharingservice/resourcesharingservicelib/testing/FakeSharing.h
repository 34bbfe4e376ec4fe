// Stand-ins for the moving parts of the resource-sharing service, for tests of what drives them (the transport, the
// resource viewer): a serializer that answers with chosen codes (optionally from another thread, late), a builder
// that makes such serializers for the kinds a test chooses, and a link that records what it is sent and yields
// packages the test queues.
#pragma once

#include <atomic>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "resourcesharingservice/resourcesharingservicelib/Link.h"
#include "resourcesharingservice/resourcesharingservicelib/SerializerBuilder.h"

namespace qvtest {

namespace rss = qv::graphics::ResourceSharingService;

// A serializer without a GPU. Serialising describes the resource (its surface's shape, or 1 x 1 RGBA without one)
// with a payload of `payloadBytes`; deserialising gives the resource a FakeSurface of the described shape and a new
// FakeFence, releasing the ones it had as the default serializer does.
class FakeSerializer : public rss::ResourceSerializer {
public:
    explicit FakeSerializer(qv::rss::ResourceSerializerType type) : type_(type) {}
    ~FakeSerializer() override;

    [[nodiscard]] bool Init(const qv::rss::ResourceSerializer& config,
                            std::shared_ptr<qv::graphics::DriverInterface::RenderDeviceContext> context) override;
    [[nodiscard]] bool Release() override;
    qv::rss::ResourceSerializerType GetType() const override { return type_; }
    const qv::rss::ResourceSerializer& GetConfig() const override { return config_; }
    std::future<qv::rss::SerializationResult> AsyncSerialize(std::shared_ptr<rss::SharedResource> resource,
                                                             qv::rss::SharedResource* description, const uint8_t** data,
                                                             uint64_t* size) override;
    std::future<qv::rss::SerializationResult> AsyncDeserialize(const qv::rss::SharedResource& description,
                                                               std::shared_ptr<rss::SharedResource> resource,
                                                               const uint8_t* data, uint64_t size) override;

    // What the next calls answer, and after how long (0: at once, on the caller's thread).
    std::atomic<int> serializeCode{0};
    std::atomic<int> deserializeCode{0};
    std::chrono::milliseconds delay{0};
    // Runs during each deserialisation (e.g. moves a ManualClock on: a deserialisation that takes long).
    std::function<void()> whileDeserializing;
    bool initSucceeds = true;
    std::vector<uint8_t> payload = std::vector<uint8_t>(16, 0xAB);

    // What happened.
    std::atomic<int> serializations{0};
    std::atomic<int> deserializations{0};
    std::atomic<int> finished{0};  // requests whose work is done
    std::atomic<int> releases{0};
    bool initialised = false;

private:
    std::future<qv::rss::SerializationResult> Answer(std::function<qv::rss::SerializationResult()> work);

    qv::rss::ResourceSerializerType type_;
    qv::rss::ResourceSerializer config_;
    std::vector<std::future<void>> late_;
};

// Builds FakeSerializers for the kinds in `available` (all three unless changed), keeping each one it built.
class FakeBuilder : public rss::SerializerBuilder {
public:
    FakeBuilder() : rss::SerializerBuilder(nullptr) {}

    std::set<qv::rss::ResourceSerializerType> available = {qv::rss::ResourceSerializerType_Default,
                                                           qv::rss::ResourceSerializerType_Codec,
                                                           qv::rss::ResourceSerializerType_GPU};
    // Kinds whose serializers refuse Init.
    std::set<qv::rss::ResourceSerializerType> failingInit;
    // What the deserialisations of the serializers built from now on answer, and what runs during them.
    int deserializeCode = 0;
    std::function<void()> whileDeserializing;
    std::vector<std::shared_ptr<FakeSerializer>> built;  // shared with the test: the builder may be gone

protected:
    std::shared_ptr<rss::ResourceSerializer> CreateSerializer(qv::rss::ResourceSerializerType type) override;
};

// A link that keeps copies of the packages it is sent and yields the packages queued for it, one per Receive.
class FakeLink : public rss::Link {
public:
    // One package as a test writes it: descriptions with payload bytes of their own.
    struct OwnedEntry {
        qv::rss::SharedResource description;
        std::vector<uint8_t> bytes;
    };
    struct Sent {
        std::string target;
        std::vector<OwnedEntry> entries;
    };

    explicit FakeLink(std::string name) : name_(std::move(name)) {}

    [[nodiscard]] bool Init() override { return true; }
    bool Shutdown() override {
        ++shutdowns;
        return true;
    }
    const std::string& GetName() const override { return name_; }
    bool Send(const std::string& target, const rss::Package* entries) override;
    bool Receive(const std::string& source, rss::Package* entries) override;

    // Shared with the test, which may give the link away to a transport.
    struct State {
        std::mutex mutex;
        std::vector<Sent> sent;
        std::deque<std::vector<OwnedEntry>> queued;  // an empty queue: Receive yields false
        std::vector<std::string> receiveSources;
        bool sendSucceeds = true;
    };
    std::shared_ptr<State> state = std::make_shared<State>();
    int shutdowns = 0;

private:
    std::string name_;
    std::vector<OwnedEntry> current_;  // what the last Receive points into
};

// A description of a resource of the id with the serializer type, a 1 x 1 RGBA surface and a contract context.
qv::rss::SharedResource FakeDescription(const Uuid& id, qv::rss::ResourceSerializerType type, uint64_t contractId);

}  // namespace qvtest
