#!/usr/bin/env bash
# Installs what is missing, builds everything (build/) and runs the program's main job.
# Until the mock headset program exists, the main job is the logging demo: one record of each level on
# the console and in the per-user log file ($HOME/.config/qvvds/logfile.txt). Extra arguments are
# logging switches for the demo (for example -V5, -Vh, --logfile FILE).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/install-deps.sh
cmake --preset default
cmake --build --preset default -j "$(nproc)"
if [ "$#" -eq 0 ]; then set -- -V4 -Vf; fi
exec build/logging/qv_log_demo "$@"
