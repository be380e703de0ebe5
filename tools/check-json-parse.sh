#!/usr/bin/env bash
# Every JSON text the server reads goes through parseJson / parseOrderedJson
# (server/foundation/Json.h), and every one the command-line tool reads through its parseJson
# (cli/Json.h); both bound the nesting inside the parse. Any other way into the JSON library's
# readers fails: a parse or SAX parse of any JSON type, the binary formats, the stream
# operator, the user-defined literal, or the library's parser classes.
# Usage: check-json-parse.sh SOURCE_DIR
set -uo pipefail
root="${1:?source folder}"
readers='([Jj]son|JSON|\bJ|basic_json[^:]*)::(sax_)?parse[[:space:]]*\(|\bfrom_(cbor|msgpack|bson|ubjson|bjdata)[[:space:]]*\(|>>[[:space:]]*[A-Za-z_][A-Za-z0-9_]*([Jj]son|JSON)\b|"_json\b|json_sax_dom|detail::parser'
found=$(cd "$root" && grep -rnE "$readers" server cli platform --include='*.cpp' --include='*.h' |
          grep -vE '^(server/foundation|cli)/Json\.(h|cpp):')
if [ -n "$found" ]; then
  echo "JSON parsed without the nesting limit (use parseJson or parseOrderedJson):"
  echo "$found"
  exit 1
fi
