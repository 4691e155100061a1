// Parameters of an open through the open services.
#pragma once

#include "system/QORTypes.h"

class QOR_PLATFORM_EXPORT QORKDRNavOpenParameters {
 public:
  // Mode bits. QorOpenWithCompletion also loads what each object
  // aggregates (instances and references, recursively); without it only the
  // objects themselves are loaded. The other bits of a mode value are kept
  // for the open service and change nothing in this platform.
  static const unsigned int QorOpenWithCompletion = 0x04000000u;

  void SetModeValue(unsigned int mode) { _mode = mode; }
  unsigned int GetModeValue() const { return _mode; }

 private:
  unsigned int _mode = 0;
};
