#!/usr/bin/env bash
# Runs a command under a virtual X display of its own (Xvfb, 1280x1024, 24-bit) and returns its exit code.
#   tools/testing/with-xvfb.sh <program> [arguments...]
# The server picks a free display number itself (-displayfd), so parallel runs never collide, and it is
# stopped when the command ends. Mesa renders in software (llvmpipe).
set -uo pipefail

if [ "$#" -eq 0 ]; then
    echo "usage: $0 <program> [arguments...]" >&2
    exit 2
fi
if ! command -v Xvfb >/dev/null 2>&1; then
    echo "with-xvfb: Xvfb is not installed (scripts/install-deps.sh installs it)" >&2
    exit 1
fi

workdir="$(mktemp -d "${TMPDIR:-/tmp}/with-xvfb.XXXXXX")"
xvfb_pid=""
# Whether the server still runs (an ended one stays a zombie, which `kill -0` still finds, until it is waited for).
server_runs() {
    local stat=""
    read -r stat 2>/dev/null <"/proc/$xvfb_pid/stat" || return 1
    stat="${stat##*) }"
    [ "${stat%% *}" != Z ]
}
cleanup() {
    if [ -n "$xvfb_pid" ]; then
        kill "$xvfb_pid" 2>/dev/null
        # The server looks for a TERM just before it sleeps until a client or a timer wakes it: one that comes in
        # between is seen only at that wake-up, which on an idle display is the screen saver's, 10 minutes on. So
        # the TERM is sent again every half second until the server has ended, and after 10 s it is killed.
        local tick
        for tick in $(seq 1 500); do
            server_runs || break
            sleep 0.02
            if [ $((tick % 25)) -eq 0 ]; then kill "$xvfb_pid" 2>/dev/null; fi
        done
        if server_runs; then kill -KILL "$xvfb_pid" 2>/dev/null; fi
        wait "$xvfb_pid" 2>/dev/null
    fi
    rm -rf "$workdir"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

# In a session of its own: Ctrl-C in the terminal reaches the command, which may still be closing its windows,
# and not the display server, which is stopped after the command ended.
setsid Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset \
    3>"$workdir/display" 2>"$workdir/xvfb.log" </dev/null &
xvfb_pid=$!

display=""
for _ in $(seq 1 200); do
    display="$(head -n 1 "$workdir/display" 2>/dev/null)"
    [ -n "$display" ] && break
    if ! kill -0 "$xvfb_pid" 2>/dev/null; then
        break
    fi
    sleep 0.05
done
if [ -z "$display" ]; then
    echo "with-xvfb: the virtual display did not start:" >&2
    cat "$workdir/xvfb.log" >&2
    exit 1
fi

export DISPLAY=":$display"
export LIBGL_ALWAYS_SOFTWARE="${LIBGL_ALWAYS_SOFTWARE:-1}"
# Parallel test runs each get a virtual display; a few render threads each keep the machine responsive.
export LP_NUM_THREADS="${LP_NUM_THREADS:-2}"
# Ctrl-C is the command's to handle (the command gets the default disposition back): its exit code is returned.
trap : INT
"$@"
exit $?
