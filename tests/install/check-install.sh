#!/usr/bin/env bash
# Installs the build into a temporary folder and checks that it is a whole installation:
# both programs, conf/, webapp/, the shared libraries loaded from the folder itself (every
# library of the llama.cpp build, a GPU backend included), and an edited configuration kept by a
# second install.
# Usage: check-install.sh BUILD_DIR LLAMA_LIB_DIR
set -euo pipefail
BUILD="$1"
LLAMA_LIB="$2"
DEST="$(mktemp -d)"
trap 'rm -rf "$DEST"' EXIT
fail() { echo "install: $*"; exit 1; }

cmake --install "$BUILD" --prefix "$DEST" >/dev/null
for f in ostrelsrv ostrel conf/serv.conf webapp/index.html libllama.so.0; do
  [ -e "$DEST/$f" ] || fail "missing $f"
done
[ -x "$DEST/ostrel" ] && [ -x "$DEST/ostrelsrv" ] || fail "programs not executable"
# ldd's whole output first: grep -q stops reading at its match, and under pipefail the
# writer's broken pipe would fail the check.
libs="$(ldd "$DEST/ostrelsrv")"
grep -q "libllama.so.0 => $DEST/libllama.so.0" <<<"$libs" || fail "libllama not loaded from the folder"
for lib in "$LLAMA_LIB"/lib*.so.0; do
  name="$(basename "$lib")"
  [ -e "$DEST/$name" ] || fail "missing $name"
  grep -q "$name => $DEST/$name" <<<"$libs" || fail "$name not loaded from the folder"
done

echo "SERV_PORT=9999 # edited" >> "$DEST/conf/serv.conf"
cmake --install "$BUILD" --prefix "$DEST" >/dev/null
grep -q "SERV_PORT=9999 # edited" "$DEST/conf/serv.conf" || fail "edited conf/serv.conf overwritten"
echo "install: a whole installation folder"
