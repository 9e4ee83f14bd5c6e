// The values of a formula along one block of a row, compiled once for each instruction set and chosen
// when the process first evaluates. Every build performs the same IEEE operations in the same order and
// calls the same library functions, so all give the same bits.
#pragma once

#include <cstddef>
#include <cstdint>

#include "grid/formula.hpp"

namespace ravelin::grid {

// Points of one block along the fastest axis the expression uses. Blocks start at multiples of this from
// the axis's first point, whatever box is evaluated.
inline constexpr std::size_t blockpoints = 1024;

// Computes every per-point node of `formula` at n (<= blockpoints) points into `streams`
// ((formula.streams() + 1) * blockpoints doubles: the last block is scratch), whose fastest coordinates the
// caller has put in the stream of that axis's node, with the row's per-row values in `row`; returns the
// result's stream.
const double* runblock(const Formula& formula, const double* row, std::size_t n,
                       double* streams);
const double* runblockavx2(const Formula& formula, const double* row, std::size_t n,
                           double* streams);
const double* runblockbaseline(const Formula& formula, const double* row, std::size_t n,
                               double* streams);

// Copies n values to `out`; `streaming` asks for stores that bypass the caches (for results far larger
// than they are), which saves reading every line of the caller's array before writing it.
void storeblock(const double* values, std::size_t n, double* out, bool streaming);

// Whether the processor has AVX2 and FMA and the environment does not ask for the baseline build
// (RAVELIN_KERNELS=baseline).
bool useavx2();

}  // namespace ravelin::grid
