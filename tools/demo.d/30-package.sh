# The sample exchange package imported through the batch server. The server
# is killed when the command ends: none started for this demo's QOR_HOME may
# outlive the step.
step "package import (batch)" "$BIN/qortyx" import-package "$SAMPLES/package/bolt_assembly.kvdx.xml"
if pgrep -f -- "--params $QOR_HOME/" >/dev/null 2>&1; then
  echo "package import: a batch server outlived the command"
  FAILED=1
fi
