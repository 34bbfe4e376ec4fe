/*
 * Feeds word lists, as typed after a shortcut command, to the request makers and checks what comes
 * back. One table holds each case: a maker, its words, and either the expected message type and
 * body text or a null type for a refusal. A single loop calls the maker with a fresh request and
 * error string, then compares type and text on success or the start of the error on refusal. Rows
 * share no state, so their order doesn't matter and a new shortcut is covered by adding a row.
 */
#include <gtest/gtest.h>

#include "tools/sdctl/SdctlShortcuts.h"

namespace sdctl {
namespace {

using Maker = bool (*)(const std::vector<std::string>&, ShortcutRequest&, std::string&);

// The numeric rows sit on type limits. Controller id 4294967295 passes, while 4294967296 is
// refused for graphics_flags. Handle 18446744073709551615 passes and -1 is refused, so a negative
// must not wrap round to a huge unsigned value. Projection type takes -1 but not 2147483648, one
// past the signed 32-bit maximum. A number must fill its whole word: " 3" and "1 } junk {" both
// fail. The latter matters because words are placed inside the body text, where stray braces would
// change its structure.
TEST(Shortcuts, WordsBecomeRequests) {
    // Rows are brace-initialized by position, so the member order here must match every row. The
    // array takes its size from the list.
    struct Case {
        // The maker decides what a verb means: "get-pos" gives a headpose, eye or controller
        // request depending on which function the row names. A side word is also treated
        // differently. For eyes, "left" selects the message type, as in SetLeftBlink, but for
        // hands it becomes a field, hand_index: 0, with "right" giving 1.
        Maker make;
        // Optional words are all or nothing where a partial list would be ambiguous. Graphics
        // "create" takes none or three, so "2", "1" is refused; "contract" is refused with a near
        // clip but no far clip; "start-gesture" is refused with a direction but no position. Hand
        // "set-state" is looser: confidence may be left off and becomes 1. For MakeDeviceRequest
        // the first word is a device name, which shows up in neither expected string.
        std::vector<std::string> words;
        const char* type;  // null: refused
        // Compared character for character, so spacing, field order and number format all count.
        // Numbers are rewritten, not copied: "3e2" comes out as 300 and a flag word "1" as true.
        // Enum names such as SurfaceFormat_Color pass through unchanged. Field order can differ
        // from word order: in the "end-gesture" row the words 2, 3, 0.1, 0.2, 0.3 give
        // pos_and_force first, then type: 2 direction: 3. Refused rows leave this empty and it is
        // not checked.
        const char* text;
    } cases[] = {
        {MakeHeadRequest, {"get-pos"}, "qv.sd.HeadposeGetPosition", ""},
        {MakeHeadRequest,
         {"set-pos", "1", "-2.5", "3e2"},
         "qv.sd.HeadposeSetPosition",
         "position { x: 1 y: -2.5 z: 300 }"},
        {MakeHeadRequest,
         {"set-orient", "0", "0", "0", "1"},
         "qv.sd.HeadposeSetOrientation",
         "orientation { x: 0 y: 0 z: 0 w: 1 }"},
        {MakeHeadRequest, {"set-conf", "0.5"}, "qv.sd.HeadposeSetConfidence", "confidence: 0.5"},
        {MakeHeadRequest, {"set-conf", "nan"}, "qv.sd.HeadposeSetConfidence", "confidence: nan"},
        {MakeHeadRequest, {"set-mode", "1"}, "qv.sd.HeadposeSetMode", "mode: 1"},
        {MakeHeadRequest,
         {"set-error", "QVHeadTrackingError_None"},
         "qv.sd.HeadposeSetError",
         "error: QVHeadTrackingError_None"},
        {MakeHeadRequest, {"reset"}, "qv.sd.ResetHeadpose", ""},
        {MakeHeadRequest, {"set-pos", "1", "2"}, nullptr, ""},
        {MakeHeadRequest, {"set-conf", "half"}, nullptr, ""},
        {MakeHeadRequest, {"set-mode", "1 } junk {"}, nullptr, ""},
        {MakeHeadRequest, {"fly"}, nullptr, ""},
        {MakeHeadRequest, {}, nullptr, ""},
        {MakeEyeRequest, {"get-pos", "left"}, "qv.sd.GetEyeLeftCenterPosition", ""},
        {MakeEyeRequest,
         {"set-pos", "fixation", "0", "0", "-1"},
         "qv.sd.SetEyeFixationPosition",
         "position { x: 0 y: 0 z: -1 }"},
        {MakeEyeRequest, {"set-conf", "right", "0.25"}, "qv.sd.SetRightCenterConfidence", "confidence: 0.25"},
        {MakeEyeRequest, {"set-blink", "left", "1"}, "qv.sd.SetLeftBlink", "blink: true"},
        {MakeEyeRequest, {"get-blink", "right"}, "qv.sd.GetRightBlink", ""},
        {MakeEyeRequest, {"set-calib", "2"}, "qv.sd.SetCalibrationStatus", "calibration_status: 2"},
        {MakeEyeRequest, {"get-error"}, "qv.sd.GetError", ""},
        {MakeEyeRequest, {"get-pos", "middle"}, nullptr, ""},
        {MakeEyeRequest, {"set-blink", "left", "yes"}, nullptr, ""},
        {MakeEyeRequest, {"get-blink", "fixation"}, nullptr, ""},
        {MakeHandRequest, {"get-state", "right"}, "qv.sd.GetHandTrackingState", "hand_index: 1"},
        {MakeHandRequest, {"get-state", "0"}, "qv.sd.GetHandTrackingState", "hand_index: 0"},
        {MakeHandRequest,
         {"set-state", "left", "QVHandTrackingKeyPose_Fist"},
         "qv.sd.SetHandTrackingState",
         "hand_index: 0 hand_state { keypose: QVHandTrackingKeyPose_Fist hand_confidence: 1 "
         "hand_center_normalized { x: 0 y: 0 z: 0 } }"},
        {MakeHandRequest,
         {"set-state", "1", "10", "0.25"},
         "qv.sd.SetHandTrackingState",
         "hand_index: 1 hand_state { keypose: 10 hand_confidence: 0.25 hand_center_normalized { x: 0 y: 0 z: 0 } }"},
        {MakeHandRequest, {"create"}, "qv.sd.QVHandTrackingCreate", ""},
        {MakeHandRequest, {"destroy"}, "qv.sd.QVHandTrackingDestroy", "handle { handle: 2 }"},
        {MakeHandRequest,
         {"destroy", "18446744073709551615"},
         "qv.sd.QVHandTrackingDestroy",
         "handle { handle: 18446744073709551615 }"},
        {MakeHandRequest,
         {"set-config"},
         "qv.sd.QVHandTrackingSetConfiguration",
         "handle { handle: 2 } configuration { tracking_enabled: true keypoints_filter_level: 0 pose_filter_level: 0 "
         "}"},
        {MakeHandRequest, {"get-state", "middle"}, nullptr, ""},
        {MakeHandRequest, {"get-state"}, nullptr, ""},
        {MakeHandRequest, {"set-state", "left"}, nullptr, ""},
        {MakeHandRequest, {"set-state", "left", "1 } junk {"}, nullptr, ""},
        {MakeHandRequest, {"set-state", "left", "1", "most"}, nullptr, ""},
        {MakeHandRequest, {"destroy", "-1"}, nullptr, ""},
        {MakeHandRequest, {"destroy", "2 } x {"}, nullptr, ""},
        {MakeHandRequest, {"create", "now"}, nullptr, ""},
        {MakeHandRequest, {}, nullptr, ""},
        {MakeInputRequest, {"get-pos", "1"}, "qv.sd.input.GetPosition", "controller_id: 1"},
        {MakeInputRequest,
         {"set-pos", "0", "1", "2", "3"},
         "qv.sd.input.SetPosition",
         "controller_id: 0 position { x: 1 y: 2 z: 3 }"},
        {MakeInputRequest,
         {"set-orient", "1", "0", "1", "0", "0"},
         "qv.sd.input.SetOrientation",
         "controller_id: 1 orientation { x: 0 y: 1 z: 0 w: 0 }"},
        {MakeInputRequest,
         {"set-connected", "1", "0"},
         "qv.sd.input.SetConnected",
         "controller_id: 1 connected: false"},
        {MakeInputRequest,
         {"set-button", "0", "QVInputControllerButton_App", "1"},
         "qv.sd.input.SetButtonPressed",
         "controller_id: 0 button: QVInputControllerButton_App pressed: true"},
        {MakeInputRequest, {"get-button", "1", "3"}, "qv.sd.input.GetButtonPressed", "controller_id: 1 button: 3"},
        {MakeInputRequest,
         {"set-trigger", "1", "1.5"},
         "qv.sd.input.SetTrigger",
         "controller_id: 1 trigger_normalized: 1.5"},
        {MakeInputRequest,
         {"set-touch", "0", "1", "0.5", "-0.5", "0.8"},
         "qv.sd.input.SetTouchPosAndForce",
         "controller_id: 0 touch_index: 1 touch_pos_and_force { x: 0.5 y: -0.5 z: 0.8 }"},
        {MakeInputRequest,
         {"get-touch", "4294967295", "7"},
         "qv.sd.input.GetTouchPosAndForce",
         "controller_id: 4294967295 touch_index: 7"},
        {MakeInputRequest,
         {"start-gesture", "0", "5"},
         "qv.sd.input.StartTouchpadGesture",
         "controller_id: 0 touchpad_gesture { pos_and_force { x: 0 y: 0 z: 0 } type: 5 direction: 0 speed: 0 "
         "distance: 0 finger_gap: 0 radius: 0 angle: 0 }"},
        {MakeInputRequest,
         {"end-gesture", "1", "2", "3", "0.1", "0.2", "0.3", "4", "5", "6", "7", "8"},
         "qv.sd.input.EndTouchpadGesture",
         "controller_id: 1 touchpad_gesture { pos_and_force { x: 0.1 y: 0.2 z: 0.3 } type: 2 direction: 3 speed: 4 "
         "distance: 5 finger_gap: 6 radius: 7 angle: 8 }"},
        {MakeInputRequest,
         {"gesture-active", "0", "5"},
         "qv.sd.input.GetTouchpadGestureTypeActive",
         "controller_id: 0 gesture_type: 5"},
        {MakeInputRequest, {"set-dof", "1", "1"}, "qv.sd.input.SetDof", "controller_id: 1 dof: 1"},
        {MakeInputRequest, {"reset", "0"}, "qv.sd.input.ResetInputController", "controller_id: 0"},
        {MakeInputRequest, {"get-pos"}, nullptr, ""},
        {MakeInputRequest, {"get-pos", "-1"}, nullptr, ""},
        {MakeInputRequest, {"get-touch", "0", "1.5"}, nullptr, ""},
        {MakeInputRequest, {"set-connected", "0", "yes"}, nullptr, ""},
        {MakeInputRequest, {"start-gesture", "0", "5", "1"}, nullptr, ""},
        {MakeInputRequest, {"set-touch", "0", "0", "1", "2"}, nullptr, ""},
        {MakeGraphicsRequest,
         {"create"},
         "qv.sd.CreateClient",
         "options { graphics_flags: 0 color_format: 1 depth_format: 5 }"},
        {MakeGraphicsRequest,
         {"create", "2", "SurfaceFormat_Color", "0"},
         "qv.sd.CreateClient",
         "options { graphics_flags: 2 color_format: SurfaceFormat_Color depth_format: 0 }"},
        {MakeGraphicsRequest,
         {"contract"},
         "qv.sd.StartNewContract",
         "frame_params { near_clip: 0.1 far_clip: 100 extra_value_3: 0 projection_type: 0 surface_scale: 1 "
         "extra_flag_6: false } frame_interval_ms: 0"},
        {MakeGraphicsRequest,
         {"contract", "18446744073709551615", "-1", "0.5", "0.01", "1e3"},
         "qv.sd.StartNewContract",
         "frame_params { near_clip: 0.01 far_clip: 1000 extra_value_3: 0 projection_type: -1 surface_scale: 0.5 "
         "extra_flag_6: false } frame_interval_ms: 18446744073709551615"},
        {MakeGraphicsRequest, {"hint", "-3"}, "qv.sd.SetFrameTimingHint", "frame_timing_hint: -3"},
        {MakeGraphicsRequest, {"targets"}, "qv.sd.GetRenderTargets", ""},
        {MakeGraphicsRequest, {"clip"}, "qv.sd.GetClipExtents", ""},
        {MakeGraphicsRequest, {"destroy"}, "qv.sd.DestroyClient", ""},
        {MakeGraphicsRequest, {"create", "-1"}, nullptr, ""},
        {MakeGraphicsRequest, {"create", "4294967296"}, nullptr, ""},
        {MakeGraphicsRequest, {"create", "2", "1"}, nullptr, ""},
        {MakeGraphicsRequest, {"contract", "-16"}, nullptr, ""},
        {MakeGraphicsRequest, {"contract", "16", "0", "1", "0.1"}, nullptr, ""},
        {MakeGraphicsRequest, {"contract", "16", "2147483648"}, nullptr, ""},
        {MakeGraphicsRequest, {"hint", "1 } junk {"}, nullptr, ""},
        {MakeGraphicsRequest, {"hint", " 3"}, nullptr, ""},
        {MakeGraphicsRequest, {"draw"}, nullptr, ""},
        {MakeDeviceRequest, {"HeadPose", "quit"}, "qv.sd.QuitDevice", ""},
        {MakeDeviceRequest, {"HeadPose", "set-rate", "30"}, "qv.sd.SetDeviceMaximumUpdateRate", "rate: 30"},
        {MakeDeviceRequest, {"HeadPose", "stats"}, "qv.sd.RequestStats", ""},
        {MakeDeviceRequest, {"HeadPose"}, nullptr, ""},
        {MakeDeviceRequest, {"HeadPose", "set-rate"}, nullptr, ""},
    };
    for (const Case& entry : cases) {
        // Adds the words to any failure reported in this pass. The maker is not printed, and
        // {"create"} occurs under both the hand and graphics makers, so check the expected type as
        // well to find the row.
        SCOPED_TRACE(::testing::PrintToString(entry.words));
        // Declared inside the loop so that a maker which forgets to set a field can't pass on
        // values left by the previous row.
        ShortcutRequest request;
        std::string error;
        const bool made = entry.make(entry.words, request, error);
        // A fatal check: a mismatch ends the whole test, leaving later rows unrun. It also guards
        // the code below, since past this point a made request implies a non-null expected type.
        // The streamed error shows why a row that should have worked was refused.
        ASSERT_EQ(made, entry.type != nullptr) << error;
        if (made) {
            EXPECT_EQ(request.type, entry.type);
            EXPECT_EQ(request.text, entry.text);
        } else {
            // With a start position of 0, rfind can match only at index 0, which makes this a
            // prefix test. Wording after "usage: " is free to change.
            EXPECT_EQ(error.rfind("usage: ", 0), 0u) << error;
        }
    }
}

}  // namespace
}  // namespace sdctl
