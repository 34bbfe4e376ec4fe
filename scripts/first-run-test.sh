#!/usr/bin/env bash
# The first run as a new user meets it, with a built tree (CTest first_run):
#   scripts/first-run-test.sh BUILD_DIR
# 1. run.sh -h returns and leaves nothing running.
# 2. run.sh starts the stand-in and the program (default manifest, no display); every sdctl example of the README
#    runs as written against them (build/ standing for BUILD_DIR); "listen" while a second client moves the head.
# 3. Ctrl-C (SIGINT to run.sh's process group) ends it without error lines, and leaves no process, no shared-memory
#    object, no server in the registry and no run folder behind.
# 4. Every way to quit: q headless (also without the private ALSA configuration: its output is counted, and the audio
#    libraries' own messages stay out of it), and with the window under tools/testing/with-xvfb.sh while clientlite
#    renders: q, Ctrl-C once and twice, and Escape in the window. Each ends everything within a ceiling far below
#    the old 20 s waits, and leaves nothing behind.
# Everything runs with a private HOME and TMPDIR; the processes it started are stopped by their ids.
set -uo pipefail
cd "$(dirname "$0")/.."
build="$(cd "${1:?usage: $0 BUILD_DIR}" && pwd)"
root="$(mktemp -d "${TMPDIR:-/tmp}/qv-first-run-XXXXXX")"
export HOME="$root/home" TMPDIR="$root/tmp" RUN_NO_BUILD=1 RUN_BUILD_DIR="$build" QVLOG_COLOR=0
unset DISPLAY WAYLAND_DISPLAY QV_DOV_ADDRESS QV_DOV_NAME
mkdir -p "$HOME" "$TMPDIR"
# No sound card: an ALSA configuration whose default device has no slave, as in the other tests.
printf 'pcm.!default { type plug; slave.pcm "no_sound_device_in_tests" }\n' > "$root/asound.conf"
export ALSA_CONFIG_PATH="$root/asound.conf"
sdctl="$build/tools/sdctl/sdctl"
run_pid=""
failures=0

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# The processes of this test still running: those whose arguments name its private directory (the server and the
# control-client step of run.sh), and the members of run.sh's process group.
# Xvfb runs in a session of its own: it is found by the private HOME in its environment.
leftovers() {
  ps -eo pid=,pgid=,args= | awk -v root="$root" -v group="${run_pid:-none}" -v self=$$ \
    '$1 != self && (index($0, root) > 0 || $2 == group) && $3 != "ps" && $3 != "awk" {print}'
  local pid
  for pid in $(ps -C Xvfb -o pid= 2>/dev/null); do
    tr '\0' '\n' 2>/dev/null <"/proc/$pid/environ" | grep -q -x -F "HOME=$HOME" && echo "$pid Xvfb"
  done
}

# The per-user runtime directory of this HOME is /dev/shm/qv.<uid>.<FNV-1a of its per-user directory>, and its
# shared-memory objects start with that name and a dot.
shm_tag="qv.$(id -u).$(python3 -c 'import sys
h = 2166136261
for b in sys.argv[1].encode():
    h = ((h ^ b) * 16777619) & 0xffffffff
print("%08x" % h)' "$HOME/.config/qvvds/")"
shm_prefix="$shm_tag."

cleanup() {
  if [ -n "$run_pid" ]; then
    kill -KILL -- "-$run_pid" 2>/dev/null
  fi
  leftovers | while read -r pid _; do kill -KILL "$pid" 2>/dev/null; done
  rm -rf "$root"
  # What the private HOME's processes keep on tmpfs (the registry's block stays there, as for a user).
  if [[ "$shm_tag" =~ ^qv\.[0-9]+\.[0-9a-f]{8}$ ]]; then
    rm -rf "/dev/shm/$shm_tag"
    rm -f "/dev/shm/$shm_prefix"*
  fi
}
trap cleanup EXIT

# The run folder (qvvds-run-* under TMPDIR) is gone, and the last line of the run says how to keep it.
check_run_folder() {
  local left
  left="$(ls -d "$TMPDIR"/qvvds-run-* 2>/dev/null)"
  [ -z "$left" ] || fail "run folders left: $left"
  tail -n 1 "$1" | grep -q "RUN_TRACE=1" || fail "the last line of the run does not say how to keep its trace: $(tail -n 1 "$1")"
}

wait_for() {  # wait_for SECONDS COMMAND...
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ "$SECONDS" -ge "$deadline" ] && return 1
    sleep 0.1
  done
}

echo "== run.sh -h"
if ! timeout 60 setsid bash scripts/run.sh -h </dev/null >"$root/help.log" 2>&1; then
  fail "run.sh -h failed"; cat "$root/help.log"
fi
sleep 1
[ -z "$(leftovers)" ] || fail "run.sh -h left processes: $(leftovers)"

