// Polls the meshing requests in progress and turns mesh information and meshes, in their plain in-memory form,
// into the records of the mesh-info and mesh channels. This one reports every request finished at once; the
// conversions publish exactly one record per call.
#pragma once

#include <cstdint>

#include "channels.pb.h"
#include "messaging/include/ChannelData.h"
#include "messaging/include/ChannelProducerTemplate.h"
#include "shared/utils/protoutils/SdkTypes.h"

using MeshExtentsRecord = SdkMeshingExtents;

struct MeshBlockInfoRecord {
    uint64_t cfuid[2];
    MeshExtentsRecord extents;
    uint64_t timestamp;
    int32_t state;  // QVMeshingMeshState, 0..3
};

struct MeshInfoRecord {
    uint64_t timestamp;
    uint32_t data_count;
    const MeshBlockInfoRecord* data;  // data_count entries
};

struct MeshBlockRecord {
    int32_t result;  // QVMeshingResult, 0..3
    uint64_t cfuid[2];
    uint32_t level;
    uint32_t flags;
    uint16_t index_count;
    uint32_t vertex_count;
    const SdkVec3f* vertices;  // vertex_count entries
    const uint16_t* indices;   // index_count entries
    const SdkVec3f* normals;   // vertex_count entries, or null
    const float* confidence;   // vertex_count entries, or null
};

struct MeshResultRecord {
    int32_t result;  // QVMeshingResult, 0..3
    uint64_t timestamp;
    uint32_t data_count;
    const MeshBlockRecord* data;  // data_count entries
};

class MeshingSerializer {
public:
    using MeshInfoChannel =
        ChannelProducerTemplate<qv::ch::MeshInfoDataEvent, ProtoMessageDataTemplate<qv::ch::MeshInfoDataEvent>>;
    using MeshChannel = ChannelProducerTemplate<qv::ch::MeshDataEvent, ProtoMessageDataTemplate<qv::ch::MeshDataEvent>>;

    // Poll results: pending keeps a request; anything else ends it.
    static constexpr int32_t kResultFinished = 0;
    static constexpr int32_t kResultPending = 1;

    MeshingSerializer() = default;
    virtual ~MeshingSerializer() = default;
    MeshingSerializer(const MeshingSerializer&) = delete;
    MeshingSerializer& operator=(const MeshingSerializer&) = delete;

    // Keeps both channels (not owned). True.
    bool Init(MeshInfoChannel* meshInfoChannel, MeshChannel* meshChannel);

    virtual int32_t PollMeshInfoRequest(uint64_t first, uint64_t second);
    virtual int32_t PollMeshRequest(uint64_t first, uint64_t second);

    // One record on the mesh-info channel: the code and the handle always, the blocks and the time stamp only for
    // result code 0.
    void SendMeshInfo(const MeshInfoRecord* info, uint64_t requestHandle, int32_t resultCode);
    // One record on the mesh channel: the code, the handle and result 1 always, the record's result, time stamp
    // and blocks only for result code 0.
    void SendMesh(const MeshResultRecord* mesh, uint64_t requestHandle, int32_t resultCode);

    // The records SendMeshInfo and SendMesh publish.
    static qv::ch::MeshInfoDataEvent MeshInfoEvent(const MeshInfoRecord* info, uint64_t requestHandle,
                                                   int32_t resultCode);
    static qv::ch::MeshDataEvent MeshEvent(const MeshResultRecord* mesh, uint64_t requestHandle, int32_t resultCode);

protected:
    MeshInfoChannel* meshInfoChannel_ = nullptr;
    MeshChannel* meshChannel_ = nullptr;
};
