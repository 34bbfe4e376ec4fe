#!/usr/bin/env bash
# Writes the seed corpus of the wire fuzzer into corpus/ (checked in; rerun after changing a seed here).
# A seed is: the pipe byte (0 event listener, 1 request server, 2 request client), then frames, each a 16-bit
# little-endian length and its bytes.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
protos="$here/../protobuf"
out="$here/corpus"
mkdir -p "$out"
rm -f "$out"/seed-*
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

byte() { printf "\\x$(printf %02x "$1")"; }
# frame <file>: the file's bytes with their length in front.
frame() {
  local size
  size=$(stat -c %s "$1")
  byte $((size & 255)); byte $((size >> 8 & 255))
  cat "$1"
}
# text <name> <text>: a frame file holding the text.
text() { printf '%s' "$2" > "$work/$1"; }
# proto <name> <type> <file.proto> <text>: a frame file holding the encoded message.
proto() { printf '%s' "$4" | protoc -I "$protos" --encode="$2" "$3" > "$work/$1"; }
# header <name> <type> <channel name> <channel id as 8 hex digits, little-endian byte order> [cut]: an event
# header; a cut drops that many bytes from its end.
header() {
  local id="$4"
  { printf '%s' "$2"; byte 0; printf '%s' "$3"; byte 0
    printf "\\x${id:0:2}\\x${id:2:2}\\x${id:4:2}\\x${id:6:2}"; } > "$work/$1"
  if [ -n "${5:-}" ]; then truncate -s -"$5" "$work/$1"; fi
}
# seed <name> <pipe> <frame files...>
seed() {
  local name="$1" pipe="$2"
  shift 2
  { byte "$pipe"; for f in "$@"; do frame "$work/$f"; done; } > "$out/seed-$name"
}

text empty ''
text dev 'device-7'

header h-integer qv.ch.IntegerChannelDataEvent 'counter' 07000000
proto p-integer qv.ch.IntegerChannelDataEvent channels.proto 'value: -42'
seed event-integer 0 h-integer p-integer
seed event-integer-missing-value 0 h-integer empty
seed event-surplus-frame 0 h-integer p-integer p-integer
seed event-single-frame 0 h-integer

header h-transform qv.ch.TransformChannelDataEvent '' ffffffff
proto p-transform qv.ch.TransformChannelDataEvent channels.proto 'transform { rotation { x: 0 y: 0 z: 0 w: 1 } position { x: 1 y: 2 z: 3 } } absolute_position: false contributors { contributor_id: 4 sequence: 9 }'
seed event-transform 0 h-transform p-transform

header h-shared qv.ch.SharedBufferChannelDataUpdatedEvent 'frames' 02000000
proto p-shared qv.ch.SharedBufferChannelDataUpdatedEvent channels.proto 'server_memory_id: "mem" descriptor { buffersize: 64 raw_buffer { } } generation: 3 updated_offset: 0 updated_size: 64'
seed event-shared-buffer 0 h-shared p-shared

header h-keyboard qv.ch.KeyboardDataEvent 'keys' 01000000
proto p-keyboard qv.ch.KeyboardDataEvent channels.proto 'key_up_down { key_code: QVKeyCode_Value10 pressed: true modifiers: 3 }'
seed event-keyboard 0 h-keyboard p-keyboard

header h-short qv.ch.IntegerChannelDataEvent 'counter' 07000000 1
seed event-header-short 0 h-short p-integer
header h-long qv.ch.IntegerChannelDataEvent 'counter' 07000000
printf 'x' >> "$work/h-long"
seed event-header-long 0 h-long p-integer
text h-no-nul 'qv.ch.IntegerChannelDataEvent'
seed event-header-without-nul 0 h-no-nul p-integer

text t-set-log qv.sd.SetLogParameters
proto p-set-log qv.sd.SetLogParameters sparsedevicerequests.proto 'parameters: "--loglevel" parameters: "4"'
seed request-set-log-parameters 1 dev t-set-log p-set-log
text t-device-info qv.dov.DeviceInfo
proto p-device-info qv.dov.DeviceInfo dov.proto 'id: 3 name: "head" label: "Head" type: "Sparse" producer_channels: "pose" flag_7: false flag_8: true application_id: 1 shim_application_id: 0'
seed request-device-info 1 empty t-device-info p-device-info
seed request-two-frames 1 dev t-set-log
seed request-surplus-frame 1 dev t-set-log p-set-log empty

text t-error qv.dov.Error
proto p-error qv.dov.Error dov.proto 'message: "no such device"'
seed reply-error 2 empty t-error p-error
text t-modified qv.dov.SharedMemoryModifiedEvent
proto p-modified qv.dov.SharedMemoryModifiedEvent sharedmemorymanager.proto 'name: "mem" generation: 1 offset: 0 size: 4096'
seed reply-memory-modified 2 empty t-modified p-modified
seed reply-error-missing-message 2 empty t-error empty
seed reply-one-frame 2 t-error
