#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: optimised, under Address and
# UndefinedBehavior sanitizers, and the threaded tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
jobs=$(nproc)
presets=${KESTREL_PRESETS:-"default asan tsan"}
for preset in $presets; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  ctest --preset "$preset" -j "$jobs"
done
