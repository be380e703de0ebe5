#!/usr/bin/env bash
# Every JSON text the server reads goes through parseJson / parseOrderedJson
# (server/foundation/Json.h), and every one the command-line tool reads through its parseJson
# (cli/Json.h); both bound the nesting. A direct parse call elsewhere fails.
# Usage: check-json-parse.sh SOURCE_DIR
set -uo pipefail
root="${1:?source folder}"
found=$(cd "$root" && grep -rnE '([Jj]son|nlohmann::ordered_json|nlohmann::json)::(sax_)?parse\(' server cli \
          --include='*.cpp' --include='*.h' | grep -vE '^(server/foundation|cli)/Json\.(h|cpp):')
if [ -n "$found" ]; then
  echo "JSON parsed without the nesting limit (use parseJson or parseOrderedJson):"
  echo "$found"
  exit 1
fi
