// The package import: ImportKVDXFile describes the import as a batch, writes
// its parameter file, makes sure the batch server has started and runs the
// import as a task on it.
#include <memory>

#include "QORTyxBatchTask.h"
#include "QORTyxHelper.h"
#include "QORTyxHelper/QORTyxResult.h"
#include "system/QORFailureReasons.h"
#include "system/QORSystem.h"

namespace {

// TYX_CONVERT_TO_Q9 set (an empty value counts): the files are converted,
// so no "AuthoringCAD" goes to the task. Read once for the process.
bool IsConversionRequested() {
  static const bool requested = QORGetEnv("TYX_CONVERT_TO_Q9") != nullptr;
  return requested;
}

HRESULT SetParameter(QORPLMBatch& batch, const char* key, const QORUnicodeString& value) {
  QORListValQORUnicodeString values;
  values.Append(value);
  return batch.SetApplicativeParameters(key, values);
}

// Statuses 0 to 2: the server has not started yet.
bool ServerNotStarted(QORBatchStatus status) { return status <= 2; }

}  // namespace

HRESULT QORTyxHelper::ImportKVDXFile(QORUnicodeString& message) try {
  TyxBeginOperation();
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::ImportKVDXFile --- in ---===\n");
  if (_uXMLPath.IsEmpty()) {
    s_QORTyxTrace.TraPrint("=== QORTyxHelper::ImportKVDXFile --- out ---===\n");
    QORFailureReasons::Record(QorFailureLibrary, E_FAIL,
                              "no package manifest has been read: Initialize needs a manifest "
                              "that names its root");
    return E_FAIL;
  }
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::ImportKVDXFile --- init checked ---===\n");

  // The description lives until the parameter file is written, and goes on
  // every way out.
  std::unique_ptr<QORPLMBatch> batch(QORPLMBatch::Create("KVDXImportExportBatch"));
  if (!batch) return E_FAIL;
  batch->GetReportName(_usReportName);  // not examined

  HRESULT hr = SetParameter(*batch, "ProcessingType", "Import");
  if (FAILED(hr)) {
    s_QORTyxTrace.TraPrint(
        "=== QORTyxHelper::ImportKVDXFile === after SetApplicativeParameters of ProcessingType :  "
        "KO ===\n");
    return hr;
  }
  s_QORTyxTrace.TraPrint(
      "=== QORTyxHelper::ImportKVDXFile === after SetApplicativeParameters of ProcessingType : OK "
      "===\n");
  hr = SetParameter(*batch, "MetaDataFile", _uXMLPath);
  if (FAILED(hr)) return hr;
  HRESULT site = SetParameter(*batch, "SiteID", QORTyxBatchSiteId());
  HRESULT cad = S_OK;
  if (!IsConversionRequested()) cad = SetParameter(*batch, "AuthoringCAD", "NativeCAD");
  if (FAILED(site) || FAILED(cad)) {
    s_QORTyxTrace.TraPrint(
        "=== QORTyxHelper::ImportKVDXFile === after SetApplicativeParameters of SiteID and "
        "NativeCAD:  KO ===\n");
    return FAILED(site) ? site : cad;
  }
  s_QORTyxTrace.TraPrint(
      "=== QORTyxHelper::ImportKVDXFile === after SetApplicativeParameters of SiteID and NativeCAD "
      ": OK ===\n");
  s_QORTyxTrace.TraPrint(
      "=== QORTyxHelper::ImportKVDXFile === after calls to SetApplicativeParameters OK ===\n");

  // A failed write does not stop the import: the task gets the parameter
  // file path as it then stands.
  if (SUCCEEDED(batch->FillXmlFile(QORUnicodeString(), _uXMLParameterPath))) {
    s_QORTyxTrace.TraPrint("=== QORTyxHelper::ImportKVDXFile === after FillXmlFile OK ===\n");
  } else {
    s_QORTyxTrace.TraPrint("=== QORTyxHelper::ImportKVDXFile === after FillXmlFile KO ===\n");
  }
  batch.reset();

  QORBatClientMonitor* monitor = QORBatClientMonitor::GetTheClientMonitor();
  if (!monitor) return E_FAIL;
  hr = monitor->InitializeMonitoring(nullptr);
  if (FAILED(hr)) return hr;
  s_QORTyxTrace.TraPrint(
      "=== QORTyxHelper::ImportKVDXFile --- after InitializeMonitoring ---===\n");
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::ImportKVDXFile --- previous Batch status = %d ===\n",
                         static_cast<int>(_serverStatus));

  // A server not started yet gets one wait. A status never answered (9)
  // needs none.
  if (_sServerUuid && ServerNotStarted(_serverStatus)) {
    s_QORTyxTrace.TraPrint("=== QORTyxHelper::ImportKVDXFile --- calling GetBatchStatus ---===\n");
    monitor->GetBatchStatus(_sServerUuid, _serverStatus);  // not examined
    if (ServerNotStarted(_serverStatus)) {
      int flag = 1;
      s_QORTyxTrace.TraPrint(
          "=== QORTyxHelper::ImportKVDXFile --- calling WaitOnMessage Batch status = %d ===\n",
          static_cast<int>(_serverStatus));
      HRESULT waited = monitor->WaitOnMessage(&flag, -1, 0);
      monitor->GetBatchStatus(_sServerUuid, _serverStatus);
      s_QORTyxTrace.TraPrint("=== QORTyxHelper:: ImportKVDXFile --- after WaitOnMessage ---===\n");
      if (FAILED(waited)) return waited;
      hr = waited;
    }
  }
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::ImportKVDXFile === Batch status = %d ===\n",
                         static_cast<int>(_serverStatus));
  s_QORTyxTrace.TraPrint(
      "=== QORTyxHelper::ImportKVDXFile === expected status QORBatchStarted = %d ===\n",
      static_cast<int>(QORBatchStarted));

  if (_sServerUuid && !ServerNotStarted(_serverStatus)) {
    s_QORTyxTrace.TraPrint("=== QORTyxHelper::ImportKVDXFile --- calling LaunchBatchTask ---===\n");
    hr = LaunchBatchTask(monitor, message);
    s_QORTyxTrace.TraPrint("=== QORTyxHelper::ImportKVDXFile --- after LaunchBatchTask ---===\n");
    if (FAILED(hr)) return hr;
  } else {
    // No server to run the task on: the package was not imported, and the
    // caller must not read this as a success.
    hr = E_FAIL;
    QORFailureReasons::Record(QorFailureLibrary, hr,
                              _sServerUuid ? "the batch server has not started"
                                           : "no batch server runs to import the package on");
  }
  s_QORTyxTrace.TraPrint("=== QORTyxHelper::ImportKVDXFile --- out ---===\n");
  return hr;
} catch (...) {
  return TyxResultOfException();
}
