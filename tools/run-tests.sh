#!/usr/bin/env bash
# Sets up the machine, builds everything and runs every test (extra arguments go to ctest).
# OSTREL_LLAMA_BACKEND=vulkan builds against the Vulkan build of llama.cpp, which registers the
# tests named Vulkan (run on Mesa's software device where no GPU is present).
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${OSTREL_BUILD_DIR:-$ROOT/build}"
"$ROOT/tools/setup.sh"
# The llama.cpp build follows OSTREL_LLAMA_BACKEND on every run, also in a folder configured before.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTREL_LLAMA_BACKEND="${OSTREL_LLAMA_BACKEND:-cpu}" >/dev/null
cmake --build "$BUILD" -j"$(nproc)"
ctest --test-dir "$BUILD" --output-on-failure -j"$(nproc)" "$@"
