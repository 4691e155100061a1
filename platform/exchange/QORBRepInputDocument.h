// The B-rep input document ("Input_XCADQ8Part"): internal to the platform's
// exchange documents, so that the output document can take its shape.
#pragma once

#include <TopoDS_Shape.hxx>

#include "exchange/QORIExchangeInputDocument.h"

class QORBRepInputDocument : public QORImplements<QORIExchangeInputDocument> {
 public:
  static const char* ClassName() { return "Input_XCADQ8Part"; }
  static QORMetaClass* MetaObject();
  QORMetaClass* GetMetaObject() const override { return MetaObject(); }

  HRESULT OpenDocument(const QORUnicodeString& path) override;
  HRESULT GetDocumentPath(QORUnicodeString& path) override;
  HRESULT GetDocumentFormat(QORUnicodeString& format) override;
  HRESULT HasContent() override;
  HRESULT GetSolidCount(int& count) override;
  HRESULT GetBoundingBox(double box[6]) override;
  HRESULT CloseDocument() override;

  // The content; a null shape when there is none.
  const TopoDS_Shape& Shape() const { return _shape; }

 private:
  QORUnicodeString _usPath;
  bool _hasPath = false;
  TopoDS_Shape _shape;
};
