#!/usr/bin/env bash
# Builds the peers that bench/ChatStreamBench.cpp compares against, from the pinned llama.cpp
# source in third_party/llama.cpp (tools/setup.sh fetches it):
#   build/bench-peer/bin/llama-server   llama.cpp's own server, with llama.cpp's default build options
#   build/bench-peer/plain-loop         bench/PlainLoopPeer.cpp linked against that same build
# Neither is part of the product. Safe to run again: a finished build is reused.
#   bench/setup-peers.sh [BUILD_DIR]      (default: build/bench-peer)
set -euo pipefail

ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
SRC="$ROOT/third_party/llama.cpp"
PEER="${1:-$ROOT/build/bench-peer}"
JOBS="${SETUP_JOBS:-6}"

if [ ! -f "$SRC/CMakeLists.txt" ]; then
  echo "[bench] no llama.cpp source in $SRC; run tools/setup.sh first" >&2
  exit 1
fi

launcher=()
if command -v ccache >/dev/null; then
  launcher=(-DCMAKE_C_COMPILER_LAUNCHER=ccache -DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
fi
# llama.cpp's defaults (native CPU code, OpenMP, shared libraries); only the web UI download
# and the tests are left out.
cmake -S "$SRC" -B "$PEER" -G Ninja -DCMAKE_BUILD_TYPE=Release \
  -DLLAMA_BUILD_TESTS=OFF -DLLAMA_USE_PREBUILT_UI=OFF -DLLAMA_BUILD_UI=OFF \
  "${launcher[@]}" >/dev/null
cmake --build "$PEER" -j"$JOBS" --target llama-server llama ggml >/dev/null

c++ -O2 -std=c++17 -o "$PEER/plain-loop" "$ROOT/bench/PlainLoopPeer.cpp" \
  -I"$SRC/include" -I"$SRC/ggml/include" -L"$PEER/bin" -lllama -lggml -lggml-base \
  -Wl,-rpath,"$PEER/bin"
echo "[bench] peers ready in $PEER"
