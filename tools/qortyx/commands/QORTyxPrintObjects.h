// Printing of session objects for the opening commands.
#pragma once

#include <string>

#include "QORTyxCommand.h"
#include "plm/QORPLMComponent.h"
#include "plm/QORPLMSpaceServices.h"

// Prints "key: PLMID TYPE NAME" of a component; with --json the record
// {"plmid", "type", "name"}.
inline void QORTyxPrintComponent(const char* key, QORIPLMComponent* component) {
  QORPLMID plmid;
  QORUnicodeString type, name;
  component->GetPLMID(plmid);
  component->GetType(type);
  component->GetName(name);
  std::string text = plmid.ToString().ToUTF8() + " " + type.ToUTF8() + " " + name.ToUTF8();
  nlohmann::ordered_json record;
  record["plmid"] = plmid.ToString().ToUTF8();
  record["type"] = type.ToUTF8();
  record["name"] = name.ToUTF8();
  QORTyxPrintValue(key, text, std::move(record));
}

// One "loaded: ..." line for each object of the session space.
inline void QORTyxPrintSession() {
  QORIPLMSpace* space = nullptr;
  if (FAILED(QORPLMSpaceServices::GetResolutionSpace(space, QORIPLMSpace::QorResolution,
                                                     QORPLMSpaceServices::QorDuvra)))
    return;
  QORListPtrQORIPLMComponent objects;
  space->ListObjects(objects);
  for (int i = 1; i <= objects.Size(); ++i) QORTyxPrintComponent("loaded", objects[i]);
  space->Release();
}
