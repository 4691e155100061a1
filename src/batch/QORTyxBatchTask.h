// The module-internal helpers that every batch start and the batch task's
// failure use.
#pragma once

#include "system/QORTypes.h"
#include "system/QORUnicodeString.h"

// Whether a batch window is asked for: TYX_BATCH_WINDOW set (an empty value
// counts). Read on the first call only, for the life of the process.
bool IsBatchWindowRequested();

// Reads the return-message file "path": each line (without its line feed)
// preceded by one blank, joined into "text". Returns S_OK for a non-empty
// text, E_FAIL for an empty one or a file that cannot be opened (the text is
// then emptied).
HRESULT ReadReturnMessage(QORUnicodeString path, QORUnicodeString& text);

// The site of the batches: TYX_SITE_ID when set (read at each call), else
// "OrvaneFakeInternalContext".
QORUnicodeString QORTyxBatchSiteId();
