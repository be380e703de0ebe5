#!/usr/bin/env bash
# Compiles with clang, whose lock-annotation check (platform/Mutex.h) fails the build
# on any finding (OSTREL_THREAD_SAFETY), in its own build folder; nothing is run. The whole
# tree by default; target names as arguments build only those (e.g. ostrelsrv api_tests).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${OSTREL_CLANG_BUILD_DIR:-$ROOT/build-clang}"
JOBS="${OSTREL_JOBS:-$(nproc)}"
TARGETS=("${@:-all}")

# Unoptimised and without debug information: the check is made by the compiler's front end.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ \
    -DOSTREL_THREAD_SAFETY=ON -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-O0 -DCMAKE_CXX_FLAGS_DEBUG=-O0 \
    >/dev/null
cmake --build "$BUILD" -j"$JOBS" --target "${TARGETS[@]}"
echo "Thread-safety check passed: ${TARGETS[*]}"
