# Identification of the sample package's root through the mapping tables
# that its import wrote, then its opening with everything it aggregates.
step "root identification" "$BIN/qortyx" root "$SAMPLES/package/bolt_assembly.kvdx.xml"
QOR_DEMO_ROOT=$(sed -n 's/^plmid: //p' "$WORK/last.out" | head -n 1)
step "open root" "$BIN/qortyx" open-root "$SAMPLES/package/bolt_assembly.kvdx.xml"
