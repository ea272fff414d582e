#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds what the demo runs (the
# simulator, the app and its extension; no tests or benchmarks), and runs the device demo.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset default >/dev/null
cmake --build --preset default -j "$(nproc)" --target kestrel-sim
exec build/default/tools/kestrel-sim demo --out "${1:-kestrel-demo}"
