# The local web services: qor-storage-service on a free port with a fresh
# store. Its first line of standard output is its URL; the demo's cleanup
# stops it (its pid is in PIDS).
QOR_DEMO_URL=""
mkdir -p "$WORK/files"
mkfifo "$WORK/service.fifo"
"$BIN/qor-storage-service" --port 0 --store "$QOR_HOME/plm.db" --files "$WORK/files" \
  >"$WORK/service.fifo" 2>"$WORK/service.log" &
PIDS+=($!)
# The reading end stays open for the service's life, so that it can still
# write to its standard output.
exec {QOR_DEMO_SERVICE_FD}<"$WORK/service.fifo"
if read -r -t 20 QOR_DEMO_URL <&"$QOR_DEMO_SERVICE_FD" && [ -n "$QOR_DEMO_URL" ]; then
  printf '%-28s ok    url: %s\n' "web services" "$QOR_DEMO_URL"
else
  QOR_DEMO_URL=""
  printf '%-28s FAIL  the service gave no URL\n' "web services"
  sed 's/^/    | /' "$WORK/service.log"
  FAILED=1
fi
export QOR_DEMO_URL
