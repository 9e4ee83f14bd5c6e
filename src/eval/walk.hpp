// The whole-grid walk behind creval.
#pragma once

#include <cstddef>
#include <vector>

#include "cr/crobj.hpp"

namespace ravelin {

// Evaluates `root` (initialised) at every point of the grid of `extents` in row-major order into
// `out`, which holds one slot per point, and prints the timing report to std::cout.
void walkgrid(const CRobj& root, const std::vector<std::size_t>& extents, std::vector<double>& out);

}  // namespace ravelin
