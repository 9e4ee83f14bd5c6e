// The expression a grid evaluator walks, rebuilt over the coordinates of a seed point: a point of the
// lattice where the walk starts afresh. Axes before the fastest walked one are constants there; the
// fastest one becomes a chain along the lane dimension (lane j starts j points on) nested in a chain
// along the fast dimension (every lane steps `lanes` points at a time).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "ast/ast.hpp"

namespace ravelin::grid {

inline constexpr std::size_t lanes = 8;
inline constexpr std::int32_t lanedim = 0;
inline constexpr std::int32_t fastdim = 1;

// While a SeedPoint lives, translations on this thread start from `coords` (one value per axis).
// Each axis value the translation reads is an input of the active tape, numbered by its axis.
class SeedPoint {
public:
    explicit SeedPoint(const double* coords);
    ~SeedPoint();
    SeedPoint(const SeedPoint&) = delete;
    SeedPoint& operator=(const SeedPoint&) = delete;

private:
    const double* previous;
};

struct SeedTree {
    std::shared_ptr<ASTnode> root;
    // Axes 0 .. walked - 1 are walked: the last of them is the last axis the expression uses.
    std::size_t walked;
};

// `root` with every variable of an axis d (one entry of `steps` each) replaced by the seed point's
// coordinate (d < walked - 1) or by the lane and fast chains of step steps[d] (d == walked - 1); a
// variable of another index keeps its start value, as in a whole-grid walk.
SeedTree seedtree(const std::shared_ptr<ASTnode>& root, const std::vector<double>& steps);

}  // namespace ravelin::grid
