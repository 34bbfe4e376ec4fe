#!/usr/bin/env bash
# Writes the seed corpus of the GPU description fuzzer into gpu-description-corpus/ (checked in; rerun after changing
# a seed here). A seed is a resource package encoded by protoc from text: its descriptions are deserialized in turn.
set -euo pipefail
here="$(cd "$(dirname "$0")" && pwd)"
protos="$here/../../../messaging/protobuf"
out="$here/gpu-description-corpus"
mkdir -p "$out"
rm -f "$out"/seed-*

# The hash of the fuzzed receiver's GPU ("qv-fuzz - software"); GpuDescriptionSeedsTest checks it.
gpu=18288385395162862982

# seed <name> <text of a qv.rss.ResourcePackage>
seed() {
  printf '%s' "$2" | protoc -I "$protos" --encode=qv.rss.ResourcePackage resourcesharingservice.proto > "$out/seed-$1"
}

# description <id> <format> <width> <height> <layers or -> <memory> <semaphore> <size> <gpu hash>
description() {
  local layers=""
  [ "$5" != "-" ] && layers="layers: $5"
  printf 'resources { uuid_low: %s uuid_high: 7 surface_info { format: %s width: %s height: %s %s } ' \
    "$1" "$2" "$3" "$4" "$layers"
  printf 'serializer { type: ResourceSerializerType_GPU gpu_info { memory_handle: %s semaphore_handle: %s ' "$6" "$7"
  printf 'memory_size: %s gpu_hash: %s } } } ' "$8" "$9"
}

seed one-frame "link_id: 1 $(description 1 SurfaceResourceFormat_RGBA8 64 48 - 4294967297 4294967298 12288 $gpu)"
seed same-memory-twice "link_id: 1 $(description 1 SurfaceResourceFormat_RGBA8 64 48 2 4294967297 4294967298 24576 $gpu) $(description 1 SurfaceResourceFormat_RGBA8 64 48 2 4294967297 4294967298 24576 $gpu)"
seed new-memory-new-shape "link_id: 2 $(description 3 SurfaceResourceFormat_BGRA8 16 16 - 4294967297 4294967298 1024 $gpu) $(description 3 SurfaceResourceFormat_R8 33 17 3 4294967299 4294967300 1683 $gpu)"
seed memory-too-small "link_id: 3 $(description 4 SurfaceResourceFormat_D32Float 16 16 - 4294967297 4294967298 1023 $gpu)"
seed null-handles "link_id: 4 $(description 5 SurfaceResourceFormat_RGBA8 8 8 - 0 4294967298 256 $gpu) $(description 5 SurfaceResourceFormat_RGBA8 8 8 - 4294967297 0 256 $gpu)"
seed out-of-bounds "link_id: 5 $(description 6 SurfaceResourceFormat_RGBA8 16385 1 - 4294967297 4294967298 65540 $gpu) $(description 6 SurfaceResourceFormat_RGBA8SRGB 4 4 17 4294967297 4294967298 1088 $gpu) $(description 6 SurfaceResourceFormat_RGBA8 -1 4 - 4294967297 4294967298 64 $gpu)"
seed another-gpu "link_id: 6 $(description 7 SurfaceResourceFormat_RGBA8 8 8 - 4294967297 4294967298 256 12345)"
seed size-overflow "link_id: 7 $(description 8 SurfaceResourceFormat_RGBA8 16384 16384 16 4294967297 4294967298 18446744073709551615 $gpu)"
seed no-surface "link_id: 8 resources { uuid_low: 9 uuid_high: 9 serializer { type: ResourceSerializerType_GPU gpu_info { memory_handle: 1 semaphore_handle: 2 gpu_hash: $gpu } } }"
