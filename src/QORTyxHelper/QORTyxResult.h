// Small helpers shared by the library's operations.
#pragma once

#include "QORTypes.h"

// Returns from the enclosing operation when "expr" gives a failure code.
#define TYX_RETURN_IF_FAILED(expr) QOR_RETURN_IF_FAILED(expr)
