/*
 * Binds the display name of a channel type to the event message its channels carry, in one
 * constant table searched by either name. A lookup returns a pointer into that table, and the
 * row's function pointer then leads to the default instance from which an empty event can be made.
 * The table is a compile-time constant, so lookups need no set-up call, take no lock and work even
 * during static initialization.
 */
#include "messaging/protobuf/ChannelTypes.h"

#include <algorithm>
#include <array>

#include "channels.pb.h"

namespace qv::ch {
namespace {

// Gives each row the same function pointer type: the concrete event reference converts to its
// MessageLite base on return. That conversion needs the complete event classes, hence the include
// of channels.pb.h.
template <class Event>
const google::protobuf::MessageLite& Prototype() {
    // The instance is shared and owned by protobuf, so callers make new events from it and neither
    // change nor delete it.
    return Event::default_instance();
}

// Display names cannot be derived from event names: "Planes" goes with PlaneDataEvent. The string
// and the template argument of a row must name the same message, which the compiler does not
// compare.
constexpr std::array kChannelTypes{
    ChannelType{"Integer", "qv.ch.IntegerChannelDataEvent", &Prototype<IntegerChannelDataEvent>},
    ChannelType{"Timestamp", "qv.ch.TimestampChannelDataEvent", &Prototype<TimestampChannelDataEvent>},
    ChannelType{"Vec3", "qv.ch.Vec3ChannelDataEvent", &Prototype<Vec3ChannelDataEvent>},
    ChannelType{"Quat", "qv.ch.QuatChannelDataEvent", &Prototype<QuatChannelDataEvent>},
    ChannelType{"Transform", "qv.ch.TransformChannelDataEvent", &Prototype<TransformChannelDataEvent>},
    ChannelType{"Indexed Transform", "qv.ch.IndexedTransformChannelDataEvent",
                &Prototype<IndexedTransformChannelDataEvent>},
    ChannelType{"Audio Buffer Data", "qv.ch.AudioBufferChannelDataEvent", &Prototype<AudioBufferChannelDataEvent>},
    ChannelType{"Audio Output Status", "qv.ch.AudioOutputStatusChannelDataEvent",
                &Prototype<AudioOutputStatusChannelDataEvent>},
    ChannelType{"Head Tracking State", "qv.ch.HeadTrackingStateDataEvent", &Prototype<HeadTrackingStateDataEvent>},
    ChannelType{"Graphics Contract", "qv.ch.GraphicsContractChannelDataEvent",
                &Prototype<GraphicsContractChannelDataEvent>},
    ChannelType{"Eye Tracking State", "qv.ch.EyeTrackingStateDataEvent", &Prototype<EyeTrackingStateDataEvent>},
    ChannelType{"Hand Tracking Data", "qv.ch.HandTrackingDataEvent", &Prototype<HandTrackingDataEvent>},
    ChannelType{"Hand Tracking Keypoint Data", "qv.ch.HandTrackingKeypointDataEvent",
                &Prototype<HandTrackingKeypointDataEvent>},
    ChannelType{"Input Controller", "qv.ch.InputControllerDataEvent", &Prototype<InputControllerDataEvent>},
    ChannelType{"Lifecycle Event", "qv.ch.LifecycleDataEvent", &Prototype<LifecycleDataEvent>},
    ChannelType{"Feature", "qv.ch.FeatureChannelDataEvent", &Prototype<FeatureChannelDataEvent>},
    ChannelType{"Image Target Result", "qv.ch.ImageTargetResultDataEvent", &Prototype<ImageTargetResultDataEvent>},
    ChannelType{"Raycast Results", "qv.ch.RaycastResultsDataEvent", &Prototype<RaycastResultsDataEvent>},
    ChannelType{"Mesh", "qv.ch.MeshDataEvent", &Prototype<MeshDataEvent>},
    ChannelType{"Mesh Info", "qv.ch.MeshInfoDataEvent", &Prototype<MeshInfoDataEvent>},
    ChannelType{"Planes", "qv.ch.PlaneDataEvent", &Prototype<PlaneDataEvent>},
    ChannelType{"Pcf", "qv.ch.PcfDataEvent", &Prototype<PcfDataEvent>},
    ChannelType{"Controller System State", "qv.ch.ControllerSystemStateDataEvent",
                &Prototype<ControllerSystemStateDataEvent>},
    ChannelType{"Keyboard Data", "qv.ch.KeyboardDataEvent", &Prototype<KeyboardDataEvent>},
    ChannelType{"Shared Buffer Data", "qv.ch.SharedBufferChannelDataUpdatedEvent",
                &Prototype<SharedBufferChannelDataUpdatedEvent>},
};

}  // namespace

std::span<const ChannelType> ChannelTypes() {
    // The span refers to static storage and stays valid for the whole run.
    return kChannelTypes;
}

const ChannelType* FindChannelType(std::string_view name) {
    // Whole names are compared, so "Mesh" does not match "Mesh Info", and "transform" finds
    // nothing.
    auto it = std::ranges::find(kChannelTypes, name, &ChannelType::name);
    return it == kChannelTypes.end() ? nullptr : &*it;
}

const ChannelType* FindChannelTypeByEvent(std::string_view eventTypeName) {
    // The package prefix is part of the key: "qv.ch.MeshDataEvent" finds "Mesh", while
    // "MeshDataEvent" alone gives nullptr.
    auto it = std::ranges::find(kChannelTypes, eventTypeName, &ChannelType::eventTypeName);
    return it == kChannelTypes.end() ? nullptr : &*it;
}

}  // namespace qv::ch
