# Web import of the sample supplier part, then its lookup by import
# identifier. The part is copied first: fingerprinting leaves an output file
# beside each file.
QOR_DEMO_OBJECT=""
QOR_DEMO_IMPORT_ID="ORV-BOLT-M8X30-$$"
if [ -n "$QOR_DEMO_URL" ]; then
  mkdir -p "$WORK/part"
  cp "$SAMPLES/part/"bolt* "$WORK/part/"
  attribute() {  # attribute KEY: the value of the sample attribute file's KEY line
    sed -n "s/^\"$1\";\"\\([^\"]*\\)\";.*/\\1/p" "$WORK/part/bolt_attributes.txt" | head -n 1
  }
  step "web import" "$BIN/qortyx" -WendraUrl "$QOR_DEMO_URL" import-web \
    --import-id "$QOR_DEMO_IMPORT_ID" \
    --title "$(attribute Orvane.PartTitle)" --description "$(attribute DESIGN)" \
    --part "$WORK/part/bolt.QORPart" --hvl "$WORK/part/bolt.hvl" --step "$WORK/part/bolt.stp" \
    --vkz "$WORK/part/bolt.vkzprt" --metadata "$WORK/part/bolt_timestamp.csv"
  QOR_DEMO_OBJECT=$(sed -n 's/^object: //p' "$WORK/last.out" | tail -n 1)
  step "web lookup" "$BIN/qortyx" -WendraUrl "$QOR_DEMO_URL" find --import-id "$QOR_DEMO_IMPORT_ID"
else
  printf '%-28s skip  no web services\n' "web import"
fi
export QOR_DEMO_OBJECT
