# The sample exchange package imported through the batch server; the server
# is killed when the command ends, so no batch process outlives the step.
step "package import (batch)" "$BIN/qortyx" import-package "$SAMPLES/package/bolt_assembly.kvdx.xml"
if pgrep -x QORBatchServer >/dev/null 2>&1; then
  echo "package import: a batch server outlived the command"
  FAILED=1
fi
