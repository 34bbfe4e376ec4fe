#!/usr/bin/env bash
# The first run as a new user meets it, with a built tree (CTest first_run):
#   scripts/first-run-test.sh BUILD_DIR
# 1. run.sh -h returns and leaves nothing running.
# 2. run.sh starts the stand-in and the program (default manifest, no display); every sdctl example of the README
#    runs as written against them (build/ standing for BUILD_DIR); "listen" while a second client moves the head.
# 3. Ctrl-C (SIGINT to run.sh's process group) ends it without error lines, and leaves no process, no shared-memory
#    object and no server in the registry behind.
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
leftovers() {
  ps -eo pid=,pgid=,args= | awk -v root="$root" -v group="${run_pid:-none}" -v self=$$ \
    '$1 != self && (index($0, root) > 0 || $2 == group) && $3 != "ps" && $3 != "awk" {print}'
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
mapfile -t examples < <(sed -n 's|^    build/tools/sdctl/sdctl \(.*\)$|\1|p' README.md | sed 's/[[:space:]]\{2,\}#.*$//')
[ "${#examples[@]}" -ge 8 ] || fail "found only ${#examples[@]} sdctl examples in the README"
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

echo "== Ctrl-C"
kill -INT -- "-$run_pid"
wait_for 30 eval '! kill -0 "$run_pid" 2>/dev/null' || fail "run.sh did not end within 30 s of Ctrl-C"
wait "$run_pid"
echo "run.sh ended with $?"
cat "$root/run.log"
# Without a sound card the audio device reports, once each, that its output cannot open: expected here.
errors="$(grep -E '^[EF] \[|did not shut down cleanly|[Tt]imed out|^WARNING: ThreadSanitizer' "$root/run.log" |
  grep -v -E '\] (Audio error 0x[0-9A-F]+: |Audio Sparse Device update failed with QVResult 0x7$)')"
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

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "first run: all good"
