// Visualization conversion not written yet.
#include "QORTyxHelper.h"

HRESULT QORTyxHelper::GetHVLFromQORPart(QORFilePath&, QORFilePath&) { return E_NOTIMPL; }
