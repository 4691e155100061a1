#include "plm/QOROmx.h"

#include <string>

QORUnicodeString QOROmx::BinaryToHex(const QORBinary& bytes, int mode) {
  const char* digits = mode == 1 ? "0123456789abcdef" : "0123456789ABCDEF";
  std::string text;
  text.reserve(bytes.GetSize() * 2);
  const unsigned char* data = bytes.GetData();
  for (size_t i = 0; i < bytes.GetSize(); ++i) {
    text += digits[data[i] >> 4];
    text += digits[data[i] & 0xF];
  }
  return QORUnicodeString(text);
}
