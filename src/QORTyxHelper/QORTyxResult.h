// Small helpers shared by the library's operations.
#pragma once

#include "QORFailureReasons.h"
#include "QORTypes.h"

// Returns from the enclosing operation when "expr" gives a failure code.
#define TYX_RETURN_IF_FAILED(expr) QOR_RETURN_IF_FAILED(expr)

// Opens a public operation: the failure reasons left by the thread's earlier
// calls are forgotten, so that GetLastFailureReason tells this operation's.
inline void TyxBeginOperation() { QORFailureReasons::Forget(); }
