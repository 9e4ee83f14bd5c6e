// The walk along the fast dimension on `lanes` chains at once. Values are held structure-of-arrays: each
// fast value of the recurrence is one vector with an entry per lane, so the compiler keeps a chain's
// coefficients in vector registers. A run takes `steps` steps of every lane and works column by column:
// each chain walks all its steps into a stream of values, then each expression node combines whole streams,
// so no operation is chosen per point.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "eval/program.hpp"
#include "grid/seedtree.hpp"

namespace ravelin::grid {

// One value of every lane, as it is stored; the runs load it into the widest vectors of the processor.
struct alignas(64) Lane {
    double v[lanes];
    double& operator[](std::size_t j) { return v[j]; }
    double operator[](std::size_t j) const { return v[j]; }
};

// A value of the run: stream `stream` (one lane vector per step) when it is >= 0, else the lane vector
// at `offset` of the fast values, which does not change along the fast dimension.
struct Operand {
    std::int32_t stream = -1;
    std::uint32_t offset = 0;
};

struct LaneOp {
    // sum, prod, trig: the own steps of a chain whose coefficients start at `offset` (`count`
    // coefficients, or pairs for trig); its values go to stream `out`, read as `read` (slot or
    // quotient) starting from coefficient `ra`, which is 0 or, for trig, the first cosine.
    // apply: `out` = `read` applied to operands a and b, or `form` for a power with a constant exponent.
    enum Kind : std::uint8_t { sum, prod, trig, apply } kind;
    Read::Kind read = Read::slot;
    enum Form : std::uint8_t { general, reciprocal, sqrt, rsqrt, square, cube, fourth, rsquare } form = general;
    std::uint32_t offset = 0;
    std::uint32_t count = 0;
    std::uint32_t ra = 0;
    Operand a;
    Operand b;
    std::int32_t out = -1;
};

// The stream number of the run's result, which goes straight to the caller's array.
inline constexpr std::int32_t resultstream = -2;

struct LaneProgram {
    std::vector<LaneOp> ops;
    // resultstream when the last operation makes the result, else a lane vector that does not vary.
    Operand result;
    // Streams live at once during a run.
    std::size_t streams = 0;
};

// Most steps of one run, which covers one seed block: streams of this many steps stay in the first
// cache levels, and the rounding of a two-coefficient chain's step stays near that of a direct value.
inline constexpr std::size_t runsteps = 128;

// Takes `steps` (<= runsteps) steps of `program` from the seed values `values` of one block and the
// estimates `errors` of their rounding errors, writing the values of the steps, lane by lane, to
// out[0 .. steps * lanes); `streaming` asks for stores that bypass the caches. `streams` has room for
// program.streams * runsteps lane vectors.
void runlanes(const LaneProgram& program, Lane* values, const Lane* errors, Lane* streams, std::size_t steps,
              double* out,
              bool streaming);

// The same run compiled for x86-64 with AVX2 and FMA and for any processor, and whether this one has them.
void runlanesavx2(const LaneProgram& program, Lane* values, const Lane* errors, Lane* streams, std::size_t steps,
              double* out,
                  bool streaming);
void runlanesbaseline(const LaneProgram& program, Lane* values, const Lane* errors, Lane* streams, std::size_t steps,
              double* out,
                      bool streaming);
bool hasavx2();

}  // namespace ravelin::grid
