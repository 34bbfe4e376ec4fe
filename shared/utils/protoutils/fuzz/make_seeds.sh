#!/usr/bin/env bash
# Writes the seed corpus of the conversion fuzzer into corpus/ (checked in; rerun after changing a seed here).
# A seed is: the target byte, four bending bytes (little-endian), then a message encoded by protoc from text.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
protos="$here/../../../../messaging/protobuf"
out="$here/corpus"
mkdir -p "$out"
rm -f "$out"/seed-*

# seed <name> <target> <bend as 8 hex digits, little-endian byte order> <type> <file.proto> <text>
seed() {
  local name="$1" target="$2" bend="$3" type="$4" file="$5" text="$6"
  {
    printf "\\x$(printf %02x "$target")"
    printf "\\x${bend:0:2}\\x${bend:2:2}\\x${bend:4:2}\\x${bend:6:2}"
    printf '%s' "$text" | protoc -I "$protos" --encode="$type" "$file"
  } > "$out/seed-$name"
}

seed quaternion 0 00000000 qv.math.QVQuaternionf math.proto 'x: 0 y: 0 z: 0.7071068 w: 0.7071068'
seed transform 1 00000000 qv.math.QVTransform math.proto 'rotation { x: 0 y: 0 z: 0 w: 1 } position { x: 1 y: 2 z: 3 }'
seed matrix-16 2 00000000 qv.math.QVMat4f math.proto "$(for i in $(seq 0 15); do printf 'matrix: %d ' "$i"; done)"
seed matrix-20 2 00000000 qv.math.QVMat4f math.proto "$(for i in $(seq 0 19); do printf 'matrix: %d ' "$i"; done)"
seed matrix-3 2 00000000 qv.math.QVMat4f math.proto 'matrix: 1 matrix: 2 matrix: 3'
seed cfuid-3 3 00000000 qv.sd.QVCoordinateFrameUID qvsdktypes.proto 'data: 1 data: 2 data: 3'
seed quat-event 4 00000000 qv.ch.QuatChannelDataEvent channels.proto 'x: 0.5 y: 0 z: 0 w: 0.8660254 absolute: false'
seed controller-5-touches 5 05ffff7f qv.ch.InputControllerDataEvent channels.proto "state { controller_id: 1 timestamp_ms: 7 controller { $(for i in 1 2 3 4 5; do printf 'touch_pos_and_force { x: %d y: 0 z: 0.5 } is_touch_active: true ' "$i"; done) trigger_normalized: 0.5 button_state_move: true button_state_app: false button_state_bumper: false button_state_home_tap: true is_connected: true touchpad_gesture { pos_and_force { x: 0 y: 0 z: 1 } type: QVInputControllerTouchpadGestureType_Value3 direction: QVInputControllerTouchpadGestureDirection_Value2 speed: 1 distance: 2 finger_gap: 3 radius: 4 angle: 5 } touchpad_gesture_state: QVInputControllerTouchpadGestureState_Continue type: QVInputControllerType_Value2 dof: QVInputControllerDof_3Dof hardware_index: 300 } }"
seed controller-system-4x5 6 07000000 qv.sd.QVControllerSystemState input.proto "accuracy: QVControllerCalibAccuracy_Value2 $(for c in 1 2 3 4; do printf 'controller_state { controller_id: %d accuracy: QVControllerCalibAccuracy_Value1 %s } ' "$c" "$(for s in 1 2 3 4 5; do printf 'stream { is_active: true mode: QVControllerMode_Value3 } '; done)"; done)"
seed keyboard-key 7 19010000 qv.ch.KeyboardDataEvent channels.proto 'key_up_down { key_code: QVKeyCode_Value10 pressed: true modifiers: 3 }'
seed keyboard-char 7 ffffffff qv.ch.KeyboardDataEvent channels.proto 'char_code: 65'
seed hand-30-masks 8 0b000000 qv.sd.QVHandTrackingData handtracking.proto "left_hand_state { keypose: QVHandTrackingKeyPose_Ok hand_confidence: 0.5 $(for i in $(seq 1 30); do printf 'keypoints_mask: true '; done) $(for i in $(seq 1 12); do printf 'keypose_confidence: 0.%d ' "$i"; done) hand_center_normalized { x: 0.5 y: 0.5 z: 0 } } right_hand_state { keypose: QVHandTrackingKeyPose_NoHand hand_confidence: 1 keypose_confidence: 0.25 hand_center_normalized { x: 0 y: 0 z: 0 } }"
seed variant-euler 9 08000000 qv.cfg.Variant properties.proto 'float_list { values: 0 values: 0 values: 90 }'
seed variant-quaternion 9 ffffff7f qv.cfg.Variant properties.proto 'int_list { values: 1 values: 0 values: 0 values: 0 }'
seed clip-extents-9-of-3 10 09000000 qv.sd.ClipExtentsInfoArray graphics.proto "num_virtual_cameras: 9 full_extents { virtual_camera_id: 4294967295 projection { $(for i in $(seq 0 19); do printf 'matrix: %d ' "$i"; done) } transform { rotation { x: 0 y: 0 z: 0 w: 1 } position { x: 0 y: 0 z: 0 } } } $(for c in 0 1 2; do printf 'virtual_camera_extents { virtual_camera_id: %d projection { matrix: 1 } } ' "$c"; done)"
seed meshing-extents 11 03000000 qv.sd.QVMeshingExtents meshing2.proto 'center { x: 1 y: 2 z: 3 } rotation { x: 0 y: 0 z: 0 w: 1 } extents { x: 4 y: 5 z: 6 }'
seed target-settings 12 03000000 qv.sd.QVImageTrackerTargetSettings imagetracking.proto 'target_text: "poster" target_value: 0.5 first_target_flag: true second_target_flag: false'
seed text-hand-data 13 08000000 qv.ch.HandTrackingDataEvent channels.proto 'data { left_hand_state { keypose: QVHandTrackingKeyPose_Fist keypose_confidence: 0.123456 keypoints_mask: true } }'
seed text-shared-buffer 13 0c000000 qv.ch.SharedBufferChannelDataUpdatedEvent channels.proto 'server_memory_id: "mem" descriptor { buffersize: 64 raw_buffer { } } generation: 3 updated_offset: 0 updated_size: 64'
seed text-controller-system 13 10000000 qv.ch.ControllerSystemStateDataEvent channels.proto 'state { accuracy: QVControllerCalibAccuracy_Value0 controller_state { controller_id: 4 accuracy: QVControllerCalibAccuracy_Value1 stream { is_active: true mode: QVControllerMode_Value2 } } }'
