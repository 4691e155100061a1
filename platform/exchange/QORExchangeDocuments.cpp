// Registers the platform's exchange documents under their class names when
// the platform library loads.
#include "exchange/QORBRepInputDocument.h"
#include "exchange/QORHVLOutputDocument.h"

QOR_DEFINE_IID(QORIExchangeInputDocument);
QOR_DEFINE_IID(QORIExchangeOutputDocument);

namespace {

const bool kRegistered = [] {
  QORRegisterComponentFactory(QORBRepInputDocument::ClassName(),
                              []() -> QORBaseUnknown* { return new QORBRepInputDocument; });
  QORRegisterComponentFactory(QORHVLOutputDocument::ClassName(),
                              []() -> QORBaseUnknown* { return new QORHVLOutputDocument; });
  return true;
}();

}  // namespace
