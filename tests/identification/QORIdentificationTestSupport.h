// Shared pieces of the identification tests: reach to the helpers' private
// members, a store with a small package, a real package import, doubles that
// record calls to the mapping, navigation and open services, and the helper
// fixture of the root's lookups and opening.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "../platform/plm/QORStoreFixture.h"
#include "QORTestSupport.h"
#include "QORTyxHelper.h"
#include "QORTyxHelperTestAccess.h"
#include "QORTyxMappingAccess.h"
#include "batch/QORBatClientMonitor.h"
#include "mapping/QORDCIMpgServices.h"
#include "plm/QORPLMID.h"
#include "process/QORProcess.h"

class QORTyxMappingAccessTestAccess {
 public:
  static HRESULT GetMappingElt(QORTyxMappingAccess& access, QORIDCIMpgDMTElement_var& element) {
    return access.GetMappingElt(element);
  }
};

// A package written straight into the store: a product with one instance
// of a component, mapped complete; a second component mapped incomplete.
namespace QORIdTest {
const char* const kRoot = "A0000000000000000000000000000001";
const char* const kInstance = "A0000000000000000000000000000002";
const char* const kPart = "A0000000000000000000000000000003";
const char* const kHalf = "A0000000000000000000000000000004";
const char* const kRootExtId = "ORV-ASM-0001";
const char* const kHalfExtId = "ORV-PRT-HALF";

inline void AddSmallPackage(QORStoreFixture& db) {
  db.AddObject(kRoot, "Product", "Assembly");
  db.AddObject(kInstance, "Instance", "Bracket.1");
  db.AddObject(kPart, "Component", "Bracket");
  db.AddObject(kHalf, "Component", "Half mapped");
  db.AddLink(kRoot, kInstance, "instance", 1);
  db.AddLink(kInstance, kPart, "reference", 1);
  db.AddMapping(kRootExtId, kRoot, true);
  db.AddMapping(kHalfExtId, kHalf, false);
}

// Runs the sample package's import as the batch server runs it, as a task
// of its own process, into the store of QOR_PLM_STORE. Gives the task's
// return code.
inline int ImportSamplePackage(const QORTempDir& dir) {
  QORPLMBatch batch(QORString("KVDXImportExportBatch"));
  auto set = [&](const char* key, const std::string& value) {
    QORListValQORUnicodeString values;
    values.Append(QORUnicodeString(value));
    batch.SetApplicativeParameters(QORString(key), values);
  };
  set("ProcessingType", "Import");
  set("MetaDataFile", QORSourceDir() + "/samples/package/bolt_assembly.kvdx.xml");
  set("SiteID", "TestSite");
  set("AuthoringCAD", "NativeCAD");
  QORUnicodeString parameterFile;
  if (FAILED(batch.FillXmlFile(QORUnicodeString(dir.path()), parameterFile))) return -1;
  QORProcessOptions options;
  options.stdinFd = QORProcessOptions::kInherited;
  options.stdoutFd = QORProcessOptions::kNullDevice;
  QORProcess task;
  int status = -1;
  if (FAILED(QORStartProcess(QORHelperDir() + "/QORBatchServer",
                             {"--run-task", parameterFile.ConvertToChar()}, options, task)) ||
      FAILED(QORWaitProcess(task, status)))
    return -1;
  return status;
}
}  // namespace QORIdTest

// A mapping backend that records what it is asked and delegates to the
// store's, failing chosen calls instead when told to.
class QORRecordingMapping : public QORDCIMpgServicesBackend {
 public:
  QORRecordingMapping() : _old(QORDCIMpgServices::SetBackendForTests(this)) {}
  ~QORRecordingMapping() override { QORDCIMpgServices::SetBackendForTests(_old); }

  HRESULT CreateMappingEnvironment(QORDCIMpgMappingClient client, QORDCIMpgMappingMaster master,
                                   QORIDCIMpgEnvironment*& environment) override {
    calls.push_back("CreateMappingEnvironment " + std::to_string(client) + " " +
                    std::to_string(master));
    if (FAILED(failEnvironment)) return failEnvironment;
    HRESULT hr = Store().CreateMappingEnvironment(client, master, environment);
    if (environment) environments.push_back(QORIDCIMpgEnvironment_var(environment));
    return hr;
  }
  HRESULT CreateMappingManager(QORIDCIMpgEnvironment_var& environment,
                               QORIDCIMpgManager*& manager) override {
    calls.push_back("CreateMappingManager");
    if (FAILED(failManager)) return failManager;
    return Store().CreateMappingManager(environment, manager);
  }
  HRESULT CreateProviderComponent(const QORBinary& identifier, const QORString& type,
                                  QORIDCIMpgComponent*& component) override {
    calls.push_back(
        "CreateProviderComponent " +
        std::string(reinterpret_cast<const char*>(identifier.GetData()), identifier.GetSize()) +
        " " + type.str());
    if (FAILED(failProvider)) return failProvider;
    return Store().CreateProviderComponent(identifier, type, component);
  }
  HRESULT CreateQ9Component(const QORPLMID& plmid, QORIDCIMpgComponent*& component) override {
    calls.push_back("CreateQ9Component " + plmid.PhysicalId());
    return Store().CreateQ9Component(plmid, component);
  }

  HRESULT failEnvironment = S_OK;
  HRESULT failManager = S_OK;
  HRESULT failProvider = S_OK;
  std::vector<std::string> calls;
  std::vector<QORIDCIMpgEnvironment_var> environments;

 private:
  static QORDCIMpgServicesBackend& Store() { return QORDCIMpgServices::StoreBackend(); }
  QORDCIMpgServicesBackend* _old;
};

// Lines of a captured trace.
inline std::vector<std::string> QORTraceLines(const std::string& text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    lines.push_back(text.substr(start, end - start));
    start = end + 1;
  }
  return lines;
}

namespace QORIdTest {

const std::string kRootIn = "=== QORTyxHelper::GetRootAdpPLMIdentificator === in ===\n";

// The helper's own lines of a trace (the mapping access's are left out).
inline std::vector<std::string> HelperLines(const std::string& trace) {
  std::vector<std::string> lines;
  for (const std::string& line : QORTraceLines(trace))
    if (line.rfind("=== QORTyxHelper::", 0) == 0) lines.push_back(line + "\n");
  return lines;
}

// A helper beside a store that holds the small package: the root's lookups
// and its opening.
class RootTest : public ::testing::Test {
 protected:
  void SetUp() override { AddSmallPackage(db); }
  QORStoreFixture db;
  QORTyxHelper helper;
};

}  // namespace QORIdTest
