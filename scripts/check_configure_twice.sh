#!/usr/bin/env bash
# Configures a fresh build folder twice and checks that the second configure gives the same build commands as the
# first: a command that changes makes the first build after a re-configure recompile everything that uses it.
#   check_configure_twice.sh SOURCE_DIR [cmake program] [ninja program] [cmake -D options...]
set -euo pipefail
source_dir="$1"
cmake="${2:-cmake}"
ninja="${3:-ninja}"
shift $(( $# < 3 ? $# : 3 ))
folder="$(mktemp -d "${TMPDIR:-/tmp}/qv-configure-twice.XXXXXX")"
trap 'rm -rf "$folder"' EXIT

configure() {
  if ! "$cmake" -S "$source_dir" -B "$folder/build" -G Ninja -DCMAKE_MAKE_PROGRAM="$ninja" "$@" > "$folder/configure.log" 2>&1; then
    cat "$folder/configure.log" >&2
    echo "check_configure_twice: the configure failed" >&2
    exit 1
  fi
}

configure "$@"
"$ninja" -C "$folder/build" -t commands > "$folder/first.txt"
configure
"$ninja" -C "$folder/build" -t commands > "$folder/second.txt"
if ! diff -u "$folder/first.txt" "$folder/second.txt" > "$folder/diff.txt"; then
  changed=$(grep -c '^+[^+]' "$folder/diff.txt" || true)
  echo "check_configure_twice: the second configure changed $changed of $(wc -l < "$folder/first.txt") build commands:" >&2
  head -n 12 "$folder/diff.txt" >&2
  exit 1
fi
echo "check_configure_twice: $(wc -l < "$folder/first.txt") build commands, the same after a second configure"
