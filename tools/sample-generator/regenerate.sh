#!/usr/bin/env bash
# Regenerates samples/part/ from the sample generator and converts the part
# file into its visualization file with qortyx.
# Usage: tools/sample-generator/regenerate.sh BIN_DIR
set -euo pipefail
BIN=$1
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
OUT="$ROOT/samples/part"
mkdir -p "$OUT"
"$BIN/qor-sample-generator" "$OUT"
"$BIN/qortyx" hvl "$OUT/bolt.QORPart"
