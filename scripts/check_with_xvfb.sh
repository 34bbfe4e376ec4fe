#!/usr/bin/env bash
# tools/testing/with-xvfb.sh returns its command's exit code and leaves no display server behind, also when the
# server misses the TERM it is sent (the real one looks for a TERM just before it sleeps, and one that comes in
# between waits for its next wake-up) or never ends on a TERM. A stand-in server first on PATH records its TERMs.
#   scripts/check_with_xvfb.sh SOURCE_DIR
set -uo pipefail
source_dir="$1"
work="$(mktemp -d "${TMPDIR:-/tmp}/check-with-xvfb.XXXXXX")"
trap 'rm -rf "$work"' EXIT
mkdir "$work/bin"
cat >"$work/bin/Xvfb" <<'EOF'
#!/usr/bin/env bash
# The stand-in display server: names display 77 on descriptor 3, records each TERM it gets and ends on the TERM
# numbered STANDIN_ENDS_ON_TERM (on none when 0).
echo $$ >"$STANDIN_STATE/pid"
terms=0
pause=""
on_term() {
    terms=$((terms + 1))
    echo "$terms" >>"$STANDIN_STATE/terms"
    if [ "$terms" -eq "$STANDIN_ENDS_ON_TERM" ]; then
        kill "$pause" 2>/dev/null
        exit 0
    fi
}
trap on_term TERM
echo 77 >&3
exec 3>&-
while :; do
    sleep 0.05 &
    pause=$!
    wait "$pause"
done
EOF
chmod +x "$work/bin/Xvfb"
export PATH="$work/bin:$PATH"

failures=0
# case NAME ENDS_ON_TERM: with-xvfb runs a command that checks the display it was given and ends with 3.
check_case() {
    local name="$1"
    export STANDIN_STATE="$work/$name"
    export STANDIN_ENDS_ON_TERM="$2"
    mkdir "$STANDIN_STATE"
    # The ceiling only turns a hang into a failure: the script needs 10 s at most.
    timeout 120 "$source_dir/tools/testing/with-xvfb.sh" sh -c 'test "$DISPLAY" = :77 && exit 3'
    local rc=$?
    local terms
    terms="$(wc -l <"$STANDIN_STATE/terms" 2>/dev/null || echo 0)"
    local pid
    pid="$(cat "$STANDIN_STATE/pid" 2>/dev/null)"
    echo "$name: exit code $rc, the server got $terms TERM(s)"
    if [ "$rc" -ne 3 ]; then
        echo "FAIL: $name: exit code $rc, not the command's 3"
        failures=$((failures + 1))
    fi
    if [ -z "$pid" ] || kill -0 "$pid" 2>/dev/null; then
        echo "FAIL: $name: the server (pid ${pid:-unknown}) is left running"
        [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null
        failures=$((failures + 1))
    fi
    if [ "$2" -gt 0 ] && [ "$terms" -ne "$2" ]; then
        echo "FAIL: $name: the server got $terms TERM(s), not $2"
        failures=$((failures + 1))
    fi
    if [ "$2" -eq 0 ] && [ "$terms" -lt 2 ]; then
        echo "FAIL: $name: the TERM was not sent again before the server was killed"
        failures=$((failures + 1))
    fi
}

check_case ends-on-the-first-term 1
check_case misses-the-first-term 2
check_case never-ends-on-a-term 0

if [ "$failures" -ne 0 ]; then
    echo "$failures failure(s)"
    exit 1
fi
