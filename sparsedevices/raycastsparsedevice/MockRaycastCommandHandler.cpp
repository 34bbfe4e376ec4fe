/*
 * Answers a raycast request in a single call: it decodes the query, computes a result, hands that
 * to the device under a new handle and replies with the handle. The device's next publishing step
 * sends the result, so the reply itself carries no hit.
 */
#include "sparsedevices/raycastsparsedevice/MockRaycastCommandHandler.h"

#include "logging/Logger.h"
#include "raycast.pb.h"
#include "shared/utils/protoutils/ProtoUtils.h"
#include "sparsedevices/raycastsparsedevice/RaycastSparseDevice.h"

namespace {

constexpr int32_t kStateHit = 0;
constexpr int32_t kStateMissed = 2;

// The one start point whose ray hits; NaN compares unequal and misses.
bool StartsAtTheHitPoint(const SdkVec3f& position) {
    return position.x == 1.0f && position.y == 2.0f && position.z == 3.0f;
}

}  // namespace

bool MockRaycastCommandHandler::OnQVRaycastRequest(const AMessage& message) {
    QV_LOG_VERBOSE("MockRaycastCommandHandler::OnQVRaycastRequest");
    // Lenient: an absent query reads as the default instance, all zeros.
    qv::sd::QVRaycastRequest request;
    DecodeLeniently(message, request);
    RaycastQueryRecord query{};
    ProtoUtils::ConvertTo(request.query(), &query);

    RaycastResultRecord record{};
    // Counting up before use makes 1 the first handle.
    const uint64_t handle = ++queryCounter_;
    record.state = StartsAtTheHitPoint(query.position) ? kStateHit : kStateMissed;
    // A ray from (1, 2, 3) with direction (0, 0, -1) gets the point (1, 2, 2); a missed ray gets
    // its point the same way.
    record.hitpoint = SdkVec3f{query.position.x + query.direction.x, query.position.y + query.direction.y,
                               query.position.z + query.direction.z};
    qv::sd::QVRaycastResult result;
    ProtoUtils::ConvertTo(record, &result);
    if (GetDevice() != nullptr) {
        static_cast<void>(GetDevice()->AddResult(handle, result));
    }

    qv::sd::QVRaycastRequest_Reply reply;
    reply.set_result_code(0);
    reply.mutable_query_handle()->set_handle(handle);
    return SendReply(reply);
}
