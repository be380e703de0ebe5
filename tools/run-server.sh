#!/usr/bin/env bash
# Sets up the machine, builds both programs, installs them into the installation folder
# (run/ in the checkout, or OSTREL_RUN_DIR) and runs ostrelsrv there on 127.0.0.1:9080.
# Extra arguments go to ostrelsrv. `ostrel` beside it controls it: run/ostrel status.
# OSTREL_LLAMA_BACKEND=vulkan builds and installs the Vulkan build of llama.cpp instead.
# A fresh folder gets the tiny demo model, an instance "demo" and the inference service
# switched on (tools/demo-setup.sh); a folder with registries is left as it is, and so is
# an edited conf/serv.conf.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${OSTREL_BUILD_DIR:-$ROOT/build}"
RUN_DIR="${OSTREL_RUN_DIR:-$ROOT/run}"
"$ROOT/tools/setup.sh"
# The llama.cpp build follows OSTREL_LLAMA_BACKEND on every run, also in a folder configured before.
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DOSTREL_LLAMA_BACKEND="${OSTREL_LLAMA_BACKEND:-cpu}" >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target ostrelsrv ostrel test_models
mkdir -p "$RUN_DIR"
rm -rf "$RUN_DIR/webapp"
# The llama.cpp libraries come whole from the build in use: a backend library that another
# build left would be probed at start.
rm -f "$RUN_DIR"/lib{llama,mtmd,ggml}*.so*
cmake --install "$BUILD" --prefix "$RUN_DIR" >/dev/null
"$ROOT/tools/demo-setup.sh" "$RUN_DIR" "$BUILD"
cd "$RUN_DIR"
exec "$RUN_DIR/ostrelsrv" "$@"
