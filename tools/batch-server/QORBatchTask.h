// A task run by the batch server: reads its parameter file, runs the batch
// it names, writes the batch's report and, when it fails, the reasons one per
// line in "KVGReturnMessage.txt" beside the report.
#pragma once

#include <string>

#include "QORBatchLog.h"

// Return code of a task whose parameters cannot be used.
const int QOR_TASK_BAD_PARAMETERS = 1;

// Runs the task described by "parameterFile"; returns its return code (0 for
// success). A package import writes its progress to descriptor "progress"
// (when not -1, non-blocking) as lines "OBJECTS_READ OBJECTS_WRITTEN", a few
// a second at most and once at the end of each phase.
int QORRunBatchTask(const std::string& uuid, const std::string& parameterFile,
                    const QORBatchLog& log, int progress = -1);
