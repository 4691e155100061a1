# Identification of the web-imported object: its physical identifier
# completed into a PLMID, then opened with what it aggregates.
if [ -n "${QOR_DEMO_OBJECT:-}" ]; then
  step "identifier completion" "$BIN/qortyx" complete "$QOR_DEMO_OBJECT"
  QOR_DEMO_WEB_PLMID=$(sed -n 's/^plmid: //p' "$WORK/last.out" | head -n 1)
  if [ -n "$QOR_DEMO_WEB_PLMID" ] && [ "$QOR_DEMO_WEB_PLMID" != "QORPLMID_Null" ]; then
    step "open web object (mode 1)" "$BIN/qortyx" open --mode 1 "$QOR_DEMO_WEB_PLMID"
  else
    printf '%-28s FAIL  the web object did not complete into a PLMID\n' "open web object"
    FAILED=1
  fi
else
  printf '%-28s skip  no web-imported object\n' "identifier completion"
fi
