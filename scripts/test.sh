#!/usr/bin/env bash
# Installs what is missing, then builds and runs every test: optimised, under Address and
# UndefinedBehavior sanitizers, and the threaded tests under ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh
# CMake's own variables, when set, limit the jobs on a shared machine.
build_jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
test_jobs=${CTEST_PARALLEL_LEVEL:-$(nproc)}
presets=${KESTREL_PRESETS:-"default asan tsan"}
for preset in $presets; do
  echo "== $preset"
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$build_jobs"
  ctest --preset "$preset" -j "$test_jobs"
done
