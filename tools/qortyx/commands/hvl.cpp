#include <cstdio>

#include "QORTyxCommand.h"
#include "QORTyxHelper.h"
#include "exchange/QORGltfInfo.h"

namespace {

// Prints what the written file holds, read back from the file itself.
void PrintVisualizationSummary(const QORFilePath& path) {
  QORGltfInfo info;
  if (FAILED(QORReadGltfInfo(path, info))) return;
  QORTyxPrintValue("triangles", std::to_string(info.triangles), info.triangles);
  char box[256];
  snprintf(box, sizeof box, "%.3f %.3f %.3f %.3f %.3f %.3f", info.bbox[0], info.bbox[1],
           info.bbox[2], info.bbox[3], info.bbox[4], info.bbox[5]);
  nlohmann::ordered_json bbox;
  bbox["min"] = {info.bbox[0], info.bbox[1], info.bbox[2]};
  bbox["max"] = {info.bbox[3], info.bbox[4], info.bbox[5]};
  QORTyxPrintValue("bbox", box, std::move(bbox));
}

HRESULT Hvl(const QORTyxCommandArgs& command) {
  QORTyxRejectOptions(command.args);
  if (command.args.size() != 1) throw QORTyxUsageError{"expects PART_FILE"};
  QORTyxHelper helper;
  QORFilePath partFile(command.args[0].c_str());
  QORFilePath visualizationFile;
  HRESULT hr = helper.GetHVLFromQORPart(partFile, visualizationFile);
  if (!visualizationFile.IsEmpty()) QORTyxPrintValue("hvl", visualizationFile.ToUTF8());
  if (SUCCEEDED(hr)) PrintVisualizationSummary(visualizationFile);
  return hr;
}

}  // namespace

QORTYX_COMMAND(kHvl, "hvl", "PART_FILE",
               "Converts PART_FILE (an OpenCASCADE B-rep part file) into the tessellated\n"
               "visualization file beside it: the same name with the extension replaced by\n"
               "'hvl', written as glTF 2.0 binary. Prints 'hvl: PATH' once the path is\n"
               "known, then on success 'triangles: N' and 'bbox: XMIN YMIN ZMIN XMAX YMAX\n"
               "ZMAX' read back from the written file. A part file without an extension is\n"
               "refused (0x80070057); one that cannot be read gives 0x80004005.",
               Hvl);
