// PLM identification: identifiers of PLM objects and their identificators.
//
// Text forms:
//   - A physical identifier is 32 hexadecimal digits. The platform writes it
//     in upper case ("0123456789ABCDEF0123456789ABCDEF"), as the PLM store
//     keeps it.
//   - QORPLMID_Any::FromString accepts exactly 32 hexadecimal digits in
//     either case, nothing else (no blanks, no prefix); ToString always
//     prints the 32 digits in upper case. So the two agree for every text the
//     store can hold, and a lower-case text parses but prints differently.
//   - QORPLMID::ToString prints the physical identifier in the same form;
//     the null identifier prints as "QORPLMID_Null" (QORPLMID::kNullText).
//
// Thread safety: the values are plain values; the functions here touch no
// shared state.
#pragma once

#include <array>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "component/QORBaseUnknown.h"
#include "system/QORList.h"
#include "system/QORTypes.h"
#include "system/QORUnicodeString.h"

// The PLM services' result codes (QOR_E_PLM_*) are rows of QORResultCodes.def.

class QORIAdpPLMIdentificator;

// The identifier of a PLM object: its physical identifier and, when known,
// its type. Two identifiers are equal when their physical identifiers are.
// The texts are shared by the copies of an identifier, so that copying one
// (into lists and maps, as completion does for every object) takes no
// memory of its own.
class QOR_PLATFORM_EXPORT QORPLMID {
 public:
  static const char* const kNullText;  // "QORPLMID_Null"

  QORPLMID() = default;  // the null identifier
  // REQUIRES: "physicalId" is 32 upper-case hexadecimal digits (an empty
  // one makes the null identifier).
  explicit QORPLMID(const std::string& physicalId, const std::string& type = std::string())
      : _data(physicalId.empty() ? nullptr : std::make_shared<const Data>(Data{physicalId, type})) {
  }

  bool IsNull() const { return !_data; }
  // Empty for the null identifier.
  const std::string& PhysicalId() const { return _data ? _data->physicalId : EmptyText(); }
  const std::string& Type() const { return _data ? _data->type : EmptyText(); }
  // The physical identifier, or kNullText for the null identifier.
  QORUnicodeString ToString() const;

  bool operator==(const QORPLMID& other) const { return PhysicalId() == other.PhysicalId(); }
  bool operator!=(const QORPLMID& other) const { return !(*this == other); }
  bool operator<(const QORPLMID& other) const { return PhysicalId() < other.PhysicalId(); }

  // The PLMID of an identificator. Returns S_OK, or E_INVALIDARG (output
  // unchanged) for a null identificator.
  static HRESULT GetPLMIDFromAdpIdentificator(QORIAdpPLMIdentificator* identificator,
                                              QORPLMID& plmid);
  // A new identificator for "plmid", with one reference that the caller
  // releases. Returns S_OK, or E_INVALIDARG (output null) for the null PLMID.
  static HRESULT GetAdpIdentificatorFromPLMID(const QORPLMID& plmid,
                                              QORIAdpPLMIdentificator*& identificator);

 private:
  struct Data {
    std::string physicalId, type;
  };
  static const std::string& EmptyText();

  std::shared_ptr<const Data> _data;
};

// The null identifier.
extern QOR_PLATFORM_EXPORT const QORPLMID QORPLMID_Null;

typedef QORListVal<QORPLMID> QORListValQORPLMID;

// An identifier parsed from text: the 16 bytes of a physical identifier. It
// is null while all of its bytes are zero.
class QOR_PLATFORM_EXPORT QORPLMID_Any {
 public:
  QORPLMID_Any() { _bytes.fill(0); }

  // Parses 32 hexadecimal digits (either case). Returns S_OK, or
  // E_INVALIDARG and leaves the identifier null for any other text.
  HRESULT FromString(const QORUnicodeString& text);
  // The 32 digits in upper case; the empty text for a null identifier.
  QORUnicodeString ToString() const;
  // Writes the 32 upper-case digits, not terminated, to "digits" (also for
  // a null identifier: 32 zeros). REQUIRES: "digits" holds 32 bytes.
  void WriteDigits(char* digits) const;

  bool IsNull() const;
  void Clear() { _bytes.fill(0); }
  const std::array<unsigned char, 16>& Bytes() const { return _bytes; }

  bool operator==(const QORPLMID_Any& other) const { return _bytes == other._bytes; }
  bool operator!=(const QORPLMID_Any& other) const { return !(*this == other); }
  bool operator<(const QORPLMID_Any& other) const { return _bytes < other._bytes; }

 private:
  std::array<unsigned char, 16> _bytes;
};

// The identificator of a PLM object, as the integration layer hands it round.
class QOR_PLATFORM_EXPORT QORIAdpPLMIdentificator : public QORBaseUnknown {
 public:
  static const QORIID& IID();
  // The PLMID this identificator names.
  virtual HRESULT GetPLMID(QORPLMID& plmid) = 0;
};
typedef QORSmartPtr<QORIAdpPLMIdentificator> QORIAdpPLMIdentificator_var;
typedef QORListPtr<QORIAdpPLMIdentificator> QORListPtrQORIAdpPLMIdentificator;

namespace std {
template <>
struct hash<QORPLMID> {
  size_t operator()(const QORPLMID& id) const { return hash<string>()(id.PhysicalId()); }
};
template <>
struct hash<QORPLMID_Any> {
  size_t operator()(const QORPLMID_Any& id) const {
    const auto& b = id.Bytes();
    return hash<string_view>()(string_view(reinterpret_cast<const char*>(b.data()), b.size()));
  }
};
}  // namespace std
