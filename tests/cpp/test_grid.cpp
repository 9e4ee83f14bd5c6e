// The grid evaluator: records that do not form an expression are refused, every instruction set gives
// the same bits, the values do not depend on threads or boxes, axes are their coordinates, and the
// expansions of exp, sin and cos stay within two ulps of the library's values.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstring>
#include <functional>
#include <memory>
#include <random>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "grid/formula.hpp"
#include "grid/kernels.hpp"
#include "grid/plan.hpp"
#include "grid/products.hpp"

namespace {

using ravelin::grid::Axis;
using ravelin::grid::Formula;
using ravelin::grid::Operation;
using ravelin::grid::Plan;
using ravelin::grid::Record;

// Builds records in post-order; each call returns the index of the record it adds.
struct Records {
    std::vector<Record> list;
    std::int32_t add(Operation op, std::int32_t a = -1, std::int32_t b = -1, double value = 0.0) {
        list.push_back({op, a, b, value});
        return static_cast<std::int32_t>(list.size() - 1);
    }
    std::int32_t axis(std::size_t k) { return add(Operation::axis, -1, -1, static_cast<double>(k)); }
    std::int32_t number(double v) { return add(Operation::constant, -1, -1, v); }
};

// exp(-(x*x + y*y)) * sin(3 y) + x ** 3 / (y - 0.3) + sqrt(cos(y)) + log(y * y)
Records mixed() {
    Records r;
    const auto x = r.axis(0), y = r.axis(1);
    const auto radius = r.add(Operation::add, r.add(Operation::multiply, x, x), r.add(Operation::multiply, y, y));
    const auto gauss = r.add(Operation::exp, r.add(Operation::negative, radius));
    const auto wave = r.add(Operation::sin, r.add(Operation::multiply, r.number(3.0), y));
    const auto pole = r.add(Operation::divide, r.add(Operation::power, x, r.number(3.0)),
                            r.add(Operation::subtract, y, r.number(0.3)));
    const auto root = r.add(Operation::sqrt, r.add(Operation::cos, y));
    const auto logarithm = r.add(Operation::log, r.add(Operation::multiply, y, y));
    r.add(Operation::add,
          r.add(Operation::add, r.add(Operation::add, r.add(Operation::multiply, gauss, wave), pole), root), logarithm);
    return r;
}

std::vector<Axis> mixedaxes() { return {Axis::linspace(-1.0, 2.0, 37), Axis::linspace(-1.5, 1.5, 3001)}; }

std::vector<double> evaluate(const Plan& plan, const std::vector<std::size_t>& lo, const std::vector<std::size_t>& hi,
                             std::size_t threads) {
    std::size_t points = 1;
    for (std::size_t d = 0; d < lo.size(); ++d) points *= hi[d] - lo[d];
    std::vector<double> out(points);
    EXPECT_TRUE(plan.evaluate(out.data(), lo, hi, threads, [] { return false; }));
    return out;
}

bool samebits(const double* a, const double* b, std::size_t n) { return std::memcmp(a, b, n * sizeof(double)) == 0; }

// The builds of the kernels this processor runs, the baseline first.
std::vector<const ravelin::grid::Kernels*> everybuild() {
    std::vector<const ravelin::grid::Kernels*> builds{&ravelin::grid::baselinekernels};
    if (ravelin::grid::useavx2()) builds.push_back(&ravelin::grid::avx2kernels);
    if (ravelin::grid::useavx512()) builds.push_back(&ravelin::grid::avx512kernels);
    return builds;
}

TEST(Formula, RefusesRecordsThatFormNoExpression) {
    const std::vector<std::vector<Record>> bad = {
        {},
        {{Operation::add, 0, 0, 0.0}},                                     // an operand that is not earlier
        {{Operation::axis, -1, -1, 2.0}},                                  // no axis 2 on a 2-D grid
        {{Operation::axis, -1, -1, 0.5}},                                  // not an index
        {{Operation::constant, -1, -1, 1.0}, {Operation::sin, 0, 0, 0}},   // too many operands
        {{Operation::constant, -1, -1, 1.0}, {Operation::add, 0, -1, 0}},  // too few
    };
    for (const auto& records : bad) EXPECT_THROW(Formula(records, 2), std::invalid_argument);
}

TEST(Formula, TableNamesEveryOperationWithItsArityAndForm) {
    EXPECT_STREQ(ravelin::grid::nameof(Operation::log10), "log10");
    EXPECT_EQ(ravelin::grid::arityof(Operation::where), 3);
    EXPECT_EQ(ravelin::grid::arityof(Operation::axis), 0);
    EXPECT_STREQ(ravelin::grid::formof(Operation::hypot), "library");
    EXPECT_STREQ(ravelin::grid::formof(Operation::less), "pointwise");
    EXPECT_STREQ(ravelin::grid::formof(Operation::exp), "special");
}

TEST(Formula, ReusesStreamsOnceTheirLastReaderRan) {
    // A sum of 5000 terms of x needs a handful of streams, not one per node.
    Records r;
    auto sum = r.axis(0);
    for (int k = 0; k < 5000; ++k) sum = r.add(Operation::add, sum, r.add(Operation::multiply, r.axis(0), r.number(k)));
    const Formula f(r.list, 1);
    EXPECT_LE(f.streams(), 4u);
}

TEST(Kernels, EveryInstructionSetGivesTheSameBits) {
    if (!ravelin::grid::useavx2()) GTEST_SKIP() << "this processor has no AVX2, or RAVELIN_KERNELS=baseline";
    const Records r = mixed();
    const Formula f(r.list, 2);
    const std::size_t n = ravelin::grid::blockpoints;
    std::vector<double> row(f.scalars(), 0.7);  // x = 0.7 on this row
    const auto builds = everybuild();
    std::vector<std::vector<double>> streams(builds.size(), std::vector<double>((f.streams() + 1) * n));
    std::vector<const double*> results;
    for (std::size_t k = 0; k < builds.size(); ++k) {
        // The axis's stream holds the block's coordinates: y from -1.5 in steps of 1e-3 (a fine tier)
        // and then of 0.05 (coarse segments and direct values).
        for (const auto& node : f.nodes())
            if (node.op == Operation::axis && node.varies == ravelin::grid::Varies::perpoint)
                for (std::size_t i = 0; i < n; ++i)
                    streams[k][static_cast<std::size_t>(node.slot) * n + i] =
                        -1.5 + static_cast<double>(i) * (i < 512 ? 1e-6 : 0.05);
        results.push_back(
            builds[k]->run(f, n, ravelin::grid::BlockIO{row.data(), streams[k].data(), nullptr, nullptr}));
    }
    for (std::size_t k = 1; k < builds.size(); ++k) EXPECT_TRUE(samebits(results[0], results[k], n)) << "build " << k;
}

// Every operation of the table computed point by point, on streams and on a stream and a per-row value,
// is what applyscalar gives at each point, in both builds, special values included.
TEST(Kernels, EveryOperationIsItsScalarValueAtEveryPoint) {
    const std::size_t n = 96;
    const double specials[] = {0.0, -0.0, 1.0, -1.0, 0.5, -2.5, 3.0, 1e-310, INFINITY, -INFINITY, NAN, 7.25};
    std::vector<double> xs(n), ys(n);
    for (std::size_t i = 0; i < n; ++i) {
        xs[i] = specials[i % std::size(specials)];
        ys[i] = specials[(i / std::size(specials)) % std::size(specials)];
    }
    const double rowvalue = -1.5;
    for (int k = static_cast<int>(Operation::negative); k <= static_cast<int>(Operation::where); ++k) {
        const auto op = static_cast<Operation>(k);
        // exp, sin and cos are expanded around anchors: within ulps of the library (tested below).
        if (op == Operation::exp || op == Operation::sin || op == Operation::cos) continue;
        const int arity = ravelin::grid::arityof(op);
        // Axis 0 is a per-row value, x1 (axis 1) and x2 vary along the row: op(x1, x2, x0), op(x0, x1, x2).
        for (const bool rowfirst : {false, true}) {
            Records r;
            // x2 is a node the kernels never chain to its reader (see Node::links), so its given values
            // are read.
            const auto x0 = r.axis(0), x1 = r.axis(1), x2 = r.add(Operation::sin, x1);
            std::int32_t operands[3] = {rowfirst ? x0 : x1, rowfirst ? x1 : x2, rowfirst ? x2 : x0};
            r.list.push_back({op, operands[0], arity > 1 ? operands[1] : -1, 0.0, arity > 2 ? operands[2] : -1});
            if (arity == 1 && rowfirst) r.list.back().a = x1;
            const Formula f(r.list, 2);
            const std::vector<const ravelin::grid::Kernels*> builds = everybuild();
            for (const ravelin::grid::Kernels* build : builds) {
                std::vector<double> row(f.scalars(), rowvalue);
                std::vector<double> streams((f.streams() + 1) * ravelin::grid::blockpoints, 0.0);
                // x1's stream holds xs; x2 is given as known values, ys.
                for (const auto& node : f.nodes())
                    if (node.op == Operation::axis && node.varies == ravelin::grid::Varies::perpoint)
                        std::copy(
                            xs.begin(), xs.end(),
                            streams.begin() + node.slot * static_cast<std::ptrdiff_t>(ravelin::grid::blockpoints));
                std::vector<const double*> known(f.nodes().size(), nullptr);
                known[static_cast<std::size_t>(x2)] = ys.data();
                const double* got =
                    build->run(f, n, ravelin::grid::BlockIO{row.data(), streams.data(), nullptr, known.data()});
                for (std::size_t i = 0; i < n; ++i) {
                    const double values[3] = {xs[i], ys[i], rowvalue};
                    const double rows[3] = {rowvalue, xs[i], ys[i]};
                    const double* v = rowfirst ? rows : values;
                    const double want = ravelin::grid::applyscalar(op, ravelin::grid::PowerForm::general,
                                                                   arity == 1 && rowfirst ? xs[i] : v[0], v[1], v[2]);
                    ASSERT_TRUE(samebits(&got[i], &want, 1) || (std::isnan(got[i]) && std::isnan(want)))
                        << ravelin::grid::nameof(op) << " at point " << i << ": " << got[i] << " != " << want;
                }
            }
        }
    }
}

// erf, hypot, cbrt, arctan2, arctan, arcsin and arccos are the package's own code, written once for a double and
// for vectors: every build gives the scalar path's bits at the ends of erf's intervals and arcsin's (1/2 and 1),
// in vectors whose lanes need both of erf's polynomials or one, at random points (a quarter within [-1, 1]),
// across the magnitudes where hypot and arctan2 scale their operands and cbrt's exponents (subnormals included),
// at ratios between arctan's centres, and for every pair of zeros, infinities, NaN and finite values.
TEST(Kernels, OwnFunctionsAreTheirScalarValueOnEveryBuild) {
    const std::size_t n = ravelin::grid::blockpoints;
    std::mt19937_64 random(24);
    auto uniform = [&](double low, double high) { return std::uniform_real_distribution<double>(low, high)(random); };
    std::vector<double> xs, ys;
    for (const double end : {0.5, 0.75, 1.0, 1.25, 1.75, 2.25, 2.75, 3.25, 3.875, 4.625, 5.921587195794507}) {
        double below = end, above = end;
        for (int k = 0; k < 6; ++k) {
            xs.insert(xs.end(), {below, -above});
            below = std::nextafter(below, 0.0);
            above = std::nextafter(above, INFINITY);
        }
    }
    while (xs.size() < n / 4) xs.push_back(uniform(-1.0, 1.0));
    while (xs.size() < n / 2) xs.push_back(uniform(-7.0, 7.0));
    while (xs.size() < n) xs.push_back(std::ldexp(uniform(-1.0, 1.0), static_cast<int>(uniform(-1080.0, 1030.0))));
    for (std::size_t i = 0; i < n; ++i)
        ys.push_back(i % 4 == 0   ? xs[(i * 7) % n]
                     : i % 4 == 1 ? std::nextafter(xs[i] * (static_cast<double>(2 * (i / 4 % 8) + 1) / 16.0),
                                                   i % 8 == 1 ? 0.0 : INFINITY)
                                  : std::ldexp(uniform(-1.0, 1.0), static_cast<int>(uniform(-1080.0, 1030.0))));
    const double specials[] = {0.0, -0.0, INFINITY, -INFINITY, NAN, 1.5, -1e-310};
    std::size_t last = n;
    for (const double special : specials)
        for (const double other : specials) {
            --last;
            xs[last] = special;
            ys[last] = other;
        }
    for (const Operation op : {Operation::erf, Operation::hypot, Operation::cbrt, Operation::arctan2, Operation::arctan,
                               Operation::arcsin, Operation::arccos}) {
        Records r;
        // y, given as known values, is a node the kernels never chain to its reader (see Node::links).
        const auto x = r.axis(0), y = r.add(Operation::sin, x);
        r.add(op, x, op == Operation::hypot || op == Operation::arctan2 ? y : -1);
        const Formula f(r.list, 1);
        for (const ravelin::grid::Kernels* build : everybuild()) {
            std::vector<double> streams((f.streams() + 1) * n, 0.0);
            std::copy(xs.begin(), xs.end(),
                      streams.begin() + f.nodes()[static_cast<std::size_t>(x)].slot * static_cast<std::ptrdiff_t>(n));
            std::vector<const double*> known(f.nodes().size(), nullptr);
            known[static_cast<std::size_t>(y)] = ys.data();
            const double* got =
                build->run(f, n, ravelin::grid::BlockIO{nullptr, streams.data(), nullptr, known.data()});
            for (std::size_t i = 0; i < n; ++i) {
                const double want = ravelin::grid::applyscalar(op, ravelin::grid::PowerForm::general, xs[i], ys[i]);
                ASSERT_TRUE(samebits(&got[i], &want, 1))
                    << ravelin::grid::nameof(op) << "(" << xs[i] << ", " << ys[i] << "): " << got[i] << " != " << want;
            }
        }
    }
}

TEST(Kernels, WholePowersAreTheSameWithAndWithoutFusedProducts) {
    // From below the subnormal range to beyond overflow, and the special values.
    std::vector<double> xs = {0.0, -0.0, INFINITY, -INFINITY, NAN, 1e-320, -3e-300, 1e-110, 1e300, -1e100, 7e76};
    for (int k = -1100; k <= 1100; k += 7) xs.push_back(std::ldexp(1.0 + k * 1e-3, k) * (k % 2 == 0 ? 1.0 : -1.0));
    for (const double x : xs) {
        const double cubes[] = {ravelin::grid::cubed<true>(x), ravelin::grid::cubed<false>(x)};
        const double fourths[] = {ravelin::grid::fourth<true>(x), ravelin::grid::fourth<false>(x)};
        EXPECT_TRUE(samebits(&cubes[0], &cubes[1], 1)) << x;
        EXPECT_TRUE(samebits(&fourths[0], &fourths[1], 1)) << x;
        if (std::isfinite(std::pow(x, 3.0)) && std::fabs(x) > 1e-300) {
            EXPECT_LE(std::fabs(cubes[0] - std::pow(x, 3.0)), std::fabs(std::pow(x, 3.0)) * 2.3e-16) << x;
        }
    }
}

TEST(Plan, ThreadsAndBoxesGiveTheSameBits) {
    const Records r = mixed();
    const Plan plan(r.list, mixedaxes());
    const std::vector<double> whole = evaluate(plan, {0, 0}, {37, 3001}, 1);
    for (const std::size_t threads : {2u, 3u, 8u})
        EXPECT_TRUE(samebits(evaluate(plan, {0, 0}, {37, 3001}, threads).data(), whole.data(), whole.size()));
    const std::vector<std::size_t> lo{5, 1000}, hi{30, 2999};
    const std::vector<double> box = evaluate(plan, lo, hi, 4);
    for (std::size_t i = lo[0]; i < hi[0]; ++i)
        EXPECT_TRUE(
            samebits(box.data() + (i - lo[0]) * (hi[1] - lo[1]), whole.data() + i * 3001 + lo[1], hi[1] - lo[1]));
}

// Points of any spacing, rising or falling: logarithmic ones whose steps grow a thousandfold along a
// block, and a fast axis with a jump in its steps inside a block.
TEST(Plan, UnevenAxesGiveTheSameBitsForAnyThreadsAndBoxes) {
    const Records r = mixed();
    std::vector<double> xs(37), ys(3001);
    for (std::size_t i = 0; i < xs.size(); ++i) xs[i] = 2.0 - std::exp2(0.1 * static_cast<double>(i)) / 4.0;
    for (std::size_t j = 0; j < ys.size(); ++j)
        ys[j] =
            j < 1500 ? -1.5 + 1e-4 * static_cast<double>(j) : std::exp2(-12.0 + 0.01 * static_cast<double>(j - 1500));
    const Plan plan(r.list, {Axis::points(xs), Axis::points(ys)});
    const std::vector<double> whole = evaluate(plan, {0, 0}, {37, 3001}, 1);
    for (const std::size_t threads : {2u, 3u, 8u})
        EXPECT_TRUE(samebits(evaluate(plan, {0, 0}, {37, 3001}, threads).data(), whole.data(), whole.size()));
    for (const auto& [lo, hi] : std::vector<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>>{
             {{5, 1000}, {30, 2999}}, {{0, 1499}, {37, 1501}}, {{36, 0}, {37, 3001}}}) {
        const std::vector<double> box = evaluate(plan, lo, hi, 4);
        for (std::size_t i = lo[0]; i < hi[0]; ++i)
            EXPECT_TRUE(
                samebits(box.data() + (i - lo[0]) * (hi[1] - lo[1]), whole.data() + i * 3001 + lo[1], hi[1] - lo[1]))
                << "row " << i;
    }
}

TEST(Plan, ValuesAlongTheFastestAxisAloneAreTheSameComputedOnceOrPerRow) {
    // cos(3 y) * x + y**3: cos(3 y) and y**3 are computed once for a box of many rows, per row for one row.
    Records r;
    const auto x = r.axis(0), y = r.axis(1);
    r.add(Operation::add,
          r.add(Operation::multiply, r.add(Operation::cos, r.add(Operation::multiply, r.number(3.0), y)), x),
          r.add(Operation::power, y, r.number(3.0)));
    const Plan plan(r.list, {Axis::linspace(-1.0, 2.0, 5), Axis::linspace(-7.0, 7.0, 2500)});
    const std::vector<double> whole = evaluate(plan, {0, 0}, {5, 2500}, 3);
    for (std::size_t i = 0; i < 5; ++i) {
        const std::vector<double> row = evaluate(plan, {i, 0}, {i + 1, 2500}, 1);
        EXPECT_TRUE(samebits(row.data(), whole.data() + i * 2500, 2500)) << "row " << i;
    }
}

TEST(Formula, RefusesOutputsThatAreNoRecordsOrMissTheLast) {
    const Records r = mixed();
    const auto last = static_cast<std::int32_t>(r.list.size() - 1);
    for (const std::vector<std::int32_t>& outputs :
         std::vector<std::vector<std::int32_t>>{{0}, {last, last + 1}, {-1, last}})
        EXPECT_THROW(Formula(r.list, 2, {}, outputs), std::invalid_argument);
    EXPECT_EQ(Formula(r.list, 2, {}, {3, last}).outputs().size(), 2u);
}

// Several outputs of one plan, each into a strided view of a 3-D box (the formula leaves the last axis
// alone, so each value fills a run of it): every output has the bits of a plan of its own records, for any
// threads and box. The outputs are inner nodes too: a difference a chain would hold in registers, an
// exponential a where also reads in one branch, a cosine it reads in the other alone (skipped in a block
// where no point takes that branch, were it not an output), the where, a per-row value, a constant.
TEST(Plan, SeveralOutputsHaveTheBitsOfEachAlone) {
    Records r;
    const auto x = r.axis(0);
    const auto y = r.axis(1);
    const auto xx = r.add(Operation::multiply, x, x);
    const auto yy = r.add(Operation::multiply, y, y);
    const auto radius = r.add(Operation::add, xx, yy);
    const auto gauss = r.add(Operation::exp, r.add(Operation::negative, radius));
    const auto three = r.number(3.0);
    const auto wave = r.add(Operation::sin, r.add(Operation::multiply, three, y));
    const auto product = r.add(Operation::multiply, gauss, wave);
    const auto condition = r.add(Operation::greater, y, r.number(0.5));
    const auto other = r.add(Operation::cos, r.add(Operation::add, x, y));
    const auto branch = r.add(Operation::where, condition, gauss);
    r.list.back().c = other;
    const auto shifted = r.add(Operation::subtract, y, r.number(0.25));
    const auto squared = r.add(Operation::multiply, shifted, shifted);
    const auto total = r.add(Operation::add, r.add(Operation::add, product, branch), squared);
    const std::vector<std::int32_t> outputs{yy, gauss, other, branch, x, three, shifted, total};
    const std::vector<Axis> axes{Axis::linspace(-1.0, 2.0, 37), Axis::linspace(-1.5, 1.5, 3001),
                                 Axis::linspace(0.0, 1.0, 3)};
    const Plan plan(r.list, axes, {}, outputs);
    for (const auto& [lo, hi] : std::vector<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>>{
             {{0, 0, 0}, {37, 3001, 3}}, {{5, 1000, 1}, {30, 2999, 3}}}) {
        const std::size_t n0 = hi[0] - lo[0], n1 = hi[1] - lo[1], n2 = hi[2] - lo[2], points = n0 * n1 * n2;
        for (const std::size_t threads : {1u, 3u, 8u}) {
            // Output k of point (i, j, l) at element (k + outputs * ((l * n0 + i) * n1 + j)): interleaved,
            // the last axis slowest.
            const std::size_t m = outputs.size();
            std::vector<double> store(m * points);
            std::vector<ravelin::grid::OutputView> views;
            for (std::size_t k = 0; k < m; ++k)
                views.push_back({store.data() + k,
                                 ravelin::grid::OutputView::Element::doubles,
                                 {static_cast<std::ptrdiff_t>(m * n1), static_cast<std::ptrdiff_t>(m),
                                  static_cast<std::ptrdiff_t>(m * n0 * n1)}});
            ASSERT_TRUE(plan.evaluate(views, lo, hi, threads, [] { return false; }));
            for (std::size_t k = 0; k < m; ++k) {
                std::vector<Record> alone(r.list.begin(), r.list.begin() + outputs[k] + 1);
                const std::vector<double> expected = evaluate(Plan(alone, axes), lo, hi, 1);
                std::size_t differ = 0;
                for (std::size_t i = 0; i < n0; ++i)
                    for (std::size_t j = 0; j < n1; ++j)
                        for (std::size_t l = 0; l < n2; ++l)
                            differ +=
                                !samebits(&store[k + m * ((l * n0 + i) * n1 + j)], &expected[(i * n1 + j) * n2 + l], 1);
                EXPECT_EQ(differ, 0u) << "output " << k << ", " << threads << " threads";
            }
        }
    }
    std::vector<ravelin::grid::OutputView> toofew(2, {nullptr, ravelin::grid::OutputView::Element::doubles, {1, 1, 1}});
    EXPECT_THROW(plan.evaluate(toofew, {0, 0, 0}, {1, 1, 1}, 1, [] { return false; }), std::invalid_argument);
}

// The value of the records at one point, operation by operation as applyscalar gives it.
double scalarvalue(const std::vector<Record>& records, const std::vector<double>& coords) {
    std::vector<double> v(records.size());
    for (std::size_t k = 0; k < records.size(); ++k) {
        const Record& x = records[k];
        auto at = [&](std::int32_t o) { return o >= 0 ? v[static_cast<std::size_t>(o)] : 0.0; };
        if (x.op == Operation::constant) {
            v[k] = x.value;
        } else if (x.op == Operation::axis) {
            v[k] = coords[static_cast<std::size_t>(x.value)];
        } else {
            const bool constantexponent =
                x.op == Operation::power && records[static_cast<std::size_t>(x.b)].op == Operation::constant;
            const auto form = constantexponent ? ravelin::grid::powerform(records[static_cast<std::size_t>(x.b)].value)
                                               : ravelin::grid::PowerForm::general;
            v[k] = ravelin::grid::applyscalar(x.op, form, at(x.a), at(x.b), at(x.c));
        }
    }
    return v.back();
}

// Every point of records over two axes is the scalar path's value, special values of the fastest axis
// included, with one thread and three, in every build, and on blocks of lengths around their tiles' (96, 48
// and 24 points).
void expectscalarvalues(const Records& r) {
    std::vector<double> ys = {0.0, -0.0, INFINITY, -INFINITY, NAN, 1e-310, -1e-310, 1e300, -0.5, 3.0, 1.0, -1.0};
    while (ys.size() < 1037) ys.push_back(-2.0 + static_cast<double>(ys.size()) * 4e-3);
    // Enough rows that the nodes of the fastest axis alone are computed once for the box.
    std::vector<double> xs = {-1.25, 0.0, 2.0, NAN};
    while (xs.size() < 40) xs.push_back(static_cast<double>(xs.size()) * 0.1 - 1.0);
    const Plan plan(r.list, {Axis::points(xs), Axis::points(ys)});
    for (const std::size_t threads : {1u, 3u}) {
        const std::vector<double> got = evaluate(plan, {0, 0}, {xs.size(), ys.size()}, threads);
        for (std::size_t i = 0; i < xs.size(); ++i)
            for (std::size_t j = 0; j < ys.size(); ++j) {
                const double want = scalarvalue(r.list, {xs[i], ys[j]});
                const double value = got[i * ys.size() + j];
                ASSERT_TRUE(samebits(&value, &want, 1) || (std::isnan(value) && std::isnan(want)))
                    << "x = " << xs[i] << ", y = " << ys[j] << ": " << value << " != " << want;
            }
    }
    const auto builds = everybuild();
    const Formula f(r.list, 2);
    for (const std::size_t n : {std::size_t{1024}, std::size_t{1000}, std::size_t{97}, std::size_t{95}, std::size_t{49},
                                std::size_t{47}, std::size_t{25}, std::size_t{23}, std::size_t{1}}) {
        std::vector<double> row(f.scalars(), xs[0]);
        std::vector<std::vector<double>> streams(builds.size(), std::vector<double>((f.streams() + 1) * n));
        std::vector<const double*> results;
        for (std::size_t k = 0; k < builds.size(); ++k) {
            for (const auto& node : f.nodes())
                if (node.op == Operation::axis && node.varies == ravelin::grid::Varies::perpoint)
                    std::copy_n(ys.begin() + 5, n, streams[k].begin() + node.slot * static_cast<std::ptrdiff_t>(n));
            results.push_back(builds[k]->run(f, n, {row.data(), streams[k].data(), nullptr, nullptr, false, n}));
        }
        for (std::size_t k = 1; k < builds.size(); ++k)
            EXPECT_TRUE(samebits(results[0], results[k], n)) << n << " points, build " << k;
    }
}

// Nodes read only by the next are computed in one pass, their values in registers: every operation so
// computed, its operands carried from the previous node (as either operand or both), a stream or a value
// that does not vary, products and the sums and differences that read them (one link each pair), a chain
// longer than the pieces it is cut into, one computed once for a box of rows, and blocks that end inside a
// tile, give the bits of the scalar path, special values included.
TEST(Kernels, ChainsAreTheScalarValueAtEveryPoint) {
    Records r;
    const auto x = r.axis(0), y = r.axis(1);
    auto t = r.add(Operation::multiply, y, r.number(0.75));
    t = r.add(Operation::add, t, x);
    t = r.add(Operation::subtract, r.number(2.5), t);
    t = r.add(Operation::multiply, t, t);
    t = r.add(Operation::sqrt, r.add(Operation::subtract, t, r.number(3.0)));
    t = r.add(Operation::absolute, r.add(Operation::negative, t));
    t = r.add(Operation::divide, t, y);
    t = r.add(Operation::divide, y, t);
    t = r.add(Operation::power, t, r.number(2.0));
    t = r.add(Operation::power, r.add(Operation::add, t, r.number(0.5)), r.number(-1.0));
    for (int k = 0; k < 9; ++k) t = r.add(Operation::subtract, r.add(Operation::multiply, t, y), r.number(0.25 * k));
    t = r.add(Operation::maximum, r.add(Operation::minimum, y, t), r.number(-3.0));
    // Comparisons and logical operations, each chained to its reader where it is the one before it.
    const auto le = r.add(Operation::less_equal, y, r.number(0.5));
    const auto tests =
        r.add(Operation::logical_not, r.add(Operation::logical_and, le, r.add(Operation::not_equal, y, r.number(1.0))));
    const auto gt = r.add(Operation::greater, y, r.number(-0.5));
    const auto either = r.add(Operation::logical_or, gt, r.add(Operation::equal, y, r.number(3.0)));
    const auto ge = r.add(Operation::greater_equal, r.add(Operation::less, y, x), r.number(0.5));
    const auto raw =
        r.add(Operation::logical_not, r.add(Operation::logical_or, r.add(Operation::subtract, y, r.number(1.0)), x));
    // Between zeros of both signs the second operand, its sign shown by a reciprocal.
    const auto low =
        r.add(Operation::divide, r.number(1.0), r.add(Operation::minimum, r.add(Operation::negative, y), y));
    const auto high =
        r.add(Operation::divide, r.number(1.0), r.add(Operation::maximum, r.add(Operation::negative, y), y));
    const auto ties = r.add(Operation::add, low, high);
    t = r.add(Operation::add, r.add(Operation::add, r.add(Operation::add, r.add(Operation::add, t, tests), either), ge),
              raw);
    t = r.add(Operation::add, t, ties);
    // Along the fastest axis alone, then a node of both axes that reads it from its stream.
    auto u = r.add(Operation::divide, r.add(Operation::subtract, r.add(Operation::multiply, y, y), r.number(3.0)),
                   r.add(Operation::add, y, r.number(0.5)));
    r.add(Operation::add, t, r.add(Operation::multiply, u, x));
    ASSERT_TRUE(Formula(r.list, 2).nodes()[static_cast<std::size_t>(t) - 1].links);

    expectscalarvalues(r);
}

// A where reads the end of its chain as its value where its condition holds or as the one where it fails, its
// condition computed before; a tile none of whose points takes that branch skips the branch's links. A
// condition that is a number (NaN holds), one of the row alone, a where inside another's branch and a where
// read by the next link all give the scalar path's values.
TEST(Kernels, BranchesInChainsAreTheScalarValueAtEveryPoint) {
    Records r;
    auto where = [&r](std::int32_t condition, std::int32_t holds, std::int32_t fails) {
        r.list.push_back({Operation::where, condition, holds, 0.0, fails});
        return static_cast<std::int32_t>(r.list.size() - 1);
    };
    // Each condition before its branch's chain, the branch the last of a where's operands (the order in
    // which the nodes are computed), and along both axes as the where is.
    const auto x = r.axis(0), y = r.axis(1);
    const auto yy = r.add(Operation::multiply, y, y);
    const auto xx = r.add(Operation::multiply, x, x);
    const auto inside = r.add(Operation::less, r.add(Operation::add, xx, yy), r.number(1.0));
    const auto edge = r.add(Operation::subtract, r.add(Operation::subtract, r.number(0.5), xx), yy);
    const auto root = r.add(Operation::sqrt, r.add(Operation::absolute, edge));
    const auto disc = where(inside, root, r.number(-1.0));
    const auto read = r.add(Operation::multiply, disc, r.number(4.0));
    const auto above = r.add(Operation::greater, y, r.number(0.25));
    const auto beyond = r.add(Operation::divide, r.number(1.0), r.add(Operation::add, y, r.number(1.5)));
    const auto outside = where(above, y, beyond);
    const auto product = r.add(Operation::multiply, r.add(Operation::subtract, y, r.number(0.5)), x);
    const auto tripled =
        r.add(Operation::negative, r.add(Operation::add, r.add(Operation::multiply, y, r.number(3.0)), x));
    const auto numeric = where(product, tripled, x);
    const auto flipped = r.add(Operation::negative, y);
    const auto positive = r.add(Operation::greater, y, r.number(0.0));
    const auto doubled = r.add(Operation::add, r.add(Operation::multiply, y, r.number(2.0)), x);
    const auto inner = where(positive, doubled, flipped);
    const auto shifted = r.add(Operation::sqrt, r.add(Operation::add, inner, r.number(1.0)));
    const auto nested = where(inside, shifted, r.number(0.0));
    const auto row = r.add(Operation::greater, x, r.number(0.0));
    const auto rows = where(row, r.add(Operation::subtract, yy, x), y);
    r.add(Operation::add,
          r.add(Operation::add, r.add(Operation::add, r.add(Operation::add, read, outside), numeric), nested), rows);
    const Formula f(r.list, 2);
    for (const auto k : {root, disc, beyond, tripled, doubled, inner, shifted, rows - 1})
        ASSERT_TRUE(f.nodes()[static_cast<std::size_t>(k)].links) << k;
    expectscalarvalues(r);
}

// Two NaNs of different bits meeting in a sum or product give the first operand's, quieted, on every build
// and on the scalar path: sqrt of a negative is the processor's NaN (sign bit set), its negative and the
// constants are others, and they meet as streams, as a stream and a value, in a chain's links, in a
// product-and-sum pair, and in a result stored past the caches.
TEST(Kernels, NaNsThatMeetAreTheFirstOperandsOnEveryBuild) {
    auto number = [](std::uint64_t bits) {
        double v;
        std::memcpy(&v, &bits, sizeof v);
        return v;
    };
    auto bits = [](double v) {
        std::uint64_t b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    };
    const double nan = number(0x7ff8000000000000), signalling = number(0xfff4000000000123);
    const std::uint64_t rootnan = 0xfff8000000000000, negatednan = 0x7ff8000000000000;
    struct Case {
        const char* text;
        std::uint64_t first;                                  // the result's bits where y < 0
        std::function<void(Records&, std::int32_t y)> build;  // the records after y's
    };
    // sqrt(y) as each case's first record, where the case has no condition to come before it.
    auto sqrtof = [](Records& r, std::int32_t y) { return r.add(Operation::sqrt, y); };
    const std::vector<Case> cases = {
        {"where(y > -2, sqrt(y), 1) * nan", rootnan,
         [&](Records& r, std::int32_t y) {
             const auto holds = r.add(Operation::greater, y, r.number(-2.0));  // before its branches, as in a tree
             const auto root = sqrtof(r, y);
             const auto one = r.number(1.0);
             r.list.push_back({Operation::where, holds, root, 0.0, one});
             const auto selected = static_cast<std::int32_t>(r.list.size() - 1);
             r.add(Operation::multiply, selected, r.number(nan));
         }},
        {"nan * sqrt(y)", negatednan,
         [&](Records& r, std::int32_t y) {
             const auto root = sqrtof(r, y);
             r.add(Operation::multiply, r.number(nan), root);
         }},
        {"sqrt(y) + signalling NaN", rootnan,
         [&](Records& r, std::int32_t y) { r.add(Operation::add, sqrtof(r, y), r.number(signalling)); }},
        {"-sqrt(y) + sqrt(y)", negatednan,
         [&](Records& r, std::int32_t y) {
             const auto root = sqrtof(r, y);
             r.add(Operation::add, r.add(Operation::negative, root), root);
         }},
        {"sqrt(y) * -sqrt(y)", rootnan,
         [&](Records& r, std::int32_t y) {
             const auto root = sqrtof(r, y);
             r.add(Operation::multiply, root, r.add(Operation::negative, root));
         }},
        {"sqrt(y) * nan + -sqrt(y)", rootnan,
         [&](Records& r, std::int32_t y) {
             const auto root = sqrtof(r, y);
             const auto product = r.add(Operation::multiply, root, r.number(nan));
             r.add(Operation::add, product, r.add(Operation::negative, root));
         }},
        {"-sqrt(y) + sqrt(y) * nan", negatednan,
         [&](Records& r, std::int32_t y) {
             const auto root = sqrtof(r, y);
             const auto negated = r.add(Operation::negative, root);
             r.add(Operation::add, negated, r.add(Operation::multiply, root, r.number(nan)));
         }},
    };
    const std::size_t n = ravelin::grid::blockpoints;
    std::vector<double> ys(n);
    for (std::size_t i = 0; i < n; ++i)
        ys[i] = (i % 3 == 0 ? -1.0 / static_cast<double>(n) : 0.25) * static_cast<double>(i + 1);
    for (const Case& c : cases) {
        Records r;
        const auto y = r.axis(0);
        c.build(r, y);
        const Formula f(r.list, 1);
        for (const ravelin::grid::Kernels* kernels : everybuild())
            for (const bool streaming : {false, true}) {
                std::vector<double> streams((f.streams() + 1) * n);
                std::copy(
                    ys.begin(), ys.end(),
                    streams.begin() + f.nodes()[static_cast<std::size_t>(y)].slot * static_cast<std::ptrdiff_t>(n));
                std::vector<double> out(n);
                ravelin::grid::BlockIO io{nullptr, streams.data(), out.data(), nullptr};
                io.streaming = streaming;
                const double* got = kernels->run(f, n, io);
                kernels->drain();
                for (std::size_t i = 0; i < n; ++i) {
                    const std::uint64_t want = bits(scalarvalue(r.list, {ys[i]}));
                    if (ys[i] < 0.0) {
                        ASSERT_EQ(want, c.first) << c.text << " on the scalar path";
                    }
                    ASSERT_EQ(bits(got[i]), want) << c.text << " at y = " << ys[i] << (streaming ? ", streamed" : "");
                }
            }
    }
}

// A node only a where's branch reads is skipped by testing the where's condition (and those of the wheres
// above it) in the block: records built by hand may put the condition after the node, where its stream is
// not computed yet when the node is reached; the node is then always computed. Fresh streams hold zeros,
// which would read as a false condition everywhere and skip sqrt(y) (and the inner where).
TEST(Formula, BranchesBeforeTheirConditionsAreNeverSkipped) {
    struct Case {
        const char* text;
        bool guarded;                                                 // whether sqrt(y) keeps its guard
        std::function<std::int32_t(Records&, std::int32_t y)> build;  // returns sqrt(y)'s record
    };
    auto inner = [](Records& r, std::int32_t y, bool conditionfirst) {
        const auto holds = conditionfirst ? r.add(Operation::greater, y, r.number(-2.0)) : -1;
        const auto root = r.add(Operation::sqrt, y);
        const auto one = r.number(1.0);
        r.list.push_back(
            {Operation::where, conditionfirst ? holds : r.add(Operation::greater, y, r.number(-2.0)), root, 0.0, one});
        return std::pair{root, static_cast<std::int32_t>(r.list.size() - 1)};
    };
    auto outer = [](Records& r, std::int32_t y, std::int32_t selected) {
        const auto holds = r.add(Operation::less, y, r.number(5.0));
        const auto zero = r.number(0.0);
        r.list.push_back({Operation::where, holds, selected, 0.0, zero});
    };
    const std::vector<Case> cases = {
        {"where(y > -2, sqrt(y), 1), its condition first", true,
         [&](Records& r, std::int32_t y) { return inner(r, y, true).first; }},
        {"where(y > -2, sqrt(y), 1), its condition last", false,
         [&](Records& r, std::int32_t y) { return inner(r, y, false).first; }},
        {"where(y < 5, where(y > -2, sqrt(y), 1), 0), the outer condition last", false,
         [&](Records& r, std::int32_t y) {
             const auto [root, selected] = inner(r, y, true);
             outer(r, y, selected);
             return root;
         }},
    };
    const std::size_t n = ravelin::grid::blockpoints;
    std::vector<double> ys(n);
    for (std::size_t i = 0; i < n; ++i) ys[i] = (i % 3 == 0 ? -1.0 : 1.0) * static_cast<double>(i + 1) / 256.0;
    for (const Case& c : cases) {
        Records r;
        const auto y = r.axis(0);
        const auto root = c.build(r, y);
        const Formula f(r.list, 1);
        EXPECT_EQ(f.nodes()[static_cast<std::size_t>(root)].guard >= 0, c.guarded) << c.text;
        for (const ravelin::grid::Kernels* kernels : everybuild()) {
            std::vector<double> streams((f.streams() + 1) * n, 0.0);
            std::copy(ys.begin(), ys.end(),
                      streams.begin() + f.nodes()[static_cast<std::size_t>(y)].slot * static_cast<std::ptrdiff_t>(n));
            std::vector<double> out(n);
            ravelin::grid::BlockIO io{nullptr, streams.data(), out.data(), nullptr};
            const double* got = kernels->run(f, n, io);
            kernels->drain();
            std::size_t differ = 0;
            for (std::size_t i = 0; i < n; ++i) {
                const double want = scalarvalue(r.list, {ys[i]});
                differ += !samebits(&got[i], &want, 1);
            }
            EXPECT_EQ(differ, 0u) << c.text;
        }
    }
}

TEST(Plan, AxesAreTheirCoordinates) {
    Records r;
    r.axis(0);
    for (const Axis& axis : {Axis::linspace(0.1, 0.7, 3001), Axis::linspace(1.0, -1.0, 2049),
                             Axis::linspace(0.0, 5e-324, 3), Axis::points({0.0, 1.0, 2.0000000001, 3.0})}) {
        const Plan plan(r.list, {axis});
        const std::vector<double> got = evaluate(plan, {0}, {axis.size()}, 2);
        for (std::size_t i = 0; i < axis.size(); ++i) EXPECT_EQ(got[i], axis[i]) << "point " << i;
    }
}

// Where an expansion cannot hold (zeros and their signs, subnormals, infinities, NaN, arguments far apart),
// the value is the library's, bit for bit.
TEST(Plan, ExpansionsGiveTheLibrarysSpecialValues) {
    const std::vector<double> points = {-0.0, 0.0,   -0.0,   1e-310, -1e-310, INFINITY, -INFINITY,
                                        NAN,  710.0, -746.0, 1e300,  -0.0,    5e-324};
    for (const Operation op : {Operation::exp, Operation::sin, Operation::cos}) {
        Records r;
        r.add(op, r.axis(0));
        const Plan plan(r.list, {Axis::points(points)});
        const std::vector<double> got = evaluate(plan, {0}, {points.size()}, 1);
        for (std::size_t i = 0; i < points.size(); ++i) {
            const double want = ravelin::grid::applyscalar(op, ravelin::grid::PowerForm::general, points[i], 0.0);
            EXPECT_TRUE(samebits(&got[i], &want, 1) || (std::isnan(got[i]) && std::isnan(want)))
                << ravelin::grid::nameof(op) << "(" << points[i] << ") = " << got[i] << ", library " << want;
        }
    }
}

// An expanded value is within 1.5 ulp of the exact one (the anchor's rounding, at most an ulp of the value
// where the guard lets it through, and the value's own), the library's within half an ulp. On the coarse
// axis exp's steps are too long for any segment: its values come from the table of powers of two, and past
// the table's range (results near and below the smallest normal number, overflow) from the library. On
// uneven axes (logarithmic points, whose steps grow along every block, and points whose steps change
// abruptly) the offsets are the points' own.
TEST(Plan, ExpansionsStayWithinTwoUlpsOfTheLibrary) {
    std::vector<double> logarithmic(100003), irregular(20011);
    for (std::size_t i = 0; i < logarithmic.size(); ++i)
        logarithmic[i] = -std::exp2(9.0 - 40.0 * static_cast<double>(i) / 100002.0);
    for (std::size_t i = 0; i < irregular.size(); ++i)
        irregular[i] = -5.0 + 5e-4 * static_cast<double>(i) + 0.1 * static_cast<double>(i / 350);
    for (const Operation op : {Operation::exp, Operation::sin, Operation::cos}) {
        Records r;
        r.add(op, r.axis(0));
        for (const Axis& axis : {Axis::linspace(-20.0, 20.0, 200001), Axis::linspace(-745.0, 710.0, 100003),
                                 Axis::points(logarithmic), Axis::points(irregular)}) {
            const Plan plan(r.list, {axis});
            const std::vector<double> got = evaluate(plan, {0}, {axis.size()}, 4);
            for (std::size_t i = 0; i < axis.size(); ++i) {
                const double want = ravelin::grid::applyscalar(op, ravelin::grid::PowerForm::general, axis[i], 0.0);
                if (got[i] == want) continue;  // overflow, and zeros
                const double ulp = std::nextafter(std::fabs(want), INFINITY) - std::fabs(want);
                ASSERT_LE(std::fabs(got[i] - want), 2.0 * ulp) << ravelin::grid::nameof(op) << " at " << axis[i];
            }
        }
    }
}

// Floats are the doubles rounded once, whatever the box, the threads and the way a block is stored: a
// value filled in, repeated along axes the expression does not use, or converted from the result's stream.
TEST(Plan, FloatsAreTheDoublesRoundedOnce) {
    Records overflow = mixed();
    // exp(60 y) * 1.5, from 1e-39 (a float subnormal) to 2e39 (beyond the float range).
    const auto y = overflow.axis(1);
    overflow.add(Operation::multiply,
                 overflow.add(Operation::exp, overflow.add(Operation::multiply, overflow.number(60.0), y)),
                 overflow.number(1.5));
    Records rowonly;
    rowonly.add(Operation::sin, rowonly.axis(0));
    for (const Records* r : {&overflow, &rowonly}) {
        const Plan plan(r->list,
                        {Axis::linspace(-1.0, 2.0, 37), Axis::linspace(-1.5, 1.5, 3001), Axis::linspace(0.0, 1.0, 3)});
        for (const auto& [lo, hi] : std::vector<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>>{
                 {{0, 0, 0}, {37, 3001, 3}}, {{5, 1000, 1}, {30, 2999, 3}}, {{3, 17, 0}, {4, 18, 1}}}) {
            std::size_t points = 1;
            for (std::size_t d = 0; d < 3; ++d) points *= hi[d] - lo[d];
            std::vector<double> doubles(points);
            ASSERT_TRUE(plan.evaluate(doubles.data(), lo, hi, 1, [] { return false; }));
            for (const std::size_t threads : {1u, 4u}) {
                std::vector<float> floats(points);
                ASSERT_TRUE(plan.evaluate(floats.data(), lo, hi, threads, [] { return false; }));
                for (std::size_t i = 0; i < points; ++i) {
                    const float want = static_cast<float>(doubles[i]);
                    ASSERT_TRUE(std::memcmp(&floats[i], &want, sizeof(float)) == 0 ||
                                (std::isnan(want) && std::isnan(floats[i])))
                        << "point " << i << ": " << floats[i] << " != " << want;
                }
            }
        }
    }
    // The constant expression.
    Records constant;
    constant.number(0.1);
    const Plan plan(constant.list, {Axis::linspace(0.0, 1.0, 5)});
    std::vector<float> floats(5);
    ASSERT_TRUE(plan.evaluate(floats.data(), {0}, {5}, 1, [] { return false; }));
    for (const float f : floats) EXPECT_EQ(f, 0.1f);
}

// Truth values are the doubles compared with 0.0 (NaN is true), whatever the box, the threads and the way a
// block is stored.
TEST(Plan, TruthsAreTheDoublesThatAreNotZero) {
    Records condition;
    const auto x = condition.axis(0), y = condition.axis(1);
    condition.add(Operation::logical_or, condition.add(Operation::less, condition.add(Operation::sin, y), x),
                  condition.add(Operation::greater_equal, y, condition.number(1.0)));
    Records rowonly;
    rowonly.add(Operation::less, rowonly.axis(0), rowonly.number(0.5));
    const Records numbers = mixed();
    for (const Records* r : std::vector<const Records*>{&numbers, &condition, &rowonly}) {
        const Plan plan(r->list,
                        {Axis::linspace(-1.0, 2.0, 37), Axis::linspace(-1.5, 1.5, 3001), Axis::linspace(0.0, 1.0, 3)});
        for (const auto& [lo, hi] : std::vector<std::pair<std::vector<std::size_t>, std::vector<std::size_t>>>{
                 {{0, 0, 0}, {37, 3001, 3}}, {{5, 1000, 1}, {30, 2999, 3}}, {{3, 17, 0}, {4, 18, 1}}}) {
            std::size_t points = 1;
            for (std::size_t d = 0; d < 3; ++d) points *= hi[d] - lo[d];
            std::vector<double> doubles(points);
            ASSERT_TRUE(plan.evaluate(doubles.data(), lo, hi, 1, [] { return false; }));
            for (const std::size_t threads : {1u, 4u}) {
                std::unique_ptr<bool[]> truths(new bool[points]);
                ASSERT_TRUE(plan.evaluate(truths.get(), lo, hi, threads, [] { return false; }));
                for (std::size_t i = 0; i < points; ++i)
                    ASSERT_EQ(truths[i], doubles[i] != 0.0) << "point " << i << ": " << doubles[i];
            }
        }
    }
}

TEST(Kernels, FloatStoresPastTheCachesRoundAsTheCast) {
    std::vector<double> values(1031);
    for (std::size_t i = 0; i < values.size(); ++i)
        values[i] = std::ldexp(1.0 + 1e-9 * static_cast<double>(i * i), static_cast<int>(i % 300) - 150) *
                    (i % 3 == 0 ? -1.0 : 1.0);
    values[7] = NAN;
    values[8] = 1e300;
    const std::vector<const ravelin::grid::Kernels*> builds = everybuild();
    for (const ravelin::grid::Kernels* build : builds)
        for (const bool streaming : {false, true})
            for (const std::size_t offset : {0u, 1u, 3u}) {
                std::vector<float> out(values.size() + 4, 0.0f);
                build->storesingle(values.data(), values.size() - offset, out.data() + offset, streaming);
                for (std::size_t i = 0; i + offset < values.size(); ++i) {
                    const float want = static_cast<float>(values[i]);
                    ASSERT_TRUE(std::memcmp(&out[i + offset], &want, sizeof(float)) == 0 ||
                                (std::isnan(want) && std::isnan(out[i + offset])))
                        << "value " << i << " with offset " << offset << (streaming ? ", streaming" : "");
                }
            }
}

// The two parts of complex values stored pair by pair, as doubles or each rounded once to float, are
// the values themselves in every build, at any length and alignment of the pairs (an array aligned to
// a pair or not), with and without stores past the caches.
TEST(Kernels, PairsStoredTogetherAreEachPartsValues) {
    std::vector<double> first(1031), second(1031);
    for (std::size_t i = 0; i < first.size(); ++i) {
        first[i] = std::ldexp(1.0 + 1e-9 * static_cast<double>(i * i), static_cast<int>(i % 300) - 150);
        second[i] = -std::ldexp(1.0 + 3e-10 * static_cast<double>(i), static_cast<int>(i % 77) - 40);
    }
    first[5] = NAN;
    second[6] = -INFINITY;
    second[9] = 1e300;  // beyond float: infinity
    const auto same = [](auto got, auto want) {
        return std::memcmp(&got, &want, sizeof got) == 0 || (std::isnan(got) && std::isnan(want));
    };
    for (const ravelin::grid::Kernels* build : everybuild())
        for (const bool streaming : {false, true})
            for (const std::size_t offset : {0u, 1u, 2u, 3u, 6u}) {  // in elements of the output
                const std::size_t n = first.size() - offset;
                std::vector<double> doubles(2 * first.size() + 8, 7.0);
                std::vector<float> floats(2 * first.size() + 8, 7.0f);
                build->storepairs(first.data(), second.data(), n, doubles.data() + offset, streaming);
                build->storepairssingle(first.data(), second.data(), n, floats.data() + offset, streaming);
                build->drain();
                for (std::size_t i = 0; i < n; ++i)
                    for (const auto& [part, values] : {std::pair{0u, &first}, std::pair{1u, &second}}) {
                        const std::size_t at = offset + 2 * i + part;
                        ASSERT_TRUE(same(doubles[at], (*values)[i])) << "pair " << i << " part " << part << " offset "
                                                                     << offset << (streaming ? ", streaming" : "");
                        ASSERT_TRUE(same(floats[at], static_cast<float>((*values)[i])))
                            << "pair " << i << " part " << part << " offset " << offset
                            << (streaming ? ", streaming" : "");
                    }
                // Nothing beyond the pairs is written.
                for (std::size_t at = 0; at < doubles.size(); ++at) {
                    const bool paired = at >= offset && at < offset + 2 * n;
                    ASSERT_TRUE(paired || (doubles[at] == 7.0 && floats[at] == 7.0f)) << at;
                }
            }
}

// A result stored past the caches, by the result's own pass (one instruction per point, a stream and a
// value or two streams) or from its stream, is the same bits at any alignment and length.
TEST(Kernels, ResultsStoredPastTheCachesAreTheSameBits) {
    // The result as one instruction, a function computed piece by piece, and expansions (stored as their
    // segments complete, some of their points from the library).
    std::vector<Records> formulas(5, mixed());
    formulas[1].add(Operation::sqrt, static_cast<std::int32_t>(formulas[1].list.size() - 1));
    formulas[2].add(Operation::divide, formulas[2].number(1.0), static_cast<std::int32_t>(formulas[2].list.size() - 1));
    formulas[3].add(Operation::cos, static_cast<std::int32_t>(formulas[3].list.size() - 1));
    formulas[4].add(Operation::exp,
                    formulas[4].add(Operation::negative, static_cast<std::int32_t>(formulas[4].list.size() - 1)));
    const std::vector<const ravelin::grid::Kernels*> builds = everybuild();
    const std::size_t n = ravelin::grid::blockpoints;
    for (const Records& r : formulas) {
        const Formula f(r.list, 2);
        std::vector<double> row(f.scalars(), 0.7);
        std::vector<double> streams((f.streams() + 1) * n);
        auto fillaxis = [&] {
            for (const auto& node : f.nodes())
                if (node.op == Operation::axis && node.varies == ravelin::grid::Varies::perpoint)
                    for (std::size_t i = 0; i < n; ++i)
                        streams[static_cast<std::size_t>(node.slot) * n + i] = -1.5 + static_cast<double>(i) * 3e-3;
        };
        for (const ravelin::grid::Kernels* build : builds)
            for (const std::size_t count : {n, n - 5})
                for (const std::size_t offset : {0u, 1u, 3u}) {
                    fillaxis();
                    const double* got = build->run(f, count, {row.data(), streams.data(), nullptr, nullptr});
                    const std::vector<double> want(got, got + count);
                    std::vector<double> out(n + 4, 0.0);
                    fillaxis();
                    ravelin::grid::BlockIO io{row.data(), streams.data(), out.data() + offset, nullptr};
                    io.streaming = true;
                    EXPECT_EQ(build->run(f, count, io), out.data() + offset);
                    build->drain();
                    EXPECT_TRUE(samebits(out.data() + offset, want.data(), count))
                        << "formula " << &r - formulas.data() << ", offset " << offset << ", " << count << " points";
                }
    }
}

// The walk of 4e9 points (4e6 blocks) could take minutes; its blocks wait until the walk has asked whether
// it is interrupted, so it is asked while most of it is still to do, and it ends by stopping.
TEST(Plan, StopsWhenInterrupted) {
    Records r;
    r.add(Operation::sin, r.add(Operation::multiply, r.axis(0), r.axis(1)));
    const std::size_t rows = 1000000, columns = 4000;
    const Plan plan(r.list, {Axis::linspace(0.0, 1.0, rows), Axis::linspace(0.0, 1.0, columns)});
    struct Progress {
        std::atomic<bool> asked{false};
        std::atomic<std::size_t> blocks{0};
        // Past this the blocks stop waiting: a walk that never asks fails the test rather than hanging.
        std::chrono::steady_clock::time_point deadline = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    } progress;
    const ravelin::grid::BlockVisitor held = [](void* context, const ravelin::grid::BlockValues&) {
        auto& p = *static_cast<Progress*>(context);
        while (!p.asked.load() && std::chrono::steady_clock::now() < p.deadline) std::this_thread::yield();
        p.blocks.fetch_add(1);
    };
    const auto interrupted = [&progress] {
        progress.asked = true;
        return true;
    };
    EXPECT_FALSE(plan.visit({0, 0}, {rows, columns}, 2, interrupted, held, &progress));
    EXPECT_TRUE(progress.asked.load());
    EXPECT_LT(progress.blocks.load(),
              rows * ((columns + ravelin::grid::blockpoints - 1) / ravelin::grid::blockpoints) / 10);
}

// An array operand of doubles on a grid of `rows` x `columns`, C order, read where it lies.
ravelin::grid::Operand operandof(const std::vector<double>& values, std::size_t rows, std::size_t columns,
                                 std::vector<std::size_t> origins = {0, 0}) {
    ravelin::grid::Operand operand;
    operand.base = reinterpret_cast<const char*>(values.data());
    operand.origins = std::move(origins);
    operand.extents = {rows, columns};
    operand.strides = {static_cast<std::ptrdiff_t>(columns * sizeof(double)), sizeof(double)};
    return operand;
}

TEST(Formula, ArraysVaryAlongTheAxesTheyAreNotBroadcastOver) {
    Records r;
    const auto column = r.add(Operation::array, -1, -1, 0.0);   // along axis 0
    const auto profile = r.add(Operation::array, -1, -1, 1.0);  // along axis 1
    const auto slab = r.add(Operation::array, -1, -1, 2.0);     // along both
    r.add(Operation::add, r.add(Operation::multiply, column, profile), slab);
    const Formula f(r.list, 2, {{true, false}, {false, true}, {true, true}});
    EXPECT_EQ(f.walked(), 2u);  // no axis record: the arrays decide which axis is walked
    EXPECT_EQ(f.nodes()[0].varies, ravelin::grid::Varies::perrow);
    EXPECT_EQ(f.nodes()[1].varies, ravelin::grid::Varies::perpoint);
    EXPECT_TRUE(f.nodes()[1].fastonly);
    EXPECT_EQ(f.nodes()[2].varies, ravelin::grid::Varies::perpoint);
    EXPECT_FALSE(f.nodes()[2].fastonly);
    EXPECT_TRUE(f.result().fromarrays);
    EXPECT_FALSE(f.nodes()[0].fromarrays);  // per row: an expansion along the row may use it
    const std::vector<Record> one{{Operation::array, -1, -1, 1.0}};
    EXPECT_THROW(Formula(one, 2, {{true, true}}), std::invalid_argument);            // no operand 1
    EXPECT_THROW(Formula(one, 2, {{true}, {false, false}}), std::invalid_argument);  // one that never varies
}

// A box of a plan reading a part of its arrays (a chunk's) has the bits of the box of the plan reading the
// whole arrays, exp and sin of their values included; a box beyond the part, or a part beyond the axes,
// is refused.
TEST(Plan, APartOfTheArraysGivesTheBitsOfTheWhole) {
    const std::size_t rows = 9, columns = 2500;
    std::vector<double> a(rows * columns), b(rows * columns);
    for (std::size_t i = 0; i < a.size(); ++i) {
        a[i] = std::sin(static_cast<double>(i)) * 3.0;
        b[i] = 1e-4 * static_cast<double>(i % columns);  // smooth along rows
    }
    Records r;
    const auto x = r.axis(0), y = r.axis(1);
    const auto ar = r.add(Operation::array, -1, -1, 0.0), br = r.add(Operation::array, -1, -1, 1.0);
    r.add(Operation::add, r.add(Operation::multiply, ar, r.add(Operation::exp, r.add(Operation::multiply, br, x))),
          r.add(Operation::add, r.add(Operation::sin, br), r.add(Operation::cos, y)));
    const std::vector<Axis> axes{Axis::linspace(0.0, 1.0, rows), Axis::linspace(-1.0, 1.0, columns)};
    const Plan whole(r.list, axes, {operandof(a, rows, columns), operandof(b, rows, columns)});
    const std::vector<double> all = evaluate(whole, {0, 0}, {rows, columns}, 3);
    const std::vector<std::size_t> lo{2, 700}, hi{7, 1900};
    std::vector<double> pa, pb;
    for (std::size_t i = lo[0]; i < hi[0]; ++i) {
        pa.insert(pa.end(), a.begin() + i * columns + lo[1], a.begin() + i * columns + hi[1]);
        pb.insert(pb.end(), b.begin() + i * columns + lo[1], b.begin() + i * columns + hi[1]);
    }
    const Plan part(r.list, axes, {operandof(pa, 5, 1200, lo), operandof(pb, 5, 1200, lo)});
    const std::vector<double> box = evaluate(part, lo, hi, 2);
    for (std::size_t i = lo[0]; i < hi[0]; ++i)
        EXPECT_TRUE(samebits(box.data() + (i - lo[0]) * 1200, all.data() + i * columns + lo[1], 1200)) << "row " << i;
    std::vector<double> out(rows * columns);
    EXPECT_THROW(part.evaluate(out.data(), {1, 700}, {7, 1900}, 1, [] { return false; }), std::invalid_argument);
    EXPECT_THROW(Plan(r.list, axes, {operandof(pa, 5, 1200, {5, 1400}), operandof(pb, 5, 1200, lo)}),
                 std::invalid_argument);
}

}  // namespace
