// Marks what the QORTyx shared library exports: QORTYX_EXPORT on an exported
// class or object, QORTYX_LOCAL on each private member function of an
// exported class, which stays inside the library.
#pragma once

#define QORTYX_EXPORT __attribute__((visibility("default")))
#define QORTYX_LOCAL __attribute__((visibility("hidden")))
