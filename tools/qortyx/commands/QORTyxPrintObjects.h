// Printing of session objects for the opening commands.
#pragma once

#include <string>

#include "QORTyxCommand.h"
#include "plm/QORPLMComponent.h"
#include "plm/QORPLMSpaceServices.h"

// "PLMID type name" of a component.
inline std::string QORTyxDescribe(QORIPLMComponent* component) {
  QORPLMID plmid;
  QORUnicodeString type, name;
  component->GetPLMID(plmid);
  component->GetType(type);
  component->GetName(name);
  return plmid.ToString().ToUTF8() + " " + type.ToUTF8() + " " + name.ToUTF8();
}

// One "loaded: ..." line for each object of the session space.
inline void QORTyxPrintSession() {
  QORIPLMSpace* space = nullptr;
  if (FAILED(QORPLMSpaceServices::GetResolutionSpace(space, QORIPLMSpace::QorResolution,
                                                     QORPLMSpaceServices::QorDuvra)))
    return;
  QORListPtrQORIPLMComponent objects;
  space->ListObjects(objects);
  for (int i = 1; i <= objects.Size(); ++i) QORTyxPrintValue("loaded", QORTyxDescribe(objects[i]));
  space->Release();
}
