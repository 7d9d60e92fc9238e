// The render child of the decode tests: the program RenderLimits::program
// names, which decodes as a render child and does nothing else.

#include "decode/render.h"

int main(int argc, char** argv) {
  scan::RunRenderChildIfAsked(argc, argv);
  return 2;  // not started as a render child
}
