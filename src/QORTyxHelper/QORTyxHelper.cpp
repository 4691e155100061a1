#include "QORTyxHelper.h"

// The process-wide state, constructed when the library is loaded: the
// strings empty, no batch server, its status 9 ("never answered"); then the
// module's trace. Keep this order: the trace is constructed last.
QORUnicodeString QORTyxHelper::_collabSpaceUrl;
QORUnicodeString QORTyxHelper::_usTelmorURL;
QORUnicodeString QORTyxHelper::_usFederatedURL;
QORUnicodeString QORTyxHelper::_usWendraURL;
QORUnicodeString QORTyxHelper::_usTenantId;
QORUnicodeString QORTyxHelper::_usTenantNls;
char* QORTyxHelper::_sServerUuid = nullptr;
QORBatchStatus QORTyxHelper::_serverStatus = 9;
QORUnicodeString QORTyxHelper::_uXMLParameterPath;

QORTrace s_QORTyxTrace("OrvaneIntegration", "NoComment", 1, "STDOUT", 1024);

QORTyxHelper::QORTyxHelper()
    : _uXMLPath(),
      _usReportName(),
      _usExternalID(),
      _pBatchMonitor(nullptr),
      _httpClient(nullptr, 1, 1) {}

QORTyxHelper::~QORTyxHelper() {
  // The monitor is the process's own: it is forgotten, not released. The
  // members then go in reverse order of declaration.
  _pBatchMonitor = nullptr;
}

unsigned char QORTyxHelper::IsInitialized() { return _uXMLPath.IsEmpty() ? 0 : 1; }
