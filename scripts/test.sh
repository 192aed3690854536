#!/usr/bin/env bash
# Installs what is missing, builds everything and runs the whole test suite,
# then builds again with the address and undefined-behaviour sanitizers and
# runs the suite once more there (SANITIZE=0 skips that second pass).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh
ctest --test-dir "${BUILD_DIR:-build}" -j "$(nproc)" --output-on-failure --timeout 600

if [ "${SANITIZE:-1}" != "0" ]; then
  ASAN_DIR=${ASAN_BUILD_DIR:-build-asan}
  BUILD_DIR="$ASAN_DIR" bash scripts/build.sh -DVORDA_SANITIZE=ON -DVORDA_BUILD_BENCH=OFF
  UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 \
    ctest --test-dir "$ASAN_DIR" -j "$(nproc)" --output-on-failure --timeout 600
fi
