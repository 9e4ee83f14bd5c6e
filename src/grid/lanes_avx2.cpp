// The lane runs for x86-64 processors with AVX2 and FMA, chosen at run time; the build compiles this
// file with -mavx2 -mfma and nothing else. Fused multiply-adds appear only where written out (exact
// products), never by contraction.
#if defined(__x86_64__)
#define RAVELIN_LANES_RUN runlanesavx2
#define RAVELIN_LANES_WIDTH 4
#include "grid/lanes.inc"
#endif
