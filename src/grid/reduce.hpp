// Reductions of an expression over a box of a grid, computed block by block as the plan walks the box,
// without the array of values: exact sums (so the same bits whatever the threads and however the box is
// cut), weighted sums for integrals, and extremes with the first index where they are reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "grid/plan.hpp"

namespace ravelin::grid {

// The exact sum of doubles: a fixed-point number of 32-bit digits held in signed 64-bit limbs, wide
// enough for any sum of up to 2**64 finite doubles, so that additions in any order and any grouping give
// the same state. value() rounds it once, to nearest.
class ExactSum {
public:
    static constexpr std::size_t limbs = 70;
    // Words of the saved state: the normalised limbs, then the flags of NaN and infinities seen.
    static constexpr std::size_t words = limbs + 1;

    void add(double v) { add(v, 1); }
    // v added `times` times, exactly.
    void add(double v, std::uint64_t times);
    // The n values, each `times` times; `scratch` holds room for min(n, blockpoints) doubles.
    void addall(const double* v, std::size_t n, std::uint64_t times, double* scratch);
    void merge(const ExactSum& other);
    // The sum rounded to nearest (ties to even); NaN when a NaN or infinities of both signs were added,
    // an infinity when one of one sign was, or when the rounded sum is beyond the double range.
    double value() const;

    void save(std::int64_t* out) const;
    // std::invalid_argument when `in` is not a saved sum of at most 2**64 finite doubles and flags.
    void load(const std::int64_t* in);

private:
    void normalise();
    void count(std::uint32_t adds);

    std::int64_t limb[limbs] = {};
    // Additions since the limbs were last normalised: each adds less than 2**32 to a limb.
    std::uint32_t pending = 0;
    std::uint32_t flags = 0;
    // The bound of the last block's values, a guess for the next one's (0: none); no part of the sum.
    double hint = 0.0;
};

// The least or greatest value, as NumPy's minimum or maximum folds the values in C order: the first NaN
// when there is one (a NaN is the extreme), else the value of the last point equal to the extreme (the
// points of equal values differ in the sign of a zero only). With the index of its first point, which
// argmin and argmax give, and of that last point (the NaN's own index for a NaN); no point yet when
// index < 0 (then last < 0 and the value is 0.0).
struct Extreme {
    double value = 0.0;
    std::int64_t index = -1;
    std::int64_t last = -1;
};

enum class Fold : int { sum = 0, minimum = 1, maximum = 2 };
// The weights of a sum along the axes reduced: none, or the quadrature rule's on the axis points.
enum class Rule : int { none = 0, trapezoid = 1, simpson = 2 };

// The states of a reduction, one per cell of the axes kept (in C order over them).
class Reduction {
public:
    Reduction(Fold fold, std::size_t cells);

    Fold fold() const { return kind; }
    std::size_t cells() const { return count; }
    ExactSum& sum(std::size_t cell) { return sums[cell]; }
    const ExactSum& sum(std::size_t cell) const { return sums[cell]; }
    Extreme& extreme(std::size_t cell) { return extremes[cell]; }
    const Extreme& extreme(std::size_t cell) const { return extremes[cell]; }

    // Takes in the states of the same cells of another part of the grid; std::invalid_argument when they
    // are not of the same fold and cells.
    void merge(const Reduction& other);

    // The state as 64-bit words, and back: std::invalid_argument when they are not a state a reduction
    // of at most 2**64 values saves, every word checked.
    std::vector<std::int64_t> save() const;
    static Reduction load(const std::int64_t* words, std::size_t n);

private:
    Fold kind;
    std::size_t count;
    std::vector<ExactSum> sums;
    std::vector<Extreme> extremes;
};

// Merges a value whose points are at grid indices `index` to `last` (as an Extreme holds them) into an
// extreme.
void mergeextreme(Fold fold, Extreme& into, double value, std::int64_t index, std::int64_t last);

// The weights of points [from, to) of an axis in `rule`'s sum over it (those numpy.trapezoid and
// scipy.integrate.simpson give the axis points), into out.
void axisweights(const Axis& axis, Rule rule, std::size_t from, std::size_t to, double* out);

// Folds the values of the box [lo, hi) into `into`, whose cells are the points of the box along the axes
// not `reduced` (into.cells() of them). An index is the C-order index over the reduced axes of the whole
// grid. Threads and interruptions as for Plan::evaluate; false when interrupted.
bool reduce(const Plan& plan, Reduction& into, Rule rule, const std::vector<bool>& reduced,
            const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi, std::size_t threads,
            const std::function<bool()>& interrupted);

}  // namespace ravelin::grid
