#include "plm/QORPLMID.h"

#include <cstdint>
#include <cstring>

#include "plm/QORAdpPLMIdentificator.h"

const char* const QORPLMID::kNullText = "QORPLMID_Null";
const QORPLMID QORPLMID_Null;

const std::string& QORPLMID::EmptyText() {
  static const std::string empty;
  return empty;
}

QORUnicodeString QORPLMID::ToString() const {
  return IsNull() ? QORUnicodeString(kNullText) : QORUnicodeString(_data->physicalId);
}

HRESULT QORPLMID::GetPLMIDFromAdpIdentificator(QORIAdpPLMIdentificator* identificator,
                                               QORPLMID& plmid) {
  if (!identificator) return E_INVALIDARG;
  return identificator->GetPLMID(plmid);
}

HRESULT QORPLMID::GetAdpIdentificatorFromPLMID(const QORPLMID& plmid,
                                               QORIAdpPLMIdentificator*& identificator) {
  identificator = nullptr;
  if (plmid.IsNull()) return E_INVALIDARG;
  identificator = new QORAdpPLMIdentificator(plmid);
  return S_OK;
}

namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

}  // namespace

HRESULT QORPLMID_Any::FromString(const QORUnicodeString& text) {
  Clear();
  // Hexadecimal digits are ASCII: the text's UTF-8 bytes are its characters.
  const char* chars = text.Data();
  if (text.Size() != 2 * _bytes.size()) return E_INVALIDARG;
  std::array<unsigned char, 16> bytes;
  for (size_t i = 0; i < bytes.size(); ++i) {
    int hi = HexValue(chars[2 * i]), lo = HexValue(chars[2 * i + 1]);
    if (hi < 0 || lo < 0) return E_INVALIDARG;
    bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  _bytes = bytes;
  return S_OK;
}

void QORPLMID_Any::WriteDigits(char* digits) const {
  static const char kDigits[] = "0123456789ABCDEF";
  for (size_t i = 0; i < _bytes.size(); ++i) {
    digits[2 * i] = kDigits[_bytes[i] >> 4];
    digits[2 * i + 1] = kDigits[_bytes[i] & 0xF];
  }
}

QORUnicodeString QORPLMID_Any::ToString() const {
  QORUnicodeString text;
  if (IsNull()) return text;
  char digits[32];
  WriteDigits(digits);
  text.BuildFromUTF8(digits, sizeof digits);
  return text;
}

bool QORPLMID_Any::IsNull() const {
  uint64_t low, high;
  memcpy(&low, _bytes.data(), sizeof low);
  memcpy(&high, _bytes.data() + sizeof low, sizeof high);
  return (low | high) == 0;
}

const QORIID& QORIAdpPLMIdentificator::IID() {
  static const QORIID iid = {"QORIAdpPLMIdentificator"};
  return iid;
}

QOR_PLM_DEFINE_META(QORAdpPLMIdentificator)
