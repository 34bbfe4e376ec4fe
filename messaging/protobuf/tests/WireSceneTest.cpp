// Exact bytes of the scene schemas (virtualroom, virtualroomperipheral): nodes, loading, selection, transforms,
// rendering switches, cameras, image targets and interaction modes. Expected bytes are written by hand from field
// numbers and wire types.
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "messaging/protobuf/tests/WireTestUtil.h"
#include "virtualroom.pb.h"
#include "virtualroomperipheral.pb.h"

namespace {

using namespace qvtest;
namespace sd = qv::sd;

// A complete node record: type 19, the given id, position (1,2,3), identity rotation, scale (1,2,3), flags
// true/false, name "n", and the given parent (none when empty).
void FillNode(sd::NodeData* node, const std::string& id, const std::string& parent) {
    // The setters run in field-number order here, but that has no effect on the bytes, because the
    // generated serializer writes known fields by number. What matters is which fields are set:
    // presence is tracked in these schemas, so a setter left out removes its tag from the output
    // and NodeHex no longer matches.
    node->set_node_type(sd::NODE_TYPE_19);
    node->mutable_node_id()->set_id(id);
    SetVec123(node->mutable_position());
    SetIdentity(node->mutable_rotation());
    SetVec123(node->mutable_scale());
    node->set_flag_7(true);
    // Setting false is not the same as leaving the flag out. The explicit call marks field 8 as
    // present and produces the two bytes 40 00 that NodeHex expects.
    node->set_flag_8(false);
    node->set_name("n");
    // An empty parent has to leave the field untouched. Calling set_id("") would create a parent
    // that is present with an empty text, written as 52 02 0A 00, and the record would then count
    // as complete. The case of a child lacking its parent depends on the field being really
    // absent.
    if (!parent.empty()) {
        node->mutable_parent_id()->set_id(parent);
    }
}
// Bytes of FillNode with one-letter ids (hex of the letter); 75 bytes with a parent, 70 without. Field 3 is unused.
std::string NodeHex(const std::string& idHex, const std::string& parentHex) {
    // A tag is the field number shifted left by three, plus the wire type, so 22 is field 4 and 2A
    // is field 5, both length-delimited. The length 0F is 15 bytes, three floats of five bytes
    // each with their tags, and 14 is 20 bytes, four such floats. The length 01 in front of the id
    // is fixed text, so an id of more than one byte needs another length here and in the 03 that
    // wraps it.
    std::string hex = Cat(
        {"08 13 12 03 0A 01", idHex, "22 0F", kVec123, "2A 14", kIdentity, "32 0F", kVec123, "38 01 40 00 4A 01 6E"});
    // The parent is field 10 (tag 52) and so comes after the name, field 9. These five bytes are
    // the difference between 75 and 70, which callers that embed a node must repeat in their own
    // length byte: 4B with a parent, 46 without.
    if (!parentHex.empty()) {
        hex += Cat({"52 03 0A 01", parentHex});
    }
    return hex;
}

// Each row pairs a built message with the bytes it must produce. Rows marked kIncomplete leave out
// a required field, and their hex shows the fields that were set. Zero, false and the empty text
// are written once set, so many rows exist to tell "set to the default" from "not set".
TEST(WireScene, CameraAndSwitchBytes) {
    ExpectWireCases({
        {"resize 640 x 480", Build<sd::ResizeDeviceViewCamera>([](auto& m) {
             // Varints carry seven bits per byte, lowest group first, with the high bit set while
             // more bytes follow. 640 is 5 x 128 + 0, giving 80 05, and 480 is 3 x 128 + 96,
             // giving E0 03.
             m.set_width(640);
             m.set_height(480);
         }),
         "08 80 05 10 E0 03"},
        {"resize at the largest width", Build<sd::ResizeSceneViewCamera>([](auto& m) {
             // The width is unsigned. Its 32 one bits split into four full groups of seven and
             // four bits left over, hence FF four times and then 0F. A signed 32-bit field holding
             // -1 would be sign-extended and take ten bytes instead.
             m.set_width(0xFFFFFFFFu);
             m.set_height(0);
         }),
         "08 FF FF FF FF 0F 10 00"},
        {"resize without height", Build<sd::ResizeDeviceViewCamera>([](auto& m) { m.set_width(640); }), "08 80 05",
         WireCase::kIncomplete},
        {"resize with an all-zero monitor: still written", Build<sd::ResizeDeviceViewCamera>([](auto& m) {
             m.set_width(1);
             m.set_height(1);
             // Calling mutable_monitor_info creates the sub-message, and the zeros below are
             // marked as present too. Its length 0D is 13: four integers of two bytes each, then
             // the tag 2D with a four-byte float. The record itself is optional, as the first
             // resize row is complete without it.
             auto* monitor = m.mutable_monitor_info();
             monitor->set_x(0);
             monitor->set_y(0);
             monitor->set_x_size(0);
             monitor->set_y_size(0);
             monitor->set_refresh_rate(0);
         }),
         Cat({"08 01 10 01 1A 0D 08 00 10 00 18 00 20 00 2D", F0})},
        {"resize with a monitor lacking its refresh rate", Build<sd::ResizeSceneViewCamera>([](auto& m) {
             m.set_width(1);
             m.set_height(1);
             // Once the optional monitor record exists, its own required fields count. Leaving out
             // the refresh rate shrinks the record from 13 to 8 bytes and makes the whole resize
             // request incomplete, although width and height are set.
             auto* monitor = m.mutable_monitor_info();
             monitor->set_x(0);
             monitor->set_y(0);
             monitor->set_x_size(0);
             monitor->set_y_size(0);
         }),
         "08 01 10 01 1A 08 08 00 10 00 18 00 20 00", WireCase::kIncomplete},
        {"configure device view false", Build<sd::ConfigureDeviceViewCamera>([](auto& m) { m.set_state(false); }),
         "08 00"},
        {"configure device view without state", Build<sd::ConfigureDeviceViewCamera>([](auto&) {}), "",
         WireCase::kIncomplete},
        {"lighting off: false is written",
         Build<sd::SetLightingEnabled>([](auto& m) { m.set_lighting_enabled(false); }), "08 00"},
        {"submesh volumes reply on", Build<sd::SetSubmeshBoundingVolumesEnabled_Reply>([](auto& m) {
             m.set_submesh_bounding_volumes_enabled(true);
         }),
         "08 01"},
        {"get reply never set", Build<sd::GetTexturingEnabled_Reply>([](auto&) {}), "", WireCase::kIncomplete},
        {"gizmo filters a and empty: the empty string stays an element",
         Build<sd::GetGizmoFilterProperties_Reply>([](auto& m) {
             // A repeated text field writes one tag and length for each element, so the empty
             // element still costs 0A 00. Dropping it would change the number of elements the
             // receiver reads.
             m.add_filter_properties("a");
             m.add_filter_properties("");
         }),
         "0A 01 61 0A 00"},
        {"scene camera position (1, 2, 3)",
         Build<sd::SetSceneViewCameraPosition>([](auto& m) { SetVec123(m.mutable_position()); }),
         Cat({"0A 0F", kVec123})},
        {"scene camera position without z", Build<sd::SetSceneViewCameraPosition>([](auto& m) {
             // Both calls to mutable_position return the same sub-message, so x and y end up in
             // one vector of length 0A, two floats of five bytes. The missing z is required in the
             // vector, and that makes the enclosing request incomplete as well.
             m.mutable_position()->set_x(1);
             m.mutable_position()->set_y(2);
         }),
         Cat({"0A 0A 0D", F1, "15", F2}), WireCase::kIncomplete},
        {"scene camera rotation without w, although w has a default",
         Build<sd::SetSceneViewCameraRotation>([](auto& m) {
             // A default value does not make a field present. Reading w without setting it yields
             // 1, but the completeness check looks at presence, and the serializer leaves w out:
             // the length is 0F for three floats, not the 14 of a full rotation.
             m.mutable_rotation()->set_x(0);
             m.mutable_rotation()->set_y(0);
             m.mutable_rotation()->set_z(0);
         }),
         Cat({"0A 0F 0D", F0, "15", F0, "1D", F0}), WireCase::kIncomplete},
        {"scene camera rotation reply",
         Build<sd::GetSceneViewCameraRotation_Reply>([](auto& m) { SetIdentity(m.mutable_rotation()); }),
         Cat({"0A 14", kIdentity})},
        {"camera mode 1", Build<sd::SetSceneViewCameraMode>([](auto& m) { m.set_mode(sd::SCENE_VIEW_CAMERA_MODE_1); }),
         "08 01"},
        {"camera mode 0", Build<sd::SetSceneViewCameraMode>([](auto& m) { m.set_mode(sd::SCENE_VIEW_CAMERA_MODE_0); }),
         "08 00"},
        {"camera mode missing", Build<sd::SetSceneViewCameraMode>([](auto&) {}), "", WireCase::kIncomplete},
        {"camera mode reply",
         Build<sd::GetSceneViewCameraMode_Reply>([](auto& m) { m.set_camera_mode(sd::SCENE_VIEW_CAMERA_MODE_1); }),
         "08 01"},
        {"position reply false", Build<sd::SetSceneViewCameraPosition_Reply>([](auto& m) { m.set_result(false); }),
         "08 00"},
        {"rotation error a", Build<sd::GetSceneViewCameraRotation_Error>([](auto& m) { m.set_message("a"); }),
         "0A 01 61"},
        {"rotation error empty", Build<sd::GetSceneViewCameraRotation_Error>([](auto& m) { m.set_message(""); }),
         "0A 00"},
    });
}

// FillNode builds the message side and NodeHex the expected bytes, so a change to one has to be
// made in the other too. Length bytes of embedded nodes are spelled out in the rows and do not
// follow such a change by themselves.
TEST(WireScene, NodeBytes) {
    ExpectWireCases({
        {"node id present but empty", Build<sd::NodeID>([](auto& m) { m.set_id(""); }), "0A 00"},
        {"node id without text", Build<sd::NodeID>([](auto&) {}), "", WireCase::kIncomplete},
        {"node data: field 3 unused, no vector 12", Build<sd::NodeData>([](auto& m) { FillNode(&m, "a", "p"); }),
         NodeHex("61", "70")},
        {"node data with one child and vector 12", Build<sd::NodeData>([](auto& m) {
             // The outer node's own 75 bytes come first, then the child as field 11 (5A) with its
             // length 4B, which is 75 again because the child names a parent. Vector 12 follows
             // under tag 62. Nothing links the child's parent id to the outer node; the row just
             // uses "a" for both.
             FillNode(&m, "a", "p");
             FillNode(m.add_children(), "c", "a");
             SetVec123(m.mutable_vector_12());
         }),
         Cat({NodeHex("61", "70"), "5A 4B", NodeHex("63", "61"), "62 0F", kVec123})},
        {"node data whose child lacks its parent", Build<sd::NodeData>([](auto& m) {
             FillNode(&m, "a", "p");
             // With an empty parent text the child shrinks to 70 bytes, hence 46. Completeness is
             // checked through repeated sub-messages, so this one child makes the outer node
             // incomplete even though its own fields are set.
             FillNode(m.add_children(), "c", "");
         }),
         Cat({NodeHex("61", "70"), "5A 46", NodeHex("63", "")}), WireCase::kIncomplete},
        {"node data with an incomplete vector 12", Build<sd::NodeData>([](auto& m) {
             FillNode(&m, "a", "p");
             // Vector 12 may be absent, as the first node data row shows, but creating it with x
             // alone leaves a five-byte vector that lacks y and z. That is enough to make the node
             // incomplete.
             m.mutable_vector_12()->set_x(1);
         }),
         Cat({NodeHex("61", "70"), "62 05 0D", F1}), WireCase::kIncomplete},
        {"nodes of type 1 with filters", Build<sd::GetNodesOfType>([](auto& m) {
             m.set_node_type(sd::NODE_TYPE_1);
             // Enumeration lists are written unpacked, one tag per element and in the order added:
             // 10 01 10 02 for the first list, 18 02 for the second. The parse cases further down
             // show that packed input is accepted as well.
             m.add_first_filters(sd::NODE_FILTER_1);
             m.add_first_filters(sd::NODE_FILTER_2);
             m.add_second_filters(sd::NODE_FILTER_2);
         }),
         "08 01 10 01 10 02 18 02"},
        {"select nodes: flag is field 3, written when false", Build<sd::SelectNodes>([](auto& m) {
             // The text "a" is wrapped twice: 0A 01 61 is the NodeID, and 0A 03 in front makes it
             // an element of the list. The flag is required, so the next row, which leaves it
             // unset, is incomplete.
             m.add_node_ids()->set_id("a");
             m.set_flag(false);
         }),
         "0A 03 0A 01 61 18 00"},
        {"select nodes without flag", Build<sd::SelectNodes>([](auto& m) { m.add_node_ids()->set_id("a"); }),
         "0A 03 0A 01 61", WireCase::kIncomplete},
        {"parent nodes with nothing set", Build<sd::ParentNodes>([](auto&) {}), ""},
        {"parent nodes error: text, then other ids", Build<sd::ParentNodes_Error>([](auto& m) {
             m.set_message("e");
             m.add_other_node_ids()->set_id("b");
         }),
         "0A 01 65 12 03 0A 01 62"},
        {"get nodes error with an id lacking its text",
         Build<sd::GetNodes_Error>([](auto& m) { m.add_other_node_ids(); }), "12 00", WireCase::kIncomplete},
        {"set node position: the vector is field 3", Build<sd::SetNodePosition>([](auto& m) {
             // Position uses field 3 (tag 1A), while the rotation request and the scale request
             // use field 2 (tag 12). A vector sent here under field 2 is kept as an unknown field
             // and the required position stays missing.
             m.mutable_node_id()->set_id("a");
             SetVec123(m.mutable_node_position());
         }),
         Cat({"0A 03 0A 01 61 1A 0F", kVec123})},
        {"set node rotation: field 2", Build<sd::SetNodeRotation>([](auto& m) {
             m.mutable_node_id()->set_id("a");
             SetIdentity(m.mutable_node_rotation());
         }),
         Cat({"0A 03 0A 01 61 12 14", kIdentity})},
        {"node rotation reply without w", Build<sd::GetNodeRotation_Reply>([](auto& m) {
             m.mutable_node_rotation()->set_x(0);
             m.mutable_node_rotation()->set_y(0);
             m.mutable_node_rotation()->set_z(0);
         }),
         Cat({"0A 0F 0D", F0, "15", F0, "1D", F0}), WireCase::kIncomplete},
        {"set node name to the empty text", Build<sd::SetNodeName>([](auto& m) {
             m.mutable_node_id()->set_id("a");
             m.set_name("");
         }),
         "0A 03 0A 01 61 12 00"},
        {"selection scale with three false flags", Build<sd::SetSelectionScale>([](auto& m) {
             SetVec123(m.mutable_selection_scale());
             // The three flags are required, so false has to be set explicitly: each one then adds
             // a tag and 00. The row after this one drops the third and becomes incomplete.
             m.set_first_flag(false);
             m.set_second_flag(false);
             m.set_third_flag(false);
         }),
         Cat({"0A 0F", kVec123, "10 00 18 00 20 00"})},
        {"selection scale without its third flag", Build<sd::SetSelectionScale>([](auto& m) {
             SetVec123(m.mutable_selection_scale());
             m.set_first_flag(false);
             m.set_second_flag(false);
         }),
         Cat({"0A 0F", kVec123, "10 00 18 00"}), WireCase::kIncomplete},
        {"selection rotation is three components", Build<sd::SetSelectionRotation>([](auto& m) {
             // This rotation is a three-float vector of length 0F, unlike the node and camera
             // rotations, which carry four floats and length 14. Mixed flag values (true, false,
             // true) make swapped flag fields visible in the bytes.
             SetVec123(m.mutable_selection_rotation());
             m.set_first_flag(true);
             m.set_second_flag(false);
             m.set_third_flag(true);
         }),
         Cat({"0A 0F", kVec123, "10 01 18 00 20 01"})},
    });
}

// Apart from the largest image target id, the numbers here are small, so most rows turn on
// presence and repetition. A list left empty gives no bytes and is still complete, whereas a
// required single field left unset gives no bytes and is incomplete.
TEST(WireScene, LoadingModeAndImageTargetBytes) {
    ExpectWireCases({
        {"primitive 6", Build<sd::CreatePrimitive>([](auto& m) { m.set_primitive_type(sd::PRIMITIVE_TYPE_6); }),
         "08 06"},
        {"primitive 6 named b", Build<sd::CreatePrimitive>([](auto& m) {
             m.set_primitive_type(sd::PRIMITIVE_TYPE_6);
             m.set_name("b");
         }),
         "08 06 12 01 62"},
        {"primitive without type", Build<sd::CreatePrimitive>([](auto& m) { m.set_name("b"); }), "12 01 62",
         WireCase::kIncomplete},
        {"load session without filters", Build<sd::LoadSession>([](auto& m) { m.set_session("s"); }), "0A 01 73"},
        {"save session with filters 7 and 0, one tag each", Build<sd::SaveSession>([](auto& m) {
             // The filters keep the order in which they were added, 7 before 0, and are not
             // sorted. Zero is an ordinary element of this enumeration and is written as 10 00.
             m.set_session("s");
             m.add_session_filters(sd::SESSION_FILTER_7);
             m.add_session_filters(sd::SESSION_FILTER_0);
         }),
         "0A 01 73 10 07 10 00"},
        {"all image targets: none", Build<sd::GetAllImageTargets_Reply>([](auto&) {}), ""},
        {"all image targets 1 and 300", Build<sd::GetAllImageTargets_Reply>([](auto& m) {
             // 300 is 2 x 128 + 44, so its varint is AC 02. Each id has its own tag 08, because
             // the list is written unpacked.
             m.add_image_target_ids(1);
             m.add_image_target_ids(300);
         }),
         "08 01 08 AC 02"},
        {"added image target 0", Build<sd::AddImageTarget_Reply>([](auto& m) { m.set_image_target_id(0); }), "08 00"},
        {"added image target missing", Build<sd::AddImageTarget_Reply>([](auto&) {}), "", WireCase::kIncomplete},
        {"remove the largest image target id",
         Build<sd::RemoveImageTarget>([](auto& m) { m.set_image_target_id(~0ull); }), Cat({"08", kMaxUint64Varint})},
        {"is loading false with empty info", Build<sd::IsLoading_Reply>([](auto& m) {
             m.set_loading(false);
             m.set_info("");
         }),
         "08 00 12 00"},
        {"loaded model's node", Build<sd::LoadModel_Reply>([](auto& m) { m.mutable_node_id()->set_id("a"); }),
         "0A 03 0A 01 61"},
        {"loaded room's node without text", Build<sd::LoadRoom_Reply>([](auto& m) { m.mutable_node_id(); }), "0A 00",
         WireCase::kIncomplete},
        {"anchor mode 1", Build<sd::SetAnchorMode>([](auto& m) { m.set_anchor_mode(sd::ANCHOR_MODE_1); }), "08 01"},
        {"manipulation mode 3",
         Build<sd::GetManipulationMode_Reply>([](auto& m) { m.set_manipulation_mode(sd::MANIPULATION_MODE_3); }),
         "08 03"},
        {"reference mode error", Build<sd::SetReferenceMode_Error>([](auto& m) { m.set_message("x"); }), "0A 01 78"},
    });
}

// Each row gives a prototype message, the bytes to parse, the bytes expected when the result is
// written again, and whether the result has its required fields. An enumeration number outside the
// schema is moved to the unknown fields. For "08 02" into SetAnchorMode the bytes survive
// unchanged, yet the mode stays unset and the message is incomplete. Unknown fields are written
// after the known ones, which is why several rows come back in another order.
TEST(WireScene, ParsingKeepsWhatItCannotStore) {
    // In the packed session run 01 09 03, filters 1 and 3 are stored and written as 10 01 10 03,
    // and 9 follows as 10 09. A sub-message that arrives twice is merged field by field: (0, 2,
    // none) and then (1, none, 3) give (1, 2, 3). Switches read as true for any non-zero varint,
    // even 80 80 80 80 10, which is 2 to the 32nd and has 32 zero low bits.
    ExpectParseCases({
        {"anchor mode 2 is no value", &sd::SetAnchorMode::default_instance(), "08 02", "08 02", false},
        {"camera mode 2 in the request", &sd::SetSceneViewCameraMode::default_instance(), "08 02", "08 02", false},
        {"camera mode 2 in the set reply", &sd::SetSceneViewCameraMode_Reply::default_instance(), "08 02", "08 02",
         false},
        {"camera mode 2 in the get reply", &sd::GetSceneViewCameraMode_Reply::default_instance(), "08 02", "08 02",
         false},
        {"node type 20", &sd::GetNodesOfType::default_instance(), "08 14", "08 14", false},
        {"primitive 7", &sd::CreatePrimitive::default_instance(), "08 07", "08 07", false},
        {"filters 0 and 3 sent singly stay under their tags", &sd::GetNodesOfType::default_instance(),
         "10 00 08 00 10 03", "08 00 10 00 10 03", true},
        {"packed valid filters are written back one tag each", &sd::GetNodesOfType::default_instance(),
         "08 00 12 02 01 02 1A 01 02", "08 00 10 01 10 02 18 02", true},
        {"session filters 1, 9, 3 sent singly: 9 is written after the known fields",
         &sd::LoadSession::default_instance(), "0A 01 73 10 01 10 09 10 03", "0A 01 73 10 01 10 03 10 09", true},
        {"a packed run keeps an invalid session filter among the unknown fields", &sd::LoadSession::default_instance(),
         "0A 01 73 12 03 01 09 03", "0A 01 73 10 01 10 03 10 09", true},
        {"packed image target ids", &sd::GetAllImageTargets_Reply::default_instance(), "0A 03 01 AC 02",
         "08 01 08 AC 02", true},
        {"node position sent as field 2 is not the position", &sd::SetNodePosition::default_instance(),
         Cat({"0A 03 0A 01 61 12 0F", kVec123}), Cat({"0A 03 0A 01 61 12 0F", kVec123}), false},
        {"the same bytes are a complete node scale", &sd::SetNodeScale::default_instance(),
         Cat({"0A 03 0A 01 61 12 0F", kVec123}), Cat({"0A 03 0A 01 61 12 0F", kVec123}), true},
        {"node data field 3 is written after field 12", &sd::NodeData::default_instance(),
         Cat({"18 05", NodeHex("61", "70"), "62 0F", kVec123}), Cat({NodeHex("61", "70"), "62 0F", kVec123, "18 05"}),
         true},
        {"switch value 2 reads true", &sd::SetLightingEnabled::default_instance(), "08 02", "08 01", true},
        {"switch value wider than 32 bits reads true", &sd::SetMeshNodeRenderingEnabled::default_instance(),
         "08 80 80 80 80 10", "08 01", true},
        {"switch twice: the later value wins", &sd::SetLightingEnabled::default_instance(), "08 01 08 00", "08 00",
         true},
        {"switch sent length-delimited is unknown", &sd::SetLightingEnabled::default_instance(), "0A 00", "0A 00",
         false},
        {"unknown field after a switch", &sd::SetTexturingEnabled::default_instance(), "10 05 08 01", "08 01 10 05",
         true},
        {"position reply 7 reads true", &sd::SetSceneViewCameraPosition_Reply::default_instance(), "08 07", "08 01",
         true},
        {"unknown field after the camera mode", &sd::SetSceneViewCameraMode::default_instance(), "10 05 08 01",
         "08 01 10 05", true},
        {"two monitor records merge", &sd::ResizeDeviceViewCamera::default_instance(),
         "08 01 10 01 1A 02 08 05 1A 02 10 06", "08 01 10 01 1A 04 08 05 10 06", false},
        {"a vector present twice merges", &sd::SetSceneViewCameraPosition::default_instance(),
         Cat({"0A 0A 0D", F0, "15", F2, "0A 0A 0D", F1, "1D", F3}), Cat({"0A 0F", kVec123}), true},
        {"two parent ids merge into one", &sd::ParentNodes::default_instance(), "12 03 0A 01 61 12 03 0A 01 62",
         "12 03 0A 01 62", true},
    });
}

// The typed side of some of the parses above: which values landed in the fields.
TEST(WireScene, ParsedEnumListsKeepOnlyValidValues) {
    // This has to be a named local, which lives until the end of the test. An unnamed temporary
    // would be destroyed before the first parse.
    ProtobufLogCapture quiet;
    // The first filter list arrives in three pieces: a single 0, a packed run of 1 and 2, and a
    // single 3. Both encodings feed the same list, and 0 and 3 are no values of this enumeration,
    // so two elements remain.
    const auto filters = ParsePartialHex<sd::GetNodesOfType>("08 00 10 00 12 02 01 02 10 03");
    // An ASSERT ends the test here on a wrong size, so the indexed reads below do not go past the
    // end of the list.
    ASSERT_EQ(filters.first_filters_size(), 2);
    EXPECT_EQ(filters.first_filters(0), sd::NODE_FILTER_1);
    EXPECT_EQ(filters.first_filters(1), sd::NODE_FILTER_2);

    // The refused 9 leaves no gap. Filter 3 was third on the wire and becomes element 1, so
    // positions in the parsed list need not match positions in the sent one.
    const auto session = ParsePartialHex<sd::LoadSession>("0A 01 73 10 01 10 09 10 03");
    ASSERT_EQ(session.session_filters_size(), 2);
    EXPECT_EQ(session.session_filters(0), sd::SESSION_FILTER_1);
    EXPECT_EQ(session.session_filters(1), sd::SESSION_FILTER_3);

    const auto anchor = ParsePartialHex<sd::SetAnchorMode>("08 02");
    // The getter falls back to the default, mode 0, when the field is unset. A caller that skips
    // has_anchor_mode cannot tell a refused number from a real mode 0.
    EXPECT_FALSE(anchor.has_anchor_mode());
    EXPECT_EQ(anchor.anchor_mode(), sd::ANCHOR_MODE_0);

    const auto resize = ParsePartialHex<sd::ResizeDeviceViewCamera>("08 01 10 01 1A 02 08 05 1A 02 10 06");
    // The first record carried x = 5 and the second y = 6. Seeing both proves a merge: if the
    // second record had replaced the first, x would read 0.
    EXPECT_EQ(resize.monitor_info().x(), 5);
    EXPECT_EQ(resize.monitor_info().y(), 6);
}

// Reading through an absent sub-message returns the default instance of its type, so the getters
// can be chained without a presence check. The price is that the values alone do not reveal
// absence; the has_ methods do.
TEST(WireScene, AbsentSubMessagesReadAsDefaults) {
    const sd::ResizeDeviceViewCamera resize;
    EXPECT_FALSE(resize.has_monitor_info());
    EXPECT_EQ(resize.monitor_info().x_size(), 0);
    EXPECT_FALSE(resize.has_monitor_info()) << "reading does not create the field";

    const sd::GetSceneViewCameraRotation_Reply rotation;
    // The schema gives w the default 1, visible here although neither the rotation nor w was ever
    // set. The next line shows that the default does not count as presence.
    EXPECT_FLOAT_EQ(rotation.rotation().w(), 1.0f);
    EXPECT_FALSE(rotation.rotation().has_w());

    const sd::NodeData node;
    EXPECT_EQ(node.parent_id().id(), "");
    EXPECT_FALSE(node.has_parent_id());
}

TEST(WireScene, EnumerationRanges) {
    struct Row {
        const char* name;
        // The generated _IsValid functions share this signature, so one table can cover different
        // enumerations. The value beside it is a plain int so that numbers with no enumerator,
        // such as -1 or 20, can be tested.
        std::function<bool(int)> isValid;
        int value;
        bool valid;
    };
    const std::vector<Row> rows = {
        {"anchor 1", sd::AnchorMode_IsValid, 1, true},
        {"anchor 2", sd::AnchorMode_IsValid, 2, false},
        {"anchor -1", sd::AnchorMode_IsValid, -1, false},
        {"manipulation 3", sd::ManipulationMode_IsValid, 3, true},
        {"manipulation 4", sd::ManipulationMode_IsValid, 4, false},
        {"reference 1", sd::ReferenceMode_IsValid, 1, true},
        {"reference 2", sd::ReferenceMode_IsValid, 2, false},
        {"node type 19", sd::NodeType_IsValid, 19, true},
        {"node type 20", sd::NodeType_IsValid, 20, false},
        {"primitive 6", sd::PrimitiveType_IsValid, 6, true},
        {"primitive 7", sd::PrimitiveType_IsValid, 7, false},
        {"node filter 0: not a value", sd::NodeFilter_IsValid, 0, false},
        {"node filter 1", sd::NodeFilter_IsValid, 1, true},
        {"node filter 2", sd::NodeFilter_IsValid, 2, true},
        {"node filter 3", sd::NodeFilter_IsValid, 3, false},
        {"session filter 7", sd::SessionFilter_IsValid, 7, true},
        {"session filter 8", sd::SessionFilter_IsValid, 8, false},
        {"session filter -1", sd::SessionFilter_IsValid, -1, false},
        {"camera mode 1", sd::SceneViewCameraMode_IsValid, 1, true},
        {"camera mode 2", sd::SceneViewCameraMode_IsValid, 2, false},
        {"camera mode -1", sd::SceneViewCameraMode_IsValid, -1, false},
    };
    for (const Row& row : rows) {
        // The row name is streamed into the failure text, because the two booleans alone would not
        // say which enumeration and number failed.
        EXPECT_EQ(row.isValid(row.value), row.valid) << row.name;
    }
    // A filter field's default is its first value, since the enumeration has no 0.
    EXPECT_EQ(sd::GetNodesOfType().node_type(), sd::NODE_TYPE_0);
    EXPECT_EQ(sd::NodeFilter_MIN, sd::NODE_FILTER_1);
}

TEST(WireScene, TypeNamesOfNestedMessagesUseDots) {
    // The generated C++ classes join nested names with an underscore, while the type name at run
    // time uses the schema's dots. SetAnchorMode::Reply is the same class as SetAnchorMode_Reply,
    // reached through its nested alias. Default instances are static, so the table can hold plain
    // pointers to them.
    const std::vector<std::pair<const google::protobuf::MessageLite*, std::string>> rows = {
        {&sd::NodeID::default_instance(), "qv.sd.NodeID"},
        {&sd::NodeData::default_instance(), "qv.sd.NodeData"},
        {&sd::LoadModel_Error::default_instance(), "qv.sd.LoadModel.Error"},
        {&sd::IsLoading_Reply::default_instance(), "qv.sd.IsLoading.Reply"},
        {&sd::GetNodes_Error::default_instance(), "qv.sd.GetNodes.Error"},
        {&sd::ParentNodes_Reply::default_instance(), "qv.sd.ParentNodes.Reply"},
        {&sd::SetSelectionRotation_Reply::default_instance(), "qv.sd.SetSelectionRotation.Reply"},
        {&sd::GetSubmeshBoundingVolumesEnabled_Reply::default_instance(),
         "qv.sd.GetSubmeshBoundingVolumesEnabled.Reply"},
        {&sd::SetAnchorMode::Reply::default_instance(), "qv.sd.SetAnchorMode.Reply"},
        {&sd::GetSceneViewCameraPosition_Reply::default_instance(), "qv.sd.GetSceneViewCameraPosition.Reply"},
        {&sd::SetSceneViewCameraRotation_Error::default_instance(), "qv.sd.SetSceneViewCameraRotation.Error"},
        {&sd::ResetSceneViewCamera_Reply::default_instance(), "qv.sd.ResetSceneViewCamera.Reply"},
    };
    for (const auto& [message, name] : rows) {
        EXPECT_EQ(message->GetTypeName(), name);
    }
}

TEST(WireScene, EmptyMessagesAreZeroBytesAndKeepUnknownFields) {
    // A message with a required field does not belong in this list. Its default instance is zero
    // bytes too, but it is incomplete, and such messages appear above as kIncomplete rows with
    // empty hex, for example GetTexturingEnabled_Reply.
    const std::vector<const google::protobuf::MessageLite*> empties = {
        &sd::GetAnchorMode::default_instance(),
        &sd::SetAnchorMode_Reply::default_instance(),
        &sd::ClearScene::default_instance(),
        &sd::ClearScene_Reply::default_instance(),
        &sd::IsLoading::default_instance(),
        &sd::AddImageTarget::default_instance(),
        &sd::GetAllImageTargets::default_instance(),
        &sd::LoadSession_Reply::default_instance(),
        &sd::SaveSession_Reply::default_instance(),
        &sd::RemoveImageTarget_Reply::default_instance(),
        &sd::GetSelectedNodes::default_instance(),
        &sd::ClearSelectedNodes::default_instance(),
        &sd::ClearSelectedNodes_Reply::default_instance(),
        &sd::GetGizmoFilterProperties::default_instance(),
        &sd::GetLightingEnabled::default_instance(),
        &sd::SetSelectionPosition_Reply::default_instance(),
        &sd::ConfigureDeviceViewCamera_Reply::default_instance(),
        &sd::ResizeSceneViewCamera_Reply::default_instance(),
        &sd::GetSceneViewCameraPosition::default_instance(),
        &sd::GetSceneViewCameraRotation::default_instance(),
        &sd::ResetSceneViewCamera::default_instance(),
        &sd::ResetSceneViewCamera_Reply::default_instance(),
        &sd::GetSceneViewCameraMode::default_instance(),
    };
    ExpectEmptyAndKeepsUnknownFields(empties);
}

}  // namespace
