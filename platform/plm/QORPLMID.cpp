#include "QORPLMID.h"

#include "QORAdpPLMIdentificator.h"

const char* const QORPLMID::kNullText = "QORPLMID_Null";
const QORPLMID QORPLMID_Null;

QORUnicodeString QORPLMID::ToString() const {
  return IsNull() ? QORUnicodeString(kNullText) : QORUnicodeString(_physicalId);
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

int HexValue(char32_t c) {
  if (c >= U'0' && c <= U'9') return static_cast<int>(c - U'0');
  if (c >= U'A' && c <= U'F') return static_cast<int>(c - U'A' + 10);
  if (c >= U'a' && c <= U'f') return static_cast<int>(c - U'a' + 10);
  return -1;
}

}  // namespace

HRESULT QORPLMID_Any::FromString(const QORUnicodeString& text) {
  Clear();
  const std::u32string& chars = text.Chars();
  if (chars.size() != 2 * _bytes.size()) return E_INVALIDARG;
  std::array<unsigned char, 16> bytes;
  for (size_t i = 0; i < bytes.size(); ++i) {
    int hi = HexValue(chars[2 * i]), lo = HexValue(chars[2 * i + 1]);
    if (hi < 0 || lo < 0) return E_INVALIDARG;
    bytes[i] = static_cast<unsigned char>(hi * 16 + lo);
  }
  _bytes = bytes;
  return S_OK;
}

QORUnicodeString QORPLMID_Any::ToString() const {
  if (IsNull()) return QORUnicodeString();
  static const char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (unsigned char b : _bytes) {
    text += kDigits[b >> 4];
    text += kDigits[b & 0xF];
  }
  return QORUnicodeString(text);
}

bool QORPLMID_Any::IsNull() const {
  for (unsigned char b : _bytes)
    if (b) return false;
  return true;
}

const QORIID& QORIAdpPLMIdentificator::IID() {
  static const QORIID iid = {"QORIAdpPLMIdentificator"};
  return iid;
}

QOR_PLM_DEFINE_META(QORAdpPLMIdentificator)
