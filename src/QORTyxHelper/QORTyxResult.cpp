// The boundary of the exported operations: no exception crosses it.
#include "QORTyxHelper/QORTyxResult.h"

#include <exception>
#include <new>
#include <string>

HRESULT TyxResultOfException() noexcept {
  HRESULT hr = E_FAIL;
  const char* why = "an unexpected error";
  try {
    throw;
  } catch (const std::bad_alloc&) {
    hr = E_OUTOFMEMORY;
    why = "out of memory";
  } catch (const std::exception& e) {
    why = e.what();
  } catch (...) {
  }
  // Recording takes memory too; when even that fails, the code alone tells.
  try {
    QORFailureReasons::Record(QorFailureLibrary, hr, std::string("the operation failed: ") + why);
  } catch (...) {
  }
  return hr;
}
