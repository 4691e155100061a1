// Identifier completion: physical identifiers, as text, to PLMIDs.
#include "QORTyxHelper.h"
#include "QORTyxHelper/QORTyxResult.h"
#include "navigation/QORKDRNavPLMServices.h"
#include "plm/QOROmx.h"
#include "plm/QORPLMID.h"

HRESULT QORTyxHelper::PLMIDCompletion(const QORListValQORUnicodeString& physicalIds,
                                      QORListValQORPLMID& plmids) try {
  TyxBeginOperation();
  QOROmxOMap<QORUnicodeString, QORPLMID> texts;
  // Each key shares its text with the caller's list: a million identifiers
  // are held once.
  texts.Reserve(static_cast<size_t>(physicalIds.Size()));
  for (int i = 1; i <= physicalIds.Size(); ++i) texts.Insert(physicalIds[i], QORPLMID_Null);
  HRESULT hr = GetPLMIDs(texts);
  if (SUCCEEDED(hr) && !physicalIds.IsEmpty())
    for (int i = 1; i <= physicalIds.Size(); ++i) plmids.Append(texts.Require(physicalIds[i]));
  texts.RemoveAll();
  return hr;
} catch (...) {
  return TyxResultOfException();
}

HRESULT QORTyxHelper::GetPLMIDs(QOROmxOMap<QORUnicodeString, QORPLMID>& texts) {
  QOROmxOHMap<QORPLMID_Any, QORPLMID> identifiers;
  identifiers.Reserve(static_cast<size_t>(texts.Size()));
  for (const auto& entry : texts) {
    QORPLMID_Any identifier;
    identifier.Clear();
    identifier.FromString(entry.first);
    if (!identifier.IsNull()) identifiers.Insert(identifier, QORPLMID_Null);
  }
  if (identifiers.IsEmpty()) return S_OK;

  // Identifiers the service does not resolve keep the null PLMID.
  QORKDRNavPLMServices::GetPLMIDFromPhysicalID(QorNavAllObjects, identifiers);
  // The PLMID goes back under the identifier's printed form.
  for (const auto& entry : identifiers) texts.Replace(entry.first.ToString(), entry.second);
  identifiers.RemoveAll();
  return S_OK;
}
