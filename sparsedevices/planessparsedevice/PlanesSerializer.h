// Produces the results of plane queries. This one finds no plane: every poll reports the query finished with zero
// planes, and nothing is published on the planes data channel.
#pragma once

#include <cstdint>

#include "channels.pb.h"
#include "messaging/include/ChannelData.h"
#include "messaging/include/ChannelProducerTemplate.h"
#include "shared/utils/protoutils/SdkTypes.h"

class PlanesSerializer {
public:
    using PlanesDataChannel =
        ChannelProducerTemplate<qv::ch::PlaneDataEvent, ProtoMessageDataTemplate<qv::ch::PlaneDataEvent>>;

    // Poll results: finished, still pending; any other value is a failure.
    static constexpr int32_t kResultOk = 0;
    static constexpr int32_t kResultPending = 1;

    PlanesSerializer() = default;
    virtual ~PlanesSerializer() = default;
    PlanesSerializer(const PlanesSerializer&) = delete;
    PlanesSerializer& operator=(const PlanesSerializer&) = delete;

    // Keeps the channel (not owned). True.
    bool Init(PlanesDataChannel* channel);

    // The state of one query: its plane count goes to *planeCount.
    virtual int32_t PollQueryResults(uint64_t trackerHandle, uint64_t queryHandle, const PlanesQueryRecord* query,
                                     uint32_t* planeCount);

protected:
    PlanesDataChannel* planesDataChannel_ = nullptr;
};
