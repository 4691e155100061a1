# Visualization conversion of a copy of the sample part.
mkdir -p "$WORK/hvl"
cp "$SAMPLES/part/bolt.QORPart" "$WORK/hvl/"
step "visualization (hvl)" "$BIN/qortyx" hvl "$WORK/hvl/bolt.QORPart"
