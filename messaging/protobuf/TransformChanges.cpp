/*
 * Turns a kind of transform change into the flags its event must carry. SetChangeFlags gets the
 * row through KindOf, which indexes the table by enumeration value, and a compile-time check holds
 * the rows to that order.
 */
#include "messaging/protobuf/TransformChanges.h"

#include <array>
#include <cstddef>

#include "channels.pb.h"

namespace qv::ch {
namespace {

using enum TransformChange;

//                                               rotation position absPos absOri trRel  rotRel
constexpr std::array kKinds{
    TransformChangeKind{SetPosition, "SetPosition", false, true, true, false, false, false},
    TransformChangeKind{SetOrientation, "SetOrientation", true, false, false, true, false, false},
    TransformChangeKind{SetTransform, "SetTransform", true, true, true, true, false, false},
    TransformChangeKind{MovePosition, "MovePosition", false, true, false, false, false, false},
    TransformChangeKind{RotateOrientation, "RotateOrientation", true, false, false, false, false, false},
    TransformChangeKind{RotateOrientationLocally, "RotateOrientationLocally", true, false, false, false, false, true},
    TransformChangeKind{MoveTransform, "MoveTransform", true, true, false, false, false, false},
    TransformChangeKind{MoveTransformLocally, "MoveTransformLocally", true, true, false, false, true, true},
};

// Checks the order of the rows present, not that each enumerator has one: an enumerator appended
// without a row still compiles, and KindOf then throws for it.
constexpr bool RowsFollowEnumeration() {
    for (std::size_t i = 0; i < kKinds.size(); ++i) {
        if (static_cast<std::size_t>(kKinds[i].change) != i) {
            return false;
        }
    }
    return true;
}
static_assert(RowsFollowEnumeration(), "KindOf indexes the table by the enumeration value");

}  // namespace

std::span<const TransformChangeKind> TransformChangeKinds() {
    return kKinds;
}

const TransformChangeKind& KindOf(TransformChange change) {
    // MoveTransform has value 6 and so reads the seventh row. The bounds-checked at() throws
    // std::out_of_range for a value beyond the table.
    return kKinds.at(static_cast<std::size_t>(change));
}

// MoveTransformLocally sets both relative flags and clears both absolute ones. The rotation and
// position themselves are left to the caller.
void SetChangeFlags(TransformChannelDataEvent& event, TransformChange change) {
    const TransformChangeKind& kind = KindOf(change);
    event.set_absolute_position(kind.absolutePosition);
    event.set_absolute_orientation(kind.absoluteOrientation);
    event.set_translate_relative(kind.translateRelative);
    event.set_rotate_relative(kind.rotateRelative);
}

}  // namespace qv::ch
