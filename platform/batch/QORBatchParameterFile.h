// The batch parameter file: what QORPLMBatch::FillXmlFile writes and the
// batch server reads. UTF-8 XML:
//
//   <?xml version="1.0" encoding="UTF-8"?>
//   <BatchParameters name="BATCH_NAME">
//     <Report>REPORT_FILE_PATH</Report>
//     <Parameter key="KEY">
//       <Value>VALUE</Value>            (one per value, in order)
//     </Parameter>                      (one per key, in order of first setting)
//   </BatchParameters>
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "system/QORTypes.h"

struct QOR_PLATFORM_EXPORT QORBatchParameterFile {
  std::string name;
  std::string report;
  std::vector<std::pair<std::string, std::vector<std::string>>> parameters;

  // The values of "key", or null when it is not set.
  const std::vector<std::string>* Find(const std::string& key) const;
  // The first value of "key", or "".
  std::string First(const std::string& key) const;
};

// Writes "file" as XML text. E_INVALIDARG for text that is not UTF-8;
// E_FAIL, with the reason kept, when libxml2 cannot be loaded.
QOR_PLATFORM_EXPORT HRESULT QORWriteBatchParameterFile(const QORBatchParameterFile& file,
                                                       std::string& text);
// Reads the parameter file at "path" (without network, DTD or entity
// expansion). E_FAIL with the reason in "error" when it cannot be read or is
// not a parameter file (or libxml2 cannot be loaded).
QOR_PLATFORM_EXPORT HRESULT QORReadBatchParameterFile(const std::string& path,
                                                      QORBatchParameterFile& file,
                                                      std::string& error);
