// The PLM open services: open a list of objects into the session.
// Thread safety: the open service is used by one thread at a time.
#pragma once

#include "component/QORBaseUnknown.h"
#include "plm/QORKDRNavOpenParameters.h"
#include "plm/QORPLMComponent.h"
#include "plm/QORPLMID.h"
#include "system/QORList.h"
#include "system/QORString.h"

class QOR_PLATFORM_EXPORT QORIPLMOpen : public QORBaseUnknown {
 public:
  static const QORIID& IID();

  // S_OK when the store holds the object of "identificator", S_FALSE when
  // not, E_INVALIDARG for null.
  virtual HRESULT CanOpen(QORIAdpPLMIdentificator* identificator) = 0;
  // Opens one object; "object" receives it with one reference.
  virtual HRESULT OpenOne(QORIAdpPLMIdentificator* identificator,
                          QORKDRNavOpenParameters& parameters, QORIPLMComponent*& object) = 0;
  // Opens the objects of "identificators" into the session space, with
  // what they aggregate when the mode has QorOpenWithCompletion. "opened"
  // receives the objects of "focus" first, then the others, each once, in
  // list order; its pointers are borrowed (the session space keeps the
  // objects alive). For each entry that cannot be opened (a null entry, or
  // no such object) a line is appended to "messages" and "lastError" is set
  // to the last one. "inSession" must be true (this platform opens into the
  // session only); "interactive" must be false (there is no dialog).
  // The identificators stay the caller's: the service keeps no reference.
  // Returns S_OK when every entry opened; E_FAIL when one did not (the
  // others are opened all the same); E_INVALIDARG for an empty list or
  // unsupported flags; a store failure code.
  virtual HRESULT Open(QORListPtrQORIAdpPLMIdentificator& identificators,
                       QORListPtrQORIAdpPLMIdentificator& focus,
                       QORKDRNavOpenParameters& parameters, QORListValQORString& messages,
                       QORString& lastError, QORListPtrQORBaseUnknown& opened, bool inSession,
                       bool interactive) = 0;
};

class QOR_PLATFORM_EXPORT QORPLMServices {
 public:
  // The session's open service, with one reference that the caller
  // releases. Returns S_OK.
  static HRESULT GetOpenServices(QORIPLMOpen*& open);
  // Test seam: replaces the open service by "open" (a reference is kept);
  // null puts the platform's own back.
  static void SetOpenServicesForTests(QORIPLMOpen* open);
  // A new instance of the platform's own open service, for doubles that
  // delegate to it.
  static QORIPLMOpen* CreateDefaultOpenServices();
};