echo "== run.sh with the default manifest"
mkfifo "$root/console"
setsid bash scripts/run.sh <"$root/console" >"$root/run.log" 2>&1 &
run_pid=$!
exec 3>"$root/console"   # the console stays open (and silent) until the end
registered() { "$sdctl" --timeout 2000 devices 2>/dev/null | grep -q HeadposeSparseDevice; }
if ! wait_for 60 registered; then
  fail "the devices did not register"; cat "$root/run.log"; exit 1
fi
wait_for 30 grep -q "type q and Enter, or press Ctrl-C, to quit)$" "$root/run.log"

echo "== the README's sdctl examples"
# The examples of the code block, and those of the device table (its last column: `sdctl ...`).
mapfile -t examples < <(sed -n 's|^    build/tools/sdctl/sdctl \(.*\)$|\1|p' README.md | sed 's/[[:space:]]\{2,\}#.*$//')
mapfile -t table_examples < <(sed -n 's/^| `[A-Za-z]*SparseDevice`.*| `sdctl \([^`]*\)` |$/\1/p' README.md)
[ "${#examples[@]}" -ge 8 ] || fail "found only ${#examples[@]} sdctl examples in the README"
[ "${#table_examples[@]}" -eq 12 ] || fail "found ${#table_examples[@]} examples in the README's device table, not 12"
examples+=("${table_examples[@]}")
for example in "${examples[@]}"; do
  echo "\$ sdctl $example"
  if [[ "$example" == listen* ]]; then
    eval "\"$sdctl\" $example" >"$root/listen.out" 2>&1 &
    listen_pid=$!
    # Three clients move the head meanwhile, so that ten moves come well within the time even on a busy machine.
    movers=()
    for mover in 1 2 3; do
      (
        for step in $(seq 1 100); do
          kill -0 "$listen_pid" 2>/dev/null || break
          "$sdctl" head set-pos "$mover" 1.7 "-$step" >/dev/null 2>&1
        done
      ) &
      movers+=($!)
    done
    wait "$listen_pid"; status=$?
    wait "${movers[@]}"
    [ "$(grep -c '"type":"qv.ch.Transform' "$root/listen.out")" -ge 10 ] || status=1
    cat "$root/listen.out" | head -3
  else
    eval "\"$sdctl\" $example"; status=$?
  fi
  [ "$status" = 0 ] || fail "sdctl $example: exit code $status"
done

echo "== refusals that name what is wrong"
out="$("$sdctl" hand set-state left Fist 2>&1)"; status=$?
[ "$status" = 2 ] && [[ "$out" == *"QVHandTrackingKeyPose_Fist (1)"* ]] ||
  fail "hand set-state left Fist: exit code $status, not naming the key poses: $out"
out="$("$sdctl" input set-touch 7 0 0.5 -0.5 0.8 2>&1)"; status=$?
[ "$status" = 3 ] || fail "set-touch on a controller that does not exist: exit code $status (not 3): $out"

echo "== Ctrl-C"
kill -INT -- "-$run_pid"
wait_for 30 eval '! kill -0 "$run_pid" 2>/dev/null' || fail "run.sh did not end within 30 s of Ctrl-C"
wait "$run_pid"
echo "run.sh ended with $?"
cat "$root/run.log"
# Without a sound card the audio device reports, once each, that its output cannot open: expected here; and the
# input device names the controller that does not exist (the refusal above).
errors="$(grep -E '^[EF] \[|did not shut down cleanly|[Tt]imed out|^WARNING: ThreadSanitizer' "$root/run.log" |
  grep -v -E '\] (Audio error 0x[0-9A-F]+: |Audio Sparse Device update failed with QVResult 0x7$|Invalid controller ID 7$)')"
[ -z "$errors" ] || fail "error lines after Ctrl-C: $errors"
grep -q "MockQVXSparseDevice ended" "$root/run.log" || fail "run.sh did not report the program's end"
sleep 0.5
[ -z "$(leftovers)" ] || fail "processes left after Ctrl-C: $(leftovers)"
left_objects="$(ls /dev/shm | grep -F "$shm_prefix")"
[ -z "$left_objects" ] || fail "shared-memory objects left: $left_objects"
# File-backed blocks live in the runtime directory; of them only the registry's own block stays.
left_blocks="$(ls -A "/dev/shm/$shm_tag" 2>/dev/null | grep -v -x -F 'QVCVRegistry.memory_4096')"
[ -z "$left_blocks" ] || fail "shared-memory blocks left in the runtime directory: $left_blocks"
listed="$("$build/tools/qvregistry/qvregistry" list 2>&1)"
[ -z "$listed" ] || fail "the registry still lists: $listed"
check_run_folder "$root/run.log"
exec 3>&-
run_pid=""

