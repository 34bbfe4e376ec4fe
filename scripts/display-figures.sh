#!/usr/bin/env bash
# Prints every figure of the display road, each block after the load (uptime):
#  1. bench_frame_intake: the stage table of one frame's cycle and its "summary " line for the default and the GPU
#     serializer at 60 and at 120 contracts a second (the window's and the overlay's frames a second among them),
#     next to memcpy and each serializer's copy floor measured in the same run;
#  2. the programs as users run them: dovlite, MockQVXSparseDevice with its window, overlay frame rate (-s) and default
#     manifest, and clientlite --rate 60 and 120 with each serializer for a few seconds: clientlite's summary line
#     (its rate_hz).
# Everything runs under a virtual display of its own (tools/testing/with-xvfb.sh) with a private HOME. Run it at
# normal priority, once on a quiet machine and once beside other work (ctest -j8, say).
#   bash scripts/display-figures.sh [BUILD_DIR [FRAMES [SECONDS]]]      (defaults: build, 600 frames, 8 seconds)
set -uo pipefail
cd "$(dirname "$0")/.."
build="${1:-build}"
frames="${2:-600}"
seconds="${3:-8}"

if [ "${DISPLAY_FIGURES_INNER:-0}" != 1 ]; then
  for program in sparsedevices/mockqvxsparsedevice/bench_frame_intake sparsedevices/mockqvxsparsedevice/MockQVXSparseDevice \
                 tools/dovlite/dovlite tools/clientlite/clientlite; do
    [ -x "$build/$program" ] || { echo "display-figures: $build/$program is not built" >&2; exit 1; }
  done
  echo "== bench_frame_intake ($frames frames per run)   $(uptime)"
  tools/testing/with-xvfb.sh "$build/sparsedevices/mockqvxsparsedevice/bench_frame_intake" "$frames" || exit 1
  DISPLAY_FIGURES_INNER=1 exec tools/testing/with-xvfb.sh bash "$0" "$build" "$frames" "$seconds"
fi

# Inside the virtual display: the programs with a private HOME (their own server registry), stopped by their ids.
work="$(mktemp -d "${TMPDIR:-/tmp}/display-figures.XXXXXX")"
export HOME="$work/home"
mkdir -p "$HOME"
server_pid=""
program_pid=""
cleanup() {
  for pid in "$program_pid" "$server_pid"; do
    if [ -n "$pid" ] && kill -0 "$pid" 2>/dev/null; then
      kill -TERM "$pid" 2>/dev/null
      wait "$pid" 2>/dev/null
    fi
  done
  rm -rf "$work"
}
trap cleanup EXIT

"$build/tools/dovlite/dovlite" --name figures --no-stdin --ready-file "$work/ready.json" >"$work/dovlite.log" 2>&1 \
  </dev/null &
server_pid=$!
for _ in $(seq 1 200); do
  [ -s "$work/ready.json" ] && break
  sleep 0.05
done
[ -s "$work/ready.json" ] || { cat "$work/dovlite.log"; echo "display-figures: dovlite did not start" >&2; exit 1; }

"$build/sparsedevices/mockqvxsparsedevice/MockQVXSparseDevice" -r -s -V2 >"$work/program.log" 2>&1 </dev/null &
program_pid=$!

for rate in 60 120; do
  for serializer in default gpu; do
    echo "== clientlite --rate $rate --serializer $serializer --seconds $seconds   $(uptime)"
    "$build/tools/clientlite/clientlite" --quiet --rate "$rate" --serializer "$serializer" --seconds "$seconds" \
      </dev/null || { echo "display-figures: clientlite failed (program log: $(tail -3 "$work/program.log"))"; }
  done
done
