// Meta-class declarations for the implementation classes of the PLM and
// mapping services, so that traces can print their class names (IsA).
#pragma once

#include "component/QORBaseUnknown.h"

#define QOR_PLM_DECLARE_META()                  \
 public:                                        \
  QORMetaClass* GetMetaObject() const override; \
  static QORMetaClass* MetaObject();

#define QOR_PLM_DEFINE_META(Class)                                                               \
  QORMetaClass* Class::MetaObject() {                                                            \
    static QORMetaClass* meta = fct_RetrieveMetaObject(#Class, 0, QORBaseUnknown::MetaObject(),  \
                                                       "QORNull", "QORPlatform", sizeof(Class)); \
    return meta;                                                                                 \
  }                                                                                              \
  QORMetaClass* Class::GetMetaObject() const { return MetaObject(); }
