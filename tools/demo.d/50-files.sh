# File lookup in the sample part's folder.
step "file lookup (.stp)" "$BIN/qortyx" find-file "$SAMPLES/part" .stp
