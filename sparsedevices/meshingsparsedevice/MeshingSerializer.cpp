/*
 * Converts plain mesh structs into protobuf events and pushes them to two channels. SendMeshInfo
 * and SendMesh wrap what the static builders MeshInfoEvent and MeshEvent return in a shared
 * message; the builders touch no members, so they work without Init. Both builders set the code,
 * the handle and fallback values first, return early on a failure code or a null record, and copy
 * the blocks last. Until Init has handed over the channels, a send builds its record and drops it.
 */
#include "sparsedevices/meshingsparsedevice/MeshingSerializer.h"

#include <memory>

#include "logging/Logger.h"
#include "shared/utils/protoutils/ProtoUtils.h"

namespace {

// The records promise valid enumeration values; one that is not would fail the generated setter, so it is logged
// and sent as the given value instead.
template <class Enum>
Enum ValidOr(int32_t value, bool (*isValid)(int), Enum fallback, const char* what) {
    // A mesh state of 5, outside 0..3, is logged as 5 and goes out as the fallback,
    // QVMeshingMeshState_Value0, so one bad field does not cost the rest of the record.
    if (isValid(value)) {
        return static_cast<Enum>(value);
    }
    QV_LOG_ERROR("Invalid %s %d, sending %d", what, static_cast<int>(value), static_cast<int>(fallback));
    return fallback;
}

void SetFrameId(const uint64_t (&words)[2], qv::sd::QVCoordinateFrameUID* to) {
    ProtoUtils::ConvertTo(SdkCoordinateFrameUID{{words[0], words[1]}}, to);
}

void LogDataCount(uint32_t count) {
    QV_LOG_VERBOSE("data_count=%u", count);
}

}  // namespace

bool MeshingSerializer::Init(MeshInfoChannel* meshInfoChannel, MeshChannel* meshChannel) {
    meshInfoChannel_ = meshInfoChannel;
    meshChannel_ = meshChannel;
    return true;
}

int32_t MeshingSerializer::PollMeshInfoRequest(uint64_t /*first*/, uint64_t /*second*/) {
    // The handles are ignored. Since this is not kResultPending, the device's OnUpdate drops the
    // entry after its first poll; a subclass overrides the function to keep requests waiting.
    return kResultFinished;
}

int32_t MeshingSerializer::PollMeshRequest(uint64_t /*first*/, uint64_t /*second*/) {
    return kResultFinished;
}

qv::ch::MeshInfoDataEvent MeshingSerializer::MeshInfoEvent(const MeshInfoRecord* info, uint64_t requestHandle,
                                                           int32_t resultCode) {
    qv::ch::MeshInfoDataEvent event;
    // The cast wraps a negative code: -1 is sent as 4294967295.
    event.set_result_code(static_cast<uint32_t>(resultCode));
    event.mutable_request_handle()->set_handle(requestHandle);
    event.set_timestamp(0);
    // A null record with code 0 stops here too and is sent as code 0, time stamp 0 and no blocks.
    if (resultCode != 0 || info == nullptr) {
        return event;
    }
    event.set_timestamp(info->timestamp);
    LogDataCount(info->data_count);
    // Null data counts as no blocks even if data_count is above 0; the log line before still shows
    // the count.
    for (uint32_t index = 0; info->data != nullptr && index < info->data_count; ++index) {
        const MeshBlockInfoRecord& block = info->data[index];
        qv::ch::MeshInfoDataEvent::BlockInfo* out = event.add_block_infos();
        SetFrameId(block.cfuid, out->mutable_cfuid());
        ProtoUtils::ConvertTo(block.extents, out->mutable_extents());
        out->set_timestamp(block.timestamp);
        out->set_state(
            ValidOr(block.state, qv::sd::QVMeshingMeshState_IsValid, qv::sd::QVMeshingMeshState_Value0, "mesh state"));
    }
    return event;
}

qv::ch::MeshDataEvent MeshingSerializer::MeshEvent(const MeshResultRecord* mesh, uint64_t requestHandle,
                                                   int32_t resultCode) {
    qv::ch::MeshDataEvent event;
    event.set_result_code(static_cast<uint32_t>(resultCode));
    event.mutable_request_handle()->set_handle(requestHandle);
    // Stands until a record replaces it, so a null record with code 0 goes out as code 0 with the
    // result Failed.
    event.set_result(qv::sd::QVMeshingResult_Failed);
    event.set_timestamp(0);
    if (resultCode != 0 || mesh == nullptr) {
        return event;
    }
    event.set_result(
        ValidOr(mesh->result, qv::sd::QVMeshingResult_IsValid, qv::sd::QVMeshingResult_Failed, "meshing result"));
    event.set_timestamp(mesh->timestamp);
    LogDataCount(mesh->data_count);
    for (uint32_t index = 0; mesh->data != nullptr && index < mesh->data_count; ++index) {
        const MeshBlockRecord& block = mesh->data[index];
        qv::ch::MeshDataEvent::Block* out = event.add_blocks();
        out->set_result(
            ValidOr(block.result, qv::sd::QVMeshingResult_IsValid, qv::sd::QVMeshingResult_Failed, "meshing result"));
        SetFrameId(block.cfuid, out->mutable_cfuid());
        out->set_level(block.level);
        out->set_flags(block.flags);
        // vertex_count bounds vertices, normals and confidence alike, so each of these that is not
        // null must hold that many entries. A null array leaves its field empty.
        for (uint32_t vertex = 0; block.vertices != nullptr && vertex < block.vertex_count; ++vertex) {
            ProtoUtils::ConvertTo(block.vertices[vertex], out->add_vertices());
        }
        // entry has the same 16 bits as index_count, so it reaches even a count of 65535 without
        // wrapping. If index_count alone were widened, a count above 65535 would loop forever.
        for (uint16_t entry = 0; block.indices != nullptr && entry < block.index_count; ++entry) {
            out->add_indices(block.indices[entry]);
        }
        for (uint32_t vertex = 0; block.normals != nullptr && vertex < block.vertex_count; ++vertex) {
            ProtoUtils::ConvertTo(block.normals[vertex], out->add_normals());
        }
        for (uint32_t vertex = 0; block.confidence != nullptr && vertex < block.vertex_count; ++vertex) {
            out->add_confidence(block.confidence[vertex]);
        }
    }
    return event;
}

void MeshingSerializer::SendMeshInfo(const MeshInfoRecord* info, uint64_t requestHandle, int32_t resultCode) {
    // Built before the channel is checked, so the conversion and its log lines happen even when
    // there is no channel.
    auto item = std::make_shared<ProtoMessageDataTemplate<qv::ch::MeshInfoDataEvent>>(
        MeshInfoEvent(info, requestHandle, resultCode));
    if (meshInfoChannel_ != nullptr) {
        meshInfoChannel_->PushData(item);
    }
}

void MeshingSerializer::SendMesh(const MeshResultRecord* mesh, uint64_t requestHandle, int32_t resultCode) {
    auto item =
        std::make_shared<ProtoMessageDataTemplate<qv::ch::MeshDataEvent>>(MeshEvent(mesh, requestHandle, resultCode));
    if (meshChannel_ != nullptr) {
        meshChannel_->PushData(item);
    }
}
