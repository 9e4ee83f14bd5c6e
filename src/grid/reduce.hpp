// Reductions of an expression over a box of a grid, computed block by block as the plan walks the box,
// without the array of values: exact sums (so the same bits whatever the threads and however the box is
// cut), exact weighted sums for integrals, and extremes with the first index where they are reached.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "grid/plan.hpp"

namespace ravelin::grid {

// mantissa * 2**exponent, a number beyond the range of doubles; |mantissa| in [0.5, 1).
struct Scaled {
    double mantissa;
    int exponent;
};

// The exact sum of doubles: a fixed-point number of 32-bit digits held in signed 64-bit limbs, wide
// enough for any sum of up to 2**64 finite doubles, so that additions in any order and any grouping give
// the same state. value() rounds it once, to nearest.
class ExactSum {
public:
    static constexpr std::size_t limbs = 70;
    // Words of the saved state: the normalised limbs, then the flags of NaN and infinities seen.
    static constexpr std::size_t words = limbs + 1;
    // The most terms of expand().
    static constexpr std::size_t mostterms = 43;
    // Bits of specials().
    static constexpr std::uint32_t sawnan = 1;
    static constexpr std::uint32_t sawplus = 2;
    static constexpr std::uint32_t sawminus = 4;

    void add(double v) { add(v, 1); }
    // v added `times` times, exactly.
    void add(double v, std::uint64_t times);
    // v * 2**exponent added, exactly but for its bits below 2**-1074, which are dropped. As for add(), the
    // sum stays exact for up to 2**64 terms below 2**1088; one beyond 2**1100 counts as an infinity of its
    // sign.
    void addscaled(double v, int exponent);
    // The n values, each `times` times; `scratch` holds room for min(n, blockpoints) doubles.
    void addall(const double* v, std::size_t n, std::uint64_t times, double* scratch);
    void merge(const ExactSum& other);
    // Back to zero, the guess at the next block's bound kept (for a sum of block after block).
    void clear();
    // The sum times 2**scale, rounded once to nearest (ties to even); NaN when a NaN or infinities of both
    // signs were added, an infinity when one of one sign was, or when the rounded result is beyond the
    // double range.
    double value(int scale = 0) const;
    // The sum as a whole number, into `out`, when it is one of at most 63 bits and no NaN or infinity was
    // added (a count of the points where a condition holds, say); false otherwise.
    bool whole(std::int64_t& out) const;
    // The finite part of the sum exactly, as terms of one sign, each of at most 53 bits and below the bits
    // of the one before, into out (room for `mostterms`); returns how many.
    std::size_t expand(Scaled* out) const;
    // Which of NaN, +inf and -inf were added (sawnan, sawplus, sawminus).
    std::uint32_t specials() const { return flags; }

    void save(std::int64_t* out) const;
    // std::invalid_argument when `in` is not a saved sum of at most 2**64 finite doubles and flags.
    void load(const std::int64_t* in);

private:
    void normalise();
    void count(std::uint32_t adds);
    // The integer m * times placed at bit `position` of the limbs.
    void place(std::uint64_t m, std::size_t position, bool negative, std::uint64_t times);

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

// The powers of two that scale the weights of `rule` along the axes `reduced` (0 along the others) in the
// states of a weighted sum: a state holds the sum of each value times the product of its weights, each
// weight divided by 2**shift of its axis, so that the products sum to at most 2**64 over the grid and
// every term and partial sum stays within an exact sum's range. A term keeps its bits down to 2**-1138
// times a power of two that bounds the total of the weights (below the least subnormal for totals up to
// 2**64); those below are dropped. The integral is the state's value(sum of the shifts). The shifts
// depend on the axes alone, so the states of any boxes merge.
std::vector<int> weightshifts(const Plan& plan, Rule rule, const std::vector<bool>& reduced);

// Folds the values of the box [lo, hi) into `into`, whose cells are the points of the box along the axes
// not `reduced` (into.cells() of them). An index is the C-order index over the reduced axes of the whole
// grid. A rule weighs each value by the product of its weights along the axes reduced, scaled by `shifts`
// (weightshifts(), computed when empty); the weighted sum is exact. An axis reduced of fewer than two
// points has no interval to weigh: the weighted sums stay zero. Threads and interruptions as for
// Plan::evaluate; false when interrupted.
bool reduce(const Plan& plan, Reduction& into, Rule rule, const std::vector<bool>& reduced,
            const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi, std::size_t threads,
            const std::function<bool()>& interrupted, std::vector<int> shifts = {});

// One of several reductions walked together: its states (whose cells are the points of the box along
// the axes not reduced), the output of the plan it folds, its rule and the rule's shifts (as for reduce).
struct Reducing {
    Reduction* into;
    std::size_t output = 0;
    Rule rule = Rule::none;
    std::vector<int> shifts = {};
};

// Folds the values of the box [lo, hi) into every reduction of `reductions` in one walk of the box, each
// as reduce() folds its output alone. Threads and interruptions as for Plan::evaluate; false when
// interrupted.
bool reduce(const Plan& plan, const std::vector<Reducing>& reductions, const std::vector<bool>& reduced,
            const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi, std::size_t threads,
            const std::function<bool()>& interrupted);

}  // namespace ravelin::grid
