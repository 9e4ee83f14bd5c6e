// The lane runs for any x86-64 (or other) processor.
#define RAVELIN_LANES_RUN runlanesbaseline
#define RAVELIN_LANES_WIDTH 2
#include "grid/lanes.inc"

namespace ravelin::grid {

// Both features are required because the other run is built with both enabled; a processor with
// only one gets the baseline run.
bool hasavx2() {
#if defined(__x86_64__) && defined(__GNUC__)
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma");
#else
    return false;
#endif
}

#if !defined(__x86_64__)
// Defines the symbol on other processors, where runlanes still takes its address although hasavx2
// returns false.
void runlanesavx2(const LaneProgram& program, Lane* values, const Lane* errors, Lane* streams, std::size_t steps,
              double* out,
                  bool streaming) {
    runlanesbaseline(program, values, errors, streams, steps, out, streaming);
}
#endif

void runlanes(const LaneProgram& program, Lane* values, const Lane* errors, Lane* streams, std::size_t steps,
              double* out,
              bool streaming) {
    // Initialised once, on the first call, even when several threads arrive together.
    static const auto run = hasavx2() ? &runlanesavx2 : &runlanesbaseline;
    run(program, values, errors, streams, steps, out, streaming);
}

}  // namespace ravelin::grid
