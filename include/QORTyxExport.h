// Marks what the QORTyx shared library exports.
#pragma once

#define QORTYX_EXPORT __attribute__((visibility("default")))
