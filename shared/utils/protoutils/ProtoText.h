#pragma once

// One-line text of math messages, poses and channel data events, for diagnostics.
//
// Streams are used in their default state (general float format, precision 6, bools as 1 or 0); angles are the Euler
// angles of QuaternionToEulerAngles in degrees. The operators live in the messages' namespaces so that argument-
// dependent lookup finds them from anywhere.

#include <ostream>
#include <string>

namespace qv::math {
class QVVec3f;
class QVQuaternionf;
class QVRectf;

// (x, y, z)
std::ostream& operator<<(std::ostream& os, const QVVec3f& v);
// [w, x, y, z]=(ax, ay, az) with the angles in degrees
std::ostream& operator<<(std::ostream& os, const QVQuaternionf& q);
// (x, y x w, h)
std::ostream& operator<<(std::ostream& os, const QVRectf& r);
}  // namespace qv::math

namespace qv::sd {
class QVCoordinateFrameUID;

// cfuid=[word0, word1], a missing word as 0
std::ostream& operator<<(std::ostream& os, const QVCoordinateFrameUID& cfuid);
}  // namespace qv::sd

namespace qv::ch {
class HandTrackingKeypoint;
class TransformChannelDataEvent;
class IndexedTransformChannelDataEvent;
class Vec3ChannelDataEvent;
class QuatChannelDataEvent;

// (index=i, position=(x, y, z), rotation=[w, x, y, z]=(ax, ay, az))
std::ostream& operator<<(std::ostream& os, const HandTrackingKeypoint& keypoint);
// pos=(x, y, z),rot=[w, x, y, z]~(ax, ay, az), with "(no pos)" and "(no rot)" for absent parts
std::ostream& operator<<(std::ostream& os, const TransformChannelDataEvent& event);
// the pose text of the transform when present, then ", cfuid=[...]" when the frame id is present
std::ostream& operator<<(std::ostream& os, const IndexedTransformChannelDataEvent& event);
std::ostream& operator<<(std::ostream& os, const Vec3ChannelDataEvent& event);
std::ostream& operator<<(std::ostream& os, const QuatChannelDataEvent& event);
}  // namespace qv::ch

namespace ProtoUtils {

// Decodes a channel data event as it travels (its type name and serialized bytes) and writes its fields with their
// names into *out. False, with *out untouched, for a type name that is not a channel data event this knows. A payload
// that does not parse completely still gives the fields that were read.
bool ChannelDataEventToString(const std::string& typeName, const std::string& payload, std::string* out);

}  // namespace ProtoUtils
