// The exact sum: any order and grouping of the same values gives the same state, the block path agrees
// with adding one value at a time, repeated values count exactly, scaled values and terms beyond the
// doubles, and saved states load back; integrals of boxes merge to the same bits.
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "grid/formula.hpp"
#include "grid/kernels.hpp"
#include "grid/plan.hpp"
#include "grid/reduce.hpp"

namespace {

using ravelin::grid::Axis;
using ravelin::grid::blockpoints;
using ravelin::grid::ExactSum;
using ravelin::grid::Fold;
using ravelin::grid::Operation;
using ravelin::grid::Plan;
using ravelin::grid::Record;
using ravelin::grid::Reduction;
using ravelin::grid::Rule;

// Results are compared as bits because == takes -0.0 and 0.0 for equal and finds a NaN unequal to
// itself.
std::uint64_t bitsof(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Values of both signs whose magnitudes spread over `decades` binary orders around 1, with some zeros
// and subnormals.
std::vector<double> spread(std::mt19937_64& rng, std::size_t n, int decades) {
    // Drawing from [0.5, 1) lets the exponent alone set the binary order: with `decades` 3 the
    // magnitudes run from 0.5 * 2**-3 = 2**-4 up to just below 2**3.
    std::uniform_real_distribution<double> unit(0.5, 1.0);
    std::uniform_int_distribution<int> exponent(-decades, decades);
    std::vector<double> values(n);
    for (double& v : values) {
        v = std::ldexp(unit(rng), exponent(rng)) * (rng() % 2 == 0 ? 1.0 : -1.0);
        if (rng() % 50 == 0) v = 0.0;
        // The literal reads as the least subnormal, 2**-1074, so this gives 0 to 999 of them,
        // without a negative sign. It comes last and may replace the zero of the line above.
        if (rng() % 70 == 0) v = 4.9e-324 * static_cast<double>(rng() % 1000);
    }
    return values;
}

// The reference path: one add per value, with no blocks involved. The other tests take its result
// as what addall has to reproduce bit for bit.
double onebyone(const std::vector<double>& values) {
    ExactSum s;
    for (const double v : values) s.add(v);
    return s.value();
}

double byblocks(const std::vector<double>& values) {
    ExactSum s;
    // One scratch of blockpoints doubles serves the whole call, however many values are passed.
    std::vector<double> scratch(blockpoints);
    s.addall(values.data(), values.size(), 1, scratch.data());
    return s.value();
}

TEST(ExactSum, OrderAndGroupingDoNotChangeTheSum) {
    std::mt19937_64 rng(7);
    // At 1070 an exponent above 1024 makes ldexp overflow to infinity, so that round can also put
    // infinities of both signs into the sum. The bits compared are then those of the NaN that
    // value() returns.
    for (const int decades : {4, 60, 700, 1070}) {
        std::vector<double> values = spread(rng, 5000, decades);
        // Taken before the shuffle and kept, so every later order and split is held against the
        // first order's result.
        const double want = onebyone(values);
        EXPECT_EQ(bitsof(byblocks(values)), bitsof(want)) << decades;
        std::shuffle(values.begin(), values.end(), rng);
        EXPECT_EQ(bitsof(onebyone(values)), bitsof(want)) << decades;
        EXPECT_EQ(bitsof(byblocks(values)), bitsof(want)) << decades;
        // In two parts merged, one of them saved and loaded.
        ExactSum a, b;
        std::vector<double> scratch(blockpoints);
        // The first 1234 values go to one sum and the other 3766 to a second. Both calls can use
        // the same scratch because they run one after the other.
        a.addall(values.data(), 1234, 1, scratch.data());
        b.addall(values.data() + 1234, values.size() - 1234, 1, scratch.data());
        std::vector<std::int64_t> saved(ExactSum::words);
        b.save(saved.data());
        ExactSum c;
        c.load(saved.data());
        // Merges the loaded copy, not b itself, so a word lost in save or load would show in the
        // final bits.
        a.merge(c);
        EXPECT_EQ(bitsof(a.value()), bitsof(want)) << decades;
    }
}

TEST(ExactSum, ValuesAndTheirNegativesCancelExactly) {
    std::mt19937_64 rng(11);
    std::vector<double> values = spread(rng, 3000, 1000);
    // The count is fixed before the loop because the vector grows inside it; reading size() in the
    // condition would never end.
    const std::size_t n = values.size();
    for (std::size_t i = 0; i < n; ++i) values.push_back(-values[i]);
    // The one value without a negative. Once all pairs cancel, the exact sum is this least
    // subnormal, so losing even the lowest bit anywhere between 2**-1074 and 2**1000 changes the
    // result.
    values.push_back(0x1p-1074);
    std::shuffle(values.begin(), values.end(), rng);
    EXPECT_EQ(byblocks(values), 0x1p-1074);
    EXPECT_EQ(onebyone(values), 0x1p-1074);
}

TEST(ExactSum, RoundsOnceToNearestEven) {
    struct Case {
        std::vector<double> values;
        double want;
    };
    const double big = std::numeric_limits<double>::max();
    // In order: 1e16 + 1 rounds back to 1e16 in doubles, so plain addition would give 0 and not 1.
    // 2**-53 is half a unit in the last place of 1, a tie that goes down to the even 1.0 but up
    // from the odd 1 + 2**-52; an added 2**-1074 breaks the tie upwards. Two times the greatest
    // double passes the range and comes back. Half its last unit is 2**970, so 2**969 rounds back
    // down to it.
    const std::vector<Case> cases = {
        {{1e16, 1.0, -1e16}, 1.0},
        {{1.0, 0x1p-53}, 1.0},
        {{1.0 + 0x1p-52, 0x1p-53}, 1.0 + 0x1p-51},
        {{1.0, 0x1p-53, 0x1p-1074}, 1.0 + 0x1p-52},
        {{big, big, -big}, big},
        {{big, 0x1p970}, HUGE_VAL},  // the tie at 2**1024 rounds away, to infinity
        {{big, 0x1p969}, big},
        {{-big, -big}, -HUGE_VAL},
        {{0x1p-1074, 0x1p-1074}, 0x1p-1073},
        {{0.1, 0.2}, 0.30000000000000004},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(bitsof(onebyone(c.values)), bitsof(c.want));
        EXPECT_EQ(bitsof(byblocks(c.values)), bitsof(c.want));
    }
}

// An infinity of one sign wins over finite values and may repeat; both signs together give NaN, as
// in ordinary addition. The NaN results are tested with isnan since no NaN compares equal.
TEST(ExactSum, NaNAndInfinities) {
    const double inf = HUGE_VAL;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(onebyone({1.0, inf}), inf);
    EXPECT_EQ(onebyone({1.0, -inf, -inf}), -inf);
    EXPECT_TRUE(std::isnan(onebyone({inf, -inf})));
    EXPECT_TRUE(std::isnan(byblocks({1.0, nan, 2.0})));
    EXPECT_TRUE(std::isnan(byblocks({inf, 1.0, -inf})));
}

// Blocks whose values exceed the bound the block before them left (each block's magnitudes 2**40 times
// the previous one's), alone and with a value no bound holds in one of them: NaN, an infinity, or one
// beyond the range the passes take.
TEST(ExactSum, BlocksBeyondThePreviousBlocksBound) {
    std::mt19937_64 rng(13);
    // Six full blocks and a seventh of 100 values. Magnitudes within a block stay between 2**-4
    // and 2**3 before scaling, apart from zeros and subnormals, so the 2**40 step puts a block's
    // ordinary values above everything in the block before it.
    std::vector<double> growing = spread(rng, 6 * blockpoints + 100, 3);
    // The integer division gives the block number: block 0 is scaled by 2**-120, block 3 by 2**0
    // and block 6 by 2**120.
    for (std::size_t i = 0; i < growing.size(); ++i)
        growing[i] = std::ldexp(growing[i], static_cast<int>(i / blockpoints) * 40 - 120);
    EXPECT_EQ(bitsof(byblocks(growing)), bitsof(onebyone(growing)));
    const double inf = HUGE_VAL;
    for (const double odd : {std::numeric_limits<double>::quiet_NaN(), inf, -inf, 0x1p950, -0x1p-950}) {
        // Both places lie in the fourth block, one near its start and one at its very last value,
        // so full blocks come before and after the odd value.
        for (const std::size_t at : {3 * blockpoints + 17, 4 * blockpoints - 1}) {
            // A fresh copy for each place keeps a single odd value in the data.
            std::vector<double> values = growing;
            values[at] = odd;
            const double want = onebyone(values);
            // A NaN result is only required to be a NaN; its bits are not compared here.
            if (std::isnan(want))
                EXPECT_TRUE(std::isnan(byblocks(values))) << odd << " at " << at;
            else
                EXPECT_EQ(bitsof(byblocks(values)), bitsof(want)) << odd << " at " << at;
        }
    }
}

TEST(ExactSum, RepeatedValuesCountExactly) {
    std::mt19937_64 rng(3);
    const std::vector<double> values = spread(rng, 200, 900);
    // Both sums start empty for each count. With 1000, the 200 values take 200 calls on one side
    // and 200000 on the other, and must end in the same bits.
    for (const std::uint64_t times : {std::uint64_t{1}, std::uint64_t{3}, std::uint64_t{1000}}) {
        ExactSum once, repeated;
        for (const double v : values) {
            repeated.add(v, times);
            for (std::uint64_t i = 0; i < times; ++i) once.add(v);
        }
        EXPECT_EQ(bitsof(once.value()), bitsof(repeated.value())) << times;
    }
    // 2**62 times v is v scaled exactly (within range).
    ExactSum scaled, repeated;
    for (const double v : values) {
        // Keeps ldexp exact: a magnitude of at most 2**900 times 2**62 is at most 2**962, well
        // inside the doubles. The lower bound also leaves out the zeros and subnormals that spread
        // mixes in.
        if (std::fabs(v) > 0x1p900 || std::fabs(v) < 0x1p-900) continue;
        // 2**62 separate adds could not be run, so the reference here is scaling by a power of
        // two, which changes only the exponent.
        repeated.add(v, std::uint64_t{1} << 62);
        scaled.add(std::ldexp(v, 62));
    }
    EXPECT_EQ(bitsof(scaled.value()), bitsof(repeated.value()));
}

// A sum that is a whole number of at most 63 bits is that number, exactly: beyond 2**53, where its
// value() rounds; anything else is not whole.
TEST(ExactSum, WholeSumsAreTheirIntegers) {
    auto whole = [](const std::vector<std::pair<double, std::uint64_t>>& terms) {
        ExactSum sum;
        for (const auto& [v, times] : terms) sum.add(v, times);
        // Starts at a value no case expects, so a whole() that returned true without setting n
        // would fail.
        std::int64_t n = -7;
        // make_pair takes n by reference and copies it only after its arguments are evaluated, so
        // the pair holds what whole() wrote, not the -7. Passing a copy of n here would leave that
        // to the order of evaluation.
        return std::make_pair(sum.whole(n), n);
    };
    EXPECT_EQ(whole({}), std::make_pair(true, std::int64_t{0}));
    EXPECT_EQ(whole({{1.0, 5}, {0.0, 3}}), std::make_pair(true, std::int64_t{5}));
    // 2**53 + 1 lies halfway between two doubles and would round to 2**53, so only an integer read
    // straight from the exact state can match.
    EXPECT_EQ(whole({{1.0, (std::uint64_t{1} << 53) + 1}}), std::make_pair(true, (std::int64_t{1} << 53) + 1));
    EXPECT_EQ(whole({{1.0, (std::uint64_t{1} << 63) - 1}}),
              std::make_pair(true, std::numeric_limits<std::int64_t>::max()));
    // The negative term borrows from the larger one: 2**40 - 12 has to come out whole although its
    // parts differ in sign and size.
    EXPECT_EQ(whole({{-1.0, 12}, {0x1p40, 1}}), std::make_pair(true, (std::int64_t{1} << 40) - 12));
    EXPECT_EQ(whole({{-3.0, 4}}), std::make_pair(true, std::int64_t{-12}));
    // Refused in turn: a fraction; 3 with a bit 1074 places below the point, which value() would
    // round away; 2**63, one more than the greatest int64; an infinity beside a finite value; and
    // NaN.
    for (const auto& terms : std::vector<std::vector<std::pair<double, std::uint64_t>>>{
             {{0.5, 1}}, {{1.0, 3}, {0x1p-1074, 1}}, {{0x1p63, 1}}, {{1.0, 1}, {HUGE_VAL, 1}}, {{NAN, 1}}})
        EXPECT_FALSE(whole(terms).first) << terms[0].first;
}

// value(scale) gives the sum times 2**scale with the scale applied before rounding. Rounding to 53
// bits first and again on entering the subnormals could give a different last bit.
TEST(ExactSum, ScaledValuesRoundOnceAtTheirOwnPlace) {
    ExactSum three;
    three.add(3.0);
    EXPECT_EQ(bitsof(three.value(-1075)), bitsof(0x1p-1073));  // 1.5 least subnormals: a tie, to even
    EXPECT_EQ(bitsof(three.value(-1076)), bitsof(0x1p-1074));  // 0.75 of one
    EXPECT_EQ(bitsof(three.value(-1077)), bitsof(0.0));        // 0.375 of one
    // 3 * 2**1022 is 1.5 * 2**1023, still a double; one more power of two passes the greatest
    // double and gives infinity.
    EXPECT_EQ(bitsof(three.value(1022)), bitsof(0x1.8p1023));
    EXPECT_EQ(three.value(1023), HUGE_VAL);
    ExactSum negative;
    negative.add(-3.0);
    EXPECT_EQ(bitsof(negative.value(-1076)), bitsof(-0x1p-1074));
    // Where the result is normal, the scaled value is the value scaled.
    std::mt19937_64 rng(11);
    for (int trial = 0; trial < 200; ++trial) {
        ExactSum s;
        for (const double v : spread(rng, 50, 40)) s.add(v);
        for (const int scale : {-900, -3, 5, 700}) {
            const double scaled = std::ldexp(s.value(), scale);
            // Only here must the two agree: s.value() is already rounded to 53 bits, and ldexp
            // adds no second rounding as long as the result is normal. Subnormal, zero and
            // overflowing results are left out.
            if (std::fabs(scaled) >= DBL_MIN && std::fabs(scaled) <= DBL_MAX) {
                EXPECT_EQ(bitsof(s.value(scale)), bitsof(scaled)) << trial << " " << scale;
            }
        }
    }
}

TEST(ExactSum, TermsBeyondTheDoublesAddExactly) {
    ExactSum s;
    // addscaled takes a mantissa and a power of two apart, so a term can be larger than any
    // double. This one cancels below and leaves exactly the 1.0 added in between.
    s.addscaled(0.75, 1060);  // 1.5 * 2**1059
    s.addscaled(1.0, 0);
    s.addscaled(-0.75, 1060);
    EXPECT_EQ(s.value(), 1.0);
    // Adds 2**1029: the sum itself is now out of range for value(), but the state stays finite,
    // and scaling by 2**-100 brings it back as 2**929, with 2**-100 too small to show.
    s.addscaled(0.5, 1030);
    EXPECT_EQ(s.value(), HUGE_VAL);
    EXPECT_EQ(bitsof(s.value(-100)), bitsof(0x1p929 + 0x1p-100));
    // The same as the doubles themselves where they are doubles; below the least subnormal, dropped.
    std::mt19937_64 rng(12);
    ExactSum scaled, plain;
    for (const double v : spread(rng, 500, 200)) {
        scaled.addscaled(v, -60);
        // Subnormals from spread vanish on both sides: at most 999 * 2**-1074 times 2**-60 is
        // below 2**-1124, which ldexp rounds to zero and addscaled drops.
        plain.add(std::ldexp(v, -60));
    }
    EXPECT_EQ(bitsof(scaled.value()), bitsof(plain.value()));
    ExactSum tiny;
    tiny.addscaled(1.0, -1080);
    EXPECT_EQ(tiny.value(), 0.0);
}

TEST(ExactSum, ExpandedTermsAddBackToTheSum) {
    std::mt19937_64 rng(13);
    for (int decades : {2, 60, 600}) {
        ExactSum s;
        for (const double v : spread(rng, 300, decades)) s.add(v);
        // expand writes into the caller's array, which must have room for mostterms terms, and
        // returns how many it used.
        ravelin::grid::Scaled terms[ExactSum::mostterms];
        const std::size_t n = s.expand(terms);
        ExactSum back;
        for (std::size_t i = 0; i < n; ++i) {
            EXPECT_GE(std::fabs(terms[i].mantissa), 0.5);
            EXPECT_LT(std::fabs(terms[i].mantissa), 1.0);
            // Each term is below the least bit of the one before it, and of the same sign.
            if (i > 0) {
                // A mantissa in [0.5, 1) with exponent e has its 53rd bit at 2**(e - 53), and the
                // next term is below 2 to its own exponent. An exponent at least 53 lower
                // therefore means the bits do not overlap.
                EXPECT_LE(terms[i].exponent, terms[i - 1].exponent - 53);
                EXPECT_EQ(terms[i].mantissa > 0, terms[0].mantissa > 0);
            }
            back.addscaled(terms[i].mantissa, terms[i].exponent);
        }
        std::vector<std::int64_t> a(ExactSum::words), b(ExactSum::words);
        s.save(a.data());
        back.save(b.data());
        // Compares the whole saved state and not value(), which would hide a wrong term below the
        // rounding.
        EXPECT_EQ(a, b) << decades;
    }
}

// exp(x) * y - z on three axes, or x alone on one.
Plan integrand(std::vector<Axis> axes) {
    // Each record names its operands by their index in this list, with -1 for none; an axis record
    // carries the axis number in its value. add returns the new index for use by later records.
    std::vector<Record> r;
    auto add = [&](Operation op, std::int32_t a, std::int32_t b, double value) {
        r.push_back(Record{op, a, b, value});
        return static_cast<std::int32_t>(r.size() - 1);
    };
    const auto x = add(Operation::axis, -1, -1, 0.0);
    if (axes.size() == 3) {
        const auto y = add(Operation::axis, -1, -1, 1.0);
        const auto z = add(Operation::axis, -1, -1, 2.0);
        // The inner calls finish before the outer one pushes, so operands always precede their
        // user: exp is record 3, multiply 4, subtract 5. The last record is the one the plan
        // evaluates; with a single axis that is x itself.
        add(Operation::subtract, add(Operation::multiply, add(Operation::exp, x, -1, 0.0), y, 0.0), z, 0.0);
    }
    return Plan(r, std::move(axes));
}

// Integrates over every axis into one cell. The powers of two in the weights are left out of the
// sums through `shifts` and put back once, as `scale`, in the final value(), so rounding happens a
// single time however the boxes are cut.
double integral(const Plan& plan, Rule rule, const std::vector<std::size_t>& cuts, std::size_t threads) {
    const std::vector<bool> all(plan.ndim(), true);
    const std::vector<int> shifts = ravelin::grid::weightshifts(plan, rule, all);
    int scale = 0;
    for (const int s : shifts) scale += s;
    // Boxes cut at `cuts` along the last axis, merged.
    Reduction total(Fold::sum, 1);
    std::vector<std::size_t> lo(plan.ndim(), 0), hi(plan.ndim());
    for (std::size_t d = 0; d < plan.ndim(); ++d) hi[d] = plan.axis(d).size();
    std::vector<std::size_t> edges = cuts;
    // The size of the last axis closes the final box, so the cuts must rise and stay below it.
    // Without cuts there is one box over everything.
    edges.push_back(hi.back());
    std::size_t from = 0;
    for (const std::size_t to : edges) {
        Reduction part(Fold::sum, 1);
        // Only the last axis is narrowed. Each box begins where the one before ended, so every
        // point is summed once.
        lo.back() = from;
        hi.back() = to;
        // All boxes must get the same shifts, since their states are merged unscaled and share the
        // one scale applied at the end.
        EXPECT_TRUE(ravelin::grid::reduce(plan, part, rule, all, lo, hi, threads, [] { return false; }, shifts));
        total.merge(part);
        from = to;
    }
    return total.sum(0).value(scale);
}

TEST(Reduce, IntegralsOfAnyBoxesAndThreadsMergeToTheSameBits) {
    const Plan plan =
        integrand({Axis::linspace(0.1, 1.0, 30), Axis::linspace(0.3, 1.0, 7), Axis::linspace(0.0, 1.7, 2100)});
    for (const Rule rule : {Rule::trapezoid, Rule::simpson}) {
        // One box and one thread give the reference. The finite check after it keeps the bit
        // comparisons from passing on an infinity or a NaN.
        const double whole = integral(plan, rule, {}, 1);
        EXPECT_TRUE(std::isfinite(whole));
        EXPECT_EQ(bitsof(integral(plan, rule, {}, 4)), bitsof(whole));
        // The boxes hold 1, 1, 998, 25, 1074 and 1 points of the last axis, so single points at
        // both ends are reduced alone and still need the weights they have in the whole axis.
        EXPECT_EQ(bitsof(integral(plan, rule, {1, 2, 1000, 1025, 2099}, 3)), bitsof(whole));
    }
}

TEST(Reduce, IntegralsOnUnevenAxesMergeToTheSameBits) {
    // Logarithmic and irregular points, rising and falling.
    std::vector<double> logarithmic(2100), irregular(30);
    // Rises from 2**-10 to 2**10 in equal ratios, so neighbouring steps differ in length all along
    // the axis.
    for (std::size_t i = 0; i < logarithmic.size(); ++i)
        logarithmic[i] = std::exp2(-10.0 + 20.0 * static_cast<double>(i) / 2099.0);
    // i * i % 7 is (i * i) % 7 and changes by at most 3 between neighbours, so each step is -0.03
    // give or take 0.003: uneven, yet always falling. The points stay positive, from 1.0 down to
    // about 0.129.
    for (std::size_t i = 0; i < irregular.size(); ++i)
        irregular[i] = 1.0 - 0.03 * static_cast<double>(i) - 0.001 * static_cast<double>(i * i % 7);
    const Plan plan = integrand({Axis::points(irregular), Axis::linspace(0.3, 1.0, 7), Axis::points(logarithmic)});
    for (const Rule rule : {Rule::trapezoid, Rule::simpson}) {
        const double whole = integral(plan, rule, {}, 1);
        EXPECT_TRUE(std::isfinite(whole));
        EXPECT_EQ(bitsof(integral(plan, rule, {}, 4)), bitsof(whole));
        EXPECT_EQ(bitsof(integral(plan, rule, {1, 2, 1000, 1025, 2099}, 3)), bitsof(whole));
    }
}

TEST(Reduce, TermsBeyondTheDoublesStayExact) {
    // The two terms are -1e600 and 1e600.
    const Plan wide = integrand({Axis::linspace(-1e300, 1e300, 2)});
    // The bits must be those of +0.0: the terms cancel exactly, where doubles would give infinity
    // minus infinity, a NaN.
    EXPECT_EQ(bitsof(integral(wide, Rule::trapezoid, {}, 1)), bitsof(0.0));
    const Plan spread = integrand({Axis::linspace(-1e300, 3e300, 3)});
    // The points are -1e300, 1e300 and 3e300. The first box holds only the term -1e600, the second
    // 2e600 + 3e600, and the total 4e600 is past the doubles. Rounding each box before merging
    // would add -infinity to infinity and give NaN.
    EXPECT_EQ(integral(spread, Rule::trapezoid, {1}, 1), HUGE_VAL);
    EXPECT_EQ(integral(spread, Rule::simpson, {2}, 1), HUGE_VAL);
}

// Sums, extremes and an integral of two outputs of one plan, in one walk: each the state its output's own
// plan gives alone, for any threads.
TEST(Reduce, SeveralReductionsInOneWalkAreEachAlone) {
    std::vector<Record> r;
    // As in integrand, with defaults for unused operands. The records of f must all come before
    // those made for g, because the plan for f alone is cut from the front of this list.
    auto add = [&](Operation op, std::int32_t a = -1, std::int32_t b = -1, double value = 0.0) {
        r.push_back({op, a, b, value});
        return static_cast<std::int32_t>(r.size() - 1);
    };
    const auto x = add(Operation::axis, -1, -1, 0.0), y = add(Operation::axis, -1, -1, 1.0);
    const auto z = add(Operation::axis, -1, -1, 2.0);
    const auto f = add(Operation::subtract, add(Operation::multiply, add(Operation::exp, x), y), z);
    const auto g = add(Operation::add, add(Operation::multiply, add(Operation::sin, z), x), f);
    const std::vector<Axis> axes{Axis::linspace(0.1, 1.0, 30), Axis::linspace(0.3, 1.0, 7),
                                 Axis::linspace(0.0, 1.7, 2100)};
    const Plan both(r, axes, {}, {f, g});
    // f is record 5, so the first six records form a complete plan ending in f; g is the last
    // record of the full list.
    const Plan fonly(std::vector<Record>(r.begin(), r.begin() + f + 1), axes);
    const Plan gonly(r, axes);
    // The first and last axes are reduced and the middle one kept, so each reduction needs 7
    // cells, one for each point of that axis.
    const std::vector<bool> reduced{true, false, true};
    const std::vector<std::size_t> lo{0, 0, 0}, hi{30, 7, 2100};
    const std::vector<std::pair<Fold, Rule>> kinds{{Fold::sum, Rule::none},
                                                   {Fold::maximum, Rule::none},
                                                   {Fold::minimum, Rule::none},
                                                   {Fold::sum, Rule::trapezoid}};
    auto never = [] { return false; };
    for (const std::size_t threads : {1u, 4u}) {
        std::vector<Reduction> together;
        // Eight reductions: the four kinds for output f, then the same four for g. k / 4 gives the
        // output and k % 4 the kind.
        for (std::size_t k = 0; k < 2 * kinds.size(); ++k) together.emplace_back(kinds[k % kinds.size()].first, 7);
        std::vector<ravelin::grid::Reducing> reducings;
        // The pointers are taken only once the vector is full; a later emplace_back could move the
        // elements and leave them dangling.
        for (std::size_t k = 0; k < together.size(); ++k)
            reducings.push_back({&together[k], k / kinds.size(), kinds[k % kinds.size()].second});
        ASSERT_TRUE(ravelin::grid::reduce(both, reducings, reduced, lo, hi, threads, never));
        for (std::size_t k = 0; k < together.size(); ++k) {
            const auto [fold, rule] = kinds[k % kinds.size()];
            Reduction alone(fold, 7);
            ASSERT_TRUE(
                ravelin::grid::reduce(k < kinds.size() ? fonly : gonly, alone, rule, reduced, lo, hi, 1, never));
            // Saved words are compared, so the exact sums and the extremes' indices must match
            // too, not just the rounded values.
            EXPECT_EQ(together[k].save(), alone.save()) << "reduction " << k << ", " << threads << " threads";
        }
    }
}

TEST(Reduction, SavedStatesLoadBackAndRefuseOthers) {
    // Cell 0 gets a tie, cell 1 numbers and NaNs, and cell 2 nothing, which a negative index shows
    // after loading.
    Reduction least(Fold::minimum, 3);
    ravelin::grid::mergeextreme(Fold::minimum, least.extreme(0), 2.0, 5, 5);
    ravelin::grid::mergeextreme(Fold::minimum, least.extreme(0), 2.0, 3, 3);  // a tie: the first index
    ravelin::grid::mergeextreme(Fold::minimum, least.extreme(1), 1.0, 9, 9);
    ravelin::grid::mergeextreme(Fold::minimum, least.extreme(1), std::nan(""), 12, 12);
    ravelin::grid::mergeextreme(Fold::minimum, least.extreme(1), std::nan(""), 10, 10);  // the first NaN
    // A lower value with a lower index still loses: once a NaN is in the cell, no number replaces
    // it.
    ravelin::grid::mergeextreme(Fold::minimum, least.extreme(1), -5.0, 1, 1);
    const std::vector<std::int64_t> words = least.save();
    const Reduction back = Reduction::load(words.data(), words.size());
    EXPECT_EQ(back.extreme(0).value, 2.0);
    EXPECT_EQ(back.extreme(0).index, 3);
    EXPECT_TRUE(std::isnan(back.extreme(1).value));
    EXPECT_EQ(back.extreme(1).index, 10);
    EXPECT_LT(back.extreme(2).index, 0);
    // load needs the exact word count; one word short is refused, not read past the end.
    EXPECT_THROW(Reduction::load(words.data(), words.size() - 1), std::invalid_argument);
    Reduction sums(Fold::sum, 3);
    // States of different folds cannot be merged, even with the same number of cells.
    EXPECT_THROW(sums.merge(back), std::invalid_argument);
}

// The words of a saved sum of one cell: `value` 2**64 times, the most values a reduction sums.
std::vector<std::int64_t> savedsum(double value) {
    Reduction one(Fold::sum, 1);
    // Two adds of 2**63, since 2**64 itself does not fit the 64-bit count.
    one.sum(0).add(value, std::uint64_t{1} << 63);
    one.sum(0).add(value, std::uint64_t{1} << 63);
    return one.save();
}

TEST(Reduction, LoadedSumsAreSumsOfAtMostTwoToTheSixtyFourDoubles) {
    // 2**64 times the greatest double, of either sign, is a state a reduction can save.
    for (const double v : {DBL_MAX, -DBL_MAX}) {
        const std::vector<std::int64_t> words = savedsum(v);
        Reduction back = Reduction::load(words.data(), words.size());
        EXPECT_EQ(back.sum(0).value(), std::copysign(HUGE_VAL, v));
        // The limit holds for loading, not for merging: this state is now 2**65 times the greatest
        // double and still gives an infinity of the right sign.
        back.merge(Reduction::load(words.data(), words.size()));
        EXPECT_EQ(back.sum(0).value(), std::copysign(HUGE_VAL, v));
    }
    // One word changed in an otherwise zero cell, and whether the result may be loaded. Words 0 to
    // 69 are the limbs, lowest first, and word 70 holds the flags.
    struct Case {
        std::size_t word;  // of the cell's words, from its first limb
        std::int64_t value;
        bool loads;
    };
    const std::int64_t least = std::numeric_limits<std::int64_t>::min();
    const std::int64_t most = std::numeric_limits<std::int64_t>::max();
    // The bound follows from the sizes: 2**64 doubles below 2**1024 sum to less than 2**1088,
    // which is 2**2162 least subnormals of 2**-1074. With 32 bits a limb, that is bit 67 * 32 +
    // 18, so word 67 may hold at most 2**18 - 1 in a positive sum.
    const Case cases[] = {
        {69, least, false},  // the top limb is the sign, 0 or -1
        {69, most, false},
        {69, 1, false},
        {69, -2, false},
        {69, -1, false},  // negative, with the bits below it not all ones
        {68, 1, false},   // bits of the limbs below the top beyond 2**2162
        {67, std::int64_t{1} << 18, false},
        {67, (std::int64_t{1} << 18) - 1, true},
        {0, std::int64_t{1} << 32, false},  // every other limb a digit
        {0, -1, false},
        {0, (std::int64_t{1} << 32) - 1, true},
        {70, 8, false},  // the flags of NaN and infinities
        {70, -1, false},
        {70, 7, true},
    };
    for (const Case& c : cases) {
        std::vector<std::int64_t> words(3 + ExactSum::words, 0);
        const std::vector<std::int64_t> valid = savedsum(1.0);
        // The three words ahead of the cell come from a real save, so the changed word alone
        // decides whether load accepts the state.
        std::copy_n(valid.begin(), 3, words.begin());
        words[3 + c.word] = c.value;
        if (c.loads) {
            EXPECT_NO_THROW(Reduction::load(words.data(), words.size())) << c.word << " " << c.value;
        } else {
            EXPECT_THROW(Reduction::load(words.data(), words.size()), std::invalid_argument)
                << c.word << " " << c.value;
        }
    }
    // The least negative state: the top limb and every bit down to 2**2162 set.
    std::vector<std::int64_t> words = savedsum(1.0);
    // Clears the limbs but leaves the three leading words and the flags, the last word, as saved.
    std::fill(words.begin() + 3, words.end() - 1, 0);
    words[3 + 69] = -1;
    words[3 + 68] = 0xffffffff;
    // Bits 18 to 31 set. Under the -1 on top and the full limb 68, the borrows carry down and the
    // state is exactly -2**2162 least subnormals, or -2**1088.
    words[3 + 67] = (std::int64_t{1} << 32) - (std::int64_t{1} << 18);
    EXPECT_EQ(Reduction::load(words.data(), words.size()).sum(0).value(), -HUGE_VAL);
}

TEST(Reduction, LoadedExtremesHoldTheirFirstAndLastPoints) {
    Reduction greatest(Fold::maximum, 1);
    const std::vector<std::int64_t> valid = greatest.save();  // a cell without points yet
    // A saved cell is three words: the bits of the value, the index of the first point that has
    // it, and the index of the last.
    struct Case {
        double value;
        std::int64_t index;
        std::int64_t last;
        bool loads;
    };
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // An empty cell is exactly +0.0, -1, -1; even -0.0 is refused there. Otherwise both indices
    // must be at least 0 with the last not before the first, and a NaN must have the two equal,
    // since only its first point is kept.
    const Case cases[] = {
        {0.0, -1, -1, true},   {1.0, -1, -1, false}, {0.0, -1, 0, false}, {0.0, -2, -2, false},
        {-0.0, -1, -1, false}, {2.0, 3, 3, true},    {2.0, 3, 7, true},   {2.0, 3, 2, false},
        {nan, 3, 3, true},     {nan, 3, 4, false},   {2.0, 0, -1, false},
    };
    for (const Case& c : cases) {
        std::vector<std::int64_t> words = valid;
        // Copies the bits, so the sign of -0.0 and the NaN reach load unchanged.
        std::memcpy(&words[3], &c.value, sizeof(double));
        words[4] = c.index;
        words[5] = c.last;
        if (c.loads) {
            EXPECT_NO_THROW(Reduction::load(words.data(), words.size())) << c.value << " " << c.index;
        } else {
            EXPECT_THROW(Reduction::load(words.data(), words.size()), std::invalid_argument)
                << c.value << " " << c.index << " " << c.last;
        }
    }
}

TEST(Reduction, ExtremesOfEqualValuesKeepTheFirstIndexAndTheLastValue) {
    // NumPy's maximum of equal zeros is its second operand: folded in order, the last zero wins.
    struct Point {
        double value;
        std::int64_t index;
    };
    // Five zeros of both signs and, at index 0, a -1.0 that must lose although it comes first. The
    // first zero is at index 1 and the last at 6, and their signs differ, so mixing up the two
    // shows.
    const Point points[] = {{-0.0, 4}, {0.0, 1}, {-1.0, 0}, {-0.0, 6}, {0.0, 2}, {-0.0, 3}};
    // Must start sorted: next_permutation returns false on wrapping round to this order, so the
    // loop covers all 720 orders.
    std::vector<std::size_t> order = {0, 1, 2, 3, 4, 5};
    do {
        Reduction greatest(Fold::maximum, 1), least(Fold::minimum, 1);
        for (const std::size_t k : order) {
            ravelin::grid::mergeextreme(Fold::maximum, greatest.extreme(0), points[k].value, points[k].index,
                                        points[k].index);
            // The negated values turn the same points into a minimum, where the last zero is +0.0.
            ravelin::grid::mergeextreme(Fold::minimum, least.extreme(0), -points[k].value, points[k].index,
                                        points[k].index);
        }
        // Only the bits tell this from 0.0. The cell has to remember the index its value came
        // from, or the sign would depend on the order of merging.
        EXPECT_EQ(bitsof(greatest.extreme(0).value), bitsof(-0.0));  // the zero at index 6
        EXPECT_EQ(greatest.extreme(0).index, 1);
        EXPECT_EQ(bitsof(least.extreme(0).value), bitsof(0.0));
        EXPECT_EQ(least.extreme(0).index, 1);
    } while (std::next_permutation(order.begin(), order.end()));
}

}  // namespace
