// The platform's JSON writer and reader, on nlohmann-json.
// Thread safety: one stream is used by one thread at a time.
#pragma once

#include <memory>

#include "system/QORList.h"
#include "system/QORTypes.h"
#include "system/QORUnicodeString.h"

namespace JSON {

class JIStream;

// Writes a JSON object whose members come out in the order added.
class QOR_PLATFORM_EXPORT JOStream {
 public:
  JOStream();
  JOStream(const JOStream& other);
  JOStream& operator=(const JOStream& other);
  ~JOStream();

  // Adds a member with a string value (null reads as ""), a copy of an
  // object, or an array of copies of objects. Adding a key again replaces its
  // value in its first place. Returns S_OK, or E_INVALIDARG for a null key.
  HRESULT Add(const char* key, const char* value);
  HRESULT Add(const char* key, const QORUnicodeString& value);
  HRESULT Add(const char* key, const JOStream& object);
  HRESULT Add(const char* key, const QORListVal<JOStream>& objects);

  // The object as compact JSON text (invalid UTF-8 is replaced). Returns S_OK.
  HRESULT Stringify(QORUnicodeString& text) const;

  struct Impl;
  const Impl& impl() const { return *_impl; }

 private:
  std::unique_ptr<Impl> _impl;
};

// Reads a JSON value. Missing members read as empty: ReadString gives "",
// ReadObject an empty object, ReadObjects an empty list.
class QOR_PLATFORM_EXPORT JIStream {
 public:
  JIStream();
  JIStream(const JIStream& other);
  JIStream& operator=(const JIStream& other);
  ~JIStream();

  // Parses a NUL-terminated UTF-8 text; never throws. Returns S_OK, or
  // E_FAIL when the text is null, not JSON, or nested deeper than 512 levels
  // (the stream is then empty). The flag is accepted for the platform's
  // signature.
  HRESULT Parse(const char* text, bool flag);

  // The member "key" of an object: a string gives its text, any other value
  // its JSON text ("types": ["Component"] reads as ["Component"], 2 as 2),
  // a null member ""; a missing member, or a stream that is not an object,
  // gives "". Returns S_OK when the member exists, S_FALSE otherwise.
  HRESULT ReadString(const char* key, QORUnicodeString& value) const;
  // The object member "key" (an empty object when missing or not an object).
  // Returns S_OK when it is an object, S_FALSE otherwise.
  HRESULT ReadObject(const char* key, JIStream& object) const;
  // The array member "key" as a list of its elements, replacing the list's
  // contents (empty when missing or not an array). Returns S_OK when it is
  // an array, S_FALSE otherwise.
  HRESULT ReadObjects(const char* key, QORListVal<JIStream>& objects) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> _impl;
};

}  // namespace JSON
