#!/usr/bin/env bash
# Sets up the machine, builds ostrelsrv and runs it on 127.0.0.1:9080 in its own working
# folder (run/ in the checkout, or OSTREL_RUN_DIR). Extra arguments go to ostrelsrv.
# A fresh working folder gets the tiny demo model, an instance "demo" and the inference
# service switched on (tools/demo-setup.sh); a folder with registries is left as it is.
set -euo pipefail
ROOT="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
BUILD="${OSTREL_BUILD_DIR:-$ROOT/build}"
RUN_DIR="${OSTREL_RUN_DIR:-$ROOT/run}"
"$ROOT/tools/setup.sh"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$BUILD" -j"$(nproc)" --target ostrelsrv test_models
mkdir -p "$RUN_DIR/conf"
[ -f "$RUN_DIR/conf/serv.conf" ] || cp "$ROOT/conf/serv.conf" "$RUN_DIR/conf/serv.conf"
rm -rf "$RUN_DIR/webapp" && cp -r "$ROOT/webapp" "$RUN_DIR/webapp"
"$ROOT/tools/demo-setup.sh" "$RUN_DIR" "$BUILD"
cd "$RUN_DIR"
exec "$BUILD/bin/ostrelsrv" "$@"
