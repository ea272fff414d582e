#!/usr/bin/env bash
# The main job on a fresh machine: installs what is missing, builds what the demo runs (the
# simulator, the app and its extension; no tests or benchmarks), and runs the device demo.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
cmake --preset default >/dev/null
# CMAKE_BUILD_PARALLEL_LEVEL, when set, limits the build jobs on a shared machine.
cmake --build --preset default -j "${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}" --target kestrel-sim
exec build/default/tools/kestrel-sim demo --out "${1:-kestrel-demo}"
