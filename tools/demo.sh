#!/usr/bin/env bash
# The demo: the main job on the samples, one readable line per step.
# Usage: tools/demo.sh BIN_DIR [--serve]
# With --serve the local web services stay up after the steps, for the store
# pages in a browser, until Ctrl-C.
set -uo pipefail
BIN=$1
SERVE=0
[ "${2:-}" = "--serve" ] && SERVE=1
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

if [ $SERVE -eq 1 ] && [ -n "${QOR_DEMO_URL:-}" ]; then
  trap 'echo; echo "serve: stopped"; exit $FAILED' INT TERM
  echo
  echo "The store pages are at $QOR_DEMO_URL/ (Ctrl-C stops the service and removes $WORK)"
  echo "  log in once in the browser: $QOR_DEMO_LOGIN"
  [ -n "${QOR_DEMO_OBJECT:-}" ] && echo "  the sample bolt in 3D:     $QOR_DEMO_URL/objects/$QOR_DEMO_OBJECT"
  [ -n "${QOR_DEMO_ROOT:-}" ] && [ "$QOR_DEMO_ROOT" != "QORPLMID_Null" ] &&
    echo "  the bolted joint's tree:   $QOR_DEMO_URL/objects/$QOR_DEMO_ROOT"
  # The service is the first process the demo started.
  while kill -0 "${PIDS[0]}" 2>/dev/null; do
    wait "${PIDS[0]}"
  done
  echo "serve: the service ended on its own; its log:"
  sed 's/^/    | /' "$WORK/service.log"
  exit 1
fi

exit $FAILED
