#!/usr/bin/env bash
# Installs what is missing, builds everything (build/) and runs the mock headset: the stand-in virtual device
# server (dovlite) in the background, then the program MockQVXSparseDevice with its default manifest in the
# foreground. The program registers its devices with the server, the control client (sdctl) then talks to them,
# and the program runs until you type q (or quit) and Enter, or press Ctrl-C; with RUN_SECONDS=N it is asked to
# quit after N seconds. The server stops when the program ends. Its folder under /tmp (qvvds-run-*: the server's
# log and trace) is removed at the end unless RUN_TRACE=1 keeps it (RUN_TRACE=all: a trace of every message whole).
# Extra arguments go to the program (for example -V4 for verbose logging, -Vh for the logging switches, -h).
# Without a display the program runs without its window (-x), unless -r asks for the window.
# RUN_NO_BUILD=1 skips the installation and the build and runs what RUN_BUILD_DIR (default build) holds.
set -euo pipefail
cd "$(dirname "$0")/.."
build="${RUN_BUILD_DIR:-build}"
if [ "${RUN_NO_BUILD:-0}" != 1 ]; then
  bash scripts/install-deps.sh
  cmake --preset default
  cmake --build --preset default -j "$(nproc)"
fi

dovlite="$build/tools/dovlite/dovlite"
program="$build/sparsedevices/mockqvxsparsedevice/MockQVXSparseDevice"
sdctl="$build/tools/sdctl/sdctl"
clientlite="$build/tools/clientlite/clientlite"
work="$(mktemp -d "${TMPDIR:-/tmp}/qvvds-run-XXXXXX")"
server_pid=""
client_pid=""

# The server and the control-client step run in process groups of their own: Ctrl-C reaches only this script and
# the program, so the server stays until the program has unregistered, and both are stopped here, by their ids.
# A process counts as ended once it is gone or a zombie (a child of this script not yet waited for).
running() {
  local state
  state="$(ps -o stat= -p "$1" 2>/dev/null)"
  [ -n "$state" ] && [ "${state:0:1}" != Z ]
}
# stop_group PID SIGNAL CEILING_IN_TENTHS: the signal to the process (and its group with -g), SIGKILL to the group
# after the ceiling; then it is waited for.
stop_group() {
  local pid="$1" target="$1"
  [ "${4:-}" = -g ] && target="-$1"
  kill "-$2" -- "$target" 2>/dev/null || true
  for _ in $(seq 1 "$3"); do
    running "$pid" || break
    sleep 0.1
  done
  if running "$pid"; then
    echo "run.sh: process $pid did not end in time; killing it"
    kill -KILL -- "-$pid" 2>/dev/null || kill -KILL "$pid" 2>/dev/null || true
  fi
  wait "$pid" 2>/dev/null || true
}
cleanup() {
  trap '' INT   # a further Ctrl-C does not cut the clean-up short
  if [ -n "$client_pid" ]; then
    stop_group "$client_pid" TERM 30 -g   # clientlite ends within a second of SIGTERM
  fi
  if [ -n "$server_pid" ]; then
    stop_group "$server_pid" TERM 50   # dovlite stops cleanly on SIGTERM and leaves the registry
  fi
  if [ "${RUN_TRACE:-0}" != 0 ]; then
    echo "run.sh: server trace kept in $work/trace.jsonl (log: $work/dovlite.log)"
  else
    rm -rf "$work"
    echo "run.sh: removed $work (RUN_TRACE=1 bash scripts/run.sh keeps the server's trace and log there)"
  fi
}
trap cleanup EXIT

echo "run.sh: starting the stand-in server (log: $work/dovlite.log)"
trace_args=(--trace "$work/trace.jsonl")
[ "${RUN_TRACE:-0}" = all ] && trace_args+=(--trace-all)
setsid "$dovlite" --name dovlite --no-stdin "${trace_args[@]}" --ready-file "$work/ready.json" \
  >"$work/dovlite.log" 2>&1 </dev/null &
server_pid=$!
for _ in $(seq 1 200); do
  [ -s "$work/ready.json" ] && break
  kill -0 "$server_pid" 2>/dev/null || { cat "$work/dovlite.log"; echo "run.sh: dovlite did not start"; exit 1; }
  sleep 0.05
done

echo "run.sh: the stand-in's commands (status, devices, fault ..., help): $sdctl dovlite --ready-file $work/ready.json status"

program_args=("$@")
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ]; then
  wants_window=0
  for arg in "$@"; do
    case "$arg" in -r | --render-viewport) wants_window=1 ;; esac
  done
  if [ "$wants_window" = 0 ]; then
    echo "run.sh: no display: the program runs without its window (-x)"
    program_args=(-x "$@")
  fi
fi
# With graphics (no -x) the client stand-in renders for the graphics view device: its frames show in the window.
with_graphics=1
for arg in "${program_args[@]}"; do
  case "$arg" in -x | --no-graphics) with_graphics=0 ;; esac
done

# Once the program has registered, the control client asks its devices something, as any client may.
if [ -x "$sdctl" ]; then
  setsid bash -c '
    sdctl="$1"; trace="$2"; clientlite="$3"; with_graphics="$4"
    for _ in $(seq 1 200); do
      grep -q "ReportDeviceApplicationInitialized\"" "$trace" 2>/dev/null && break
      sleep 0.1
    done
    sleep 0.5
    echo
    echo "run.sh: the control client (tools/sdctl) talks to the running devices:"
    echo "run.sh: \$ sdctl devices";                "$sdctl" devices | grep -E "^  (name|type):" || true
    echo "run.sh: \$ sdctl head set-pos 0 1.6 0";   "$sdctl" head set-pos 0 1.6 0 || true
    echo "run.sh: \$ sdctl head get-pos";           "$sdctl" head get-pos || true
    echo "run.sh: \$ sdctl eye set-blink left 1";   "$sdctl" eye set-blink left 1 || true
    echo "run.sh: (type q and Enter, or press Ctrl-C, to quit)"
    if [ "$with_graphics" = 1 ] && [ -x "$clientlite" ]; then
      echo "run.sh: the client stand-in (tools/clientlite) renders for the graphics view device, 60 frames a second:"
      echo "run.sh: \$ clientlite --quiet   (its moving test pattern, one per eye, shows in the window)"
      exec "$clientlite" --quiet
    fi
  ' run.sh-client "$sdctl" "$work/trace.jsonl" "$clientlite" "$with_graphics" </dev/null &
  client_pid=$!
fi

echo "run.sh: starting the mock headset (type q and Enter, or press Ctrl-C, to quit)"
set +e
if [ -n "${RUN_SECONDS:-}" ]; then
  # After the time is up the program gets the interrupt that Ctrl-C would send.
  timeout --foreground --preserve-status -s INT "$RUN_SECONDS" "$program" "${program_args[@]}"
else
  "$program" "${program_args[@]}"
fi
status=$?
set -e
echo "run.sh: MockQVXSparseDevice ended with exit code $status"
exit "$status"
