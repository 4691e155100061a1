// Basic types of the platform: result codes, export marks, small helpers.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(QOR_PLATFORM_BUILDING)
#define QOR_PLATFORM_EXPORT __attribute__((visibility("default")))
#else
#define QOR_PLATFORM_EXPORT __attribute__((visibility("default")))
#endif

// A 32-bit signed result: any non-negative value is a success.
typedef int32_t HRESULT;
typedef uint32_t ULONG;

// The named result codes, one constant per row of QORResultCodes.def.
#define QOR_RESULT_CODE(name, value) inline constexpr HRESULT name = static_cast<HRESULT>(value);
#include "system/QORResultCodes.def"
#undef QOR_RESULT_CODE

#define SUCCEEDED(hr) (((HRESULT)(hr)) >= 0)
#define FAILED(hr) (((HRESULT)(hr)) < 0)

// Maps an errno value to a result code (HRESULT_FROM_WIN32-like, facility 7).
QOR_PLATFORM_EXPORT HRESULT QORResultFromErrno(int err);

// Returns from the enclosing function when "expr" gives a failure code.
#define QOR_RETURN_IF_FAILED(expr)       \
  do {                                   \
    HRESULT qor_hr_ = (expr);            \
    if (FAILED(qor_hr_)) return qor_hr_; \
  } while (0)
