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

#define S_OK ((HRESULT)0)
#define S_FALSE ((HRESULT)1)
#define E_NOTIMPL ((HRESULT)0x80004001)
#define E_NOINTERFACE ((HRESULT)0x80004002)
#define E_POINTER ((HRESULT)0x80004003)
#define E_ABORT ((HRESULT)0x80004004)
#define E_FAIL ((HRESULT)0x80004005)
#define E_UNEXPECTED ((HRESULT)0x8000FFFF)
#define E_ACCESSDENIED ((HRESULT)0x80070005)
#define E_OUTOFMEMORY ((HRESULT)0x8007000E)
#define E_INVALIDARG ((HRESULT)0x80070057)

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
