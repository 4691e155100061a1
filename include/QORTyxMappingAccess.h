// QORTyxMappingAccess: resolves an imported package's external identifier,
// through the platform's mapping tables, to the identificator of the PLM
// object created for it. Build one on the stack for each lookup. No
// exception leaves an operation: memory that ran out gives E_OUTOFMEMORY,
// any other unexpected failure E_FAIL.
// Thread safety: one object is used by one thread at a time.
#pragma once

#include "QORTyxExport.h"
#include "component/QORBaseUnknown.h"
#include "system/QORUnicodeString.h"

class QORIAdpPLMIdentificator;
class QORIDCIMpgDMTElement;
typedef QORSmartPtr<QORIDCIMpgDMTElement> QORIDCIMpgDMTElement_var;

class QORTYX_EXPORT QORTyxMappingAccess {
 public:
  // Built from an external identifier (the package manifest's text).
  explicit QORTyxMappingAccess(const QORUnicodeString& externalId);
  // Built from a PLM object (may be null); holds one reference to it.
  explicit QORTyxMappingAccess(QORBaseUnknown* plmObject);
  virtual ~QORTyxMappingAccess();
  QORTyxMappingAccess(const QORTyxMappingAccess&) = delete;
  QORTyxMappingAccess& operator=(const QORTyxMappingAccess&) = delete;

  // The identificator of the object mapped to the external identifier.
  // REQUIRES: "identificator" is null on entry. On success it may still be
  // null (the mapped component is not a PLM one); when set it carries one
  // reference that the caller releases. E_INVALIDARG when the mapping
  // cannot be found.
  HRESULT GetPLMIdentificator(QORIAdpPLMIdentificator*& identificator);
  // Not implemented: always E_NOTIMPL, although "externalId" may be filled
  // with the mapped identifier in hexadecimal.
  HRESULT GetExternalID(QORUnicodeString& externalId);

 private:
  friend class QORTyxMappingAccessTestAccess;
  QORTYX_LOCAL HRESULT GetMappingElt(QORIDCIMpgDMTElement_var& element);

  QORUnicodeString _usExtID;
  QORBaseUnknown* _pPLMObject;
};
