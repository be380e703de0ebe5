#!/usr/bin/env bash
# Prepares a fresh working folder for a first chat: registers the tiny demo model that the
# build generates (random weights, so its replies are noise) and an instance "demo", and
# switches the inference service on. A folder that already has a model or instance registry
# is left as it is.
#
#   tools/demo-setup.sh RUN_DIR BUILD_DIR
set -euo pipefail
RUN_DIR="$1"
BUILD="$2"
MODEL_ID="qwen3-random"
MODEL_FILE="qwen3-random.gguf"
SOURCE_MODEL="$BUILD/test-models/$MODEL_FILE"

# A key of the configuration file (comments after "#" dropped, blanks trimmed), or a default.
conf_value() {
  local key="$1" fallback="$2" value=""
  local conf="$RUN_DIR/conf/serv.conf"
  [ -f "$conf" ] || conf="$RUN_DIR/conf/runtime.conf"
  if [ -f "$conf" ]; then
    value="$(sed -e 's/#.*//' "$conf" | awk -F= -v k="$key" '
      { name=$1; sub(/^[ \t\r]+/, "", name); sub(/[ \t\r]+$/, "", name)
        if (name == k) { v=substr($0, index($0, "=") + 1); sub(/^[ \t\r]+/, "", v); sub(/[ \t\r]+$/, "", v); last=v } }
      END { print last }')"
  fi
  printf '%s' "${value:-$fallback}"
}

json_text() {
  local text="${1//\\/\\\\}"
  printf '"%s"' "${text//\"/\\\"}"
}

cd "$RUN_DIR"
DIR_NUVIK="$(conf_value DIR_NUVIK nuvik)"
DIR_MODELS="$(conf_value DIR_MODELS models)"
if [ -e "$DIR_MODELS/models.json" ] || [ -e "$DIR_NUVIK/nuvik.json" ]; then
  exit 0
fi
if [ ! -f "$SOURCE_MODEL" ]; then
  echo "demo-setup: $SOURCE_MODEL is missing (build the target test_models)" >&2
  exit 1
fi

NOW="$(date -u +%Y-%m-%dT%H:%M:%SZ)"
MODEL_DIR="$DIR_MODELS/$MODEL_ID"
mkdir -p "$MODEL_DIR" "$DIR_NUVIK/demo"
cp "$SOURCE_MODEL" "$MODEL_DIR/$MODEL_FILE"

cat > "$MODEL_DIR/properties.json" <<JSON
{
  "assembler": "qwen3",
  "familyType": "LLM",
  "files": {
    "model": "$MODEL_FILE"
  }
}
JSON
cat > "$DIR_MODELS/models.json" <<JSON
{
  "models": [
    {
      "downloadedAt": "$NOW",
      "downloading": false,
      "engineType": "v1",
      "filename": "$MODEL_FILE",
      "format": "gguf",
      "modelId": "$MODEL_ID",
      "name": "Qwen3 tiny demo model (random weights)",
      "storagePath": $(json_text "$MODEL_DIR")
    }
  ]
}
JSON
cat > "$DIR_NUVIK/demo/properties.json" <<JSON
{
  "description": "Tiny demo model with random weights: its replies are noise.",
  "modelId": "$MODEL_ID",
  "multimodal": true,
  "n_ctx": 4096,
  "n_predict": 64,
  "name": "Demo",
  "nuvikId": "demo",
  "type": "local"
}
JSON
cat > "$DIR_NUVIK/nuvik.json" <<JSON
{
  "nuvikList": [
    {
      "createdAt": "$NOW",
      "nuvikId": "demo"
    }
  ]
}
JSON

# The export flag: the inference API under /v1/ answers only while it is on.
PROPS="work/.runtime.properties"
mkdir -p work
chmod 700 work
if [ -f "$PROPS" ]; then
  if grep -qE '^[[:space:]]*OSTREL_EXPORT[[:space:]]*=' "$PROPS"; then
    sed -i -E 's/^[[:space:]]*OSTREL_EXPORT[[:space:]]*=.*/OSTREL_EXPORT        = true/' "$PROPS"
  else
    printf 'OSTREL_EXPORT        = true\n' >> "$PROPS"
  fi
else
  (umask 077 && printf 'OSTREL_EXPORT        = true\n' > "$PROPS")
fi
chmod 600 "$PROPS"
echo "demo-setup: registered model \"$MODEL_ID\" and instance \"demo\"; inference service on"
