#!/usr/bin/env bash
# Checks that every project include in server/, platform/ and cli/ points down the layers:
#   platform -> foundation -> {net, outbound} -> engines -> prompts -> models -> instances -> cloud
#   -> {api, mgmt} -> app -> shell
# A folder includes its own headers and those of the folders its row in ALLOWED names; each row
# names what the folder does include, so an include of a further folder needs its row widened,
# and only downwards: the check first refuses a row that names a folder not below its own in
# RANKS. Two folders of one rank never include each other: net (the server's HTTP side) and
# outbound (the outgoing client: TLS, HTTPS, the cloud hosts and reply envelope), and api and
# mgmt. A file in a subfolder (server/mgmt/appupdate/) belongs to the folder right under
# server/. cli/ includes platform/ and, of server/, only the pure text helpers of foundation
# (SHARED below: the ostrel_shared_text library, with no OpenSSL, llama.cpp or GTK), so that
# the tool and the server read the configuration file, trim and cut UTF-8 alike; those
# helpers, headers and sources alike, include no server header but each other.
# Usage: check-layering.sh [source root]    (exit 1 and one line per offending include)
set -euo pipefail
ROOT="${1:-$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)}"

# The ranks, lowest first; the folders of one rank share an entry.
RANKS=(platform foundation "net outbound" engines prompts models instances cloud "api mgmt" app shell)
declare -A ALLOWED=(
  [platform]=""
  [foundation]="platform"
  [net]="foundation platform"
  [outbound]="foundation platform"
  [engines]="foundation platform"
  [prompts]="engines foundation"
  [models]="engines outbound foundation platform"
  [instances]="models engines foundation platform"
  [cloud]="outbound net foundation platform"
  [api]="instances prompts engines net foundation"
  [mgmt]="cloud instances models engines outbound net foundation platform"
  [app]="api mgmt cloud instances models engines net foundation platform"
  [shell]="app cloud outbound foundation platform"
  [cli]="platform"
)
SHARED=" server/foundation/Text.h server/foundation/Utf8.h server/foundation/KeyValueText.h "

declare -A RANK=()
for i in "${!RANKS[@]}"; do
  for folder in ${RANKS[$i]}; do RANK[$folder]=$i; done
done

bad=0
for from in "${!ALLOWED[@]}"; do
  [[ "$from" == cli ]] && continue
  for to in ${ALLOWED[$from]}; do
    if [[ ! -v "RANK[$from]" || ! -v "RANK[$to]" || "${RANK[$to]}" -ge "${RANK[$from]}" ]]; then
      echo "layer table: the row of $from names $to, which is not below it"
      bad=1
    fi
  done
done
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
  if [[ "$SHARED" == *" ${file%.*}.h "* && "$target" == server/* && "$SHARED" != *" $target "* ]]; then
    echo "$file:$line: a shared text helper may include only the other shared helpers ($target)"
    bad=1
    continue
  fi
  if [[ "$from" == cli && "$SHARED" == *" $target "* ]]; then
    continue
  fi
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
