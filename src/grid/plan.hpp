// Evaluation of an expression on a box of a regular grid straight into an array, on many threads.
//
// The fastest walked axis is cut into blocks of equal length from the grid's first point, and every
// block of every row starts afresh from a seed: the recurrence's start values recomputed from the exact
// coordinates there (a replay of the translation's tape), so that rounding cannot grow along the grid.
// Where seeds lie is a property of the grid alone, never of the box or the threads, so every value is
// the same bit for bit however the grid is cut and whatever number of threads runs it.
#pragma once

#include <atomic>
#include <cstddef>
#include <functional>
#include <memory>
#include <vector>

#include "ast/ast.hpp"
#include "grid/seedtree.hpp"
#include "grid/variant.hpp"

namespace ravelin::grid {

// The points of one axis: numpy.linspace(start, stop, num), computed as it does, or given ones.
class Axis {
public:
    static Axis linspace(double start, double stop, std::size_t num);
    static Axis points(std::vector<double> values);

    std::size_t size() const { return count; }
    double step() const { return delta; }
    double operator[](std::size_t i) const;

private:
    std::vector<double> given;
    double start = 0.0;
    double stop = 0.0;
    std::size_t count = 0;
    double delta = 0.0;
    // numpy.linspace's form when the step is zero but the range is not (it underflowed).
    bool scaled = false;
    double range = 0.0;
};

class Plan {
public:
    // std::invalid_argument when the tree has no recurrence (an operation without a rule, too deep).
    Plan(const std::shared_ptr<ASTnode>& tree, std::vector<Axis> axes);

    std::size_t ndim() const { return axes.size(); }

    // Fills `out`, the C-order array of the box [lo, hi) (hi[d] - lo[d] values along axis d), with the
    // values there. Runs on up to `threads` threads; while they work, the calling thread asks
    // `interrupted` every few milliseconds and stops them when it says so. Returns false when interrupted.
    bool evaluate(double* out, const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi,
                  std::size_t threads, const std::function<bool()>& interrupted) const;

private:
    class Worker;

    std::vector<Axis> axes;
    SeedTree seeds;
    std::unique_ptr<Variant> primary;
    // Points of a block; the first variant's choice, made at the grid's first point, holds for all.
    std::size_t blockpoints = 0;
};

}  // namespace ravelin::grid