# quit_check NAME HOW [with-xvfb] [run.sh ARGUMENTS...]: run.sh (under tools/testing/with-xvfb.sh when asked) with
# its console on a FIFO, once ready quit by HOW: q (the console line), int (Ctrl-C), int2 (Ctrl-C twice) or escape
# (Escape typed into the window). Checks that it ended within the ceiling and left nothing behind.
quit_check() {
  local name="$1" how="$2" log="$root/$1.log" started ended window display program
  shift 2
  local command=(bash scripts/run.sh)
  if [ "${1:-}" = with-xvfb ]; then
    command=(tools/testing/with-xvfb.sh bash scripts/run.sh)
    shift
  fi
  echo "== $name: ${command[*]} $* and quit by $how"
  rm -f "$root/console"
  mkfifo "$root/console"
  setsid "${command[@]}" "$@" <"$root/console" >"$log" 2>&1 &
  run_pid=$!
  exec 3>"$root/console"
  # The control client's last line: the devices are up and have answered.
  if ! wait_for 90 grep -q "^run.sh: (type q and Enter, or press Ctrl-C, to quit)$" "$log"; then
    fail "$name: not ready"; cat "$log"
    kill -KILL -- "-$run_pid" 2>/dev/null
    return
  fi
  if [[ " $* " == *" -r "* ]]; then
    # clientlite renders meanwhile: quitting must not leave it waiting for answers nobody gives.
    wait_for 30 grep -q 'clientlite --quiet' "$log" || fail "$name: clientlite did not start"
    sleep 2
  fi
  started=$(date +%s.%N)
  case "$how" in
    q) echo q >&3 ;;
    int) kill -INT -- "-$run_pid" ;;
    int2) kill -INT -- "-$run_pid"; sleep 0.05; kill -INT -- "-$run_pid" ;;
    escape)
      program="$(ps -eo pid=,pgid=,comm= | awk -v group="$run_pid" '$2 == group && $3 ~ /^MockQVX/ {print $1}')"
      display="$(tr '\0' '\n' 2>/dev/null <"/proc/$program/environ" | sed -n 's/^DISPLAY=//p')"
      window="$(DISPLAY="$display" xdotool search --name '^MockQVX$' 2>/dev/null | head -n 1)"
      [ -n "$window" ] || fail "$name: no window MockQVX on display '$display'"
      DISPLAY="$display" xdotool windowfocus --sync "$window" key Escape ;;
  esac
  wait_for 30 eval '! kill -0 "$run_pid" 2>/dev/null' || fail "$name: run.sh did not end within 30 s of the quit"
  ended=$(date +%s.%N)
  wait "$run_pid"
  exec 3>&-
  local took
  took=$(echo "$ended - $started" | bc)
  echo "$name: ended $took s after the quit; its last lines:"
  tail -n 4 "$log" | sed 's/^/    /'
  # A wait for answers that no longer come took 20 s and more; a second is the aim, ten the ceiling on a busy machine.
  [ "$(echo "$took < 10" | bc)" = 1 ] || fail "$name: took $took s to end"
  grep -q "MockQVXSparseDevice ended" "$log" || fail "$name: run.sh did not report the program's end"
  ! grep -q -E "XIO|Killed|did not end in time" "$log" || fail "$name: $(grep -E "XIO|Killed|did not end in time" "$log")"
  sleep 0.5
  [ -z "$(leftovers)" ] || fail "$name: processes left: $(leftovers)"
  listed="$("$build/tools/qvregistry/qvregistry" list 2>&1)"
  [ -z "$listed" ] || fail "$name: the registry still lists: $listed"
  check_run_folder "$log"
  run_pid=""
}

echo "== a run without the private ALSA configuration"
unset ALSA_CONFIG_PATH
# The machine's own audio configuration loads the audio library's plugins, which leave allocations behind and are
# unloaded before LeakSanitizer looks, so that it cannot even name them: in a sanitizer build this run, which only
# counts lines, leaves leak checking to every other run here.
asan_options="${ASAN_OPTIONS-}"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
quit_check plain q
if [ -n "$asan_options" ]; then export ASAN_OPTIONS="$asan_options"; else unset ASAN_OPTIONS; fi
lines=$(wc -l <"$root/plain.log")
echo "its output: $lines lines"
library_lines="$(grep -c -E '^ALSA lib|[Jj]ack|Cannot connect to server|^Expression .* failed' "$root/plain.log")"
[ "$library_lines" = 0 ] || fail "the audio libraries' own messages reached the output ($library_lines lines)"
[ "$lines" -le 60 ] || { fail "the run printed $lines lines:"; cat "$root/plain.log"; }
grep -q "No audio output device is available" "$root/plain.log" ||
  echo "(an audio output device is available here)"
export ALSA_CONFIG_PATH="$root/asound.conf"

quit_check headless-ctrl-c-twice int2
if command -v Xvfb >/dev/null && command -v xdotool >/dev/null; then
  for how in q int int2 escape; do
    quit_check "window-$how" "$how" with-xvfb -r
  done
else
  echo "(no Xvfb or xdotool: the window's ways to quit are not tried)"
fi

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "first run: all good"
