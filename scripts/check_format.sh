#!/usr/bin/env bash
# Checks that every C++ file git knows of in the repository (tracked or new, not ignored) is formatted as the
# checked-in .clang-format says: prints each place that differs and exits 1 when there is any.
#   check_format.sh [repository root] [clang-format program]
# `clang-format -i FILE` formats a file in place. The version is pinned (14, Debian 12's): another version may
# format the same text differently.
set -euo pipefail
root="${1:-$(cd "$(dirname "$0")/.." && pwd)}"
tool="${2:-clang-format-14}"
if ! command -v "$tool" > /dev/null; then
  echo "check_format: $tool not found (bash scripts/install-deps.sh installs it)" >&2
  exit 1
fi
cd "$root"
mapfile -d '' files < <(git ls-files -z --cached --others --exclude-standard '*.cpp' '*.h' '*.hpp' '*.cc' |
  while IFS= read -r -d '' file; do [ -f "$file" ] && printf '%s\0' "$file"; done)
if [ ${#files[@]} -eq 0 ]; then
  echo "check_format: no C++ files found under $root" >&2
  exit 1
fi
if ! printf '%s\0' "${files[@]}" | xargs -0 -n 100 -P 4 "$tool" --style=file --dry-run -Werror; then
  echo "check_format: files above differ from .clang-format (clang-format -i FILE formats one)" >&2
  exit 1
fi
echo "check_format: ${#files[@]} files formatted"
