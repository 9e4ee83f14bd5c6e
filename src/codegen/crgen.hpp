// Source generation: the text of a Python program that walks the grid as creval does.
#pragma once

#include <string>
#include <vector>

#include "cr/crobj.hpp"

namespace ravelin {

// Numbers the non-constant objects of the subtree of `node` from the counter of `root`, in pre-order,
// and returns their list declarations in post-order.
std::string declare(CRobj& node, CRobj& root);

// The program for the recurrence `root` on the grid of `extents`.
std::string generate(CRobj& root, const std::vector<std::size_t>& extents);

// A fast value as the program writes it: six decimals, or a float() call where %f would not be a
// number Python reads.
std::string fastvalue(double v);

}  // namespace ravelin
