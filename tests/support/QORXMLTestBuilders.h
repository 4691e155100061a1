// Doubles of the XML services' document builder for the tests and the fuzz
// programs.
#pragma once

#include "xml/QORXMLDOM.h"

// The platform's builder without streaming: everything goes to the real
// builder except ParseStream, which gives E_NOTIMPL (the interface's
// default), so that a reader falls back on the document and XPath.
class QORDocumentOnlyBuilder : public QORIXMLDOMDocumentBuilder {
 public:
  explicit QORDocumentOnlyBuilder(QORIXMLDOMDocumentBuilder_var real) : _real(real) {}
  HRESULT Parse(const QORUnicodeString& path, QORIDOMDocument_var& document,
                const QORListValQORUnicodeString& keys, const QORListValQORUnicodeString& values,
                QORISAXEntityResolver* resolver, QORISAXErrorHandler* handler) override {
    return _real->Parse(path, document, keys, values, resolver, handler);
  }
  HRESULT ParseMemory(const char* bytes, size_t size, const QORUnicodeString& name,
                      QORIDOMDocument_var& document, const QORListValQORUnicodeString& keys,
                      const QORListValQORUnicodeString& values) override {
    return _real->ParseMemory(bytes, size, name, document, keys, values);
  }
  HRESULT WriteToString(QORIDOMNode* node, QORUnicodeString& text,
                        const QORListValQORUnicodeString& keys,
                        const QORListValQORUnicodeString& values) override {
    return _real->WriteToString(node, text, keys, values);
  }
  QORUnicodeString GetLastError() override { return _real->GetLastError(); }

 private:
  QORIXMLDOMDocumentBuilder_var _real;
};

// Makes every builder created in its scope a QORDocumentOnlyBuilder.
class QORScopedDocumentOnlyBuilders {
 public:
  QORScopedDocumentOnlyBuilders() {
    CreateQORIXMLDOMDocumentBuilder(_real, CLSID_XML4C_DOM);
    QORIXMLDOMDocumentBuilder_var real = _real;
    _previous = QORSetXMLDOMDocumentBuilderFactory(
        [real](const QORCLSID&) -> QORIXMLDOMDocumentBuilder* {
          return new QORDocumentOnlyBuilder(real);
        });
  }
  ~QORScopedDocumentOnlyBuilders() { QORSetXMLDOMDocumentBuilderFactory(_previous); }
  QORScopedDocumentOnlyBuilders(const QORScopedDocumentOnlyBuilders&) = delete;
  QORScopedDocumentOnlyBuilders& operator=(const QORScopedDocumentOnlyBuilders&) = delete;

 private:
  QORIXMLDOMDocumentBuilder_var _real;
  QORXMLBuilderFactory _previous;
};
