#!/usr/bin/env bash
# Installs the Debian 12 packages that the build, the program and its tests need.
# Idempotent: installs only what is missing, runs `apt-get update` at most once.
set -euo pipefail

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git clang libclang-rt-14-dev clang-format-14
  # tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev libyuv-dev
  # messaging and data
  protobuf-compiler libprotobuf-dev libzmq3-dev cppzmq-dev libjsoncpp-dev zlib1g-dev
  # math, window, overlay, GL loader, images
  libglm-dev libglfw3-dev libimgui-dev python3-glad libstb-dev libpng-dev
  libegl-dev libgl-dev libgles-dev libx11-dev libxext-dev
  # audio and Vulkan
  portaudio19-dev libvulkan-dev mesa-vulkan-drivers glslang-tools vulkan-validationlayers
  # the H.264 encoder, and ffmpeg (ffprobe, the decoder) to check its streams
  libopenh264-dev ffmpeg
  # the audio output's tests: ALSA's plugins, and sox to make and read sound files
  libasound2-plugins sox
  # software OpenGL and a virtual display for window tests
  libgl1-mesa-dri libegl-mesa0 xvfb xauth xdotool x11-utils imagemagick
  # the first-run test of run.sh (ps)
  procps
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  echo "install-deps: all ${#packages[@]} packages present"
  exit 0
fi

echo "install-deps: installing ${missing[*]}"
if [ "$(id -u)" -ne 0 ]; then SUDO=sudo; else SUDO=; fi
export DEBIAN_FRONTEND=noninteractive
$SUDO apt-get update -q
$SUDO apt-get install -y -q --no-install-recommends "${missing[@]}"
