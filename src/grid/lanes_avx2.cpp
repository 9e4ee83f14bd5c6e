// The lane runs for x86-64 processors with AVX2, chosen at run time; the build compiles this file with
// -mavx2 and nothing else.
#if defined(__x86_64__)
#define RAVELIN_LANES_RUN runlanesavx2
#define RAVELIN_LANES_WIDTH 4
#include "grid/lanes.inc"
#endif
