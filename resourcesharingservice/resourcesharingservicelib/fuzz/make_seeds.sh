#!/usr/bin/env bash
# Writes the seed corpus of the frame-package fuzzer into corpus/ (checked in; rerun after changing a seed here).
# A seed is: the descriptor's length (16-bit little-endian), the encoded qv.bd.BufferDescriptor, then the block of
# shared memory it announces.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
protos="$here/../../../messaging/protobuf"
out="$here/corpus"
mkdir -p "$out"
rm -f "$out"/seed-*
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

byte() { printf "\\x$(printf %02x "$1")"; }
# id <value>: the package id as the block's trailing 8 bytes, little-endian.
id() { local v="$1"; for _ in 1 2 3 4 5 6 7 8; do byte $((v & 255)); v=$((v >> 8)); done; }
# bytes <count> <first>: count bytes counting up from first.
bytes() { local i; for ((i = 0; i < $1; i++)); do byte $((($2 + i) & 255)); done; }
# entry <low> <size> <contract> [surface]: one description in text form (an empty surface: none).
rgba='surface_info { format: SurfaceResourceFormat_RGBA8 width: 5 height: 5 }'
entry() {
  local surface="${4-$rgba}"
  printf 'resources { uuid_low: %s uuid_high: %s %s serializer { type: ResourceSerializerType_Default memory_info { offset: 0 size: %s } } context { contract_info { contract_id: %s } } } ' \
    "$1" "$(($1 * 1000))" "$surface" "$2" "$3"
}
# seed <name> <descriptor text> <block file>
seed() {
  printf '%s' "$2" | protoc -I "$protos" --encode=qv.bd.BufferDescriptor bufferdescriptors.proto > "$work/d"
  local size
  size=$(stat -c %s "$work/d")
  { byte $((size & 255)); byte $((size >> 8 & 255)); cat "$work/d" "$3"; } > "$out/seed-$1"
}

{ bytes 100 1; bytes 50 150; id 1; } > "$work/two"
two="$(entry 11 100 7)$(entry 12 50 7 'surface_info { format: SurfaceResourceFormat_D32Float width: 5 height: 2 layers: 2 }')"
seed two-entries "buffersize: 158 frame_buffer { byte_size: 158 resource_package { link_id: 1 $two } }" "$work/two"
seed stale-block "buffersize: 158 frame_buffer { byte_size: 158 resource_package { link_id: 2 $two } }" "$work/two"
seed block-size-beyond-memory "buffersize: 158 frame_buffer { byte_size: 159 resource_package { link_id: 1 $two } }" "$work/two"
seed block-size-below-id "buffersize: 158 frame_buffer { byte_size: 7 resource_package { link_id: 1 $two } }" "$work/two"
past="$(entry 11 100 7)$(entry 12 51 7)"
seed entry-past-block "buffersize: 158 frame_buffer { byte_size: 158 resource_package { link_id: 1 $past } }" "$work/two"
huge="$(entry 11 18446744073709551615 7)$(entry 12 2 7)"
seed entry-size-wraps "buffersize: 158 frame_buffer { byte_size: 158 resource_package { link_id: 1 $huge } }" "$work/two"
shapes="$(entry 13 0 1 'surface_info { format: SurfaceResourceFormat_RGBA8 width: 0 height: 70000 layers: -1 }')$(entry 14 0 1 '')"
{ id 5; } > "$work/empty"
seed odd-shapes-and-no-surface "buffersize: 8 frame_buffer { byte_size: 8 resource_package { link_id: 5 $shapes resources { uuid_low: 15 uuid_high: 0 } } }" "$work/empty"
seed empty-package "buffersize: 8 frame_buffer { byte_size: 8 resource_package { link_id: 5 } }" "$work/empty"
seed no-package "buffersize: 8 frame_buffer { byte_size: 8 }" "$work/empty"
seed not-frame-buffer "buffersize: 8 raw_buffer { }" "$work/empty"
: > "$work/none"
seed no-block "buffersize: 0 frame_buffer { byte_size: 8 resource_package { link_id: 0 } }" "$work/none"
