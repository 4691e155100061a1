// Small helpers shared by the library's operations.
#pragma once

#include "system/QORFailureReasons.h"
#include "system/QORTypes.h"

// Returns from the enclosing operation when "expr" gives a failure code.
#define TYX_RETURN_IF_FAILED(expr) QOR_RETURN_IF_FAILED(expr)

// Opens a public operation: the failure reasons left by the thread's earlier
// calls are forgotten, so that GetLastFailureReason tells this operation's.
inline void TyxBeginOperation() { QORFailureReasons::Forget(); }

// The result of the exception being handled, at the boundary of an exported
// operation, which no exception crosses: E_OUTOFMEMORY for std::bad_alloc,
// E_FAIL for any other; why is recorded as the failure reason. An exported
// operation is written as a function-try-block:
//   HRESULT QORTyxHelper::Op(...) try {
//     ...
//   } catch (...) {
//     return TyxResultOfException();
//   }
// REQUIRES: called inside a catch block.
HRESULT TyxResultOfException() noexcept;
