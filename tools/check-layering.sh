#!/usr/bin/env bash
# Checks that every project include in server/, platform/ and cli/ points down the layers:
#   platform -> foundation -> net -> engines -> prompts -> models -> instances -> {api, mgmt, cloud} -> app
#   -> shell
# A folder includes its own headers and those of the folders its row names; api, mgmt and
# cloud share a rank and never include each other; cli/ includes nothing of server/. A file in
# a subfolder (server/mgmt/appupdate/) belongs to the folder right under server/.
# Usage: check-layering.sh [source root]    (exit 1 and one line per offending include)
set -euo pipefail
ROOT="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"

declare -A ALLOWED=(
  [platform]=""
  [foundation]="platform"
  [net]="foundation platform"
  [engines]="net foundation platform"
  [prompts]="engines net foundation platform"
  [models]="engines net foundation platform"
  [instances]="models prompts engines net foundation platform"
  [api]="instances models prompts engines net foundation platform"
  [mgmt]="instances models prompts engines net foundation platform"
  [cloud]="instances models prompts engines net foundation platform"
  [app]="api mgmt cloud instances models prompts engines net foundation platform"
  [shell]="app api mgmt cloud instances models prompts engines net foundation platform"
  [cli]=""
)

bad=0
cd "$ROOT"
while IFS= read -r hit; do
  file="${hit%%:*}"
  rest="${hit#*:}"
  line="${rest%%:*}"
  target="${rest#*\"}"
  target="${target%\"}"
  case "$target" in
    server/*/*) to="${target#server/}"; to="${to%%/*}" ;;
    platform/*) to=platform ;;
    *) continue ;;
  esac
  case "$file" in
    server/*/*) from="${file#server/}"; from="${from%%/*}" ;;
    platform/*) from=platform ;;
    cli/*) from=cli ;;
    *) from="" ;;
  esac
  if [[ -z "$from" || ! -v "ALLOWED[$from]" ]]; then
    echo "$file:$line: folder '$from' has no row in the layer table"
    bad=1
    continue
  fi
  [[ "$from" == "$to" ]] && continue
  if [[ " ${ALLOWED[$from]} " != *" $to "* ]]; then
    echo "$file:$line: $from may not include $to ($target)"
    bad=1
  fi
done < <(grep -rnoE --include='*.h' --include='*.hpp' --include='*.cpp' --include='*.c' \
           '^[[:space:]]*#[[:space:]]*include[[:space:]]*"(server|platform)/[^"]*"' server platform cli 2>/dev/null || true)

if [[ "$bad" -ne 0 ]]; then
  echo "layering: includes against the layers found"
  exit 1
fi
echo "layering: every include points down the layers"
