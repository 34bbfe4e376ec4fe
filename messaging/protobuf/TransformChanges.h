// The kinds of transform change a transform dispatcher publishes, and the flags each kind writes into its
// TransformChannelDataEvent. A change always carries a complete transform: the part it does not change is
// sent neutral (identity rotation, zero position).
#pragma once

#include <span>
#include <string_view>

namespace qv::ch {

class TransformChannelDataEvent;

enum class TransformChange {
    SetPosition,
    SetOrientation,
    SetTransform,
    MovePosition,
    RotateOrientation,
    RotateOrientationLocally,
    MoveTransform,
    MoveTransformLocally,
};

struct TransformChangeKind {
    TransformChange change;
    std::string_view name;  // the dispatcher operation, e.g. "SetPosition"
    bool carriesRotation;   // false: the rotation is the identity
    bool carriesPosition;   // false: the position is the zero vector
    bool absolutePosition;
    bool absoluteOrientation;
    bool translateRelative;
    bool rotateRelative;
};

// One row per TransformChange, in enumeration order.
std::span<const TransformChangeKind> TransformChangeKinds();

const TransformChangeKind& KindOf(TransformChange change);

// Writes all four flags of the change into the event, also those equal to their defaults, as every change
// carries them explicitly.
void SetChangeFlags(TransformChannelDataEvent& event, TransformChange change);

}  // namespace qv::ch
