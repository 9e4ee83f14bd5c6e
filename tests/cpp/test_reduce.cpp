// The exact sum: any order and grouping of the same values gives the same state, the block path agrees
// with adding one value at a time, repeated values count exactly, and saved states load back.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "grid/kernels.hpp"
#include "grid/reduce.hpp"

namespace {

using ravelin::grid::blockpoints;
using ravelin::grid::ExactSum;
using ravelin::grid::Fold;
using ravelin::grid::Reduction;

// The bytes are copied into an integer so that a comparison tells 0.0 from -0.0, which == on
// doubles treats as equal, and can match two NaNs, which == does not.
std::uint64_t bitsof(double x) {
    std::uint64_t b;
    std::memcpy(&b, &x, sizeof b);
    return b;
}

// Values of both signs whose magnitudes spread over `decades` binary orders around 1, with some zeros
// and subnormals.
std::vector<double> spread(std::mt19937_64& rng, std::size_t n, int decades) {
    // A unit value in [0.5, 1) scaled by exponent e has a magnitude from 2**(e-1) up to just under
    // 2**e; with e = 3 that is 4 up to 8.
    std::uniform_real_distribution<double> unit(0.5, 1.0);
    std::uniform_int_distribution<int> exponent(-decades, decades);
    std::vector<double> values(n);
    for (double& v : values) {
        v = std::ldexp(unit(rng), exponent(rng)) * (rng() % 2 == 0 ? 1.0 : -1.0);
        if (rng() % 50 == 0) v = 0.0;
        // 4.9e-324 reads as the smallest subnormal, 2**-1074, so a whole multiple of it up to 999
        // is exact and still subnormal. This draw comes last and may replace a zero set just
        // above.
        if (rng() % 70 == 0) v = 4.9e-324 * static_cast<double>(rng() % 1000);
    }
    return values;
}

double onebyone(const std::vector<double>& values) {
    ExactSum s;
    for (const double v : values) s.add(v);
    return s.value();
}

double byblocks(const std::vector<double>& values) {
    ExactSum s;
    std::vector<double> scratch(blockpoints);
    s.addall(values.data(), values.size(), 1, scratch.data());
    return s.value();
}

TEST(ExactSum, OrderAndGroupingDoNotChangeTheSum) {
    std::mt19937_64 rng(7);
    for (const int decades : {4, 60, 700, 1070}) {
        std::vector<double> values = spread(rng, 5000, decades);
        const double want = onebyone(values);
        EXPECT_EQ(bitsof(byblocks(values)), bitsof(want)) << decades;
        // The expected sum was taken before this shuffle, so the two checks after it compare a new
        // order with the old one.
        std::shuffle(values.begin(), values.end(), rng);
        EXPECT_EQ(bitsof(onebyone(values)), bitsof(want)) << decades;
        EXPECT_EQ(bitsof(byblocks(values)), bitsof(want)) << decades;
        // In two parts merged, one of them saved and loaded.
        ExactSum a, b;
        std::vector<double> scratch(blockpoints);
        // The parts hold 1234 and 3766 values and cover the 5000 once, without overlap.
        a.addall(values.data(), 1234, 1, scratch.data());
        b.addall(values.data() + 1234, values.size() - 1234, 1, scratch.data());
        // save gets only a pointer, so the buffer must already have room for ExactSum::words
        // integers.
        std::vector<std::int64_t> saved(ExactSum::words);
        b.save(saved.data());
        ExactSum c;
        c.load(saved.data());
        a.merge(c);
        EXPECT_EQ(bitsof(a.value()), bitsof(want)) << decades;
    }
}

TEST(ExactSum, ValuesAndTheirNegativesCancelExactly) {
    std::mt19937_64 rng(11);
    std::vector<double> values = spread(rng, 3000, 1000);
    // The count is fixed before the loop because push_back grows the vector; testing against
    // size() would never end.
    const std::size_t n = values.size();
    for (std::size_t i = 0; i < n; ++i) values.push_back(-values[i]);
    // Once the pairs cancel, only this smallest subnormal is left, so any rounding error made on
    // the way would show in the result.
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
    // Near 1 the doubles are 2**-52 apart, so adding 2**-53 lands on a tie: 1.0 is even and stays,
    // while 1 + 2**-52 is odd and goes up to 1 + 2**-51. A further 2**-1074 breaks the tie
    // upwards. The largest double is 2**1024 - 2**971, so adding 2**969 is only a quarter of a
    // step and rounds back to it.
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

TEST(ExactSum, NaNAndInfinities) {
    const double inf = HUGE_VAL;
    const double nan = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(onebyone({1.0, inf}), inf);
    EXPECT_EQ(onebyone({1.0, -inf, -inf}), -inf);
    // NaN is unequal even to itself, so these results need isnan, while the infinities above can
    // be compared directly.
    EXPECT_TRUE(std::isnan(onebyone({inf, -inf})));
    EXPECT_TRUE(std::isnan(byblocks({1.0, nan, 2.0})));
    EXPECT_TRUE(std::isnan(byblocks({inf, 1.0, -inf})));
}

TEST(ExactSum, RepeatedValuesCountExactly) {
    std::mt19937_64 rng(3);
    const std::vector<double> values = spread(rng, 200, 900);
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
        // The bounds keep the scaled value a normal double: at most 2**962 above and at least
        // 2**-838 below. They also drop the zeros and subnormals that spread mixes in.
        if (std::fabs(v) > 0x1p900 || std::fabs(v) < 0x1p-900) continue;
        repeated.add(v, std::uint64_t{1} << 62);
        scaled.add(std::ldexp(v, 62));
    }
    EXPECT_EQ(bitsof(scaled.value()), bitsof(repeated.value()));
}

TEST(Reduction, SavedStatesLoadBackAndRefuseOthers) {
    Reduction least(Fold::minimum, 3);
    ravelin::grid::mergeextreme(Fold::minimum, least.extreme(0), 2.0, 5);
    ravelin::grid::mergeextreme(Fold::minimum, least.extreme(0), 2.0, 3);  // a tie: the first index
    ravelin::grid::mergeextreme(Fold::minimum, least.extreme(1), 1.0, 9);
    ravelin::grid::mergeextreme(Fold::minimum, least.extreme(1), std::nan(""), 12);
    ravelin::grid::mergeextreme(Fold::minimum, least.extreme(1), std::nan(""), 10);  // the first NaN
    // Both the value and the index are lower than what the slot holds, yet the NaN must stay.
    ravelin::grid::mergeextreme(Fold::minimum, least.extreme(1), -5.0, 1);
    const std::vector<std::int64_t> words = least.save();
    const Reduction back = Reduction::load(words.data(), words.size());
    EXPECT_EQ(back.extreme(0).value, 2.0);
    EXPECT_EQ(back.extreme(0).index, 3);
    EXPECT_TRUE(std::isnan(back.extreme(1).value));
    EXPECT_EQ(back.extreme(1).index, 10);
    // Slot 2 received nothing, and a negative index marks it as empty, also after loading.
    EXPECT_LT(back.extreme(2).index, 0);
    EXPECT_THROW(Reduction::load(words.data(), words.size() - 1), std::invalid_argument);
    // The size matches that of the loaded state, so the differing fold alone must cause the
    // refusal.
    Reduction sums(Fold::sum, 3);
    EXPECT_THROW(sums.merge(back), std::invalid_argument);
}

}  // namespace
