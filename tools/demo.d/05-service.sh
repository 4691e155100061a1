# The local web services: qor-storage-service on a free port with a fresh
# store. Its first line of standard output is its URL; the demo's cleanup
# stops it (its pid is in PIDS).
#
# The demo serves HTTPS, as the platform's real servers do, with a server
# certificate from a throw-away authority made here with OpenSSL; the
# client trusts that authority through QOR_HTTP_CA_BUNDLE. With --serve the
# pages are for a browser, which does not know that authority: plain HTTP.
QOR_DEMO_URL=""
QOR_DEMO_TLS=()
make_certificates() {  # a throw-away authority and a certificate for 127.0.0.1, in $WORK/tls
  local tls="$WORK/tls"
  mkdir -p "$tls"
  openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -days 1 \
    -subj "/CN=QORTyx demo authority" -addext "basicConstraints=critical,CA:TRUE" \
    -addext "keyUsage=critical,keyCertSign" -keyout "$tls/ca.key" -out "$tls/ca.pem" &&
    openssl req -newkey ec -pkeyopt ec_paramgen_curve:P-256 -nodes -subj "/CN=127.0.0.1" \
      -keyout "$tls/server.key" -out "$tls/server.csr" &&
    printf 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\n' >"$tls/server.ext" &&
    openssl x509 -req -in "$tls/server.csr" -CA "$tls/ca.pem" -CAkey "$tls/ca.key" \
      -CAcreateserial -days 1 -extfile "$tls/server.ext" -out "$tls/server.pem"
}
if [ $SERVE -eq 0 ]; then
  if make_certificates >"$WORK/tls.log" 2>&1; then
    QOR_DEMO_TLS=(--tls-cert "$WORK/tls/server.pem" --tls-key "$WORK/tls/server.key")
    export QOR_HTTP_CA_BUNDLE="$WORK/tls/ca.pem"
    printf '%-28s ok    authority: %s\n' "certificates" "$QOR_HTTP_CA_BUNDLE"
  else
    printf '%-28s FAIL  OpenSSL could not make the demo certificates\n' "certificates"
    sed 's/^/    | /' "$WORK/tls.log"
    FAILED=1
  fi
fi
mkdir -p "$WORK/files"
mkfifo "$WORK/service.fifo"
"$BIN/qor-storage-service" --port 0 --store "$QOR_HOME/plm.db" --files "$WORK/files" \
  "${QOR_DEMO_TLS[@]}" >"$WORK/service.fifo" 2>"$WORK/service.log" &
PIDS+=($!)
# The reading end stays open for the service's life, so that it can still
# write to its standard output.
exec {QOR_DEMO_SERVICE_FD}<"$WORK/service.fifo"
# Then "store:", "files:" and "login:", the URL through which a browser
# logs in. The demo's commands share the service's store (QOR_HOME), so they
# find its key beside it and need no step of their own.
QOR_DEMO_LOGIN=""
if read -r -t 20 QOR_DEMO_URL <&"$QOR_DEMO_SERVICE_FD" && [ -n "$QOR_DEMO_URL" ]; then
  while read -r -t 20 line <&"$QOR_DEMO_SERVICE_FD"; do
    case $line in login:\ *) QOR_DEMO_LOGIN=${line#login: }; break ;; esac
  done
  printf '%-28s ok    url: %s\n' "web services" "$QOR_DEMO_URL"
else
  QOR_DEMO_URL=""
  printf '%-28s FAIL  the service gave no URL\n' "web services"
  sed 's/^/    | /' "$WORK/service.log"
  FAILED=1
fi
export QOR_DEMO_URL QOR_DEMO_LOGIN
