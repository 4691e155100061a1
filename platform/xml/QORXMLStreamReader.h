// A streaming read of an XML file: its elements in document order, each
// with its attributes, without keeping the document. Each element is built
// when its start tag is read and freed when it ends, so memory stays that of
// the elements open at a time (and the DTD), however long the file is.
//
// The reading is the XML services' Parse in all but the tree it keeps: the
// same libxml2 parser and settings (only a regular file, read as far as its
// size at the open; no network access; external entities and external DTDs
// never loaded; entity references kept, values read through libxml2 expand
// the internal ones), so the same errors for the same file. Every element
// and entity reference met is counted against the bounds of
// QORXMLEntityBudget. Errors never reach the terminal: they are kept, with
// their lines.
//
// For the platform's XML services and the batch server, which read the
// elements with libxml2; the header names libxml2's structures without
// including its headers.
//
// Thread safety: a reader is used by one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "system/QORTypes.h"
#include "system/QORUnicodeString.h"
#include "xml/QORXMLEntityBudget.h"

struct _xmlNode;

// One error or warning of the parse, as libxml2 words it.
struct QOR_PLATFORM_EXPORT QORXMLStreamError {
  long line = 0;   // 0 when unknown
  int column = 0;  // 0 when unknown
  int level = 0;   // libxml2's xmlErrorLevel: 1 warning, 2 error, 3 fatal
  std::string message;
};

class QOR_PLATFORM_EXPORT QORXMLStreamReader {
 public:
  // libxml2's parser options (xmlParserOption) of every read of the XML
  // services, this one's and the builder's Parse: the safe settings above.
  static const int kParseOptions;

  // Meets one element: its attributes are read, its content not yet; it is
  // valid during the call only. "depth" is 0 for the document element;
  // "line" is the line of its start tag's end, as the element's own line
  // (xmlGetLineNo) gives it up to line 65535, and also past it. A failure
  // stops the read, which returns it.
  typedef std::function<HRESULT(_xmlNode* element, int depth, long line)> ElementFunction;

  QORXMLStreamReader();
  ~QORXMLStreamReader();
  QORXMLStreamReader(const QORXMLStreamReader&) = delete;
  QORXMLStreamReader& operator=(const QORXMLStreamReader&) = delete;

  // Reads the file at "path" whole, calling "onElement" for each element of
  // the document (elements inside entities are not the document's).
  // Returns S_OK for a well-formed document within the bounds; the code of
  // QOROpenRegularFile when the file cannot be read (E_INVALIDARG for one
  // that is not a regular file); E_FAIL when libxml2 cannot be loaded; the
  // failure of "onElement"; E_OUTOFMEMORY;
  // or QOR_E_XML_PARSE when the document is not well formed (see Errors)
  // or its entities go beyond the bounds (Entities().Why()).
  // REQUIRES: called once per reader.
  HRESULT Read(const QORUnicodeString& path, const ElementFunction& onElement);

  QORXMLEntityBudget& Entities() { return *_entities; }
  // The errors and warnings met, in order; for a file that cannot be read
  // (or a libxml2 that cannot be loaded), its reason.
  const std::vector<QORXMLStreamError>& Errors() const { return _errors; }
  // The file's size at the open.
  uint64_t Size() const { return _size; }

 private:
  friend struct QORXMLStreamParse;

  std::unique_ptr<QORXMLEntityBudget> _entities;
  std::vector<QORXMLStreamError> _errors;
  uint64_t _size = 0;
};
