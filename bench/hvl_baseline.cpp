// qor-hvl-baseline PART OUT: the conversion benchmark's whole-process
// baseline, a small program that links OpenCASCADE only and converts PART
// into the GLB file OUT as the visualization output document does. Without
// arguments it exits at once, which times its start-up alone.
#include <cstdio>

#include "QORHvlBaseline.h"

int main(int argc, char** argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: qor-hvl-baseline PART OUT\n");
    return 2;
  }
  return QORBaselineConvert(argv[1], argv[2]) ? 0 : 1;
}
