#!/usr/bin/env bash
# The demo: the main job on the samples, one readable line per step.
# Usage: tools/demo.sh BIN_DIR
set -uo pipefail
BIN=$1
ROOT=$(cd "$(dirname "$0")/.." && pwd)
SAMPLES="$ROOT/samples"
WORK=$(mktemp -d /tmp/qortyx-demo.XXXXXX)
export QOR_HOME="$WORK/home"
export QOR_SECURITY_CONTEXT="PartCurator.Kestrel Works.Common Space"
PIDS=()
FAILED=0

cleanup() {
  for pid in "${PIDS[@]:-}"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null && wait "$pid" 2>/dev/null
  done
  rm -rf "$WORK"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() {  # step NAME COMMAND...: runs the command, keeps its output, prints one line
  local name=$1; shift
  local out="$WORK/step.out"
  "$@" >"$out" 2>&1
  local status=$?
  local result
  result=$(grep -E '^result: ' "$out" | tail -n 1)
  local values
  values=$(grep -E '^(file|hvl|object|answer|plmid|opened|message|triangles|bbox): ' "$out" | tr '\n' ' ' | cut -c1-300)
  if [ $status -eq 0 ]; then
    printf '%-28s ok    %s %s\n' "$name" "$result" "$values"
  else
    printf '%-28s FAIL  %s %s\n' "$name" "$result" "$values"
    sed 's/^/    | /' "$out"
    FAILED=1
  fi
  cp "$out" "$WORK/last.out"
  return $status
}

mkdir -p "$QOR_HOME"
echo "demo: work folder $WORK"

# The steps, in the order of their file names (NN-name.sh): the local web
# services, the web import, identification, the package import, the files.
for f in "$ROOT"/tools/demo.d/*.sh; do
  . "$f"
done

exit $FAILED
